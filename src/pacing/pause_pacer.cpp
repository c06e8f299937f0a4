#include "pacing/pause_pacer.hpp"

#include <algorithm>

#include "base/wire.hpp"

namespace vidlane {

uint32_t pauseAfter(const AVInfo& r, uint64_t counter) {
    const uint16_t delay = r.m_nDelay.load(std::memory_order_relaxed);
    const uint16_t interval = r.m_nDelayInterval.load(std::memory_order_relaxed);
    if (delay > 0) return interval == 0 || counter % interval == 0 ? delay : 0;
    return counter % kDefaultPauseEvery == 0 ? kDefaultPauseMs : 0;
}

void pace(AVInfo& r, uint64_t counter) {
    if (const uint32_t ms = pauseAfter(r, counter); ms > 0)
        platform::sleepMs(platform::SleepSite::SendPacing, ms);
}

uint16_t longestPauseMs(uint16_t delayMs, uint64_t rateBytesPerSec) {
    uint64_t ms = delayMs;
    if (rateBytesPerSec != 0)
        ms += ((kHeadSize + kChunkSize) * uint64_t{1000} + rateBytesPerSec - 1) / rateBytesPerSec;
    return static_cast<uint16_t>(std::min<uint64_t>(ms, UINT16_MAX));
}

uint16_t pacingPauseMs(const AVInfo& r) {
    const uint16_t delay = r.m_nDelay.load(std::memory_order_relaxed);
    const uint64_t rate = r.m_pacer.m_nRate.load(std::memory_order_relaxed);
    return longestPauseMs(delay > 0   ? delay
                          : rate == 0 ? static_cast<uint16_t>(kDefaultPauseMs)
                                      : 0,
                          rate);
}

}  // namespace vidlane
