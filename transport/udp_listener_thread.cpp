// The UDP listener's thread: answers HELLOs with cookies and makes a session
// only for a peer that returns one; sessions wait for vls_udp_accept, bounded and
// with a time-out.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "registry.hpp"
#include "udp_listener.hpp"
#include "udp_wire.hpp"

namespace vls::udp {

using namespace wire;

namespace {

// Refusals vls_udp_accept keeps for its caller at most; more are counted only.
constexpr std::size_t kMaxRefusals = 16;
// How long the listener remembers a peer it made a session for, so that a
// repeated HELLO_COOKIE gets the same answer: as long as its cookie is valid.
constexpr int64_t kKnownUs = 2 * CookieJar::kWindowUs;
// Refusals are remembered only while fewer peers than this are, so that a peer
// with a real address cannot grow the table without end by handshaking with
// fresh nonces; past it a repeat is refused (and counted) again.
constexpr std::size_t kMaxKnown = 4096;
// Failed proofs from one host: a burst of kProofBurst, then one every
// kProofEveryUs. Past that its HELLO_COOKIEs are dropped unchecked, so that
// guessing the passphrase online goes no faster than that; a connector repeats
// its HELLO_COOKIE every 100 ms and is heard once the host's allowance is back.
constexpr int kProofBurst = 5;
constexpr int64_t kProofEveryUs = 1'000'000;

}  // namespace

void Listener::loop() {
    pollfd pf[2] = {{fd, POLLIN, 0}, {efd, POLLIN, 0}};
    char p[kRecvSlot];
    for (;;) {
        const int pr = ::poll(pf, 2, wait_ms());
        if (pr < 0 && errno != EINTR) return;
        if (pf[1].revents) return;
        if (pr > 0 && pf[0].revents) {
            for (int i = 0; i < kBatch; ++i) {
                Address from;
                from.len = sizeof from.ss;
                const ssize_t n = ::recvfrom(fd, p, sizeof p, MSG_DONTWAIT, from.sa(), &from.len);
                if (n < 0) break;
                on_datagram(p, static_cast<int>(n), from, now_us());
            }
        }
        expire(now_us());
    }
}

int Listener::wait_ms() {
    Lock lk(m);
    if (pending.empty()) return 1000;
    const int64_t left =
        pending.front().since_us + int64_t{opt.pending_timeout_ms} * 1000 - now_us();
    return static_cast<int>(std::clamp<int64_t>((left + 999) / 1000, 1, 1000));
}

uint8_t Listener::flags() const {
    return encrypted ? kFlagEncrypted : 0;
}

void Listener::send_to(const Address& to, const char* p, int n) {
    ::sendto(fd, p, static_cast<std::size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL, to.sa(), to.len);
}

void Listener::send_cookie(const Address& to, const std::string& peer, uint64_t nonce,
                           int64_t now) {
    char c[kCookieSealedLen] = {};
    put_header(c, kCookie, 0, 0);
    put_u64(c + kNonceAt, nonce);
    jar.make(peer, nonce, now, c + kCookieAt);
    c[kCookieFlagsAt] = static_cast<char>(flags());
#if VLS_ENCRYPTION
    if (encrypted) {
        std::memcpy(c + kCookieSaltAt, salt, kSaltLen);
        put_u32(c + kCookieOpsAt, opt.kdf.ops);
        put_u32(c + kCookieMemAt, opt.kdf.mem_kib);
    }
#endif
    send_to(to, c, encrypted ? kCookieSealedLen : kCookiePlainLen);
    stats.cookies_sent.fetch_add(1, std::memory_order_relaxed);
}

void Listener::send_reject(const Address& to, uint64_t nonce, uint8_t reason) {
    char r[kRejectLen];
    put_header(r, kReject, 0, 0);
    put_u64(r + kNonceAt, nonce);
    r[kRejectReasonAt] = static_cast<char>(reason);
    send_to(to, r, sizeof r);
}

void Listener::refuse(const Address& to, std::string key, uint64_t nonce, uint8_t reason,
                      int64_t now) {
    auto& counter = reason == kRejectMixed ? stats.refused_mismatch : stats.refused_passphrase;
    counter.fetch_add(1, std::memory_order_relaxed);
    send_reject(to, nonce, reason);
    if (known.size() < kMaxKnown) known[std::move(key)] = Known{{}, reason, now};
    if (!opt.report_refusals) return;
    {
        Lock lk(m);
        if (refusals.size() >= kMaxRefusals) return;
        refusals.push_back(reason == kRejectMixed ? VLS_ER_ENCRYPTION_MISMATCH : VLS_ER_PASSPHRASE);
    }
    cv.notify_all();
}

void Listener::on_datagram(const char* p, int n, const Address& from, int64_t now) {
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
    std::string key = peer;
    key.append(p + kNonceAt, kNonceLen);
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
    if (peer_encrypts != encrypted) return refuse(from, std::move(key), nonce, kRejectMixed, now);
    const std::string host = from.host_key();
#if VLS_ENCRYPTION
    if (encrypted) {
        if (!proofs_allowed(host, now)) {
            stats.limited_proofs.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // The cookie is the one this listener made for this peer (checked
        // above), so the proof holds for this address, window and run only.
        const HelloTranscript t{nonce, p + kCookieAt, flags(), static_cast<uint8_t>(p[kHcFlagsAt]),
                                p + kHcRandomAt};
        if (!mk.check_hello_proof(t, p + kHcProofAt)) {
            proof_failed(host, now);
            return refuse(from, std::move(key), nonce, kRejectPassphrase, now);
        }
    }
#endif
    if (!room_for(host)) {
        stats.refused_busy.fetch_add(1, std::memory_order_relaxed);
        send_reject(from, nonce, kRejectBusy);
        return;
    }
    std::vector<char> ack(encrypted ? kAckSealedLen : kAckPlainLen);
    put_header(ack.data(), kHelloAck, 0, 0);
    put_u64(ack.data() + kNonceAt, nonce);
    ack[kAckFlagsAt] = static_cast<char>(flags());
    std::unique_ptr<Sealer> sealer;
#if VLS_ENCRYPTION
    if (encrypted) {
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
#endif
    auto s = make_session(from, std::move(sealer), std::move(ack));
    if (!s) return;
    known[key] = Known{s, 0, now};
    stats.sessions.fetch_add(1, std::memory_order_relaxed);
    {
        Lock lk(m);
        pending.push_back(Pending{s->sid, now, host});
    }
    cv.notify_all();
}

bool Listener::proofs_allowed(const std::string& host, int64_t now) const {
    const auto it = proofs_due.find(host);
    const int64_t due = it != proofs_due.end()          ? it->second
                        : proofs_due.size() < kMaxKnown ? 0
                                                        : proofs_due_shared;
    return due - now <= (kProofBurst - 1) * kProofEveryUs;
}

void Listener::proof_failed(const std::string& host, int64_t now) {
    auto it = proofs_due.find(host);
    if (it == proofs_due.end() && proofs_due.size() < kMaxKnown)
        it = proofs_due.emplace(host, 0).first;
    int64_t& due = it != proofs_due.end() ? it->second : proofs_due_shared;
    due = std::max(due, now) + kProofEveryUs;
}

bool Listener::room_for(const std::string& host) {
    Lock lk(m);
    if (static_cast<int>(pending.size()) >= opt.max_pending) return false;
    const auto same = std::count_if(pending.begin(), pending.end(),
                                    [&](const Pending& q) { return q.host == host; });
    return same < opt.max_pending_per_address;
}

std::shared_ptr<UdpSession> Listener::make_session(const Address& peer,
                                                   std::unique_ptr<Sealer> sealer,
                                                   std::vector<char> ack) {
    const int sfd = new_udp_socket(bound.family());
    if (sfd < 0) return nullptr;
    Address local = bound;
    local.set_port(0);
    if (::bind(sfd, local.sa(), local.len) != 0 || ::connect(sfd, peer.sa(), peer.len) != 0) {
        ::close(sfd);
        return nullptr;
    }
    auto s = std::make_shared<UdpSession>(sfd, false, std::move(sealer), std::move(ack));
    register_session(s);
    s->start();
    s->resend_ack();
    return s;
}

void Listener::expire(int64_t now) {
    std::vector<int> dead;
    {
        Lock lk(m);
        const int64_t limit = int64_t{opt.pending_timeout_ms} * 1000;
        while (!pending.empty() && now - pending.front().since_us >= limit) {
            dead.push_back(pending.front().sid);
            pending.pop_front();
        }
    }
    // Counted first, so that a peer that sees its session end finds it counted.
    stats.expired.fetch_add(dead.size(), std::memory_order_relaxed);
    // Closed, so that their peers see -22 rather than a silent session.
    for (int sid : dead) close_sid(sid);
    if (now >= next_prune_us) {
        std::erase_if(known, [&](const auto& kv) { return now - kv.second.since_us > kKnownUs; });
        // A host whose allowance is whole again is as good as unknown.
        std::erase_if(proofs_due, [&](const auto& kv) { return kv.second <= now; });
        next_prune_us = now + 1'000'000;
    }
}

}  // namespace vls::udp
