// The rate a server channel's video is paced by, and the send thread's schedule
// for it (pacing/rate_pacer.hpp).
#pragma once

#include <atomic>
#include <cstdint>

namespace vidlane {

struct RatePacer {
    std::atomic<uint64_t> m_nRate{0};   // bytes per second; 0 = off
    std::atomic<uint32_t> m_nBurst{0};  // bytes that may leave back to back
    // Send thread only.
    uint64_t m_nTatNs = 0;     // theoretical time the bytes sent so far are due
    uint64_t m_nFloorNs = 0;   // time the last full pause reached (virtual time)
    uint64_t m_nSeenRate = 0;  // settings the schedule was made for
    uint32_t m_nSeenBurst = 0;
};

}  // namespace vidlane
