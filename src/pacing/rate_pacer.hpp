// Pacing a server channel's video by rate: a token bucket in its virtual
// scheduling form (each packet moves a theoretical send time on by its bytes at
// the rate; packets may run ahead of it by the burst). Composed into AVInfo; the
// send thread consults it after every packet.
#pragma once

#include <atomic>
#include <cstdint>

namespace vidlane {

struct AVInfo;

struct RatePacer {
    std::atomic<uint64_t> m_nRate{0};   // bytes per second; 0 = off
    std::atomic<uint32_t> m_nBurst{0};  // bytes that may leave back to back
    // Send thread only.
    uint64_t m_nTatNs = 0;     // theoretical time the bytes sent so far are due
    uint64_t m_nFloorNs = 0;   // time the last full pause reached (virtual time)
    uint64_t m_nSeenRate = 0;  // settings the schedule was made for
    uint32_t m_nSeenBurst = 0;
};

// After the send thread wrote a packet of bytes: pauses until the schedule lets
// the next packet go. False (no pause) when no rate is set.
bool paceByRate(AVInfo& r, uint32_t bytes);

}  // namespace vidlane
