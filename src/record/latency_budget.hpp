// The latency budget of video chunk recovery: how long after a frame's
// transmission was over a viewer may still complete it. The viewer's tracker
// derives its deadlines from it; the camera bounds its resends by the budget its
// viewer told (docs/recovery.md).
#pragma once

#include <algorithm>
#include <cstdint>

namespace vidlane {

constexpr uint32_t kMaxBudgetMs = 2000;
constexpr uint64_t kDefaultRttUs = 10000;  // before any round trip was seen

// The latency budget for a round-trip estimate (us): a few round trips for asking
// again, and room for the pacing of a large frame.
inline uint32_t autoBudgetMs(uint32_t rttUs) {
    const uint64_t rtt = rttUs != 0 ? rttUs : kDefaultRttUs;
    const uint64_t ms = (3 * rtt) / 1000 + 40;
    return static_cast<uint32_t>(std::min<uint64_t>(ms, kMaxBudgetMs));
}

}  // namespace vidlane
