// avGetChannelStats: a snapshot of a channel's counters and queue gauges, filled
// only as far as the caller's struct reaches.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "api/c_boundary.hpp"
#include "core/channel_table.hpp"
#include "recovery/recovery.hpp"
#include "vidlane/vidlane_stats.h"

namespace vidlane {
namespace {

constexpr uint32_t kHeaderSize = offsetof(AVChannelStats, videoFramesQueued);
static_assert(sizeof(AVChannelStats) % sizeof(uint64_t) == 0, "fields are whole 64-bit words");

uint64_t load(const ChannelCounters::Counter& c) {
    return c.load(std::memory_order_relaxed);
}

void snapshot(const AVInfo& r, AVChannelStats& s) {
    const ChannelCounters& c = r.m_stats;
#define VIDLANE_COPY_COUNTER(n, g) s.n = load(c.n);
    VIDLANE_CHANNEL_STATS(VIDLANE_COPY_COUNTER, VIDLANE_NO_GAUGE)
#undef VIDLANE_COPY_COUNTER
    const auto q = r.m_pFrameQueue.get();
    s.sendQueueBytes = PacketQueue_Bytes(q.get());
    s.ioctrlQueueBytes = PacketQueue_Bytes(r.m_pIOCtrlQueue.get());
    s.lastRttMs = c.lastRttMs.load(std::memory_order_relaxed);
    s.recoveryRttUs = recoveryRttUs(r);
}

}  // namespace

int getChannelStats(int avIndex, AVChannelStats* out) {
    if (out == nullptr || out->size < kHeaderSize) return AV_ER_INVALID_ARG;
    const AVInfoPtr r = usedRecordAt(avIndex);
    if (!r) return AV_ER_INVALID_ARG;
    AVChannelStats full{};
    snapshot(*r, full);
    // Whole fields only: a size ending inside a field leaves that field untouched.
    const uint32_t filled = std::min<uint32_t>(
        sizeof(AVChannelStats),
        kHeaderSize + (out->size - kHeaderSize) / sizeof(uint64_t) * sizeof(uint64_t));
    full.size = filled;
    full.version = VIDLANE_STATS_VERSION;
    std::memcpy(out, &full, filled);
    return 0;
}

}  // namespace vidlane

extern "C" int avGetChannelStats(int avIndex, AVChannelStats* out) noexcept {
    return vidlane::guarded([&] { return vidlane::getChannelStats(avIndex, out); });
}
