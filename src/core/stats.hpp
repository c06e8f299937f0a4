// Per-channel counters. Relaxed atomics: they are bumped on the hot path and read
// as a snapshot, never used to order anything. They are grouped by the thread
// that mostly bumps them, each group on cache lines of its own, so that the send
// thread, the receive thread and the application do not pass lines back and forth.
#pragma once

#include <atomic>
#include <cstdint>

namespace vidlane {

struct alignas(64) ChannelCounters {
    using Counter = std::atomic<uint64_t>;
    // Writers of packets (mostly the send thread).
    Counter packetsWritten{0};
    Counter writeFailures{0};  // writes with a negative result
    Counter bytesSent{0};
    Counter videoFramesSent{0};  // server: last chunk written
    Counter ratePauses{0};       // server: pauses of the rate pacer
    Counter ratePausedUs{0};     // server: their total length

    // The receive thread.
    alignas(64) Counter packetsReceived{0};
    Counter bytesReceived{0};
    Counter droppedQueueFull{0};      // receive queue at its limit
    Counter droppedStale{0};          // older than what the reader still takes
    Counter droppedMalformed{0};      // sizes reaching past the bytes received
    Counter droppedOther{0};          // no memory, unknown kind or opcode, closed queue
    Counter audioFramesReceived{0};   // client: stored (first transmissions and resends)
    Counter audioResendRequested{0};  // client: frame numbers asked for again
    Counter audioFramesResent{0};     // server: frames sent again / client: resends stored
    Counter ioctrlAcked{0};
    Counter ioctrlReceived{0};    // queued for the application
    Counter ioctrlDuplicates{0};  // copies recognised as already seen

    // The application's calls.
    alignas(64) Counter videoFramesQueued{0};  // server: accepted by avSendFrameData
    Counter videoFramesRefused{0};             // server: refused by avSendFrameData
    Counter videoFramesDelivered{0};           // client: handed out whole
    Counter videoFramesLost{0};                // client: reported lost
    Counter videoFramesIncomplete{0};          // client: reported incomplete
    Counter audioFramesSent{0};
    Counter audioFramesHandedOut{0};
    Counter audioFramesLost{0};
    Counter ioctrlSent{0};           // messages (first copies)
    Counter ioctrlRetransmitted{0};  // further copies
    Counter waitsBlocked{0};         // avWaitEvents calls that had to wait
    Counter waitsReady{0};           // avWaitEvents calls that reported events
    std::atomic<uint32_t> lastRttMs{0};
};

inline void bump(std::atomic<uint64_t>& counter, uint64_t n = 1) {
#if defined(VIDLANE_NO_STATS)
    // Only for measuring what counting costs; the counters then stay 0.
    (void)counter;
    (void)n;
#else
    counter.fetch_add(n, std::memory_order_relaxed);
#endif
}

}  // namespace vidlane
