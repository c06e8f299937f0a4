// Writes received frames, with their timestamps, into a Matroska file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "wire/frame_info.hpp"

struct AVFormatContext;
struct AVPacket;

namespace vidtools {

class MkvWriter {
public:
    MkvWriter();
    ~MkvWriter();
    MkvWriter(const MkvWriter&) = delete;
    MkvWriter& operator=(const MkvWriter&) = delete;

    // Creates the file with a stream for each of d's video and audio.
    bool open(const std::string& path, const StreamDesc& d, std::string& err);
    bool isOpen() const { return headerWritten_; }
    bool hasAudio() const { return audioStream_ >= 0; }
    bool hasVideo() const { return videoStream_ >= 0; }
    bool writeVideo(const uint8_t* data, size_t size, int64_t ptsUs, int64_t dtsUs, bool key,
                    std::string& err);
    bool writeAudio(const uint8_t* data, size_t size, int64_t ptsUs, std::string& err);
    // Writes the index and closes the file; safe to call twice.
    bool close(std::string& err);

private:
    bool write(int stream, const uint8_t* data, size_t size, int64_t ptsUs, int64_t dtsUs,
               bool key, std::string& err);
    AVFormatContext* fmt_ = nullptr;
    AVPacket* pkt_ = nullptr;
    int videoStream_ = -1;
    int audioStream_ = -1;
    int64_t audioDelayUs_ = 0;
    bool headerWritten_ = false;
    int64_t lastDts_[2] = {INT64_MIN, INT64_MIN};
};

}  // namespace vidtools
