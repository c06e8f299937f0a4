// The UDP listener under hostile input: floods of handshake datagrams, forged
// and borrowed cookies, and more peers than it keeps waiting.
#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "helpers.hpp"
#include "raw_peer.hpp"
#include "udp_wire.hpp"

using namespace vls_test;
using namespace vls::wire;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// Sends handshakes to a listener on loopback, some by hand over a plain socket and some through
// the library's own connect, then judges the listener by its replies and counters. A hello is
// answered with a cookie, and a session is made once that cookie comes back from the same socket
// with the same nonce. A new session counts as pending until it is accepted or expires, so the
// test of the bounds leaves accept out until its end. The flood test also compares the threads,
// descriptors and memory of the process before and after.
constexpr int kCap = 1304;

struct Figures {
    long threads = 0, fds = 0, rss_kb = 0;
};

// The count for /proc/self/fd includes the descriptor that opendir itself holds; it is in both
// snapshots, so their difference is unaffected. Returns -1 when the directory cannot be opened.
long entries(const char* dir) {
    long n = 0;
    DIR* d = opendir(dir);
    if (!d) return -1;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

Figures figures() {
    Figures f;
    f.threads = entries("/proc/self/task");
    f.fds = entries("/proc/self/fd");
    std::ifstream st("/proc/self/status");
    // substr(6) skips the six characters of "VmRSS:"; stol then passes over the blanks and stops
    // before the unit.
    for (std::string line; std::getline(st, line);)
        if (line.rfind("VmRSS:", 0) == 0) f.rss_kb = std::stol(line.substr(6));
    return f;
}

// Tests the condition before the clock, so done runs at least once even with a bound of zero.
bool wait_until(const std::function<bool()>& done, milliseconds bound) {
    const auto until = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

// Uses EXPECT because a fatal ASSERT returns no value and would not compile in a function with a
// result.
vls_listener_stats listener_stats(int id) {
    vls_listener_stats s{};
    EXPECT_EQ(vls_udp_listener_stats(id, &s), 0);
    return s;
}

struct Listener {
    int id = -1;
    unsigned short port = 0;
    // Port 0 lets the system pick a free port, which comes back in port, so tests do not collide
    // on a fixed number.
    explicit Listener(const vls_udp_options* o = nullptr) {
        EXPECT_EQ(vls_udp_listener_open_opts("127.0.0.1", 0, o, &id, &port), 0);
    }
    ~Listener() { vls_udp_listener_close(id); }
    // A copy would close the same id a second time.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
};

TEST(UdpListener, FloodOfHandshakesHoldsNoStateAndARealPeerStillGetsIn) {
    Listener l;
    // Taken once the listener is open, so its own threads and sockets are in both snapshots.
    const Figures before = figures();
    constexpr int kFlood = 3000;
    // Written by the flood thread alone and read after the join, so a plain int is enough.
    int sent_hellos = 0;
    std::thread flood([&] {
        RawPeer raw(l.port);
        const char forged[kCookieLen] = {1, 2, 3};
        for (int i = 0; i < kFlood; ++i) {
            switch (i % 3) {
                case 0:
                    raw.send(kHello, 1000u + i);
                    ++sent_hellos;
                    break;
                case 1:
                    raw.send(kHello, 1000u + i, nullptr, 16);
                    break;  // unpadded
                case 2:
                    raw.send(kHelloCookie, 1000u + i, forged);
                    break;
            }
            // Sixty pauses (3000 / 50) stretch the flood to at least 60 ms, so the connect that
            // starts after about 20 ms meets it under way.
            if (i % 50 == 49) std::this_thread::sleep_for(milliseconds(1));
        }
    });
    std::this_thread::sleep_for(milliseconds(20));
    int client = -1, server = -1;
    ASSERT_EQ(vls_udp_connect("127.0.0.1", l.port, 10000, &client), 0)
        << "connect during the flood";
    ASSERT_EQ(vls_udp_accept(l.id, 10000, &server), 0);
    flood.join();
    // 1000 of the 3000 datagrams are unpadded. Half of them, 500, is enough here, because UDP may
    // drop some under load; the wait gives the listener time to work through what did arrive.
    ASSERT_TRUE(wait_until([&] { return listener_stats(l.id).ignored >= kFlood / 3 / 2; },
                           milliseconds(10000)));

    const auto d = payload(9, 1, 200);
    ASSERT_EQ(write_dg(client, d, 4), 200);
    char buf[kCap];
    ASSERT_EQ(NEBU_Session_Read(server, buf, kCap, 5000, 4), 200);
    EXPECT_EQ(index_of(buf), 1u);

    const vls_listener_stats s = listener_stats(l.id);
    EXPECT_EQ(s.sessions, 1u) << "only the real peer got a session";
    EXPECT_EQ(s.pending, 0u);
    EXPECT_GE(s.cookies_sent, static_cast<uint64_t>(sent_hellos) / 2)
        << "the flood reached the listener";
    EXPECT_GT(s.bad_cookies, 0u);
    EXPECT_EQ(vls_udp_accept(l.id, 100, &server), NEBU_ER_TIMEOUT);

    // Measured while both ends of the session are still open in this process, so the limits below
    // leave room for them.
    const Figures after = figures();
    std::printf("flood of %d: threads %ld -> %ld, fds %ld -> %ld, RSS %ld -> %ld KB\n", kFlood,
                before.threads, after.threads, before.fds, after.fds, before.rss_kb, after.rss_kb);
    EXPECT_LE(after.threads, before.threads + 3) << "the two session threads and little else";
    EXPECT_LE(after.fds, before.fds + 8);
    EXPECT_LE(after.rss_kb, before.rss_kb + 64 * 1024);
    vls_close(client);
    vls_close(server);
}

TEST(UdpListener, CookieIsBoundToThePeerAndRepeatsGetTheSameAnswer) {
    Listener l;
    RawPeer a(l.port), b(l.port);
    char p[256];
    a.send(kHello, 77);
    ASSERT_EQ(a.recv(p, sizeof p, milliseconds(5000)), kCookiePlainLen);
    ASSERT_EQ(kind_of(p), kCookie);
    ASSERT_EQ(get_u64(p + kNonceAt), 77u);
    // Kept apart because the next receive overwrites p.
    char cookie[kCookieLen];
    std::memcpy(cookie, p + kCookieAt, kCookieLen);

    // The cookie and nonce are right and only the source port differs. The peer gets a cookie
    // reply again, not a session.
    b.send(kHelloCookie, 77, cookie);
    ASSERT_EQ(b.recv(p, sizeof p, milliseconds(5000)), kCookiePlainLen) << "a borrowed cookie";
    EXPECT_EQ(kind_of(p), kCookie);
    a.send(kHelloCookie, 78, cookie);
    ASSERT_EQ(a.recv(p, sizeof p, milliseconds(5000)), kCookiePlainLen) << "another nonce";
    EXPECT_EQ(kind_of(p), kCookie);
    EXPECT_EQ(listener_stats(l.id).sessions, 0u);

    unsigned short first = 0, again = 0;
    a.send(kHelloCookie, 77, cookie);
    ASSERT_EQ(a.recv_kind(kHelloAck, p, sizeof p, milliseconds(5000), &first), kAckPlainLen);
    EXPECT_NE(first, l.port) << "answered from the session's own socket";
    // Repeats the valid datagram as a client would whose acknowledgement got lost. The same
    // answering port shows that no second session was made.
    a.send(kHelloCookie, 77, cookie);
    ASSERT_EQ(a.recv_kind(kHelloAck, p, sizeof p, milliseconds(5000), &again), kAckPlainLen);
    EXPECT_EQ(again, first) << "a repeat reaches the same session";
    const vls_listener_stats s = listener_stats(l.id);
    EXPECT_EQ(s.sessions, 1u);
    // These are the borrowed cookie and the changed nonce; the valid repeat is not counted.
    EXPECT_EQ(s.bad_cookies, 2u);
}

// A session the listener makes answers with its HELLO_ACK first and pings only
// once its peer has been heard from the session's socket: before that the peer
// has not connected to it, and a ping would only be lost.
TEST(UdpListener, SessionSendsItsAckFirstAndPingsOnlyOnceThePeerSpoke) {
    Listener l;
    RawPeer a(l.port);
    char p[256];
    a.send(kHello, 91);
    ASSERT_EQ(a.recv(p, sizeof p, milliseconds(5000)), kCookiePlainLen);
    a.send(kHelloCookie, 91, p + kCookieAt);
    unsigned short session = 0;
    ASSERT_GE(a.recv(p, sizeof p, milliseconds(5000), &session), kHeader);
    EXPECT_EQ(kind_of(p), kHelloAck) << "the session's first datagram";
    ASSERT_NE(session, l.port);
    int server = -1;
    ASSERT_EQ(vls_udp_accept(l.id, 5000, &server), 0);

    // Silent peer: keep-alives only, for a few of their intervals.
    const auto quiet_until = Clock::now() + milliseconds(700);
    int keepalives = 0;
    for (auto now = Clock::now(); now < quiet_until; now = Clock::now()) {
        const int n = a.recv(p, sizeof p, std::chrono::ceil<milliseconds>(quiet_until - now));
        if (n < kHeader) continue;
        EXPECT_NE(kind_of(p), kPing) << "pinged a peer it has not heard from";
        keepalives += kind_of(p) == kKeepalive;
    }
    EXPECT_GT(keepalives, 0) << "the session was alive";

    char ka[kHeader];
    put_header(ka, kKeepalive, 0, 0);
    a.send_bytes(ka, sizeof ka, session);
    ASSERT_GE(a.recv_kind(kPing, p, sizeof p, milliseconds(5000)), kHeader + 8)
        << "pings once the peer spoke";
    vls_close(server);
}

// Each case lets one of the two limits bite and sets the other too high to be reached.
struct BoundCase {
    const char* name;
    int max_pending;
    int per_address;
    int admitted;  // connects that get in before the listener is busy
};

class UdpListenerBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(UdpListenerBound, RefusesBeyondItsBoundAndExpiresWhatNobodyAccepts) {
    const BoundCase& c = GetParam();
    vls_udp_options o;
    vls_udp_options_init(&o);
    o.max_pending = c.max_pending;
    o.max_pending_per_address = c.per_address;
    // Must outlast the connects below, so that the first session is still pending when the extra
    // one is refused, yet be short enough to wait for.
    o.pending_timeout_ms = 1500;
    Listener l(&o);
    std::vector<int> clients;
    for (int i = 0; i < c.admitted; ++i) {
        int sid = -1;
        ASSERT_EQ(vls_udp_connect("127.0.0.1", l.port, 5000, &sid), 0) << i;
        clients.push_back(sid);
    }
    int sid = -1;
    EXPECT_EQ(vls_udp_connect("127.0.0.1", l.port, 5000, &sid), VLS_ER_BUSY);
    EXPECT_EQ(listener_stats(l.id).pending, static_cast<uint64_t>(c.admitted));

    char buf[kCap];
    for (int cl : clients) {
        int r = NEBU_ER_TIMEOUT;
        const auto until = Clock::now() + std::chrono::seconds(10);
        // Reads in turns of 200 ms while they time out. If the close never comes, the loop ends
        // after 10 s and the check below fails.
        while (r == NEBU_ER_TIMEOUT && Clock::now() < until)
            r = NEBU_Session_Read(cl, buf, kCap, 200, 0);
        EXPECT_EQ(r, NEBU_ER_CLOSED_BY_REMOTE) << "closed when nobody accepted it";
        vls_close(cl);
    }
    const vls_listener_stats s = listener_stats(l.id);
    EXPECT_EQ(s.expired, static_cast<uint64_t>(c.admitted));
    EXPECT_EQ(s.refused_busy, 1u);
    EXPECT_EQ(s.pending, 0u);

    // Expired sessions have given their places back, so the same connect that was refused now
    // succeeds.
    ASSERT_EQ(vls_udp_connect("127.0.0.1", l.port, 5000, &sid), 0) << "room again";
    int server = -1;
    ASSERT_EQ(vls_udp_accept(l.id, 5000, &server), 0);
    ASSERT_EQ(NEBU_Session_Write(sid, "hi", 2, 1), 2);
    EXPECT_EQ(NEBU_Session_Read(server, buf, kCap, 5000, 1), 2);
    vls_close(sid);
    vls_close(server);
}

INSTANTIATE_TEST_SUITE_P(Bounds, UdpListenerBound,
                         ::testing::Values(BoundCase{"total", 3, 8, 3},
                                           BoundCase{"per_address", 8, 2, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UdpListener, OptionsAreChecked) {
    vls_udp_options o;
    vls_udp_options_init(&o);
    EXPECT_EQ(o.size, sizeof o);
    int id = -1, sid = -1;
    for (auto bad : {&vls_udp_options::max_pending, &vls_udp_options::max_pending_per_address,
                     &vls_udp_options::pending_timeout_ms}) {
        vls_udp_options b = o;
        b.*bad = 0;
        EXPECT_EQ(vls_udp_listener_open_opts("127.0.0.1", 0, &b, &id, nullptr), VLS_ER_INVALID_ARG);
    }
    vls_udp_options none = o;
    none.size = 0;
    EXPECT_EQ(vls_udp_connect_opts("127.0.0.1", 1, 10, &none, &sid), VLS_ER_INVALID_ARG);
    vls_listener_stats s;
    EXPECT_EQ(vls_udp_listener_stats(1 << 30, &s), NEBU_ER_INVALID_SID);
    EXPECT_EQ(vls_udp_listener_stats(1, static_cast<vls_listener_stats*>(nullptr)),
              VLS_ER_INVALID_ARG);
}

// A program built against an older header has shorter structs: the library
// writes no further than they reach.
TEST(UdpListener, StructsOfAnOlderBuildAreNotWrittenPast) {
    struct Guarded {
        vls_udp_options o;
        unsigned char guard[16];
    };
    constexpr size_t kOldOptions = offsetof(vls_udp_options, kdf_max_ops);
    Guarded g;
    std::memset(&g, 0xAB, sizeof g);
    (vls_udp_options_init)(&g.o);  // the entry point such a program calls
    EXPECT_EQ(g.o.size, kOldOptions);
    EXPECT_EQ(g.o.max_pending, 32);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&g);
    for (size_t i = kOldOptions; i < sizeof g; ++i) ASSERT_EQ(bytes[i], 0xAB) << "byte " << i;
    int id = -1;
    ASSERT_EQ(vls_udp_listener_open_opts("127.0.0.1", 0, &g.o, &id, nullptr), 0)
        << "the options it knows are read, the rest defaults";
    struct GuardedStats {
        vls_listener_stats s;
        unsigned char guard[16];
    };
    constexpr size_t kOldStats = offsetof(vls_listener_stats, limited_proofs);
    GuardedStats gs;
    std::memset(&gs, 0xAB, sizeof gs);
    ASSERT_EQ((vls_udp_listener_stats)(id, &gs.s), 0);
    EXPECT_EQ(gs.s.cookies_sent, 0u);
    const auto* sb = reinterpret_cast<const unsigned char*>(&gs);
    for (size_t i = kOldStats; i < sizeof gs; ++i) ASSERT_EQ(sb[i], 0xAB) << "byte " << i;
    vls_listener_stats full;
    std::memset(&full, 0xAB, sizeof full);
    ASSERT_EQ(vls_udp_listener_stats(id, &full), 0);
    EXPECT_EQ(full.limited_proofs, 0u) << "the macro passes the whole struct";
    vls_udp_listener_close(id);
}

}  // namespace
