// H.264 byte-stream helpers: an encoder gives start-code separated units, Matroska
// and MP4 keep length-prefixed ones with an avcC configuration record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vidtools {

// Rewrites start-code separated units as 4-byte length-prefixed ones.
void avccFromAnnexB(const uint8_t* data, size_t size, std::vector<uint8_t>& out);
// Builds an avcC record from start-code separated SPS and PPS units; false when
// the input holds no SPS or no PPS.
bool avcConfigFromAnnexB(const uint8_t* data, size_t size, std::vector<uint8_t>& out);

}  // namespace vidtools
