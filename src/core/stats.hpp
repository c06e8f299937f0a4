// Per-channel counters. Relaxed atomics: they are bumped on the hot path and read
// as a snapshot, never used to order anything.
#pragma once

#include <atomic>
#include <cstdint>

namespace vidlane {

struct ChannelCounters {
    using Counter = std::atomic<uint64_t>;
    // video
    Counter videoFramesQueued{0};      // server: accepted by avSendFrameData
    Counter videoFramesRefused{0};     // server: refused by avSendFrameData
    Counter videoFramesSent{0};        // server: last chunk written
    Counter videoFramesDelivered{0};   // client: handed out whole
    Counter videoFramesLost{0};        // client: reported lost
    Counter videoFramesIncomplete{0};  // client: reported incomplete
    // packets
    Counter packetsWritten{0};
    Counter writeFailures{0};  // writes with a negative result
    Counter packetsReceived{0};
    Counter droppedQueueFull{0};  // receive queue at its limit
    Counter droppedStale{0};      // older than what the reader still takes
    Counter droppedMalformed{0};  // sizes reaching past the bytes received
    Counter droppedOther{0};      // no memory, unknown kind or opcode, closed queue
    Counter bytesSent{0};
    Counter bytesReceived{0};
    // audio
    Counter audioFramesSent{0};
    Counter audioFramesReceived{0};   // client: stored (first transmissions and resends)
    Counter audioResendRequested{0};  // client: frame numbers asked for again
    Counter audioFramesResent{0};     // server: frames sent again / client: resends stored
    Counter audioFramesHandedOut{0};
    Counter audioFramesLost{0};
    // control messages
    Counter ioctrlSent{0};           // messages (first copies)
    Counter ioctrlRetransmitted{0};  // further copies
    Counter ioctrlAcked{0};
    Counter ioctrlReceived{0};    // queued for the application
    Counter ioctrlDuplicates{0};  // copies recognised as already seen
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
