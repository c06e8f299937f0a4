// UDP sessions. A listener answers each new peer from a fresh socket connected
// to that peer, so every session owns a connected socket and the kernel does the
// demultiplexing. Datagram layouts and the handshake: udp_wire.hpp.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <map>
#include <random>
#include <unordered_map>

#include "address.hpp"
#include "crypto.hpp"
#include "internal.hpp"
#include "udp_wire.hpp"

namespace vls {

using namespace wire;

namespace {

// Datagrams taken by one recvmmsg call, and the most a listener reads before it looks at its
// expiry times again.
constexpr int kBatch = 64;
constexpr int kRecvSlot = 2048;
constexpr int kHelloRetryMs = 100;
constexpr int kPingIntervalUs = 1000000;
// A close is not acknowledged, so it is sent several times in case a datagram is lost.
constexpr int kCloseCopies = 3;
// How long the listener remembers a peer it made a session for, so that a
// repeated HELLO_COOKIE gets the same answer: as long as its cookie is valid.
constexpr int64_t kKnownUs = 2 * CookieJar::kWindowUs;

constexpr std::size_t kMinPassphrase = 10;
constexpr std::size_t kMaxPassphrase = 1024;
// Refusals waiting for an accept call. Beyond this they are still counted and answered, but not
// queued.
constexpr std::size_t kMaxRefusals = 16;

struct Options {
    int max_pending = 32;
    int max_pending_per_address = 8;
    int pending_timeout_ms = 10000;
    const char* passphrase = nullptr;  // the caller's, during the call only
    std::size_t passphrase_len = 0;
    KdfParams kdf;
    bool report_refusals = false;
};

// Reads the fields the caller's struct has (by its size); the rest keep their defaults.
int read_options(const vls_udp_options* o, Options* out) {
    *out = Options{};
    // No struct at all means the defaults, without encryption.
    if (!o) return 0;
    // A field counts as present when the caller's struct reaches its last byte, so a caller built
    // with a shorter struct is not read past its end.
    const auto has = [&](std::size_t end) { return o->size >= end; };
    if (o->size < sizeof o->size) return VLS_ER_INVALID_ARG;
    if (has(offsetof(vls_udp_options, max_pending) + sizeof(int)))
        out->max_pending = o->max_pending;
    if (has(offsetof(vls_udp_options, max_pending_per_address) + sizeof(int)))
        out->max_pending_per_address = o->max_pending_per_address;
    if (has(offsetof(vls_udp_options, pending_timeout_ms) + sizeof(int)))
        out->pending_timeout_ms = o->pending_timeout_ms;
    // Checks the final values, whether they came from the caller or from the defaults.
    if (out->max_pending < 1 || out->max_pending_per_address < 1 || out->pending_timeout_ms < 1)
        return VLS_ER_INVALID_ARG;
    if (has(offsetof(vls_udp_options, passphrase) + sizeof o->passphrase) && o->passphrase) {
        // An empty or short passphrase is refused, never taken as "no encryption".
        out->passphrase = o->passphrase;
        // Looking one byte past the maximum is enough to tell a passphrase that is too long (1025)
        // from the longest valid one (1024), without scanning further.
        out->passphrase_len = strnlen(o->passphrase, kMaxPassphrase + 1);
        if (out->passphrase_len < kMinPassphrase || out->passphrase_len > kMaxPassphrase)
            return VLS_ER_INVALID_ARG;
    }
    // The two costs are read together, and a 0 in either keeps its default. The pair is then
    // checked as a whole.
    if (has(offsetof(vls_udp_options, kdf_mem_kib) + sizeof o->kdf_mem_kib)) {
        if (o->kdf_ops) out->kdf.ops = o->kdf_ops;
        if (o->kdf_mem_kib) out->kdf.mem_kib = o->kdf_mem_kib;
        if (!kdf_params_valid(out->kdf)) return VLS_ER_INVALID_ARG;
    }
    if (has(offsetof(vls_udp_options, report_refusals) + sizeof(int)))
        out->report_refusals = o->report_refusals != 0;
    return 0;
}

// One connected socket with its own I/O thread. Writers send from their own threads through emit,
// while the I/O thread receives, opens and queues datagrams and runs the timers. The session owns
// the socket and closes it in its destructor.
class UdpSession final : public Session {
  public:
    // ack: the handshake answer a listener's session repeats when its HELLO_COOKIE comes again.
    UdpSession(int fd, bool client, std::unique_ptr<Sealer> sealer, std::vector<char> ack = {})
        : Session(Kind::Udp),
          fd_(fd),
          client_(client),
          ack_(std::move(ack)),
          sealer_(std::move(sealer)) {
        // Written by stop_io to get the I/O thread out of poll.
        efd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        // The silence time-out counts from creation, so a peer that sends nothing at all still
        // times out.
        last_recv_ = now_us();
    }
    // The threads are stopped before the descriptors they use are closed.
    ~UdpSession() override {
        stop_delay_thread();
        stop_io();
        ::close(fd_);
        if (efd_ >= 0) ::close(efd_);
    }

    // Called once the session is registered. The client's ping goes out before the thread exists,
    // because send_ping writes next_ping_, which belongs to that thread afterwards.
    void start() {
        // The server pings once the client is known to be connected (its first datagram).
        if (client_) send_ping(now_us());
        Lock lk(stop_m_);
        io_ = std::thread([this] { io_loop(); });
    }

    // The listener's thread calls this while the I/O thread runs; ack_ is const, so it needs no
    // lock. A client's session has an empty ack_ and sends nothing.
    void resend_ack() {
        if (!ack_.empty() && !muted.load(std::memory_order_relaxed))
            send_raw(ack_.data(), static_cast<int>(ack_.size()));
    }

    void fill_crypto_stats(vls_crypto_stats* out) const override {
        *out = vls_crypto_stats{};
        out->encrypted = sealer_ ? 1 : 0;
        out->sealed = cs_.sealed.load();
        out->opened = cs_.opened.load();
        out->dropped_forged = cs_.forged.load();
        out->dropped_replayed = cs_.replayed.load();
        out->dropped_too_old = cs_.too_old.load();
    }

  protected:
    void emit(uint8_t ch, const char* buf, int len, uint32_t sn) override {
        send_msg(kData, ch, sn, buf, len);
        // The flag is tested first, so that a busy writer does not write to a shared cache line
        // for every datagram.
        if (!sent_recently_.load(std::memory_order_relaxed))
            sent_recently_.store(true, std::memory_order_relaxed);
    }

    // Rounds up to whole milliseconds: 250 us gives 1 and 1001 us gives 2. Before the first pong
    // srtt_us_ is -1 and the result is 0.
    unsigned measured_rt() const override {
        const int64_t s = srtt_us_.load(std::memory_order_relaxed);
        if (s < 0) return 0;
        // Loopback round trips are far below a millisecond; a measured RT is never 0.
        return static_cast<unsigned>(std::max<int64_t>(1, (s + 999) / 1000));
    }

    // The close datagrams go out while the session is still running. A muted session sends none,
    // so its peer learns of the end by time-out.
    void on_close() override {
        if (!muted.load())
            for (int i = 0; i < kCloseCopies; ++i) send_msg(kClose, 0, 0, nullptr, 0);
        stop_io();
    }

  private:
    // Send errors are not reported to the writer. Anything but a full buffer ends the attempt at
    // once.
    void send_raw(const char* p, int n) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            const ssize_t r =
                ::send(fd_, p, static_cast<std::size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS)) return;
            // Send buffer full: wait briefly once, then drop like a congested link.
            pollfd pf{fd_, POLLOUT, 0};
            ::poll(&pf, 1, 5);
        }
    }

    // One datagram, sealed when the session encrypts.
    void send_msg(uint8_t kind, uint8_t ch, uint32_t sn, const char* payload, int len) {
        char p[kWireMax];
        // The header is written first because seal works on this same buffer. It returns the
        // length of the whole datagram to send.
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

    // Control datagrams check the mute here; data is checked in write and the close datagrams in
    // on_close.
    void send_ctrl(uint8_t kind, const char* payload, int len) {
        if (!muted.load(std::memory_order_relaxed)) send_msg(kind, 0, 0, payload, len);
    }

    // The payload is this end's own clock, which the peer echoes in its pong. The round trip
    // therefore needs no list of open pings and no agreement between the two clocks.
    void send_ping(int64_t now) {
        char t[8];
        put_u64(t, static_cast<uint64_t>(now));
        send_ctrl(kPing, t, sizeof t);
        next_ping_ = now + kPingIntervalUs;
    }

    // May be called more than once: after the first call io_ is no longer joinable.
    void stop_io() {
        Lock lk(stop_m_);
        if (!io_.joinable()) return;
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t w = ::write(efd_, &one, sizeof one);
        // A thread cannot join itself, so a stop from the I/O thread detaches it instead.
        if (io_.get_id() == std::this_thread::get_id())
            io_.detach();
        else
            io_.join();
    }

    // Handles one received datagram on the I/O thread. The header is read from p even when the
    // session encrypts; only the payload comes from the opened copy.
    void handle(const char* p, int n, int64_t now) {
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
                // The negative result of open says why the datagram was dropped, and each reason
                // has its own counter.
                auto& c = len == Sealer::kForged     ? cs_.forged
                          : len == Sealer::kReplayed ? cs_.replayed
                                                     : cs_.too_old;
                c.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            cs_.opened.fetch_add(1, std::memory_order_relaxed);
            payload = plain;
        }
        // Set after the open, so a datagram that does not open is no sign of life and cannot hold
        // off the time-out.
        last_recv_ = now;
        if (!seen_peer_) {
            seen_peer_ = true;
            if (!client_) send_ping(now);
        }
        switch (kind) {
            case kData:
                // Anything longer than a write may carry is dropped before it reaches the queues.
                if (len > VLS_MAX_DATAGRAM) return;
                push(static_cast<uint8_t>(p[3]), payload, len, get_u32(p + 4));
                break;
            case kPing:
                // Echoes exactly 8 bytes, however long the ping was.
                if (len >= 8) send_ctrl(kPong, payload, 8);
                break;
            case kPong:
                if (len >= 8) {
                    const int64_t rtt = now - static_cast<int64_t>(get_u64(payload));
                    // A negative time or one above 60 s cannot be a useful sample and would spoil
                    // the average.
                    if (rtt < 0 || rtt > 60'000'000) break;
                    const int64_t old = srtt_us_.load(std::memory_order_relaxed);
                    // The first sample is taken as it is, later ones with a weight of one eighth:
                    // an old value of 800 us and a sample of 1600 us give 900 us.
                    srtt_us_.store(old < 0 ? rtt : (7 * old + rtt) / 8, std::memory_order_relaxed);
                }
                break;
            case kClose:
                // Wakes waiting readers. Packets already queued can still be read, because read
                // looks at the queues before the remote state.
                set_remote_state(VLS_ER_CLOSED_BY_REMOTE);
                break;
            default:  // keep-alives and repeated handshake answers only refresh last_recv_
                break;
        }
    }

    // The timed work of the I/O thread: the silence time-out, pings and keep-alives. The settings
    // are loaded on each call, so a change takes effect without a restart.
    void tick(int64_t now) {
        const int64_t interval = int64_t{ka_interval_ms.load()} * 1000;
        const int64_t timeout = int64_t{ka_timeout_ms.load()} * 1000;
        if (remote_state.load(std::memory_order_relaxed) == 0 && now - last_recv_ > timeout)
            set_remote_state(VLS_ER_REMOTE_TIMEOUT);
        if (now >= next_ping_) send_ping(now);
        if (now - last_ka_ >= interval) {
            // Data sent since the last check makes a keep-alive unnecessary, and the exchange
            // clears the flag for the next interval. With an interval of 1000 ms and one write at
            // 300 ms, the check at 1000 ms sends nothing and the one at 2000 ms sends a
            // keep-alive.
            if (!sent_recently_.exchange(false, std::memory_order_relaxed))
                send_ctrl(kKeepalive, nullptr, 0);
            last_ka_ = now;
        }
    }

    // Waits for datagrams, a stop or the next tick, whichever is first. The loop ends when efd_
    // becomes readable or poll fails with anything but EINTR.
    void io_loop() {
        std::vector<char> bufs(static_cast<std::size_t>(kBatch) * kRecvSlot);
        mmsghdr msgs[kBatch];
        iovec iov[kBatch];
        pollfd pf[2] = {{fd_, POLLIN, 0}, {efd_, POLLIN, 0}};
        int64_t next_tick = now_us();
        last_ka_ = next_tick;
        for (;;) {
            const int64_t now0 = now_us();
            // Rounded up, so that poll does not return just before the tick and spin: 1 us left
            // gives a wait of 1 ms.
            const int wait_ms =
                next_tick > now0 ? static_cast<int>((next_tick - now0 + 999) / 1000) : 0;
            const int pr = ::poll(pf, 2, wait_ms);
            if (pr < 0 && errno != EINTR) break;
            if (pf[1].revents) break;
            // POLLERR is handled like data: the receive call fetches and clears the pending socket
            // error, which would otherwise end every poll at once.
            if (pr > 0 && (pf[0].revents & (POLLIN | POLLERR))) {
                for (;;) {
                    // The headers are set up again for each round, because the kernel writes its
                    // results into them.
                    for (int i = 0; i < kBatch; ++i) {
                        iov[i] = {bufs.data() + static_cast<std::size_t>(i) * kRecvSlot, kRecvSlot};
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
                    // A batch that is not full means the socket was drained, which saves a call
                    // that would find nothing.
                    if (n < kBatch) break;
                }
            }
            const int64_t now = now_us();
            if (now >= next_tick) {
                tick(now);
                // Ticks run often enough for the shorter of the keep-alive interval and a quarter
                // of the time-out, within 5 to 100 ms. An interval of 1000 ms and a time-out of
                // 200 ms give min(1000, 50), so 50 ms.
                const int64_t step = std::clamp<int64_t>(
                    std::min<int64_t>(ka_interval_ms.load(), ka_timeout_ms.load() / 4), 5, 100);
                next_tick = now + step * 1000;
            }
        }
    }

    int fd_;
    int efd_ = -1;
    const bool client_;
    const std::vector<char> ack_;
    const std::unique_ptr<Sealer> sealer_;  // null: plain session
    struct {
        // Atomic because writers seal on their own threads while the I/O thread opens and others
        // read the figures.
        std::atomic<uint64_t> sealed{0}, opened{0}, forged{0}, replayed{0}, too_old{0};
    } cs_;
    // Guards the thread handle, since start and stop_io may run on different threads.
    Mutex stop_m_;
    std::thread io_ VLS_GUARDED_BY(stop_m_);
    std::atomic<bool> sent_recently_{false};
    // Smoothed round trip in microseconds; -1 until the first valid pong.
    std::atomic<int64_t> srtt_us_{-1};
    // Owned by the I/O thread.
    int64_t last_recv_ = 0;
    int64_t last_ka_ = 0;
    int64_t next_ping_ = 0;
    bool seen_peer_ = false;
};

// Taking the session out of the registry decides who closes it: when two callers race, the second
// gets null and does nothing.
void close_sid(int sid) {
    if (auto s = unregister_session(sid)) s->close();
}

struct ListenerCounters {
    std::atomic<uint64_t> cookies_sent{0}, bad_cookies{0}, ignored{0}, sessions{0}, accepted{0},
        expired{0}, refused_busy{0}, refused_passphrase{0}, refused_mismatch{0};
};

// A listening socket with its thread, which answers handshakes, makes sessions and puts them in
// pending for udp_accept. The thread shares pending, refusals and stopped with the callers under m
// and keeps known to itself.
struct Listener {
    struct Pending {
        int sid;
        int64_t since_us;
        std::string host;  // Address::host_key() of the peer
    };
    // A peer the listener made a session for or refused, by address and nonce,
    // so that a repeated HELLO_COOKIE gets the same answer and is counted once.
    struct Known {
        // Weak, so that remembering a peer does not keep a closed session alive.
        std::weak_ptr<UdpSession> session;
        // The reason sent to the peer, or 0 when a session was made.
        uint8_t reject = 0;
        int64_t since_us;
    };

    int id = -1;
    int fd = -1;
    int efd = -1;
    Address bound;
    Options opt;
    CookieJar jar;
    // Encryption: the master key, hashed once at open from the passphrase and salt.
    bool encrypted = false;
    char salt[kSaltLen] = {};
    MasterKey mk;
    ListenerCounters stats;
    std::thread th;
    Mutex m;
    CondVar cv;
    std::deque<Pending> pending VLS_GUARDED_BY(m);  // oldest first
    std::deque<int> refusals VLS_GUARDED_BY(m);     // results vls_udp_accept hands out
    bool stopped VLS_GUARDED_BY(m) = false;
    // Owned by the listener thread.
    std::map<std::string, Known> known;
    int64_t next_prune_us = 0;

    // The thread must have ended before this runs, as udp_listener_close sees to by joining it.
    ~Listener() {
        if (fd >= 0) ::close(fd);
        if (efd >= 0) ::close(efd);
    }

    void loop() {
        pollfd pf[2] = {{fd, POLLIN, 0}, {efd, POLLIN, 0}};
        char p[kRecvSlot];
        for (;;) {
            const int pr = ::poll(pf, 2, wait_ms());
            if (pr < 0 && errno != EINTR) return;
            if (pf[1].revents) return;
            if (pr > 0 && pf[0].revents) {
                // Bounded, so that a steady stream of datagrams cannot keep expire from running.
                for (int i = 0; i < kBatch; ++i) {
                    Address from;
                    from.len = sizeof from.ss;
                    const ssize_t n =
                        ::recvfrom(fd, p, sizeof p, MSG_DONTWAIT, from.sa(), &from.len);
                    if (n < 0) break;
                    on_datagram(p, static_cast<int>(n), from, now_us());
                }
            }
            expire(now_us());
        }
    }

    // The oldest pending session is at the front, so its deadline is the next one due.
    int wait_ms() {
        Lock lk(m);
        if (pending.empty()) return 1000;
        const int64_t left =
            pending.front().since_us + int64_t{opt.pending_timeout_ms} * 1000 - now_us();
        // Rounded up and kept within 1 to 1000 ms: 2500 us left gives 3 ms. The upper bound also
        // keeps the pruning of known going.
        return static_cast<int>(std::clamp<int64_t>((left + 999) / 1000, 1, 1000));
    }

    void send_to(const Address& to, const char* p, int n) {
        ::sendto(fd, p, static_cast<std::size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL, to.sa(), to.len);
    }

    // The listener stores nothing for the peer at this point; the cookie is made from the address,
    // the nonce and the time and is checked when it comes back.
    void send_cookie(const Address& to, const std::string& peer, uint64_t nonce, int64_t now) {
        char c[kCookieSealedLen] = {};
        put_header(c, kCookie, 0, 0);
        put_u64(c + kNonceAt, nonce);
        jar.make(peer, nonce, now, c + kCookieAt);
        c[kCookieFlagsAt] = static_cast<char>(encrypted ? kFlagEncrypted : 0);
        // The client needs the same salt and costs to derive the same master key from its
        // passphrase.
        if (encrypted) {
            std::memcpy(c + kCookieSaltAt, salt, kSaltLen);
            put_u32(c + kCookieOpsAt, opt.kdf.ops);
            put_u32(c + kCookieMemAt, opt.kdf.mem_kib);
        }
        send_to(to, c, encrypted ? kCookieSealedLen : kCookiePlainLen);
        stats.cookies_sent.fetch_add(1, std::memory_order_relaxed);
    }

    void send_reject(const Address& to, uint64_t nonce, uint8_t reason) {
        char r[kRejectLen];
        put_header(r, kReject, 0, 0);
        put_u64(r + kNonceAt, nonce);
        r[kRejectReasonAt] = static_cast<char>(reason);
        send_to(to, r, sizeof r);
    }

    // Counts a refusal, answers it and remembers it for the peer's repeats.
    void refuse(const Address& to, std::string key, uint64_t nonce, uint8_t reason, int64_t now) {
        auto& counter = reason == kRejectMixed ? stats.refused_mismatch : stats.refused_passphrase;
        counter.fetch_add(1, std::memory_order_relaxed);
        send_reject(to, nonce, reason);
        // Remembered whether or not refusals are reported, so a repeat is answered from known and
        // not counted again.
        known[std::move(key)] = Known{{}, reason, now};
        if (!opt.report_refusals) return;
        {
            Lock lk(m);
            if (refusals.size() >= kMaxRefusals) return;
            refusals.push_back(reason == kRejectMixed ? VLS_ER_ENCRYPTION_MISMATCH
                                                      : VLS_ER_PASSPHRASE);
        }
        cv.notify_all();
    }

    // Runs the listener's side of the handshake. A HELLO gets a cookie. A HELLO_COOKIE is looked
    // up in known and then has to pass the cookie, encryption, passphrase and room checks before a
    // session is made.
    void on_datagram(const char* p, int n, const Address& from, int64_t now) {
        // Nothing shorter than a padded handshake datagram is answered.
        if (!is_ours(p, n) || n < kHandshakeSize ||
            (kind_of(p) != kHello && kind_of(p) != kHelloCookie)) {
            stats.ignored.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        const std::string peer = from.key();
        const uint64_t nonce = get_u64(p + kNonceAt);
        if (kind_of(p) == kHello) {
            send_cookie(from, peer, nonce, now);
            return;
        }
        // The nonce is part of the key, so a new connect from the same address and port is not
        // taken for a repeat of the old one.
        std::string key = peer;
        key.append(p + kNonceAt, kNonceLen);
        // Looked up before the cookie is checked, so a repeat gets its answer even if its cookie
        // has run out meanwhile. If the session is already gone, nothing is sent.
        if (auto it = known.find(key); it != known.end()) {
            if (it->second.reject) {
                send_reject(from, nonce, it->second.reject);
            } else if (auto s = it->second.session.lock()) {
                s->resend_ack();
            }
            return;
        }
        // The cookie comes first: nothing below runs for a peer that has not
        // shown it receives at its address.
        if (!jar.check(peer, nonce, now, p + kCookieAt)) {
            // A fresh cookie lets a peer that was slow to answer go on.
            stats.bad_cookies.fetch_add(1, std::memory_order_relaxed);
            send_cookie(from, peer, nonce, now);
            return;
        }
        const bool peer_encrypts = (p[kHcFlagsAt] & kFlagEncrypted) != 0;
        if (peer_encrypts != encrypted)
            return refuse(from, std::move(key), nonce, kRejectMixed, now);
        // Uses the master key derived at open, so checking a peer does not run the slow hash.
        if (encrypted && !mk.check_hello_proof(nonce, p + kHcRandomAt, p + kHcProofAt))
            return refuse(from, std::move(key), nonce, kRejectPassphrase, now);
        const std::string host = from.host_key();
        // Unlike the two refusals above, a busy answer is not kept in known, so a repeat is judged
        // again by the room there is then.
        if (!room_for(host)) {
            stats.refused_busy.fetch_add(1, std::memory_order_relaxed);
            send_reject(from, nonce, kRejectBusy);
            return;
        }
        // The whole answer is built before the session exists, because the session keeps it to
        // send again for repeats.
        std::vector<char> ack(encrypted ? kAckSealedLen : kAckPlainLen);
        put_header(ack.data(), kHelloAck, 0, 0);
        put_u64(ack.data() + kNonceAt, nonce);
        ack[kAckFlagsAt] = static_cast<char>(encrypted ? kFlagEncrypted : 0);
        std::unique_ptr<Sealer> sealer;
        if (encrypted) {
            // A new key pair for each session, so two sessions under the same passphrase do not
            // share it. The false below marks the listener's side; the client passes true.
            KxPair kx;
            SessionKeys keys;
            if (!session_keys(mk, false, kx, p + kHcRandomAt, nonce, &keys)) {
                stats.ignored.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            std::memcpy(ack.data() + kAckRandomAt, kx.pk, kRandomLen);
            ack_proof(keys, nonce, p + kHcRandomAt, ack.data() + kAckRandomAt,
                      ack.data() + kAckProofAt);
            sealer = std::make_unique<Sealer>(keys);
        }
        auto s = make_session(from, std::move(sealer), std::move(ack));
        // Nothing was remembered for this peer, so its next HELLO_COOKIE tries again.
        if (!s) return;
        known[key] = Known{s, 0, now};
        stats.sessions.fetch_add(1, std::memory_order_relaxed);
        {
            Lock lk(m);
            pending.push_back(Pending{s->sid, now, host});
        }
        cv.notify_all();
    }

    // The lock is let go before the session is added, yet the answer stays valid: only the
    // listener's thread adds to pending, so it can only shrink in between. With the defaults, a
    // ninth pending session from one host is refused while other hosts still fit.
    bool room_for(const std::string& host) {
        Lock lk(m);
        if (static_cast<int>(pending.size()) >= opt.max_pending) return false;
        const auto same = std::count_if(pending.begin(), pending.end(),
                                        [&](const Pending& q) { return q.host == host; });
        return same < opt.max_pending_per_address;
    }

    std::shared_ptr<UdpSession> make_session(const Address& peer, std::unique_ptr<Sealer> sealer,
                                             std::vector<char> ack) {
        const int sfd = new_udp_socket(bound.family());
        if (sfd < 0) return nullptr;
        Address local = bound;
        // Port 0 lets the system choose a port, so the session answers from another port than the
        // listener's.
        local.set_port(0);
        if (::bind(sfd, local.sa(), local.len) != 0 || ::connect(sfd, peer.sa(), peer.len) != 0) {
            ::close(sfd);
            return nullptr;
        }
        auto s = std::make_shared<UdpSession>(sfd, false, std::move(sealer), std::move(ack));
        // Registered before it starts, so the session has its SID when its I/O thread begins. The
        // answer goes out last, when the session can already receive.
        register_session(s);
        s->start();
        s->resend_ack();
        return s;
    }

    // Ends sessions that nobody accepted in time and prunes known. An expired entry leaves pending
    // under m, so a session goes either to an accept call or to this method, not to both.
    void expire(int64_t now) {
        std::vector<int> dead;
        {
            Lock lk(m);
            const int64_t limit = int64_t{opt.pending_timeout_ms} * 1000;
            // The oldest come first, so the scan stops at the first one still in time. They are
            // closed after the lock is released, because a close sends datagrams and joins a
            // thread.
            while (!pending.empty() && now - pending.front().since_us >= limit) {
                dead.push_back(pending.front().sid);
                pending.pop_front();
            }
        }
        // Counted first, so that a peer that sees its session end finds it counted.
        stats.expired.fetch_add(dead.size(), std::memory_order_relaxed);
        // Closed, so that their peers see -22 rather than a silent session.
        for (int sid : dead) close_sid(sid);
        // Pruning walks the whole map, so it runs at most once a second.
        if (now >= next_prune_us) {
            std::erase_if(known,
                          [&](const auto& kv) { return now - kv.second.since_us > kKnownUs; });
            next_prune_us = now + 1'000'000;
        }
    }
};

Mutex g_listen_m;
std::unordered_map<int, std::shared_ptr<Listener>>& listeners() VLS_REQUIRES(g_listen_m) {
    // Not destroyed at exit, so threads still running then can use it.
    static auto* l = new std::unordered_map<int, std::shared_ptr<Listener>>();
    return *l;
}

// The returned pointer keeps the listener alive for the caller even if it is closed meanwhile.
std::shared_ptr<Listener> find_listener(int id) {
    Lock lk(g_listen_m);
    auto it = listeners().find(id);
    return it == listeners().end() ? nullptr : it->second;
}

uint64_t random_nonce() {
    std::random_device rd;
    // Two 32-bit draws fill the 64 bits, and the clock is mixed in.
    return (uint64_t{rd()} << 32) ^ rd() ^ static_cast<uint64_t>(now_us());
}

// The client's side of the handshake: HELLO to every address until a cookie
// comes back, then HELLO_COOKIE to the listener that sent it until its session
// answers or the listener refuses.
class Connector {
  public:
    // Keeps a reference, so the options must outlive the connector.
    explicit Connector(const Options& o) : opt_(o) {}
    // Closes the sockets that did not become a session; finish sets the one it hands over to -1.
    ~Connector() {
        for (auto& s : socks_)
            if (s.fd >= 0) ::close(s.fd);
    }
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;

    // Sends, then collects answers until the next retry, and repeats until an answer settles the
    // connect or the deadline passes. A timeout of 0 still sends the first round.
    int run(std::vector<Address> to, int timeoutMs, int* sid) {
        // A family this host cannot open (IPv6 switched off) is skipped.
        std::erase_if(to, [&](const Address& a) { return fd_for(a.family()) < 0; });
        if (to.empty()) return VLS_ER_SYSTEM;
        // One nonce for the whole run: it ties answers to this connect and lets the listener
        // recognise repeats.
        nonce_ = random_nonce();
        char hello[kHandshakeSize] = {};
        put_header(hello, kHello, 0, 0);
        put_u64(hello + kNonceAt, nonce_);
        hello[kHelloFlagsAt] = static_cast<char>(encrypts() ? kFlagEncrypted : 0);
        deadline_ = timeoutMs < 0 ? INT64_MAX : now_us() + int64_t{timeoutMs} * 1000;
        for (;;) {
            // No cookie yet: every address is tried. Afterwards only the listener that sent the
            // first cookie is.
            if (listener_fd_ < 0) {
                for (const auto& a : to) send_to(fd_for(a.family()), a, hello, sizeof hello);
            } else {
                send_to(listener_fd_, listener_, hello_cookie_, sizeof hello_cookie_);
            }
            const int64_t retry = std::min(deadline_, now_us() + int64_t{kHelloRetryMs} * 1000);
            for (int64_t now = now_us(); now < retry; now = now_us()) {
                std::vector<pollfd> pf;
                for (auto& s : socks_) pf.push_back({s.fd, POLLIN, 0});
                const int wait = static_cast<int>((retry - now + 999) / 1000);
                // A time-out or an interrupted poll goes back to the loop condition, which ends
                // the round when the retry is due.
                if (::poll(pf.data(), pf.size(), wait) <= 0) continue;
                for (std::size_t i = 0; i < pf.size(); ++i) {
                    if (!(pf[i].revents & POLLIN)) continue;
                    const int r = receive(pf[i].fd, sid);
                    if (r != kGoOn) return r;
                }
            }
            if (now_us() >= deadline_) return VLS_ER_TIMEOUT;
        }
    }

  private:
    // Differs from 0, which means that the session is connected.
    static constexpr int kGoOn = 1;
    struct Sock {
        int family;
        int fd;
    };

    bool encrypts() const { return opt_.passphrase != nullptr; }

    // Addresses of one family share a socket, which is opened on first use.
    int fd_for(int family) {
        for (auto& s : socks_)
            if (s.family == family) return s.fd;
        const int fd = new_udp_socket(family);
        if (fd >= 0) socks_.push_back({family, fd});
        return fd;
    }

    static void send_to(int fd, const Address& a, const char* p, int n) {
        ::sendto(fd, p, static_cast<std::size_t>(n), MSG_NOSIGNAL, a.sa(), a.len);
    }

    // One datagram from the listener side: kGoOn, or the connect's result.
    int receive(int fd, int* sid) {
        char p[kRecvSlot];
        Address from;
        from.len = sizeof from.ss;
        const ssize_t n = ::recvfrom(fd, p, sizeof p, MSG_DONTWAIT, from.sa(), &from.len);
        // Answers to an earlier connect or stray datagrams carry another nonce and are skipped.
        if (!is_ours(p, n) || n < kNonceAt + kNonceLen || get_u64(p + kNonceAt) != nonce_)
            return kGoOn;
        switch (kind_of(p)) {
            case kCookie:
                if (n < kCookiePlainLen) return kGoOn;
                return on_cookie(fd, from, p, static_cast<int>(n));
            case kReject:
                // A refusal counts only after a cookie was taken, since listener_fd_ is -1 until
                // then and matches no socket. The reason is turned into the result of the connect.
                if (n < kRejectLen || fd != listener_fd_) return kGoOn;
                switch (static_cast<uint8_t>(p[kRejectReasonAt])) {
                    case kRejectBusy:
                        return VLS_ER_BUSY;
                    case kRejectMixed:
                        return VLS_ER_ENCRYPTION_MISMATCH;
                    case kRejectPassphrase:
                        return VLS_ER_PASSPHRASE;
                    default:
                        return kGoOn;
                }
            case kHelloAck:
                if (listener_fd_ < 0) {
                    // Before any cookie only a listener that predates cookies answers;
                    // it cannot encrypt.
                    if (n != kAckLegacyLen) return kGoOn;
                    return encrypts() ? VLS_ER_ENCRYPTION_MISMATCH : finish(fd, from, nullptr, sid);
                }
                // Only the socket is compared, not the sender's address, because the new session
                // answers from a port of its own.
                if (fd != listener_fd_ || n < kAckPlainLen) return kGoOn;
                return on_ack(fd, from, p, static_cast<int>(n), sid);
            default:
                return kGoOn;
        }
    }

    // A new cookie (the first, or a fresh one for a stale one) goes back at once.
    int on_cookie(int fd, const Address& from, const char* p, int n) {
        // A name with several addresses may reach one listener twice (IPv6 and
        // IPv4): the first to answer is the one, or the listener would make two sessions.
        if (listener_fd_ >= 0 && (fd != listener_fd_ || from.key() != listener_.key()))
            return kGoOn;
        const bool listener_encrypts = (p[kCookieFlagsAt] & kFlagEncrypted) != 0;
        listener_fd_ = fd;
        listener_ = from;
        // Built anew for each cookie and kept, so that run can send the same datagram again on
        // every retry.
        std::memset(hello_cookie_, 0, sizeof hello_cookie_);
        put_header(hello_cookie_, kHelloCookie, 0, 0);
        put_u64(hello_cookie_ + kNonceAt, nonce_);
        std::memcpy(hello_cookie_ + kCookieAt, p + kCookieAt, kCookieLen);
        hello_cookie_[kHcFlagsAt] = static_cast<char>(encrypts() ? kFlagEncrypted : 0);
        // A mismatch is sent on as it is: the listener refuses it, so both ends learn.
        if (encrypts() && listener_encrypts) {
            if (n < kCookieSealedLen) return kGoOn;
            if (int r = derive(p)) return r;
            std::memcpy(hello_cookie_ + kHcRandomAt, kx_.pk, kRandomLen);
            // The random part must already be in the buffer, because the proof is computed over
            // it.
            mk_.hello_proof(nonce_, hello_cookie_ + kHcRandomAt, hello_cookie_ + kHcProofAt);
        }
        // Sent at once instead of at the next retry, which saves up to 100 ms.
        send_to(listener_fd_, listener_, hello_cookie_, sizeof hello_cookie_);
        return kGoOn;
    }

    // The slow hash, once per salt and cost, within what this end accepts.
    int derive(const char* p) {
        KdfParams k{get_u32(p + kCookieOpsAt), get_u32(p + kCookieMemAt)};
        // The costs come from the listener, so this end sets a floor: with an own value of 3
        // operations, a cookie that asks for 2 is refused, while a higher one passes if
        // kdf_params_valid accepts it.
        if (!kdf_params_valid(k) || k.ops < opt_.kdf.ops || k.mem_kib < opt_.kdf.mem_kib)
            return VLS_ER_KDF_PARAMS;
        // A fresh cookie from the same listener normally repeats salt and costs, and the key
        // already derived is kept.
        if (mk_.set && std::memcmp(salt_, p + kCookieSaltAt, kSaltLen) == 0 && k.ops == kdf_.ops &&
            k.mem_kib == kdf_.mem_kib)
            return 0;
        std::memcpy(salt_, p + kCookieSaltAt, kSaltLen);
        kdf_ = k;
        if (!mk_.derive(opt_.passphrase, opt_.passphrase_len, salt_, kdf_)) return VLS_ER_SYSTEM;
        // The hash blocks the receive loop and may outlast the time that is left, so the deadline
        // is checked here too.
        return now_us() >= deadline_ ? VLS_ER_TIMEOUT : 0;
    }

    int on_ack(int fd, const Address& from, const char* p, int n, int* sid) {
        const bool listener_encrypts = (p[kAckFlagsAt] & kFlagEncrypted) != 0;
        if (listener_encrypts != encrypts()) return kGoOn;
        if (!encrypts()) return finish(fd, from, nullptr, sid);
        // Without a derived master key the answer cannot be checked, so the client waits on.
        if (n < kAckSealedLen || !mk_.set) return kGoOn;
        SessionKeys keys;
        const char* cpk = reinterpret_cast<const char*>(kx_.pk);
        // An answer that does not prove the passphrase is not the listener's: wait on.
        if (!session_keys(mk_, true, kx_, p + kAckRandomAt, nonce_, &keys) ||
            !check_ack_proof(keys, nonce_, cpk, p + kAckRandomAt, p + kAckProofAt))
            return kGoOn;
        return finish(fd, from, std::make_unique<Sealer>(keys), sid);
    }

    // Turns the handshake socket into the session's. It is connected to the sender of the answer,
    // which is the port the new session uses.
    int finish(int fd, const Address& from, std::unique_ptr<Sealer> sealer, int* sid) {
        if (::connect(fd, from.sa(), from.len) != 0) return VLS_ER_SYSTEM;
        for (auto& s : socks_)
            if (s.fd == fd) s.fd = -1;
        // From here the session owns the descriptor, which was taken out of socks_ above so that
        // the destructor does not close it.
        auto s = std::make_shared<UdpSession>(fd, true, std::move(sealer));
        *sid = register_session(s);
        s->start();
        return 0;
    }

    const Options& opt_;
    std::vector<Sock> socks_;
    uint64_t nonce_ = 0;
    int64_t deadline_ = 0;
    // -1 until the first cookie decides which listener is used.
    int listener_fd_ = -1;
    Address listener_;
    char hello_cookie_[kHandshakeSize] = {};
    // The same pair for the whole run, so an answer to an earlier copy of the HELLO_COOKIE still
    // fits.
    KxPair kx_;
    MasterKey mk_;
    char salt_[kSaltLen] = {};
    KdfParams kdf_;
};

}  // namespace

// On an early return the shared pointer drops the listener, whose destructor closes the
// descriptors opened so far.
int udp_listener_open(const char* host, unsigned short port, const vls_udp_options* options,
                      int* listener, unsigned short* boundPort) {
    if (!listener) return VLS_ER_INVALID_ARG;
    if (!crypto_ready()) return VLS_ER_SYSTEM;
    auto l = std::make_shared<Listener>();
    if (int r = read_options(options, &l->opt)) return r;
    if (int r = resolve_bind(host, port, &l->bound)) return r;
    if (l->opt.passphrase) {
        // The one slow hash of a listener; no peer can make it run again.
        l->encrypted = true;
        random_bytes(l->salt, sizeof l->salt);
        if (!l->mk.derive(l->opt.passphrase, l->opt.passphrase_len, l->salt, l->opt.kdf))
            return VLS_ER_SYSTEM;
        // The pointer is the caller's and valid only during this call. The costs stay, because
        // every cookie carries them.
        l->opt.passphrase = nullptr;
        l->opt.passphrase_len = 0;
    }
    l->fd = new_udp_socket(l->bound.family());
    l->efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (l->fd < 0 || l->efd < 0) return VLS_ER_SYSTEM;
    if (::bind(l->fd, l->bound.sa(), l->bound.len) != 0) return VLS_ER_SYSTEM;
    // Reads the address back, since a port of 0 has now been replaced by the one the system chose.
    l->bound.len = sizeof l->bound.ss;
    ::getsockname(l->fd, l->bound.sa(), &l->bound.len);
    if (boundPort) *boundPort = l->bound.port();
    l->id = next_id();
    // The thread holds a plain pointer, so the listener has to outlive it. The entry in the map
    // keeps it alive until udp_listener_close has taken it over and joined the thread.
    l->th = std::thread([raw = l.get()] { raw->loop(); });
    {
        Lock lk(g_listen_m);
        listeners().emplace(l->id, l);
    }
    *listener = l->id;
    return 0;
}

// A negative timeout waits without limit, and 0 returns what is there now.
int udp_accept(int listener, int timeoutMs, int* sid) {
    if (!sid) return VLS_ER_INVALID_ARG;
    auto l = find_listener(listener);
    if (!l) return VLS_ER_INVALID_SID;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    UniqueLock lk(l->m);
    while (!l->stopped && l->pending.empty() && l->refusals.empty()) {
        if (timeoutMs < 0) {
            l->cv.wait(lk);
        } else {
            if (std::chrono::steady_clock::now() >= until) break;
            l->cv.wait_until(lk, until);
        }
    }
    // Checked first, so callers woken by a close do not take anything more from the listener.
    if (l->stopped) return VLS_ER_INVALID_SID;
    // Sessions go before refusals. Once taken out of pending, the session belongs to the caller
    // and expire no longer closes it.
    if (!l->pending.empty()) {
        *sid = l->pending.front().sid;
        l->pending.pop_front();
        l->stats.accepted.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    if (!l->refusals.empty()) {
        const int r = l->refusals.front();
        l->refusals.pop_front();
        return r;
    }
    return VLS_ER_TIMEOUT;
}

// Ends the listener and the sessions still pending; those already accepted live on.
int udp_listener_close(int listener) {
    std::shared_ptr<Listener> l;
    {
        Lock lk(g_listen_m);
        auto it = listeners().find(listener);
        if (it == listeners().end()) return VLS_ER_INVALID_SID;
        // Out of the map first, so a second close of the same listener gets VLS_ER_INVALID_SID.
        l = std::move(it->second);
        listeners().erase(it);
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(l->efd, &one, sizeof one);
    // Joined before pending is emptied, so the thread cannot add another session afterwards. The
    // lock is not held here, as the thread needs it to finish its work.
    l->th.join();
    std::deque<Listener::Pending> orphans;
    {
        Lock lk(l->m);
        l->stopped = true;
        // Swapped out under the lock and closed after it, so that accept calls can wake and return
        // meanwhile.
        orphans.swap(l->pending);
    }
    l->cv.notify_all();
    // Peers nobody accepted are closed, so that their clients see -22.
    for (const auto& o : orphans) close_sid(o.sid);
    return 0;
}

int udp_listener_stats(int listener, vls_listener_stats* out) {
    auto l = find_listener(listener);
    if (!l) return VLS_ER_INVALID_SID;
    const ListenerCounters& c = l->stats;
    *out = vls_listener_stats{};
    out->cookies_sent = c.cookies_sent.load();
    out->bad_cookies = c.bad_cookies.load();
    out->ignored = c.ignored.load();
    out->sessions = c.sessions.load();
    out->accepted = c.accepted.load();
    out->expired = c.expired.load();
    out->refused_busy = c.refused_busy.load();
    out->refused_passphrase = c.refused_passphrase.load();
    out->refused_mismatch = c.refused_mismatch.load();
    // The counters are atomic and need no lock; the size of pending does.
    Lock lk(l->m);
    out->pending = l->pending.size();
    return 0;
}

int udp_connect(const char* host, unsigned short port, int timeoutMs,
                const vls_udp_options* options, int* sid) {
    if (!sid || !host) return VLS_ER_INVALID_ARG;
    if (!crypto_ready()) return VLS_ER_SYSTEM;
    Options opt;
    if (int r = read_options(options, &opt)) return r;
    std::vector<Address> to;
    if (int r = resolve_connect(host, port, &to)) return r;
    // opt lives on this stack frame for as long as the connector that refers to it.
    Connector c(opt);
    return c.run(std::move(to), timeoutMs, sid);
}

}  // namespace vls
