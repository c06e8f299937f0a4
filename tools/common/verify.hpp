// Reads a written Matroska file back and checks it against the frames that were
// sent: every packet in it must be a byte-identical copy of a sent frame, in
// order, and the video must decode without an error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vidtools {

using FrameList = std::vector<std::vector<uint8_t>>;

struct FileCheck {
    bool opened = false;
    uint64_t videoPackets = 0;
    uint64_t audioPackets = 0;
    uint64_t videoMismatches = 0;  // packets that are no copy of the next sent frames
    uint64_t audioMismatches = 0;
    uint64_t decodedFrames = 0;
    uint64_t decodeErrors = 0;
    std::string error;
};

FileCheck checkFile(const std::string& path, const FrameList& sentVideo, const FrameList& sentAudio);

}  // namespace vidtools
