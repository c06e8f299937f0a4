// The application control messages between camera and viewer (types from 256 up
// belong to applications) and their fields: every number in them is a 32-bit
// little-endian one.
#pragma once

#include <cstdint>

namespace vidtools {

constexpr uint32_t kCtrlKeyFrameRequest = 0x1000;  // viewer -> camera: u32 frame lost (or none)
constexpr uint32_t kCtrlEndOfStream = 0x1001;      // camera -> viewer: u32 video, u32 audio frames
constexpr uint32_t kCtrlBusy = 0x1002;  // camera -> viewer: u32 viewers served, then it closes
constexpr uint32_t kCtrlStreamDesc = 0x1003;  // camera -> viewer: the stream description
constexpr uint32_t kCtrlFrameSize = 0x1004;   // camera -> viewer: u32 bytes of a frame to come

// Writes v into the four bytes at p.
inline void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The number in the four bytes at p.
inline uint32_t le32(const char* p) {
    const auto* u = reinterpret_cast<const uint8_t*>(p);
    return static_cast<uint32_t>(u[0]) | (static_cast<uint32_t>(u[1]) << 8) |
           (static_cast<uint32_t>(u[2]) << 16) | (static_cast<uint32_t>(u[3]) << 24);
}

}  // namespace vidtools
