// H.264 and H.265 byte-stream helpers: an encoder gives start-code separated
// units, Matroska and MP4 keep length-prefixed ones with a configuration record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "wire/frame_info.hpp"

namespace vidtools {

// Rewrites start-code separated units as 4-byte length-prefixed ones.
void avccFromAnnexB(const uint8_t* data, size_t size, std::vector<uint8_t>& out);
// Builds an avcC record from start-code separated SPS and PPS units; false when
// the input holds no SPS or no PPS.
bool avcConfigFromAnnexB(const uint8_t* data, size_t size, std::vector<uint8_t>& out);

// Parameter-set units (H.264 SPS/PPS, H.265 VPS/SPS/PPS) of a start-code
// separated access unit, each with a 4-byte start code; empty when there are none.
std::vector<uint8_t> annexBParameterSets(VideoCodec codec, const uint8_t* data, size_t size);
// True when data opens with a start code.
bool isAnnexB(const uint8_t* data, size_t size);

}  // namespace vidtools
