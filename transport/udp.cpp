// UDP sessions. Wire format: an 8-byte header (magic, kind, channel, per-channel
// serial number, big-endian) followed by the payload. A listener answers each
// new peer from a fresh socket connected to that peer, so every session owns a
// connected socket and the kernel does the demultiplexing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <random>
#include <tuple>
#include <unordered_map>

#include "internal.hpp"

namespace vls {

namespace {

constexpr uint16_t kMagic = 0x564C;
constexpr int kHeader = 8;
constexpr int kWireMax = kHeader + VLS_MAX_DATAGRAM;
constexpr int kBatch = 64;
constexpr int kSocketBuffer = 4 << 20;
constexpr int kHelloRetryMs = 100;
constexpr int kPingIntervalUs = 1000000;
constexpr int kCloseCopies = 3;

enum Kind8 : uint8_t { kHello = 1, kHelloAck, kData, kKeepalive, kPing, kPong, kClose };

void put_header(char* p, uint8_t kind, uint8_t ch, uint32_t sn) {
    p[0] = static_cast<char>(kMagic >> 8);
    p[1] = static_cast<char>(kMagic & 0xff);
    p[2] = static_cast<char>(kind);
    p[3] = static_cast<char>(ch);
    const uint32_t n = htonl(sn);
    std::memcpy(p + 4, &n, 4);
}

void put_u64(char* p, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<char>(v & 0xff);
}

uint64_t get_u64(const char* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
    return v;
}

void tune_socket(int fd) {
    const int sz = kSocketBuffer;
    // The FORCE variants pass the system limit when we run privileged.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &sz, sizeof sz) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sz, sizeof sz) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
}

int resolve(const char* host, unsigned short port, sockaddr_in* out) {
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    if (!host || !*host) {
        out->sin_addr.s_addr = htonl(INADDR_ANY);
        return 0;
    }
    if (inet_pton(AF_INET, host, &out->sin_addr) == 1) return 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return VLS_ER_INVALID_ARG;
    out->sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return 0;
}

int new_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) tune_socket(fd);
    return fd;
}

class UdpSession final : public Session {
  public:
    UdpSession(int fd, bool client)
        : Session(Kind::Udp), fd_(fd), client_(client) {
        efd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        last_recv_ = now_us();
    }
    ~UdpSession() override {
        stop_delay_thread();
        stop_io();
        ::close(fd_);
        if (efd_ >= 0) ::close(efd_);
    }

    void start() {
        // The server pings once the client is known to be connected (its first datagram).
        if (client_) send_ping(now_us());
        io_ = std::thread([this] { io_loop(); });
    }

    void send_hello_ack(uint64_t nonce) {
        char p[kHeader + 8];
        put_header(p, kHelloAck, 0, 0);
        put_u64(p + kHeader, nonce);
        send_ctrl(p, sizeof p);
    }

  protected:
    void emit(uint8_t ch, const char* buf, int len, uint32_t sn) override {
        char p[kWireMax];
        put_header(p, kData, ch, sn);
        std::memcpy(p + kHeader, buf, static_cast<std::size_t>(len));
        send_raw(p, kHeader + len);
        if (!sent_recently_.load(std::memory_order_relaxed))
            sent_recently_.store(true, std::memory_order_relaxed);
    }

    unsigned measured_rt() const override {
        const int64_t s = srtt_us_.load(std::memory_order_relaxed);
        if (s < 0) return 0;
        // Loopback round trips are far below a millisecond; a measured RT is never 0.
        return static_cast<unsigned>(std::max<int64_t>(1, (s + 999) / 1000));
    }

    void on_close() override {
        if (!muted.load()) {
            char p[kHeader];
            put_header(p, kClose, 0, 0);
            for (int i = 0; i < kCloseCopies; ++i) send_raw(p, kHeader);
        }
        stop_io();
    }

  private:
    void send_raw(const char* p, int n) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            const ssize_t r = ::send(fd_, p, static_cast<std::size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS)) return;
            // Send buffer full: wait briefly once, then drop like a congested link.
            pollfd pf{fd_, POLLOUT, 0};
            ::poll(&pf, 1, 5);
        }
    }

    void send_ctrl(const char* p, int n) {
        if (!muted.load(std::memory_order_relaxed)) send_raw(p, n);
    }

    void send_ping(int64_t now) {
        char p[kHeader + 8];
        put_header(p, kPing, 0, 0);
        put_u64(p + kHeader, static_cast<uint64_t>(now));
        send_ctrl(p, sizeof p);
        next_ping_ = now + kPingIntervalUs;
    }

    void stop_io() {
        std::lock_guard lk(stop_m_);
        if (!io_.joinable()) return;
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t w = ::write(efd_, &one, sizeof one);
        if (io_.get_id() == std::this_thread::get_id())
            io_.detach();
        else
            io_.join();
    }

    void handle(const char* p, int n, int64_t now) {
        if (n < kHeader || static_cast<uint8_t>(p[0]) != (kMagic >> 8) ||
            static_cast<uint8_t>(p[1]) != (kMagic & 0xff))
            return;
        last_recv_ = now;
        if (!seen_peer_) {
            seen_peer_ = true;
            if (!client_) send_ping(now);
        }
        switch (static_cast<uint8_t>(p[2])) {
            case kData: {
                if (n - kHeader > VLS_MAX_DATAGRAM) return;
                uint32_t sn;
                std::memcpy(&sn, p + 4, 4);
                push(static_cast<uint8_t>(p[3]), p + kHeader, n - kHeader, ntohl(sn));
                break;
            }
            case kPing:
                if (n >= kHeader + 8) {
                    char q[kHeader + 8];
                    std::memcpy(q, p, sizeof q);
                    q[2] = static_cast<char>(kPong);
                    send_ctrl(q, sizeof q);
                }
                break;
            case kPong:
                if (n >= kHeader + 8) {
                    const int64_t rtt = now - static_cast<int64_t>(get_u64(p + kHeader));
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

    void tick(int64_t now) {
        const int64_t interval = int64_t{ka_interval_ms.load()} * 1000;
        const int64_t timeout = int64_t{ka_timeout_ms.load()} * 1000;
        if (remote_state.load(std::memory_order_relaxed) == 0 && now - last_recv_ > timeout)
            set_remote_state(VLS_ER_REMOTE_TIMEOUT);
        if (now >= next_ping_) send_ping(now);
        if (now - last_ka_ >= interval) {
            if (!sent_recently_.exchange(false, std::memory_order_relaxed)) {
                char p[kHeader];
                put_header(p, kKeepalive, 0, 0);
                send_ctrl(p, kHeader);
            }
            last_ka_ = now;
        }
    }

    void io_loop() {
        std::vector<char> bufs(static_cast<std::size_t>(kBatch) * 2048);
        mmsghdr msgs[kBatch];
        iovec iov[kBatch];
        pollfd pf[2] = {{fd_, POLLIN, 0}, {efd_, POLLIN, 0}};
        int64_t next_tick = now_us();
        last_ka_ = next_tick;
        for (;;) {
            const int64_t now0 = now_us();
            const int wait_ms = next_tick > now0 ? static_cast<int>((next_tick - now0 + 999) / 1000) : 0;
            const int pr = ::poll(pf, 2, wait_ms);
            if (pr < 0 && errno != EINTR) break;
            if (pf[1].revents) break;
            if (pr > 0 && (pf[0].revents & (POLLIN | POLLERR))) {
                for (;;) {
                    for (int i = 0; i < kBatch; ++i) {
                        iov[i] = {bufs.data() + static_cast<std::size_t>(i) * 2048, 2048};
                        std::memset(&msgs[i], 0, sizeof msgs[i]);
                        msgs[i].msg_hdr.msg_iov = &iov[i];
                        msgs[i].msg_hdr.msg_iovlen = 1;
                    }
                    const int n = ::recvmmsg(fd_, msgs, kBatch, MSG_DONTWAIT, nullptr);
                    if (n <= 0) break;
                    const int64_t now = now_us();
                    for (int i = 0; i < n; ++i)
                        handle(static_cast<const char*>(iov[i].iov_base),
                               static_cast<int>(msgs[i].msg_len), now);
                    if (n < kBatch) break;
                }
            }
            const int64_t now = now_us();
            if (now >= next_tick) {
                tick(now);
                const int64_t step = std::clamp<int64_t>(
                    std::min<int64_t>(ka_interval_ms.load(), ka_timeout_ms.load() / 4), 5, 100);
                next_tick = now + step * 1000;
            }
        }
    }

    int fd_;
    int efd_ = -1;
    const bool client_;
    std::thread io_;
    std::mutex stop_m_;
    std::atomic<bool> sent_recently_{false};
    std::atomic<int64_t> srtt_us_{-1};
    // Owned by the I/O thread.
    int64_t last_recv_ = 0;
    int64_t last_ka_ = 0;
    int64_t next_ping_ = 0;
    bool seen_peer_ = false;
};

struct Listener {
    int id = -1;
    int fd = -1;
    int efd = -1;
    sockaddr_in bound{};
    std::thread th;
    std::mutex m;
    std::condition_variable cv;
    std::deque<int> pending;  // accepted by the thread, not yet handed out
    bool stopped = false;
    // A client repeats its HELLO until answered; repeats get the same session.
    std::map<std::tuple<uint32_t, uint16_t, uint64_t>, std::weak_ptr<UdpSession>> known;

    ~Listener() {
        if (fd >= 0) ::close(fd);
        if (efd >= 0) ::close(efd);
    }

    void loop() {
        pollfd pf[2] = {{fd, POLLIN, 0}, {efd, POLLIN, 0}};
        char p[kWireMax];
        for (;;) {
            if (::poll(pf, 2, -1) < 0 && errno != EINTR) return;
            if (pf[1].revents) return;
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            const ssize_t n = ::recvfrom(fd, p, sizeof p, MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &fl);
            if (n < kHeader + 8 || static_cast<uint8_t>(p[2]) != kHello ||
                static_cast<uint8_t>(p[0]) != (kMagic >> 8) ||
                static_cast<uint8_t>(p[1]) != (kMagic & 0xff))
                continue;
            const uint64_t nonce = get_u64(p + kHeader);
            const auto key = std::make_tuple(from.sin_addr.s_addr, from.sin_port, nonce);
            if (auto it = known.find(key); it != known.end()) {
                if (auto s = it->second.lock()) s->send_hello_ack(nonce);
                continue;
            }
            const int sfd = new_socket();
            if (sfd < 0) continue;
            sockaddr_in local = bound;
            local.sin_port = 0;
            if (::bind(sfd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
                ::connect(sfd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
                ::close(sfd);
                continue;
            }
            auto s = std::make_shared<UdpSession>(sfd, false);
            register_session(s);
            s->start();
            s->send_hello_ack(nonce);
            if (known.size() > 4096) std::erase_if(known, [](auto& kv) { return kv.second.expired(); });
            known[key] = s;
            {
                std::lock_guard lk(m);
                pending.push_back(s->sid);
            }
            cv.notify_all();
        }
    }
};

std::mutex g_listen_m;
std::unordered_map<int, std::shared_ptr<Listener>>& listeners() {
    static auto* l = new std::unordered_map<int, std::shared_ptr<Listener>>();
    return *l;
}

std::shared_ptr<Listener> find_listener(int id) {
    std::lock_guard lk(g_listen_m);
    auto it = listeners().find(id);
    return it == listeners().end() ? nullptr : it->second;
}

void close_sid(int sid) {
    if (auto s = unregister_session(sid)) s->close();
}

}  // namespace

int udp_listener_open(const char* host, unsigned short port, int* listener,
                      unsigned short* boundPort) {
    if (!listener) return VLS_ER_INVALID_ARG;
    auto l = std::make_shared<Listener>();
    if (int r = resolve(host, port, &l->bound)) return r;
    l->fd = new_socket();
    l->efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (l->fd < 0 || l->efd < 0) return VLS_ER_SYSTEM;
    if (::bind(l->fd, reinterpret_cast<sockaddr*>(&l->bound), sizeof l->bound) != 0)
        return VLS_ER_SYSTEM;
    socklen_t bl = sizeof l->bound;
    ::getsockname(l->fd, reinterpret_cast<sockaddr*>(&l->bound), &bl);
    if (boundPort) *boundPort = ntohs(l->bound.sin_port);
    l->id = next_id();
    l->th = std::thread([raw = l.get()] { raw->loop(); });
    {
        std::lock_guard lk(g_listen_m);
        listeners().emplace(l->id, l);
    }
    *listener = l->id;
    return 0;
}

int udp_accept(int listener, int timeoutMs, int* sid) {
    if (!sid) return VLS_ER_INVALID_ARG;
    auto l = find_listener(listener);
    if (!l) return VLS_ER_INVALID_SID;
    std::unique_lock lk(l->m);
    const auto ready = [&] { return l->stopped || !l->pending.empty(); };
    if (timeoutMs < 0)
        l->cv.wait(lk, ready);
    else
        l->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), ready);
    if (l->stopped) return VLS_ER_INVALID_SID;
    if (l->pending.empty()) return VLS_ER_TIMEOUT;
    *sid = l->pending.front();
    l->pending.pop_front();
    return 0;
}

int udp_listener_close(int listener) {
    std::shared_ptr<Listener> l;
    {
        std::lock_guard lk(g_listen_m);
        auto it = listeners().find(listener);
        if (it == listeners().end()) return VLS_ER_INVALID_SID;
        l = std::move(it->second);
        listeners().erase(it);
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(l->efd, &one, sizeof one);
    l->th.join();
    std::deque<int> orphans;
    {
        std::lock_guard lk(l->m);
        l->stopped = true;
        orphans.swap(l->pending);
    }
    l->cv.notify_all();
    // Peers nobody accepted are closed, so that their clients see -22.
    for (int sid : orphans) close_sid(sid);
    return 0;
}

int udp_connect(const char* host, unsigned short port, int timeoutMs, int* sid) {
    if (!sid || !host) return VLS_ER_INVALID_ARG;
    sockaddr_in to{};
    if (int r = resolve(host, port, &to)) return r;
    if (to.sin_addr.s_addr == htonl(INADDR_ANY)) to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = new_socket();
    if (fd < 0) return VLS_ER_SYSTEM;
    std::random_device rd;
    const uint64_t nonce = (uint64_t{rd()} << 32) ^ rd() ^ static_cast<uint64_t>(now_us());
    char hello[kHeader + 8];
    put_header(hello, kHello, 0, 0);
    put_u64(hello + kHeader, nonce);
    const int64_t deadline = timeoutMs < 0 ? INT64_MAX : now_us() + int64_t{timeoutMs} * 1000;
    char p[kWireMax];
    for (;;) {
        ::sendto(fd, hello, sizeof hello, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
        const int64_t retry = std::min(deadline, now_us() + int64_t{kHelloRetryMs} * 1000);
        for (int64_t now = now_us(); now < retry; now = now_us()) {
            pollfd pf{fd, POLLIN, 0};
            if (::poll(&pf, 1, static_cast<int>((retry - now + 999) / 1000)) <= 0) continue;
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            const ssize_t n = ::recvfrom(fd, p, sizeof p, MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &fl);
            if (n >= kHeader + 8 && static_cast<uint8_t>(p[2]) == kHelloAck &&
                get_u64(p + kHeader) == nonce) {
                if (::connect(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
                    ::close(fd);
                    return VLS_ER_SYSTEM;
                }
                auto s = std::make_shared<UdpSession>(fd, true);
                *sid = register_session(s);
                s->start();
                return 0;
            }
        }
        if (now_us() >= deadline) {
            ::close(fd);
            return VLS_ER_TIMEOUT;
        }
    }
}

}  // namespace vls
