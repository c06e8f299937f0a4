// avGetChannelStats: a snapshot of a channel's counters and queue gauges, filled
// only as far as the caller's struct reaches.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "core/channel_table.hpp"
#include "vidlane/vidlane_stats.h"

namespace vidlane {
namespace {

// Bytes ahead of the first counter; getChannelStats refuses a smaller size and counts whole fields
// from this offset.
constexpr uint32_t kHeaderSize = offsetof(AVChannelStats, videoFramesQueued);
static_assert(sizeof(AVChannelStats) % sizeof(uint64_t) == 0, "fields are whole 64-bit words");

uint64_t load(const ChannelCounters::Counter& c) {
    return c.load(std::memory_order_relaxed);
}

// Each counter is loaded on its own with relaxed order while other threads keep bumping, so the
// values can come from slightly different moments and related ones need not add up.
void snapshot(const AVInfo& r, AVChannelStats& s) {
    const ChannelCounters& c = r.m_stats;
    s.videoFramesQueued = load(c.videoFramesQueued);
    s.videoFramesRefused = load(c.videoFramesRefused);
    s.videoFramesSent = load(c.videoFramesSent);
    s.videoFramesDelivered = load(c.videoFramesDelivered);
    s.videoFramesLost = load(c.videoFramesLost);
    s.videoFramesIncomplete = load(c.videoFramesIncomplete);
    s.packetsWritten = load(c.packetsWritten);
    s.writeFailures = load(c.writeFailures);
    s.packetsReceived = load(c.packetsReceived);
    s.droppedQueueFull = load(c.droppedQueueFull);
    s.droppedStale = load(c.droppedStale);
    s.droppedMalformed = load(c.droppedMalformed);
    s.droppedOther = load(c.droppedOther);
    s.bytesSent = load(c.bytesSent);
    s.bytesReceived = load(c.bytesReceived);
    s.audioFramesSent = load(c.audioFramesSent);
    s.audioFramesReceived = load(c.audioFramesReceived);
    s.audioResendRequested = load(c.audioResendRequested);
    s.audioFramesResent = load(c.audioFramesResent);
    s.audioFramesHandedOut = load(c.audioFramesHandedOut);
    s.audioFramesLost = load(c.audioFramesLost);
    s.ioctrlSent = load(c.ioctrlSent);
    s.ioctrlRetransmitted = load(c.ioctrlRetransmitted);
    s.ioctrlAcked = load(c.ioctrlAcked);
    s.ioctrlReceived = load(c.ioctrlReceived);
    s.ioctrlDuplicates = load(c.ioctrlDuplicates);
    // Holding the shared pointer keeps the queue alive while its bytes are read, even if
    // _checkAVClientStoped drops it from the record meanwhile.
    const auto q = r.m_pFrameQueue.get();
    // On a client channel this same queue holds received chunks, so the figure is then the receive
    // backlog.
    s.sendQueueBytes = PacketQueue_Bytes(q.get());
    s.ioctrlQueueBytes = PacketQueue_Bytes(r.m_pIOCtrlQueue.get());
    s.lastRttMs = c.lastRttMs.load(std::memory_order_relaxed);
    s.waitsBlocked = load(c.waitsBlocked);
    s.waitsReady = load(c.waitsReady);
    s.ratePauses = load(c.ratePauses);
    s.ratePausedUs = load(c.ratePausedUs);
}

}  // namespace

int getChannelStats(int avIndex, AVChannelStats* out) {
    // The caller must set size before the call. Refusing sizes below the header also keeps the
    // unsigned subtraction further down from wrapping.
    if (out == nullptr || out->size < kHeaderSize) return AV_ER_INVALID_ARG;
    // Unlike ensureRecordAt, this allocates nothing for an empty slot, and the shared pointer
    // keeps the record valid if the channel is released during the snapshot.
    const AVInfoPtr r = usedRecordAt(avIndex);
    if (!r) return AV_ER_INVALID_ARG;
    AVChannelStats full{};
    snapshot(*r, full);
    // Whole fields only: a size ending inside a field leaves that field untouched.
    const uint32_t filled = std::min<uint32_t>(
        sizeof(AVChannelStats),
        kHeaderSize + (out->size - kHeaderSize) / sizeof(uint64_t) * sizeof(uint64_t));
    // Tells the caller how far the fields are valid: a size of kHeaderSize + 20 comes back as
    // kHeaderSize + 16, two counters, and one beyond the struct comes back as
    // sizeof(AVChannelStats).
    full.size = filled;
    full.version = VIDLANE_STATS_VERSION;
    std::memcpy(out, &full, filled);
    return 0;
}

}  // namespace vidlane

extern "C" int avGetChannelStats(int avIndex, AVChannelStats* out) noexcept {
    // An exception leaving a noexcept function would end the process, so each is turned into an
    // error code here.
    try {
        return vidlane::getChannelStats(avIndex, out);
    } catch (const std::bad_alloc&) {
        return AV_ER_MEM_INSUFF;
    } catch (...) {
        return AV_ER_INVALID_ARG;
    }
}
