// A UDP listener, shared by its thread (udp_listener_thread.cpp), which answers
// HELLOs with cookies and makes a session only for a peer that returns one, and
// the caller's calls (udp_listener.cpp), which open it, take its sessions and
// refusals, read its counters and close it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "address.hpp"
#include "cookie.hpp"
#include "crypto.hpp"
#include "sync.hpp"
#include "udp_options.hpp"
#include "udp_session.hpp"

namespace vls::udp {

struct ListenerCounters {
    std::atomic<uint64_t> cookies_sent{0}, bad_cookies{0}, ignored{0}, sessions{0}, accepted{0},
        expired{0}, refused_busy{0}, refused_passphrase{0}, refused_mismatch{0}, limited_proofs{0};
};

struct Listener {
    struct Pending {
        int sid;
        int64_t since_us;
        std::string host;  // Address::host_key() of the peer
    };
    // A peer the listener made a session for or refused, by address and nonce,
    // so that a repeated HELLO_COOKIE gets the same answer and is counted once.
    struct Known {
        std::weak_ptr<UdpSession> session;
        uint8_t reject = 0;
        int64_t since_us;
    };

    // Closes the listener's socket and stop descriptor.
    ~Listener();

    // The listener thread: answers what reaches the socket and expires what
    // waited too long, until efd is signalled.
    void loop();
    // How long the thread may wait for a datagram: until the oldest session
    // waiting for vls_udp_accept expires, from 1 ms to 1 s.
    int wait_ms();
    // The flags of this listener's COOKIE and HELLO_ACK.
    uint8_t flags() const;
    // Sends n bytes to the peer from the listener's socket; dropped when they
    // cannot go at once.
    void send_to(const Address& to, const char* p, int n);
    // Sends the peer a COOKIE for its nonce (with the salt and cost when the
    // listener encrypts) and counts it.
    void send_cookie(const Address& to, const std::string& peer, uint64_t nonce, int64_t now);
    // Sends the peer a REJECT of its nonce, with the reason.
    void send_reject(const Address& to, uint64_t nonce, uint8_t reason);
    // Counts a refusal, answers it and remembers it for the peer's repeats.
    void refuse(const Address& to, std::string key, uint64_t nonce, uint8_t reason, int64_t now);
    // Answers one datagram of n bytes from a peer: a HELLO with a cookie, a
    // HELLO_COOKIE with a session, a refusal or a fresh cookie, a repeat as the
    // first time; anything else is counted as ignored.
    void on_datagram(const char* p, int n, const Address& from, int64_t now);
    // Whether a proof from the host is checked now: its allowance of failed
    // proofs is not spent.
    bool proofs_allowed(const std::string& host, int64_t now) const;
    // Charges the host's allowance with one failed proof.
    void proof_failed(const std::string& host, int64_t now);
    // Whether one more session may wait for vls_udp_accept, in all and from the host.
    bool room_for(const std::string& host);
    // A started, registered session on a socket of its own connected to the
    // peer, its HELLO_ACK sent; null when that socket cannot be made.
    std::shared_ptr<UdpSession> make_session(const Address& peer, std::unique_ptr<Sealer> sealer,
                                             std::vector<char> ack);
    // Closes the sessions that waited for vls_udp_accept longer than
    // pending_timeout_ms and, once a second, forgets peers and hosts past their time.
    void expire(int64_t now);

    int id = -1;
    int fd = -1;
    int efd = -1;
    Address bound;
    Options opt;
    CookieJar jar;
    // Encryption: the master key, hashed once at open from the passphrase and salt.
    bool encrypted = false;
#if VLS_ENCRYPTION
    char salt[wire::kSaltLen] = {};
    MasterKey mk;
#endif
    ListenerCounters stats;
    std::thread th;
    Mutex m;  // guards what vls_udp_accept takes: sessions, refusals, the stop
    CondVar cv;
    std::deque<Pending> pending VLS_GUARDED_BY(m);  // oldest first
    std::deque<int> refusals VLS_GUARDED_BY(m);     // results vls_udp_accept hands out
    bool stopped VLS_GUARDED_BY(m) = false;
    // Owned by the listener thread.
    std::map<std::string, Known> known;
    int64_t next_prune_us = 0;
    // Failed proofs per host (Address::host_key()), as the time at which its
    // allowance is whole again; hosts beyond kMaxKnown share one.
    std::unordered_map<std::string, int64_t> proofs_due;
    int64_t proofs_due_shared = 0;
};

// Closes a session the listener made, if it is still registered.
void close_sid(int sid);

}  // namespace vls::udp

namespace vls {

// Opens a listener on host:port (options: null for the defaults) and starts its
// thread: its id in *listener, the port it bound in *boundPort (when not null).
int udp_listener_open(const char* host, unsigned short port, const vls_udp_options* options,
                      int* listener, unsigned short* boundPort);
// The next session the listener made (its SID in *sid, 0) or refusal (its
// result), waiting up to timeoutMs (negative: without end); VLS_ER_TIMEOUT, or
// VLS_ER_INVALID_SID for a listener that is not open.
int udp_accept(int listener, int timeoutMs, int* sid);
// Stops the listener's thread and closes the sessions nobody accepted.
int udp_listener_close(int listener);
// The listener's counters, all of them, into *out.
int udp_listener_stats(int listener, vls_listener_stats* out);

}  // namespace vls
