// The UDP connector: resolves the listener, runs the client's side of the
// handshake and makes the session.
#include "udp_connect.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

#include "address.hpp"
#include "registry.hpp"
#include "udp_options.hpp"
#include "udp_session.hpp"
#include "udp_wire.hpp"

namespace vls {

using namespace wire;
using udp::kRecvSlot;
using udp::Options;
using udp::UdpSession;

namespace {

// How long the connector waits for an answer before it sends its HELLO or
// HELLO_COOKIE again.
constexpr int kHelloRetryMs = 100;

// A fresh handshake nonce: random, mixed with the clock.
uint64_t random_nonce() {
    std::random_device rd;
    return (uint64_t{rd()} << 32) ^ rd() ^ static_cast<uint64_t>(now_us());
}

// The client's side of the handshake: HELLO to every address until a cookie
// comes back, then HELLO_COOKIE to the listener that sent it until its session
// answers or the listener refuses.
class Connector {
  public:
    explicit Connector(const Options& o) : opt_(o) {}
    ~Connector() {
        for (auto& s : socks_)
            if (s.fd >= 0) ::close(s.fd);
    }
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;

    // The handshake with the listener at one of the addresses, repeated every
    // kHelloRetryMs until timeoutMs (negative: without end): 0 and *sid, or the result.
    int run(std::vector<Address> to, int timeoutMs, int* sid) {
        // A family this host cannot open (IPv6 switched off) is skipped.
        std::erase_if(to, [&](const Address& a) { return fd_for(a.family()) < 0; });
        if (to.empty()) return VLS_ER_SYSTEM;
        nonce_ = random_nonce();
        char hello[kHandshakeSize] = {};
        put_header(hello, kHello, 0, 0);
        put_u64(hello + kNonceAt, nonce_);
        hello[kHelloFlagsAt] = static_cast<char>(encrypts() ? kFlagEncrypted : 0);
        deadline_ = timeoutMs < 0 ? INT64_MAX : now_us() + int64_t{timeoutMs} * 1000;
        for (;;) {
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
    static constexpr int kGoOn = 1;
    struct Sock {
        int family;
        int fd;
    };

    // Whether the caller gave a passphrase.
    bool encrypts() const { return opt_.passphrase != nullptr; }

    // The connector's socket of the family, made on first use; -1 when it cannot be.
    int fd_for(int family) {
        for (auto& s : socks_)
            if (s.family == family) return s.fd;
        const int fd = new_udp_socket(family);
        if (fd >= 0) socks_.push_back({family, fd});
        return fd;
    }

    // Sends n bytes to a from the socket fd.
    static void send_to(int fd, const Address& a, const char* p, int n) {
        ::sendto(fd, p, static_cast<std::size_t>(n), MSG_NOSIGNAL, a.sa(), a.len);
    }

    // One datagram from the listener side: kGoOn, or the connect's result.
    int receive(int fd, int* sid) {
        char p[kRecvSlot];
        Address from;
        from.len = sizeof from.ss;
        const ssize_t n = ::recvfrom(fd, p, sizeof p, MSG_DONTWAIT, from.sa(), &from.len);
        if (!is_ours(p, n) || n < kNonceAt + kNonceLen || get_u64(p + kNonceAt) != nonce_)
            return kGoOn;
        switch (kind_of(p)) {
            case kCookie:
                if (n < kCookiePlainLen) return kGoOn;
                return on_cookie(fd, from, p, static_cast<int>(n));
            case kReject:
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
                if (fd != listener_fd_ || n < kAckPlainLen) return kGoOn;
                return on_ack(fd, from, p, static_cast<int>(n), sid);
            default:
                return kGoOn;
        }
    }

    // A new cookie (the first, or a fresh one for a stale one) goes back at once.
    int on_cookie(int fd, const Address& from, const char* p, [[maybe_unused]] int n) {
        // A name with several addresses may reach one listener twice (IPv6 and
        // IPv4): the first to answer is the one, or the listener would make two sessions.
        if (listener_fd_ >= 0 && (fd != listener_fd_ || from.key() != listener_.key()))
            return kGoOn;
        listener_fd_ = fd;
        listener_ = from;
        std::memset(hello_cookie_, 0, sizeof hello_cookie_);
        put_header(hello_cookie_, kHelloCookie, 0, 0);
        put_u64(hello_cookie_ + kNonceAt, nonce_);
        std::memcpy(hello_cookie_ + kCookieAt, p + kCookieAt, kCookieLen);
        hello_cookie_[kHcFlagsAt] = static_cast<char>(encrypts() ? kFlagEncrypted : 0);
        // A mismatch is sent on as it is: the listener refuses it, so both ends learn.
#if VLS_ENCRYPTION
        const bool listener_encrypts = (p[kCookieFlagsAt] & kFlagEncrypted) != 0;
        if (encrypts() && listener_encrypts) {
            if (n < kCookieSealedLen) return kGoOn;
            if (int r = derive(p)) return r;
            // One key pair for the whole connect: a fresh cookie must not change it.
            if (!kx_) kx_.emplace();
            std::memcpy(hello_cookie_ + kHcRandomAt, kx_->pk, kRandomLen);
            const HelloTranscript t{nonce_, p + kCookieAt, static_cast<uint8_t>(p[kCookieFlagsAt]),
                                    static_cast<uint8_t>(hello_cookie_[kHcFlagsAt]),
                                    hello_cookie_ + kHcRandomAt};
            mk_.hello_proof(t, hello_cookie_ + kHcProofAt);
        }
#endif
        send_to(listener_fd_, listener_, hello_cookie_, sizeof hello_cookie_);
        return kGoOn;
    }

#if VLS_ENCRYPTION
    // The slow hash, once per salt and cost, within what this end accepts: a
    // cost outside it ends the connect before any hashing.
    int derive(const char* p) {
        KdfParams k{get_u32(p + kCookieOpsAt), get_u32(p + kCookieMemAt)};
        if (!kdf_acceptable(k, opt_.kdf, opt_.kdf_max)) return VLS_ER_KDF_PARAMS;
        if (mk_.set && std::memcmp(salt_, p + kCookieSaltAt, kSaltLen) == 0 && k.ops == kdf_.ops &&
            k.mem_kib == kdf_.mem_kib)
            return 0;
        std::memcpy(salt_, p + kCookieSaltAt, kSaltLen);
        kdf_ = k;
        if (!mk_.derive(opt_.passphrase, opt_.passphrase_len, salt_, kdf_)) return VLS_ER_SYSTEM;
        return now_us() >= deadline_ ? VLS_ER_TIMEOUT : 0;
    }

    // The session's sealer from a HELLO_ACK that proves the passphrase, else null.
    std::unique_ptr<Sealer> sealer_for_ack(const char* p, int n) const {
        if (n < kAckSealedLen || !mk_.set || !kx_) return nullptr;
        SessionKeys keys;
        const char* cpk = reinterpret_cast<const char*>(kx_->pk);
        if (!session_keys(mk_, true, *kx_, p + kAckRandomAt, nonce_, &keys) ||
            !check_ack_proof(keys, nonce_, cpk, p + kAckRandomAt, p + kAckProofAt))
            return nullptr;
        return std::make_unique<Sealer>(keys);
    }
#endif

    // A HELLO_ACK from the listener's session: the connect's result, or kGoOn for one
    // that does not match this end or prove the passphrase.
    int on_ack(int fd, const Address& from, const char* p, [[maybe_unused]] int n, int* sid) {
        const bool listener_encrypts = (p[kAckFlagsAt] & kFlagEncrypted) != 0;
        if (listener_encrypts != encrypts()) return kGoOn;
        std::unique_ptr<Sealer> sealer;
#if VLS_ENCRYPTION
        // An answer that does not prove the passphrase is not the listener's: wait on.
        if (encrypts() && !(sealer = sealer_for_ack(p, n))) return kGoOn;
#endif
        return finish(fd, from, std::move(sealer), sid);
    }

    // Connects fd to the session that answered and makes, registers and starts
    // this end's session on it.
    int finish(int fd, const Address& from, std::unique_ptr<Sealer> sealer, int* sid) {
        if (::connect(fd, from.sa(), from.len) != 0) return VLS_ER_SYSTEM;
        for (auto& s : socks_)
            if (s.fd == fd) s.fd = -1;
        auto s = std::make_shared<UdpSession>(fd, true, std::move(sealer));
        *sid = register_session(s);
        s->start();
        return 0;
    }

    const Options& opt_;
    std::vector<Sock> socks_;
    uint64_t nonce_ = 0;
    int64_t deadline_ = 0;
    int listener_fd_ = -1;
    Address listener_;
    char hello_cookie_[kHandshakeSize] = {};
#if VLS_ENCRYPTION
    std::optional<KxPair> kx_;
    MasterKey mk_;
    char salt_[kSaltLen] = {};
    KdfParams kdf_;
#endif
};

}  // namespace

int udp_connect(const char* host, unsigned short port, int timeoutMs,
                const vls_udp_options* options, int* sid) {
    if (!sid || !host) return VLS_ER_INVALID_ARG;
    Options opt;
    if (int r = read_options(options, &opt)) return r;
    std::vector<Address> to;
    if (int r = resolve_connect(host, port, &to)) return r;
    Connector c(opt);
    return c.run(std::move(to), timeoutMs, sid);
}

}  // namespace vls
