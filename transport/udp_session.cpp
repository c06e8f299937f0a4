// The UDP session: its socket and descriptors, what it sends (from writers,
// the I/O thread and readers alike) and what it does with each datagram
// received, whichever thread receives it. The I/O thread is udp_session_io.cpp,
// the reader that receives for itself udp_session_reader.cpp.
#include "udp_session.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "udp_wire.hpp"

namespace vls::udp {

using namespace wire;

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

}  // namespace vls::udp
