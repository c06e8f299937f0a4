// The UDP session's work: its lifetime, what it sends, what it does with each
// datagram received, the I/O thread and the reader that receives for itself.
#include "udp_session.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "udp_wire.hpp"

namespace vls::udp {

using namespace wire;

std::atomic<bool> UdpSession::no_pwait2_{false};

UdpSession::UdpSession(int fd, bool client, std::unique_ptr<Sealer> sealer, std::vector<char> ack)
    : Session(Kind::Udp),
      fd_(fd),
      client_(client),
      ack_(std::move(ack)),
      sealer_(std::move(sealer)) {
    efd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    dwake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    open_reader_poll();
    last_recv_.store(now_us(), std::memory_order_relaxed);
    // A listener's session pings once its peer is heard from (handle()):
    // before that the peer has not connected to this socket.
    if (!client_) next_ping_.store(INT64_MAX, std::memory_order_relaxed);
}

UdpSession::~UdpSession() {
    stop_delay_thread();
    stop_io();
    ::close(fd_);
    if (efd_ >= 0) ::close(efd_);
    if (dwake_ >= 0) ::close(dwake_);
    if (rpoll_ >= 0) ::close(rpoll_);
}

void UdpSession::resend_ack() {
    if (!ack_.empty() && !muted.load(std::memory_order_relaxed))
        send_raw(ack_.data(), static_cast<int>(ack_.size()));
}

void UdpSession::fill_crypto_stats(vls_crypto_stats* out) const {
    *out = vls_crypto_stats{};
    out->encrypted = sealer_ ? 1 : 0;
    out->sealed = cs_.sealed.load();
    out->opened = cs_.opened.load();
    out->dropped_forged = cs_.forged.load();
    out->dropped_replayed = cs_.replayed.load();
    out->dropped_too_old = cs_.too_old.load();
}

void UdpSession::emit(uint8_t ch, const char* buf, int len, uint32_t sn) {
    send_msg(kData, ch, sn, buf, len);
    if (!sent_recently_.load(std::memory_order_relaxed))
        sent_recently_.store(true, std::memory_order_relaxed);
}

unsigned UdpSession::measured_rt() const {
    const int64_t s = srtt_us_.load(std::memory_order_relaxed);
    if (s < 0) return 0;
    // Loopback round trips are far below a millisecond; a measured RT is never 0.
    return static_cast<unsigned>(std::max<int64_t>(1, (s + 999) / 1000));
}

void UdpSession::on_close() {
    if (!muted.load())
        for (int i = 0; i < kCloseCopies; ++i) send_msg(kClose, 0, 0, nullptr, 0);
    stop_io();
}

void UdpSession::send_raw(const char* p, int n) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const ssize_t r = ::send(fd_, p, static_cast<std::size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS)) return;
        // Send buffer full: wait briefly once, then drop like a congested link.
        pollfd pf{fd_, POLLOUT, 0};
        ::poll(&pf, 1, 5);
    }
}

void UdpSession::send_msg(uint8_t kind, uint8_t ch, uint32_t sn, const char* payload, int len) {
    char p[kWireMax];
    put_header(p, kind, ch, sn);
    if (sealer_) {
        const int n = sealer_->seal(p, payload, len);
        cs_.sealed.fetch_add(1, std::memory_order_relaxed);
        send_raw(p, n);
        return;
    }
    if (len > 0) std::memcpy(p + kHeader, payload, static_cast<std::size_t>(len));
    send_raw(p, kHeader + len);
}

void UdpSession::send_ctrl(uint8_t kind, const char* payload, int len) {
    if (!muted.load(std::memory_order_relaxed)) send_msg(kind, 0, 0, payload, len);
}

void UdpSession::send_ping(int64_t now) {
    char t[8];
    put_u64(t, static_cast<uint64_t>(now));
    send_ctrl(kPing, t, sizeof t);
    next_ping_.store(now + kPingIntervalUs, std::memory_order_relaxed);
}

void UdpSession::receive_all() {
    Lock lk(rx_m_);
    // The kernel writes only msg_len and msg_flags (no name, no control data),
    // so the headers are set up once.
    if (!msgs_ready_) {
        for (int i = 0; i < kBatch; ++i) {
            iov_[i] = {rbufs_.data() + static_cast<std::size_t>(i) * kRecvSlot, kRecvSlot};
            std::memset(&msgs_[i], 0, sizeof msgs_[i]);
            msgs_[i].msg_hdr.msg_iov = &iov_[i];
            msgs_[i].msg_hdr.msg_iovlen = 1;
        }
        msgs_ready_ = true;
    }
    for (;;) {
        const int n = ::recvmmsg(fd_, msgs_, kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) break;
        const int64_t now = now_us();
        for (int i = 0; i < n; ++i)
            handle(static_cast<const char*>(iov_[i].iov_base), static_cast<int>(msgs_[i].msg_len),
                   now);
        if (n < kBatch) break;
    }
}

void UdpSession::receive_pending() {
    if (!closed.load(std::memory_order_acquire)) receive_all();
}

void UdpSession::handle(const char* p, int n, int64_t now) {
    if (!is_ours(p, n)) return;
    const uint8_t kind = kind_of(p);
    const char* payload = p + kHeader;
    int len = n - kHeader;
    char plain[kRecvSlot];
    if (sealer_) {
        // Repeated handshake answers are not sealed; they carry nothing for the session.
        if (kind == kHelloAck || kind == kCookie || kind == kReject) return;
        len = sealer_->open(p, n, plain);
        if (len < 0) {
            auto& c = len == Sealer::kForged     ? cs_.forged
                      : len == Sealer::kReplayed ? cs_.replayed
                                                 : cs_.too_old;
            c.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        cs_.opened.fetch_add(1, std::memory_order_relaxed);
        payload = plain;
    }
    last_recv_.store(now, std::memory_order_relaxed);
    if (!seen_peer_) {
        seen_peer_ = true;
        if (!client_) send_ping(now);
    }
    switch (kind) {
        case kData:
            if (len > VLS_MAX_DATAGRAM) return;
            push(static_cast<uint8_t>(p[3]), payload, len, get_u32(p + 4));
            break;
        case kPing:
            if (len >= 8) send_ctrl(kPong, payload, 8);
            break;
        case kPong:
            if (len >= 8) {
                const int64_t rtt = now - static_cast<int64_t>(get_u64(payload));
                if (rtt < 0 || rtt > 60'000'000) break;
                const int64_t old = srtt_us_.load(std::memory_order_relaxed);
                srtt_us_.store(old < 0 ? rtt : (7 * old + rtt) / 8, std::memory_order_relaxed);
            }
            break;
        case kClose:
            set_remote_state(VLS_ER_CLOSED_BY_REMOTE);
            break;
        default:  // keep-alives and repeated handshake answers only refresh last_recv_
            break;
    }
}

void UdpSession::start() {
    // The server pings once the client is known to be connected (its first datagram).
    if (client_) send_ping(now_us());
    Lock lk(stop_m_);
    io_ = std::thread([this] { io_loop(); });
    pthread_setname_np(io_.native_handle(), "vls-udp-io");
}

void UdpSession::stop_io() {
    Lock lk(stop_m_);
    if (!io_.joinable()) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(efd_, &one, sizeof one);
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
        const int wait_ms = wake_at > now0 ? static_cast<int>((wake_at - now0 + 999) / 1000) : 0;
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
    const int64_t most = std::clamp<int64_t>(std::min(interval, timeout / 4), 5000, 250000);
    return std::clamp(due, now + 5000, now + most);
}

bool UdpSession::check_readers() {
    const uint64_t reads = direct_reads_.load(std::memory_order_relaxed);
    const bool wanted = readers_want();
    const bool polled = poller_.load(std::memory_order_relaxed);
    readers_idle_ = reads == reads_seen_ && !wanted && !polled;
    reads_seen_ = reads;
    return !readers_idle_ && !polled;
}

bool UdpSession::readers_want() {
    const uint64_t w = wanted_.load(std::memory_order_relaxed);
    const bool changed = w != wanted_seen_;
    wanted_seen_ = w;
    return changed;
}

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
    rpoll_ = ep;
}

void UdpSession::wait_readable(const timespec* tp, bool* readable, bool* woken) {
    if (rpoll_ < 0) {
        pollfd pf[2] = {{fd_, POLLIN, 0}, {dwake_, POLLIN, 0}};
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
        until = std::min(until, std::chrono::steady_clock::now() + kStandby);
        return false;
    }
    direct_reads_.fetch_add(1, std::memory_order_relaxed);
    timespec ts{};
    timespec* tp = nullptr;
    if (until != std::chrono::steady_clock::time_point::max()) {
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
        [[maybe_unused]] ssize_t r = ::read(dwake_, &v, sizeof v);
    }
    if (readable) receive_all();
    poller_.store(false, std::memory_order_release);
    return true;
}

void UdpSession::wake_direct() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(dwake_, &one, sizeof one);
}

}  // namespace vls::udp
