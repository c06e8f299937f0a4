// Per-channel counters. Relaxed atomics: they are bumped on the hot path and read
// as a snapshot, never used to order anything. They are grouped by the thread
// that mostly bumps them, each group on cache lines of its own, so that the send
// thread, the receive thread and the application do not pass lines back and forth.
// The list of counters is the one table of the public header.
#pragma once

#include <atomic>
#include <cstdint>

#include "vidlane/vidlane_stats.h"

namespace vidlane {

#define VIDLANE_PICK_send_send(n) Counter n{0};
#define VIDLANE_PICK_send_recv(n)
#define VIDLANE_PICK_send_app(n)
#define VIDLANE_PICK_recv_send(n)
#define VIDLANE_PICK_recv_recv(n) Counter n{0};
#define VIDLANE_PICK_recv_app(n)
#define VIDLANE_PICK_app_send(n)
#define VIDLANE_PICK_app_recv(n)
#define VIDLANE_PICK_app_app(n) Counter n{0};
#define VIDLANE_IN_SEND(n, g) VIDLANE_PICK_send_##g(n)
#define VIDLANE_IN_RECV(n, g) VIDLANE_PICK_recv_##g(n)
#define VIDLANE_IN_APP(n, g) VIDLANE_PICK_app_##g(n)
#define VIDLANE_NO_GAUGE(n)

struct alignas(64) ChannelCounters {
    using Counter = std::atomic<uint64_t>;
    VIDLANE_CHANNEL_STATS(VIDLANE_IN_SEND, VIDLANE_NO_GAUGE)
    alignas(64) Counter recvGroup_{0};  // starts the receive thread's lines
    VIDLANE_CHANNEL_STATS(VIDLANE_IN_RECV, VIDLANE_NO_GAUGE)
    alignas(64) Counter appGroup_{0};  // starts the application's lines
    VIDLANE_CHANNEL_STATS(VIDLANE_IN_APP, VIDLANE_NO_GAUGE)
    std::atomic<uint32_t> lastRttMs{0};
};

#undef VIDLANE_IN_SEND
#undef VIDLANE_IN_RECV
#undef VIDLANE_IN_APP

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
