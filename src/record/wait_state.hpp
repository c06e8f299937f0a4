// A channel's events for the waiting calls: the pending bits that the channel's
// threads raise when a waiter's condition may have become true, and the receive
// thread's view of the newest video frame. Composed into AVInfo; the waiting
// calls themselves are in wait/wait.cpp.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.hpp"
#include "vidlane/vidlane_wait.h"

namespace vidlane {

// Owned by the client's receive thread: no other thread touches these.
struct EventsReceiveThreadState {
    uint32_t newestQueued = 0;   // packets of the newest frame queued
    uint8_t settlingStarts = 0;  // frame starts that may still settle one
};

struct ChannelEvents : EventsReceiveThreadState {
    platform::EventBits bits;
    // The newest video frame queued (by frame-number order): its number in the low
    // 32 bits, kNewestComplete when as many packets of it were queued as it has,
    // kNewestSeen once any frame was.
    static constexpr uint64_t kNewestComplete = uint64_t{1} << 32;
    static constexpr uint64_t kNewestSeen = uint64_t{1} << 33;
    std::atomic<uint64_t> newest{0};
};

// Packets of a frame queued beyond which frames by number may give up a lost
// one; kept equal to avRecvFrameData2's own rule.
constexpr uint32_t kLostAfterQueued = 4;

// The receive thread queued a video packet of frame frmNo, which has need packets;
// full when the queue is now at its receive limit. Raises the video events only
// where a frame may have become settled: the newest is complete; enough packets
// wait to give a missing frame up; a newer frame begins after an incomplete or a
// missing one (and the frame after it, which settles the incomplete one for
// frames by number); the queue is full (frames by number give up what cannot
// complete any more).
inline void eventsOnVideoQueued(ChannelEvents& ev, uint32_t frmNo, uint64_t need, bool full) {
    const uint64_t seen = ev.newest.load(std::memory_order_relaxed);
    const auto newestNo = static_cast<uint32_t>(seen);
    bool raise = false;
    if ((seen & ChannelEvents::kNewestSeen) == 0) {
        raise = frmNo != 0;  // the readers start at frame 0
        ev.newestQueued = 0;
        ev.settlingStarts = raise ? 1 : 0;
    } else if (static_cast<int32_t>(frmNo - newestNo) > 0) {
        const bool gap = (seen & ChannelEvents::kNewestComplete) == 0 || frmNo != newestNo + 1;
        raise = gap || ev.settlingStarts > 0;
        ev.settlingStarts = gap ? 1 : (ev.settlingStarts > 0 ? ev.settlingStarts - 1 : 0);
        ev.newestQueued = 0;
    } else if (frmNo != newestNo) {
        return;  // a late packet of an older frame settles nothing new
    }
    const uint32_t queued = ++ev.newestQueued;
    const bool complete = queued >= need;
    ev.newest.store(
        ChannelEvents::kNewestSeen | (complete ? ChannelEvents::kNewestComplete : 0) | frmNo,
        std::memory_order_release);
    if (raise || full || queued == need || queued == kLostAfterQueued) {
        ev.bits.raise(AV_EVENT_FRAME | AV_EVENT_FRAME_BY_NUMBER);
    }
}

// A frame reached its recovery deadline: readers may now give it up.
inline void eventsOnVideoDeadline(ChannelEvents& ev) {
    ev.bits.raise(AV_EVENT_FRAME | AV_EVENT_FRAME_BY_NUMBER);
}

inline void eventsOnAudioStored(ChannelEvents& ev) {
    ev.bits.raise(AV_EVENT_AUDIO);
}

inline void eventsOnIOCtrlQueued(ChannelEvents& ev) {
    ev.bits.raise(AV_EVENT_IOCTRL);
}

inline void eventsOnClosing(ChannelEvents& ev) {
    ev.bits.raise(AV_EVENT_CLOSED);
}

// The channel is being released: ends the waits in progress (they are already
// leaving, so the bound is generous) and closes the descriptor. Called once the
// closing flag is set.
inline void eventsOnRelease(ChannelEvents& ev) {
    constexpr int64_t kReleaseWaitMs = 1000;
    ev.bits.close(kReleaseWaitMs);
}

}  // namespace vidlane
