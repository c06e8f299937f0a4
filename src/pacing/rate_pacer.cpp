#include "pacing/rate_pacer.hpp"

#include <algorithm>

#include "base/wire.hpp"
#include "core/channel_table.hpp"

namespace vidlane {

namespace {

constexpr uint64_t kNsPerSec = 1000000000u;
// A pause shorter than this is left to accumulate: waking costs more than it
// spreads, and the schedule keeps the average rate exact either way.
constexpr uint64_t kMinPauseNs = 100000;
constexpr uint32_t kMinBurst = kHeadSize + kChunkSize;

uint64_t nowNs() {
    return platform::nowUs() * 1000u;
}

// Bytes at rate, as nanoseconds; bytes is at most 32 bits wide, so the product fits.
uint64_t durationNs(uint32_t bytes, uint64_t rate) {
    return static_cast<uint64_t>(bytes) * kNsPerSec / rate;
}

}  // namespace

bool paceByRate(AVInfo& r, uint32_t bytes) {
    RatePacer& p = r.m_pacer;
    const uint64_t rate = p.m_nRate.load(std::memory_order_relaxed);
    if (rate == 0) return false;
    const uint32_t burst = std::max(p.m_nBurst.load(std::memory_order_relaxed), kMinBurst);
    // A pause the observer skipped moved time on as far as it would have.
    uint64_t now = std::max(nowNs(), p.m_nFloorNs);
    if (rate != p.m_nSeenRate || burst != p.m_nSeenBurst) {
        p.m_nSeenRate = rate;
        p.m_nSeenBurst = burst;
        p.m_nTatNs = now;
    }
    p.m_nTatNs = std::max(p.m_nTatNs, now) + durationNs(bytes, rate);
    const uint64_t tolerance = durationNs(burst, rate);
    if (p.m_nTatNs <= now + tolerance + kMinPauseNs) return true;
    const uint64_t due = p.m_nTatNs - tolerance;
    bump(r.m_stats.ratePauses);
    bump(r.m_stats.ratePausedUs, (due - now + 999u) / 1000u);
    while (now < due && !r.exiting()) {
        const uint64_t us = (due - now + 999u) / 1000u;
        if (platform::sleepUs(platform::SleepSite::SendRate, us, &r.m_wakeSend)) {
            p.m_nFloorNs = due;
            now = std::max(nowNs(), due);
        } else {
            now = nowNs();  // a frame was queued meanwhile: not a reason to leave early
        }
    }
    return true;
}

}  // namespace vidlane
