// Geometry of a video frame on the wire: its data, then its information block,
// cut into 1024-byte chunks. The sender cuts by it, and both readers trust a
// queued chunk only as far as it says.
#pragma once

#include <cstdint>

#include "base/wire.hpp"

namespace vidlane {

// pktIdx is 16 bits wide, so no frame the sender accepts has more chunks.
constexpr uint64_t kMaxFramePackets = 65536;
// frmInfoSize is 16 bits wide.
constexpr uint32_t kMaxFrameInfoSize = 65535;

inline uint64_t joinedSize(uint32_t frmSize, uint16_t frmInfoSize) {
    return static_cast<uint64_t>(frmSize) + frmInfoSize;
}

inline uint64_t framePacketCount(uint32_t frmSize, uint16_t frmInfoSize) {
    return (joinedSize(frmSize, frmInfoSize) + kChunkSize - 1) / kChunkSize;
}

// True when the chunk of len bytes at pktIdx is the frame's last one.
inline bool lastChunkOfFrame(uint32_t frmSize, uint16_t frmInfoSize, uint16_t pktIdx,
                             uint32_t len) {
    return static_cast<uint64_t>(pktIdx) * kChunkSize + len >= joinedSize(frmSize, frmInfoSize);
}

// True when a chunk of len bytes at pktIdx is exactly the slice of its frame that
// index names: inside the frame, full-sized unless it is the last one.
inline bool chunkFitsFrame(uint32_t frmSize, uint16_t frmInfoSize, uint16_t pktIdx, uint32_t len) {
    const uint64_t joined = joinedSize(frmSize, frmInfoSize);
    const uint64_t off = static_cast<uint64_t>(pktIdx) * kChunkSize;
    if (off >= joined || framePacketCount(frmSize, frmInfoSize) > kMaxFramePackets) return false;
    const uint64_t rest = joined - off;
    return len == (rest < kChunkSize ? rest : kChunkSize);
}

// Frame-number order across the 32-bit wrap: a is older than b.
inline bool isOlder(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) < 0;
}

}  // namespace vidlane
