// Geometry of a received video frame: its data, then its information block, cut
// into 1024-byte chunks. Both readers trust a queued chunk only as far as this says.
#pragma once

#include <cstdint>

#include "core/wire.hpp"

namespace vidlane {

// pktIdx is 16 bits wide, so no frame the sender accepts has more chunks.
constexpr uint64_t kMaxFramePackets = 65536;

inline uint64_t joinedSize(uint32_t frmSize, uint16_t frmInfoSize) {
    return static_cast<uint64_t>(frmSize) + frmInfoSize;
}

inline uint64_t framePacketCount(uint32_t frmSize, uint16_t frmInfoSize) {
    return (joinedSize(frmSize, frmInfoSize) + kChunkSize - 1) / kChunkSize;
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

}  // namespace vidlane
