// The UDP session's I/O thread: pings, keep-alives and the remote time-out on
// its ticks, and the socket polled while no reader polls it.
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "udp_session.hpp"
#include "udp_wire.hpp"

namespace vls::udp {

using namespace wire;

// Drives one loop that sleeps in poll until the nearer of two deadlines, the tick and the look at
// the readers. It adds the socket to that poll only after winning poller_, the flag it shares with
// receive_direct. tick sends what is due, and next_due then derives the next deadline from the
// times tick has just moved, so it must run after it. stop_io ends the loop by making efd_
// readable.
void UdpSession::start() {
    // The server pings once the client is known to be connected (its first datagram).
    if (client_) send_ping(now_us());
    Lock lk(stop_m_);
    io_ = std::thread([this] { io_loop(); });
    pthread_setname_np(io_.native_handle(), "vls-udp-io");
}

void UdpSession::stop_io() {
    Lock lk(stop_m_);
    // Not joinable before start and after an earlier join or detach, so a repeated call returns
    // here.
    if (!io_.joinable()) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(efd_, &one, sizeof one);
    // A thread cannot join itself.
    if (io_.get_id() == std::this_thread::get_id())
        io_.detach();
    else
        io_.join();
}

void UdpSession::io_loop() {
    // The stop descriptor first, so that the socket can be left out while
    // readers poll it.
    pollfd pf[2] = {{efd_, POLLIN, 0}, {fd_, POLLIN, 0}};
    int64_t next_tick = now_us();
    int64_t next_check = next_tick;
    last_ka_ = next_tick;
    const int64_t check_us = std::chrono::microseconds(kReaderCheck).count();
    for (;;) {
        const int64_t now0 = now_us();
        if (readers_want()) {
            readers_idle_ = false;
            next_check = now0 + check_us;
        }
        const int64_t wake_at = readers_idle_ ? next_tick : std::min(next_tick, next_check);
        // Rounded up: 1500 us left gives 2 ms. Rounding down would give 0 for the last fraction
        // and spin until the deadline.
        const int wait_ms = wake_at > now0 ? static_cast<int>((wake_at - now0 + 999) / 1000) : 0;
        // The flag is tried only when readers are idle; if a reader holds it, this pass waits on
        // efd_ alone.
        const bool mine = readers_idle_ && !poller_.exchange(true, std::memory_order_acquire);
        pf[1].revents = 0;
        const int pr = ::poll(pf, mine ? 2 : 1, wait_ms);
        if (mine && pr > 0 && (pf[1].revents & (POLLIN | POLLERR))) receive_all();
        if (mine) poller_.store(false, std::memory_order_release);
        if (pr < 0 && errno != EINTR) break;
        if (pf[0].revents) break;
        const int64_t now = now_us();
        if (now >= next_tick) {
            tick(now);
            next_tick = next_due(now);
        }
        if (!readers_idle_ && now >= next_check)
            next_check = check_readers() ? now + check_us : next_tick;
    }
}

void UdpSession::tick(int64_t now) {
    const int64_t interval = int64_t{ka_interval_ms.load()} * 1000;
    const int64_t timeout = int64_t{ka_timeout_ms.load()} * 1000;
    if (remote_state.load(std::memory_order_relaxed) == 0 &&
        now - last_recv_.load(std::memory_order_relaxed) > timeout)
        set_remote_state(VLS_ER_REMOTE_TIMEOUT);
    if (now >= next_ping_.load(std::memory_order_relaxed)) send_ping(now);
    if (now - last_ka_ >= interval) {
        // The exchange clears the flag, so a datagram sent in this interval does not suppress the
        // next interval's keep-alive.
        if (!sent_recently_.exchange(false, std::memory_order_relaxed))
            send_ctrl(kKeepalive, nullptr, 0);
        last_ka_ = now;
    }
}

int64_t UdpSession::next_due(int64_t now) const {
    const int64_t interval = int64_t{ka_interval_ms.load()} * 1000;
    const int64_t timeout = int64_t{ka_timeout_ms.load()} * 1000;
    int64_t due = std::min(next_ping_.load(std::memory_order_relaxed), last_ka_ + interval);
    // Once the peer has timed out there is nothing more to notice about its silence.
    if (remote_state.load(std::memory_order_relaxed) == 0)
        due = std::min(due, last_recv_.load(std::memory_order_relaxed) + timeout + 1000);
    // With an interval of 1000 ms and a time-out of 400 ms this is 100 ms. The lower limit of 5000
    // keeps the bounds of the next clamp in order.
    const int64_t most = std::clamp<int64_t>(std::min(interval, timeout / 4), 5000, 250000);
    return std::clamp(due, now + 5000, now + most);
}

bool UdpSession::check_readers() {
    const uint64_t reads = direct_reads_.load(std::memory_order_relaxed);
    const bool wanted = readers_want();
    const bool polled = poller_.load(std::memory_order_relaxed);
    readers_idle_ = reads == reads_seen_ && !wanted && !polled;
    reads_seen_ = reads;
    // False both when readers are idle and when one is polling now; io_loop then puts the next
    // look at the next tick.
    return !readers_idle_ && !polled;
}

bool UdpSession::readers_want() {
    const uint64_t w = wanted_.load(std::memory_order_relaxed);
    const bool changed = w != wanted_seen_;
    // Each call uses up the change, so a request is reported once.
    wanted_seen_ = w;
    return changed;
}

}  // namespace vls::udp
