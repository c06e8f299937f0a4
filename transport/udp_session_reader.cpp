// A reader of a UDP session that receives for every channel itself while it
// waits for its own: the wait set it polls, and its turn at the socket.
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "udp_session.hpp"

namespace vls::udp {

// Lets one waiting thread at a time take poller_, wait for the socket or dwake_, and run
// receive_all before giving the flag back. A thread that finds the flag taken returns at once with
// a shorter deadline for its caller and raises wanted_, which the I/O thread watches. The wait
// uses the epoll set, or ppoll when that set could not be built.
std::atomic<bool> UdpSession::no_pwait2_{false};

void UdpSession::open_reader_poll() {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = kSocketTag;
    bool ok = ::epoll_ctl(ep, EPOLL_CTL_ADD, fd_, &ev) == 0;
    ev.data.u32 = kWakeTag;
    ok = ok && dwake_ >= 0 && ::epoll_ctl(ep, EPOLL_CTL_ADD, dwake_, &ev) == 0;
    if (!ok) {
        ::close(ep);
        return;
    }
    // Stored only once both descriptors are registered; any failure leaves -1 and the ppoll path.
    rpoll_ = ep;
}

void UdpSession::wait_readable(const timespec* tp, bool* readable, bool* woken) {
    if (rpoll_ < 0) {
        pollfd pf[2] = {{fd_, POLLIN, 0}, {dwake_, POLLIN, 0}};
        // On a time-out or an error both flags keep the caller's false.
        if (::ppoll(pf, 2, tp, nullptr) <= 0) return;
        *readable = (pf[0].revents & (POLLIN | POLLERR)) != 0;
        *woken = (pf[1].revents & POLLIN) != 0;
        return;
    }
    epoll_event ev[2];
    int n = -1;
    if (tp == nullptr) {
        n = ::epoll_wait(rpoll_, ev, 2, -1);
    } else if (!no_pwait2_.load(std::memory_order_relaxed)) {
        n = ::epoll_pwait2(rpoll_, ev, 2, tp, nullptr);
        // The branch below then waits in this same call.
        if (n < 0 && errno == ENOSYS) no_pwait2_.store(true, std::memory_order_relaxed);
    }
    if (tp != nullptr && no_pwait2_.load(std::memory_order_relaxed)) {
        // Older kernels: whole milliseconds, rounded up; the caller looks at
        // its deadline again anyway.
        const int64_t ms = tp->tv_sec * 1000 + (tp->tv_nsec + 999999) / 1000000;
        n = ::epoll_wait(rpoll_, ev, 2, static_cast<int>(std::min<int64_t>(ms, INT32_MAX)));
    }
    for (int i = 0; i < n; ++i) {
        if (ev[i].data.u32 == kWakeTag) {
            *woken = true;
        } else if (ev[i].events & (EPOLLIN | EPOLLERR)) {
            *readable = true;
        }
    }
}

bool UdpSession::receive_direct(std::chrono::steady_clock::time_point& until) {
    if (poller_.exchange(true, std::memory_order_acquire)) {
        wanted_.fetch_add(1, std::memory_order_relaxed);
        // Only ever shortens: 50 ms left becomes 2 ms, 1 ms left stays.
        until = std::min(until, std::chrono::steady_clock::now() + kStandby);
        return false;
    }
    direct_reads_.fetch_add(1, std::memory_order_relaxed);
    timespec ts{};
    timespec* tp = nullptr;
    if (until != std::chrono::steady_clock::time_point::max()) {
        // A deadline already passed becomes a zero wait, since a negative timespec is rejected.
        const auto left = std::max<std::chrono::nanoseconds>(
            until - std::chrono::steady_clock::now(), std::chrono::nanoseconds(0));
        ts.tv_sec = static_cast<time_t>(left.count() / 1000000000);
        ts.tv_nsec = static_cast<long>(left.count() % 1000000000);
        tp = &ts;
    }
    bool readable = false;
    bool woken = false;
    wait_readable(tp, &readable, &woken);
    if (woken) {
        uint64_t v;
        // Left unread, dwake_ would stay readable and end the next wait at once.
        [[maybe_unused]] ssize_t r = ::read(dwake_, &v, sizeof v);
    }
    if (readable) receive_all();
    // Released after receive_all, so the next holder, whose exchange acquires, sees its effects.
    poller_.store(false, std::memory_order_release);
    // True means this thread had its turn at the socket, not that anything arrived.
    return true;
}

void UdpSession::wake_direct() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(dwake_, &one, sizeof one);
}

}  // namespace vls::udp
