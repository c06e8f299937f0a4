// Encrypted UDP sessions: the handshake's results for every pairing, what a
// capture shows, recorded handshakes replayed, guessed proofs, forged costs,
// datagrams altered, replayed, held back or forged on the way, and the fault
// layer above sealing.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <random>
#include <set>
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

// Size of the read buffers, above the largest payload written in these tests (1200 bytes).
constexpr int kCap = 1304;
constexpr const char* kPass = "correct horse battery staple";

// Cheap passphrase hashing: the cost is a parameter, tests need no real one.
vls_udp_options opts(const char* pass, unsigned ops = 1, unsigned mem_kib = 64) {
    // The init call comes first so that fields not set here keep the library's defaults. The
    // struct holds only a pointer to pass, so the string must outlive the use of the options; a
    // null pass asks for a plain session.
    vls_udp_options o;
    vls_udp_options_init(&o);
    o.passphrase = pass;
    o.kdf_ops = ops;
    o.kdf_mem_kib = mem_kib;
    o.report_refusals = 1;
    return o;
}

// A failing call is recorded as a test failure but does not stop the test; the caller then goes on
// with an all-zero struct.
vls_crypto_stats crypto_of(int sid) {
    vls_crypto_stats s{};
    EXPECT_EQ(vls_get_crypto_stats(sid, &s), 0);
    return s;
}

// Opens a listener on loopback for one scope. Port 0 lets the system choose a free port, which
// comes back in port for the connectors to use. The constructor uses EXPECT because a fatal gtest
// assertion returns from its function and cannot be used in a constructor.
struct Listener {
    int id = -1;
    unsigned short port = 0;
    explicit Listener(const vls_udp_options& o) {
        EXPECT_EQ(vls_udp_listener_open_opts("127.0.0.1", 0, &o, &id, &port), 0);
    }
    ~Listener() { vls_udp_listener_close(id); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
};

// Holds both ends of a connection and closes them at scope exit. Tests declare it after the
// Listener and any Relay, so reverse destruction closes the sessions while those still run. An end
// that was refused is still -1 when the destructor passes it on.
struct Link {
    int client = -1, server = -1;
    ~Link() {
        vls_close(client);
        vls_close(server);
    }
};

// One pairing of passphrases and the result each end must see. An accept_result of NEBU_ER_TIMEOUT
// means that the listener has nothing to report, and the test then waits only briefly for it.
struct PairingCase {
    const char* name;
    const char* listener_pass;
    const char* client_pass;
    unsigned client_ops;  // the connector's least accepted cost
    int client_result;
    int accept_result;
};

class UdpPairing : public ::testing::TestWithParam<PairingCase> {};

// Runs connect to its end before calling accept, on one thread. That works because the listener
// completes or refuses the handshake without waiting for accept, which afterwards only collects
// the outcome.
TEST_P(UdpPairing, BothEndsGetTheirResult) {
    const PairingCase& c = GetParam();
    // The case with two null passphrases needs no sealing and so runs in both builds.
    VLS_SKIP_WITHOUT_ENCRYPTION(c.listener_pass || c.client_pass);
    Listener l(opts(c.listener_pass));
    Link k;
    const vls_udp_options co = opts(c.client_pass, c.client_ops);
    EXPECT_EQ(vls_udp_connect_opts("127.0.0.1", l.port, 10000, &co, &k.client), c.client_result);
    // Where a timeout is the expected result the whole wait is spent, so it is cut to 300 ms;
    // otherwise 10 s leaves room for a slow machine.
    EXPECT_EQ(vls_udp_accept(l.id, c.accept_result == NEBU_ER_TIMEOUT ? 300 : 10000, &k.server),
              c.accept_result);
    vls_listener_stats ls{};
    ASSERT_EQ(vls_udp_listener_stats(l.id, &ls), 0);
    // Exactly one counter moves for a refusal made by the listener. When the connector itself
    // stops, as in listener_too_cheap, both stay at 0.
    EXPECT_EQ(ls.refused_passphrase, c.client_result == VLS_ER_PASSPHRASE ? 1u : 0u);
    EXPECT_EQ(ls.refused_mismatch, c.client_result == VLS_ER_ENCRYPTION_MISMATCH ? 1u : 0u);
    if (c.client_result != 0) {
        EXPECT_EQ(ls.sessions, 0u) << "a refused peer gets no session";
        return;
    }
    // Looking at the client's passphrase is enough here: the connection succeeded, so both ends
    // had one or neither did.
    const int enc = c.client_pass ? 1 : 0;
    EXPECT_EQ(crypto_of(k.client).encrypted, enc);
    EXPECT_EQ(crypto_of(k.server).encrypted, enc);
    char buf[kCap];
    // One message each way, so that both directions of the session's sealing are exercised.
    // Channel 7 is named on both sides because a read only takes from its own channel.
    ASSERT_EQ(NEBU_Session_Write(k.client, "ping", 4, 7), 4);
    ASSERT_EQ(NEBU_Session_Read(k.server, buf, kCap, 5000, 7), 4);
    ASSERT_EQ(NEBU_Session_Write(k.server, "pong", 4, 7), 4);
    ASSERT_EQ(NEBU_Session_Read(k.client, buf, kCap, 5000, 7), 4);
    EXPECT_EQ(std::memcmp(buf, "pong", 4), 0);
}

// The listener always announces ops 1. The first five rows accept that cost, so their results
// depend on the passphrases alone; the last demands at least 2 and therefore ends at the
// connector, leaving accept to time out.
INSTANTIATE_TEST_SUITE_P(
    Pairings, UdpPairing,
    ::testing::Values(PairingCase{"same_passphrase", kPass, kPass, 1, 0, 0},
                      PairingCase{"neither", nullptr, nullptr, 1, 0, 0},
                      PairingCase{"wrong_passphrase", kPass, "incorrect horse battery", 1,
                                  VLS_ER_PASSPHRASE, VLS_ER_PASSPHRASE},
                      PairingCase{"plain_client", kPass, nullptr, 1, VLS_ER_ENCRYPTION_MISMATCH,
                                  VLS_ER_ENCRYPTION_MISMATCH},
                      PairingCase{"plain_listener", nullptr, kPass, 1, VLS_ER_ENCRYPTION_MISMATCH,
                                  VLS_ER_ENCRYPTION_MISMATCH},
                      // The listener's cost is below what this connector accepts: it stops
                      // before it reveals anything hashed with that cost.
                      PairingCase{"listener_too_cheap", kPass, kPass, 2, VLS_ER_KDF_PARAMS,
                                  NEBU_ER_TIMEOUT}),
    [](const auto& info) { return std::string(info.param.name); });

// Has no skip, since bad options must give VLS_ER_INVALID_ARG whether or not encryption is built
// in.
TEST(UdpCrypto, OptionsAreChecked) {
    int id = -1, sid = -1;
    // Each row breaks one rule and is valid otherwise. The first five do so in the passphrase or
    // the cost, the last three in the connector's limits, where 0 stands for the default. For
    // example (1u << 20) + 1 is one KiB above 1 GiB, and an empty passphrase is an error while a
    // null one means a plain session.
    const struct {
        const char* pass;
        unsigned ops, mem;
        unsigned max_ops = 0, max_mem = 0;
    } bad[] = {{"", 1, 64},
               {"123456789", 1, 64},
               {kPass, 11, 64},
               {kPass, 1, 4},
               {kPass, 1, (1u << 20) + 1},
               {kPass, 1, 64, 11, 0},
               {kPass, 1, 64, 0, 4},
               {kPass, 1, 64, 0, (1u << 20) + 1}};
    for (const auto& b : bad) {
        vls_udp_options o = opts(b.pass, b.ops, b.mem);
        o.kdf_max_ops = b.max_ops;
        o.kdf_max_mem_kib = b.max_mem;
        EXPECT_EQ(vls_udp_listener_open_opts("127.0.0.1", 0, &o, &id, nullptr), VLS_ER_INVALID_ARG)
            << b.pass;
        // Nothing needs to listen on this port: the expected result is the argument error and not
        // a timeout, so the options have to be judged before any waiting on the network.
        EXPECT_EQ(vls_udp_connect_opts("127.0.0.1", 9, 10, &o, &sid), VLS_ER_INVALID_ARG) << b.pass;
    }
    vls_crypto_stats cs;
    EXPECT_EQ(vls_get_crypto_stats(1 << 30, &cs), NEBU_ER_INVALID_SID);
    // An in-process pair supplies a valid session id, so that the null pointer is the only thing
    // wrong in the next call. It also shows that such a session reports itself as not encrypted.
    Pair p;
    EXPECT_EQ(vls_get_crypto_stats(p.a, nullptr), VLS_ER_INVALID_ARG);
    EXPECT_EQ(crypto_of(p.a).encrypted, 0);
}

// Without encryption built in, a valid passphrase is refused at both ends (after
// the same checks as in the other build): no listener opens and the connector
// sends nothing, so no session runs in the clear. With it, the same options open.
TEST(UdpCrypto, PassphraseNeedsEncryptionBuiltIn) {
    const vls_udp_options o = opts(kPass);
    int id = -1;
    const int opened = vls_udp_listener_open_opts("127.0.0.1", 0, &o, &id, nullptr);
    // An ordinary if on the 0 or 1 macro, so both branches are compiled in both builds.
    if (VLS_ENCRYPTION) {
        EXPECT_EQ(opened, 0);
        EXPECT_EQ(vls_udp_listener_close(id), 0);
        return;
    }
    EXPECT_EQ(opened, VLS_ER_NO_ENCRYPTION);
    EXPECT_EQ(id, -1);
    // A plain listener that does run, so that its cookie counter can show whether a HELLO reached
    // it. With no listener at the port, a connector that had sent one would go unnoticed.
    Listener plain(opts(nullptr));
    int sid = -1;
    EXPECT_EQ(vls_udp_connect_opts("127.0.0.1", plain.port, 2000, &o, &sid), VLS_ER_NO_ENCRYPTION);
    EXPECT_EQ(sid, -1);
    vls_listener_stats ls{};
    ASSERT_EQ(vls_udp_listener_stats(plain.id, &ls), 0);
    EXPECT_EQ(ls.cookies_sent, 0u) << "the refused connector sent no HELLO";
}

// A UDP relay between a connector and a listener that records every datagram
// and lets a test alter, drop, hold or add datagrams from the client.
class Relay {
  public:
    // Called for each client datagram; returns false to drop it.
    using Hook = std::function<bool(std::vector<char>& d, Relay& r)>;

    // The client talks to front_, and back_ talks to the listener, which therefore sees the relay
    // as its peer. The thread starts last, after the addresses and ports it reads without a lock
    // have been set.
    explicit Relay(unsigned short listener_port) {
        front_ = open_socket();
        back_ = open_socket();
        server_.sin_family = AF_INET;
        server_.sin_port = htons(listener_port);
        server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listener_port_ = listener_port;
        sockaddr_in a{};
        socklen_t al = sizeof a;
        getsockname(front_, reinterpret_cast<sockaddr*>(&a), &al);
        port_ = ntohs(a.sin_port);
        th_ = std::thread([this] { loop(); });
    }
    // The thread must be joined before the sockets are closed, because it may still be polling or
    // sending on them. It notices stop_ within about 20 ms, the bound of its poll.
    ~Relay() {
        stop_ = true;
        th_.join();
        close(front_);
        close(back_);
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    unsigned short port() const { return port_; }
    // Counts from the next datagram whose hook is looked up; a call already under way finishes
    // with the previous hook.
    void set_hook(Hook h) {
        std::lock_guard lk(m_);
        hook_ = std::move(h);
    }
    // Sends d to the server as if the client had (from the relay's thread or a hook).
    void to_server(const std::vector<char>& d) {
        // Reads server_ without a lock, and loop rewrites that address when the session first
        // answers. Calling this from the test's own thread would race with that write.
        sendto(back_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&server_), sizeof server_);
    }
    // Returns a copy made under the lock, so the caller can walk through it while the relay goes
    // on recording. Both directions are in one list, in the order the relay took them.
    std::vector<std::vector<char>> captured() {
        std::lock_guard lk(m_);
        return captured_;
    }

  private:
    static int open_socket() {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        const int sz = 4 << 20;
        // Asks for a 4 MiB receive buffer so that bursts survive a slow relay thread.
        // SO_RCVBUFFORCE may exceed the system's limit but needs a privilege; the result is
        // ignored, and without the privilege the socket keeps its default size.
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &sz, sizeof sz);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        return fd;
    }

    // Moves datagrams between client and listener until stop_ is set. A client datagram is
    // recorded, offered to the hook and then forwarded; one from the server side is recorded and
    // sent to the client's last known address, with no hook involved.
    void loop() {
        char p[4096];
        while (!stop_) {
            pollfd pf[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
            if (poll(pf, 2, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            if (pf[0].revents & POLLIN) {
                const auto n =
                    recvfrom(front_, p, sizeof p, 0, reinterpret_cast<sockaddr*>(&from), &fl);
                if (n <= 0) continue;
                client_ = from;
                std::vector<char> d(p, p + n);
                bool pass = true;
                {
                    std::lock_guard lk(m_);
                    // Recorded before the hook runs, so the capture holds what the client really
                    // sent, including datagrams the hook then changes or drops. What a hook adds
                    // through to_server is not recorded.
                    captured_.push_back(d);
                }
                // The hook is copied out and called with the lock released. A hook that used
                // captured or set_hook while m_ was held would deadlock, since the mutex is not
                // recursive.
                Hook h;
                {
                    std::lock_guard lk(m_);
                    h = hook_;
                }
                // The hook gets d by reference, so its changes are what to_server forwards when it
                // returns true.
                if (h) pass = h(d, *this);
                if (pass) to_server(d);
            }
            if (pf[1].revents & POLLIN) {
                const auto n =
                    recvfrom(back_, p, sizeof p, 0, reinterpret_cast<sockaddr*>(&from), &fl);
                if (n <= 0) continue;
                // The listener's session answers from a port of its own: follow it.
                if (ntohs(from.sin_port) != listener_port_) server_ = from;
                {
                    std::lock_guard lk(m_);
                    captured_.emplace_back(p, p + n);
                }
                sendto(front_, p, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&client_),
                       sizeof client_);
            }
        }
    }

    // Once the thread runs, server_ and client_ belong to it alone and need no lock; hook_ and
    // captured_ are shared with the test and guarded by m_.
    int front_ = -1, back_ = -1;
    unsigned short port_ = 0, listener_port_ = 0;
    sockaddr_in server_{}, client_{};
    std::atomic<bool> stop_{false};
    std::mutex m_;
    Hook hook_;
    std::vector<std::vector<char>> captured_;
    std::thread th_;
};

// Connects through a relay; both ends encrypted unless pass is null.
void connect_via(Relay& r, const Listener& l, const char* pass, Link* k) {
    // The Link is filled through a pointer because ASSERT needs a function returning void.
    // Connecting to the relay's port puts the handshake into the capture as well.
    const vls_udp_options o = opts(pass);
    ASSERT_EQ(vls_udp_connect_opts("127.0.0.1", r.port(), 10000, &o, &k->client), 0);
    ASSERT_EQ(vls_udp_accept(l.id, 10000, &k->server), 0);
}

// Looks inside each datagram separately, so a run of bytes split over two datagrams does not count
// as found.
bool contains(const std::vector<std::vector<char>>& cap, const char* what, std::size_t n) {
    for (const auto& d : cap)
        if (std::search(d.begin(), d.end(), what, what + n) != d.end()) return true;
    return false;
}

class UdpCapture : public ::testing::TestWithParam<const char*> {};

// Sends a login one way and a frame the other through the relay, then searches the capture for
// both. The plain run expects to find them, which proves that the search works and gives the
// encrypted run's empty result its meaning.
TEST_P(UdpCapture, ShowsNeitherLoginNorFrameBytesWhenEncrypted) {
    VLS_SKIP_WITHOUT_ENCRYPTION(GetParam() != nullptr);
    const char* pass = GetParam();
    Listener l(opts(pass));
    Relay relay(l.port);
    Link k;
    connect_via(relay, l, pass, &k);
    const std::string login = "account=admin password=s3cret-login-word";
    // Random bytes from a fixed seed: the same in every run, and without patterns that might turn
    // up in a datagram by chance.
    std::vector<char> frame(1200);
    std::mt19937 rng(7);
    for (char& c : frame) c = static_cast<char>(rng());
    ASSERT_EQ(NEBU_Session_Write(k.client, login.data(), static_cast<int>(login.size()), 0),
              static_cast<int>(login.size()));
    ASSERT_EQ(write_dg(k.server, frame, 1), 1200);
    char buf[kCap];
    // Both reads come before the capture is taken. The relay records a datagram before it forwards
    // it, so whatever has been read here is already in the list.
    ASSERT_EQ(NEBU_Session_Read(k.server, buf, kCap, 5000, 0), static_cast<int>(login.size()));
    ASSERT_EQ(NEBU_Session_Read(k.client, buf, kCap, 5000, 1), 1200);
    EXPECT_EQ(std::memcmp(buf, frame.data(), 1200), 0);

    const auto cap = relay.captured();
    const bool clear = pass == nullptr;
    EXPECT_EQ(contains(cap, "s3cret-login-word", 17), clear);
    bool any_frame_run = false;
    // Tests 16-byte windows at offsets 0, 8, 16 up to 1184. Since the windows overlap by half, a
    // clear run of 23 frame bytes contains at least one of them wherever it begins.
    for (std::size_t at = 0; at + 16 <= frame.size(); at += 8)
        any_frame_run |= contains(cap, frame.data() + at, 16);
    EXPECT_EQ(any_frame_run, clear) << "16-byte runs of the frame";
    if (pass) EXPECT_FALSE(contains(cap, pass, std::strlen(pass)));
}

INSTANTIATE_TEST_SUITE_P(Modes, UdpCapture, ::testing::Values(kPass, nullptr),
                         [](const auto& info) {
                             return std::string(info.param ? "encrypted" : "plain");
                         });

// A sealed HELLO from a raw peer.
std::vector<char> sealed_hello(uint64_t nonce) {
    // The vector starts as zeros, so fields not written below are zero and the datagram has the
    // full kHandshakeSize.
    std::vector<char> d(kHandshakeSize);
    put_header(d.data(), kHello, 0, 0);
    put_u64(d.data() + kNonceAt, nonce);
    d[kHelloFlagsAt] = static_cast<char>(kFlagEncrypted);
    return d;
}

// The cookie the listener gives this peer for the nonce (empty when none came).
std::vector<char> fetch_cookie(RawPeer& peer, uint64_t nonce) {
    peer.send_bytes(sealed_hello(nonce));
    char p[256];
    // A timeout gives -1, which also falls below the sealed length, so this one test covers both
    // silence and a shorter, unsealed COOKIE. The callers check the size of the result.
    if (peer.recv_kind(kCookie, p, sizeof p, milliseconds(5000)) < kCookieSealedLen) return {};
    return {p + kCookieAt, p + kCookieAt + kCookieLen};
}

vls_listener_stats listener_stats(int id) {
    vls_listener_stats s{};
    EXPECT_EQ(vls_udp_listener_stats(id, &s), 0);
    return s;
}

// Someone on the path records a genuine HELLO_COOKIE, fetches a cookie of its
// own for the recorded nonce (from another port of the same host, or from
// another host) and sends the recorded key share and proof with it. The proof
// covers the cookie the genuine connector was given, so it proves nothing here.
TEST(UdpHandshake, RecordedHelloCookieMakesNoSessionForAnotherPeer) {
    VLS_SKIP_WITHOUT_ENCRYPTION(true);
    Listener l(opts(kPass));
    Relay relay(l.port);
    Link k;
    connect_via(relay, l, kPass, &k);
    std::vector<char> recorded;
    // Keeps the last match. A connector may repeat its HELLO_COOKIE, and any copy would do; if
    // none was captured, recorded stays empty and the size check ends the test.
    for (const auto& d : relay.captured())
        if (d.size() == kHandshakeSize && kind_of(d.data()) == kHelloCookie) recorded = d;
    ASSERT_EQ(recorded.size(), static_cast<std::size_t>(kHandshakeSize));
    const uint64_t nonce = get_u64(recorded.data() + kNonceAt);

    for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
        RawPeer thief(l.port, host);
        const std::vector<char> cookie = fetch_cookie(thief, nonce);
        ASSERT_EQ(cookie.size(), static_cast<std::size_t>(kCookieLen)) << host;
        std::vector<char> replay = recorded;
        // Only the cookie is exchanged; nonce, key share and proof stay as recorded. The new
        // cookie is valid for this sender, so the listener gets past it and has to judge the proof
        // itself.
        std::memcpy(replay.data() + kCookieAt, cookie.data(), kCookieLen);
        thief.send_bytes(replay);
        char p[256];
        // Plain recv and not recv_kind, because the very first answer must be the refusal.
        // Skipping other kinds would hide a session that had been opened.
        const int n = thief.recv(p, sizeof p, milliseconds(5000));
        ASSERT_GE(n, kHeader) << host << ": no answer";
        ASSERT_EQ(kind_of(p), kReject) << host << ": answered a recorded proof with a session";
        EXPECT_EQ(n, kRejectLen);
        EXPECT_EQ(p[kRejectReasonAt], static_cast<char>(kRejectPassphrase));
    }
    const vls_listener_stats s = listener_stats(l.id);
    // One session is the genuine one, and the two refusals are one for each host in the loop. A
    // single failed proof per address stays within the listener's allowance, so both are really
    // checked.
    EXPECT_EQ(s.sessions, 1u) << "only the genuine connector's";
    EXPECT_EQ(s.pending, 0u);
    EXPECT_EQ(s.refused_passphrase, 2u);

    char buf[kCap];
    ASSERT_EQ(NEBU_Session_Write(k.client, "still", 5, 3), 5);
    EXPECT_EQ(NEBU_Session_Read(k.server, buf, kCap, 5000, 3), 5) << "the genuine session goes on";
}

// A HELLO_COOKIE with a valid cookie and a proof that is not the passphrase's.
std::vector<char> guessed_proof(const std::vector<char>& cookie, uint64_t nonce, uint32_t seed) {
    // Everything around the proof is well formed, so the listener cannot turn the datagram away
    // earlier for its cookie or flags. The bytes from kHcRandomAt up to kHcSealedLen come from the
    // seed, so a given seed repeats the same guess.
    std::vector<char> d(kHandshakeSize);
    put_header(d.data(), kHelloCookie, 0, 0);
    put_u64(d.data() + kNonceAt, nonce);
    std::memcpy(d.data() + kCookieAt, cookie.data(), kCookieLen);
    d[kHcFlagsAt] = static_cast<char>(kFlagEncrypted);
    std::mt19937 rng(seed);
    for (int i = kHcRandomAt; i < kHcSealedLen; ++i)
        d[static_cast<std::size_t>(i)] = static_cast<char>(rng());
    return d;
}

// Failed proofs from one address are checked and answered only within a small
// burst and then about one a second; the rest are dropped unchecked and
// counted. Another address is not held back, and the address is heard again
// once its allowance has come back.
TEST(UdpHandshake, FailedProofsFromOneAddressAreBoundedInRate) {
    VLS_SKIP_WITHOUT_ENCRYPTION(true);
    constexpr int kBurst = 5;  // the listener's allowance of failed proofs per address
    constexpr int kTries = 16;
    // All cookies are fetched before the first guess is sent. Fetching between guesses would
    // stretch the run, and allowances coming back meanwhile would blur the count.
    Listener l(opts(kPass));
    RawPeer guesser(l.port, "127.0.0.2");
    std::vector<std::vector<char>> guesses;
    for (int i = 0; i < kTries; ++i) {
        const uint64_t nonce = 9000u + static_cast<uint64_t>(i);
        const std::vector<char> cookie = fetch_cookie(guesser, nonce);
        ASSERT_EQ(cookie.size(), static_cast<std::size_t>(kCookieLen)) << i;
        guesses.push_back(guessed_proof(cookie, nonce, static_cast<uint32_t>(i)));
    }
    for (const auto& g : guesses) guesser.send_bytes(g);
    int refused = 0;
    char p[256];
    // Collects answers until a whole second passes without one. Guesses dropped by the limit get
    // no answer, so silence is the only sign that the listener is done.
    for (int n; (n = guesser.recv(p, sizeof p, milliseconds(1000))) >= kHeader;)
        refused += kind_of(p) == kReject && n == kRejectLen &&
                   p[kRejectReasonAt] == static_cast<char>(kRejectPassphrase);
    vls_listener_stats s = listener_stats(l.id);
    EXPECT_GE(refused, kBurst);
    // A stalled listener thread may see an allowance come back during the run.
    EXPECT_LE(refused, kBurst + 3) << "every guess was checked";
    EXPECT_EQ(s.refused_passphrase, static_cast<uint64_t>(refused));
    // Every guess must be in one of the two counters: with 5 refused, for example, the other 11 of
    // the 16 have to be counted as limited.
    EXPECT_EQ(s.refused_passphrase + s.limited_proofs, static_cast<uint64_t>(kTries));
    EXPECT_EQ(s.sessions, 0u);

    Link k;
    const vls_udp_options o = opts(kPass);
    ASSERT_EQ(vls_udp_connect_opts("127.0.0.1", l.port, 10000, &o, &k.client), 0)
        << "another address gets in at once";
    ASSERT_EQ(vls_udp_accept(l.id, 10000, &k.server), 0);

    // Repeated as a connector repeats its HELLO_COOKIE, a new guess is checked
    // (and refused) once an allowance is back.
    const std::vector<char> cookie = fetch_cookie(guesser, 9999);
    ASSERT_EQ(cookie.size(), static_cast<std::size_t>(kCookieLen));
    const std::vector<char> later = guessed_proof(cookie, 9999, 77);
    bool heard = false;
    // Sends the same guess about every 100 ms for up to 10 s and stops at the first refusal.
    // Repeats that arrive too early are dropped unanswered, so only one more refusal is added to
    // the counter checked below.
    for (const auto until = Clock::now() + std::chrono::seconds(10);
         !heard && Clock::now() < until;) {
        guesser.send_bytes(later);
        heard = guesser.recv_kind(kReject, p, sizeof p, milliseconds(100)) == kRejectLen;
    }
    EXPECT_TRUE(heard) << "the address is heard again";
    s = listener_stats(l.id);
    EXPECT_EQ(s.refused_passphrase, static_cast<uint64_t>(refused) + 1);
}

// A listener of its own making: answers every HELLO with a sealed COOKIE that
// announces the cost it is given, and counts the HELLO_COOKIEs that come back.
class CostListener {
  public:
    // The thread is started in the body, when the socket, the costs and the counters it uses are
    // all initialised.
    CostListener(uint32_t ops, uint32_t mem_kib)
        : ops_(ops), mem_kib_(mem_kib), fd_(loopback_socket("127.0.0.1", &port_)) {
        th_ = std::thread([this] { loop(); });
    }
    ~CostListener() {
        // Stopped and joined before the close for the same reason as in Relay: the thread still
        // uses fd_ until it ends.
        stop_ = true;
        th_.join();
        close(fd_);
    }
    CostListener(const CostListener&) = delete;
    CostListener& operator=(const CostListener&) = delete;

    unsigned short port() const { return port_; }
    int hello_cookies() const { return hello_cookies_.load(); }

  private:
    void loop() {
        char p[2048];
        while (!stop_) {
            pollfd pf{fd_, POLLIN, 0};
            if (poll(&pf, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t fl = sizeof from;
            const auto n = recvfrom(fd_, p, sizeof p, 0, reinterpret_cast<sockaddr*>(&from), &fl);
            // Also catches a failed receive, whose -1 is below the size, so the fields read
            // afterwards are known to be there.
            if (n < kHandshakeSize) continue;
            // Counted but not answered. A connector that accepts the cost therefore ends in a
            // timeout, and its repeats may raise the count above one.
            if (kind_of(p) == kHelloCookie) ++hello_cookies_;
            if (kind_of(p) != kHello) continue;
            // The nonce is copied from the HELLO being answered. Cookie and salt are constant
            // filler, since this listener never checks what comes back; the announced cost is the
            // only part the tests vary.
            char c[kCookieSealedLen] = {};
            put_header(c, kCookie, 0, 0);
            std::memcpy(c + kNonceAt, p + kNonceAt, kNonceLen);
            std::memset(c + kCookieAt, 0x5A, kCookieLen);
            c[kCookieFlagsAt] = static_cast<char>(kFlagEncrypted);
            std::memset(c + kCookieSaltAt, 7, kSaltLen);
            put_u32(c + kCookieOpsAt, ops_);
            put_u32(c + kCookieMemAt, mem_kib_);
            sendto(fd_, c, sizeof c, 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
    }

    const uint32_t ops_, mem_kib_;
    unsigned short port_ = 0;  // before fd_, whose socket sets it
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> hello_cookies_{0};
    std::thread th_;
};

// What is announced, what the connector demands and allows, and whether it should go on to hash. A
// nonzero size shortens the options struct, as a caller that lacks the limit fields would pass it.
struct CostCase {
    const char* name;
    uint32_t ops, mem_kib;          // what the listener announces
    unsigned own_ops, own_mem_kib;  // the connector's least accepted cost
    unsigned max_ops, max_mem_kib;  // its limit (0: the default)
    unsigned size;                  // of its options (0: the whole struct)
    bool accepted;
};

class UdpKdfLimit : public ::testing::TestWithParam<CostCase> {};

// A connector hashes only at a cost up to its own limit. Above it the connect
// ends at once with VLS_ER_KDF_PARAMS, having hashed and answered nothing;
// within it the connector hashes and answers (this listener never lets it in).
TEST_P(UdpKdfLimit, RefusesACostAboveItsLimitBeforeHashing) {
    VLS_SKIP_WITHOUT_ENCRYPTION(true);
    const CostCase& c = GetParam();
    CostListener fake(c.ops, c.mem_kib);
    vls_udp_options o = opts(kPass, c.own_ops, c.own_mem_kib);
    o.kdf_max_ops = c.max_ops;
    o.kdf_max_mem_kib = c.max_mem_kib;
    // With the size ending at kdf_max_ops, the limits set just above lie outside the struct as
    // declared and must be ignored. In that row the limit of 8 would admit a cost of 5, but the
    // default applies and refuses it.
    if (c.size != 0) o.size = c.size;
    int sid = -1;
    // An accepted cost always runs into the timeout, so that is kept to 1.5 s. A refusal returns
    // by itself, and its long bound keeps a slow machine from turning it into a timeout.
    const int r =
        vls_udp_connect_opts("127.0.0.1", fake.port(), c.accepted ? 1500 : 20000, &o, &sid);
    if (c.accepted) {
        EXPECT_EQ(r, VLS_ER_TIMEOUT);
        EXPECT_GE(fake.hello_cookies(), 1) << "hashed at that cost and answered";
    } else {
        EXPECT_EQ(r, VLS_ER_KDF_PARAMS);
        EXPECT_EQ(fake.hello_cookies(), 0) << "hashed at a cost above its limit";
    }
}

// The rows mark the edges of the default limit: 4 passes are accepted and 5 refused, and 256 *
// 1024 KiB plus one is refused. A connector whose own cost is 6 accepts 6 even so, because its
// limit cannot lie below what it demands. The row with 11 passes is refused despite a limit of 10.
INSTANTIATE_TEST_SUITE_P(
    Costs, UdpKdfLimit,
    ::testing::Values(
        CostCase{"ten_passes_one_gib", 10, 1u << 20, 1, 64, 0, 0, 0, false},
        CostCase{"passes_above_the_default_limit", 5, 64, 1, 64, 0, 0, 0, false},
        CostCase{"memory_above_the_default_limit", 1, 256 * 1024 + 1, 1, 64, 0, 0, 0, false},
        CostCase{"above_a_limit_set_lower", 2, 64, 1, 64, 1, 64, 0, false},
        CostCase{"older_options_get_the_default_limit", 5, 64, 1, 64, 8, 1u << 20,
                 offsetof(vls_udp_options, kdf_max_ops), false},
        CostCase{"beyond_what_any_limit_allows", 11, 64, 1, 64, 10, 1u << 20, 0, false},
        CostCase{"at_the_default_limit", 4, 64, 1, 64, 0, 0, 0, true},
        CostCase{"own_cost_above_the_default_limit", 6, 64, 6, 64, 0, 0, 0, true},
        CostCase{"within_a_limit_set_higher", 8, 64, 1, 64, 8, 64, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// What the hook does to the client's target datagram. The two Hold acts differ only in how much
// later the datagram is let through.
enum class Act { Tamper, HeaderChanged, Replay, HoldShort, HoldBeyondWindow, Forge, Unsealed };

// One act with its expected outcome; the last three numbers are the exact drop counters of the
// receiving session.
struct OnPathCase {
    const char* name;
    Act act;
    uint32_t count;       // datagrams the client sends on channel 1
    uint32_t lost_index;  // the one that must not arrive (or kNone)
    uint64_t forged, replayed, too_old;
};
// A value no datagram index in these tests reaches, used when nothing may be missing.
constexpr uint32_t kNone = ~0u;
constexpr uint32_t kTarget = 10;

class UdpOnPath : public ::testing::TestWithParam<OnPathCase> {};

TEST_P(UdpOnPath, DroppedCountedAndTheStreamGoesOn) {
    VLS_SKIP_WITHOUT_ENCRYPTION(true);
    const OnPathCase& c = GetParam();
    // Channel-1 data datagrams of the client, numbered by the serial in their header.
    const auto is_target = [](const std::vector<char>& d, uint32_t idx) {
        return d.size() > kHeader && kind_of(d.data()) == kData && d[3] == 1 &&
               get_u32(d.data() + 4) == idx;
    };
    std::vector<char> held;  // outlives the relay, whose thread runs the hook
    Listener l(opts(kPass));
    Relay relay(l.port);
    Link k;
    connect_via(relay, l, kPass, &k);
    // Installed only after the connection stands, so the handshake passes untouched. The hook runs
    // on the relay's thread, which alone uses held from then on.
    relay.set_hook([&, act = c.act](std::vector<char>& d, Relay& r) {
        if (is_target(d, kTarget)) {
            switch (act) {
                case Act::Tamper:
                    // Flips one bit beyond the header and the counter, inside the sealed part, so
                    // opening the datagram must fail.
                    d[kHeader + kCounterLen + 3] ^= 0x20;
                    return true;
                case Act::HeaderChanged:
                    // Changes only the channel byte and leaves the sealed part as it was. The
                    // datagram must be dropped as forged and must not show up on channel 2, which
                    // is read at the end.
                    d[3] = 2;
                    return true;
                case Act::Replay:
                    held = d;
                    return true;
                case Act::HoldShort:
                case Act::HoldBeyondWindow:
                    held = d;
                    return false;
                case Act::Forge: {
                    // Random bytes of the genuine size under a plausible data header. The serial
                    // 5000 is beyond any the client sends, and the genuine datagram is still
                    // forwarded, so nothing may be lost.
                    std::vector<char> f(d.size());
                    std::mt19937 rng(3);
                    for (char& ch : f) ch = static_cast<char>(rng());
                    put_header(f.data(), kData, 1, 5000);
                    r.to_server(f);
                    return true;
                }
                case Act::Unsealed: {
                    // Readable content with a valid header but no sealing. Accepting it would let
                    // plain data into an encrypted session.
                    std::vector<char> f(kHeader + 50, 'x');
                    put_header(f.data(), kData, 1, 5001);
                    r.to_server(f);
                    return true;
                }
            }
        }
        // The target is serial 10, so a replay is released at 30, a short hold at 50 and a long
        // one at 1110. The last is why that row sends 1200 datagrams: with 100 the release would
        // not come.
        const uint32_t release = c.act == Act::HoldShort ? kTarget + 40 : kTarget + 1100;
        if (!held.empty() && is_target(d, c.act == Act::Replay ? kTarget + 20 : release)) {
            // The newer datagram goes first, so the receiver has already moved ahead when the held
            // one arrives. Since d has been sent here, the hook returns false to avoid a second
            // copy, and clearing held limits this to one release.
            r.to_server(d);
            r.to_server(held);
            held.clear();
            return false;
        }
        return true;
    });

    for (uint32_t i = 0; i < c.count; ++i) {
        ASSERT_EQ(write_dg(k.client, payload(1, i, 200), 1), 200);
        // A pause of 2 ms after every 50 datagrams keeps the burst from overrunning the socket
        // buffers, which would look like extra losses.
        if (i % 50 == 49) std::this_thread::sleep_for(milliseconds(2));
    }
    std::set<uint32_t> got;
    char buf[kCap];
    // All datagrams except the one the act destroys: 99 of 100 when tampered, 1199 of 1200 when
    // held too long, all 100 when replayed.
    const uint32_t want = c.count - (c.lost_index == kNone ? 0 : 1);
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (got.size() < want && Clock::now() < until) {
        const int n = NEBU_Session_Read(k.server, buf, kCap, 200, 1);
        if (n == 200)
            EXPECT_TRUE(got.insert(index_of(buf)).second) << "delivered twice: " << index_of(buf);
    }
    // The loop stops as soon as everything expected is in, so this further read is what would
    // reveal a replayed or forged datagram delivered late.
    EXPECT_EQ(NEBU_Session_Read(k.server, buf, kCap, 300, 1), NEBU_ER_TIMEOUT) << "nothing more";
    EXPECT_EQ(NEBU_Session_Read(k.server, buf, kCap, 0, 2), NEBU_ER_TIMEOUT) << "nothing moved";
    ASSERT_EQ(got.size(), want);
    if (c.lost_index != kNone) EXPECT_EQ(got.count(c.lost_index), 0u);
    EXPECT_EQ(*got.rbegin(), c.count - 1) << "the stream went on";

    const vls_crypto_stats s = crypto_of(k.server);
    EXPECT_EQ(s.encrypted, 1);
    EXPECT_EQ(s.dropped_forged, c.forged);
    EXPECT_EQ(s.dropped_replayed, c.replayed);
    EXPECT_EQ(s.dropped_too_old, c.too_old);
    EXPECT_GE(s.opened, want);
}

// Each row expects at most one drop, in the counter that fits the act. Arriving 40 datagrams late
// is still accepted and counts nowhere, while 1100 late is dropped as too old and not as replayed.
INSTANTIATE_TEST_SUITE_P(
    Acts, UdpOnPath,
    ::testing::Values(OnPathCase{"tampered", Act::Tamper, 100, kTarget, 1, 0, 0},
                      OnPathCase{"header_changed", Act::HeaderChanged, 100, kTarget, 1, 0, 0},
                      OnPathCase{"replayed", Act::Replay, 100, kNone, 0, 1, 0},
                      OnPathCase{"reordered_in_window", Act::HoldShort, 100, kNone, 0, 0, 0},
                      OnPathCase{"reordered_beyond_window", Act::HoldBeyondWindow, 1200, kTarget, 0,
                                 0, 1},
                      OnPathCase{"forged", Act::Forge, 100, kNone, 1, 0, 0},
                      OnPathCase{"unsealed", Act::Unsealed, 100, kNone, 1, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct FaultCase {
    const char* name;
    vls_faults faults;
};

class UdpCryptoFaults : public ::testing::TestWithParam<FaultCase> {};

// The fault layer works on what the application writes, before sealing: every
// injected fault reaches the reader as it would without encryption, and none
// of them looks like an attack.
TEST_P(UdpCryptoFaults, FaultLayerAppliesAboveSealing) {
    VLS_SKIP_WITHOUT_ENCRYPTION(true);
    const FaultCase& c = GetParam();
    Listener l(opts(kPass));
    Link k;
    const vls_udp_options o = opts(kPass);
    ASSERT_EQ(vls_udp_connect_opts("127.0.0.1", l.port, 10000, &o, &k.client), 0);
    ASSERT_EQ(vls_udp_accept(l.id, 10000, &k.server), 0);
    // Set on the client after the handshake, so only its outgoing session data is affected.
    ASSERT_EQ(vls_set_faults(k.client, &c.faults), 0);
    constexpr uint32_t kN = 2000;
    std::vector<uint32_t> got;
    char buf[kCap];
    // Reads until nothing arrives within wait_ms and keeps repeats and order, which the checks at
    // the end need. Length and tag are checked for every datagram, so a damaged one is noticed.
    auto drain = [&](int wait_ms) {
        for (int n; (n = NEBU_Session_Read(k.server, buf, kCap, wait_ms, 1)) > 0;) {
            EXPECT_EQ(n, 100);
            EXPECT_EQ(tag_of(buf), 1u);
            got.push_back(index_of(buf));
        }
    };
    for (uint32_t i = 0; i < kN; ++i) {
        ASSERT_EQ(write_dg(k.client, payload(1, i, 100), 1), 100);
        // Empties what has arrived after every 100 writes without waiting, so that the receiving
        // queue does not fill up and lose datagrams the faults did not drop.
        if (i % 100 == 99) drain(0);
    }
    // Faults are switched off before the statistics are read, so the injected counts are final
    // when want is worked out.
    ASSERT_EQ(vls_set_faults(k.client, nullptr), 0);
    const vls_stats tx = stats_of(k.client);
    // With 100 of 2000 lost, 1900 must arrive; with 200 duplicated, 2200 arrive but the distinct
    // indices remain 2000. Delayed and reordered datagrams count as ordinary arrivals.
    const uint64_t want = kN - tx.dropped_loss + tx.duplicated;
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (got.size() < want && Clock::now() < until) drain(100);
    EXPECT_EQ(got.size(), want);
    std::set<uint32_t> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), kN - tx.dropped_loss);
    if (c.faults.loss > 0) EXPECT_GT(tx.dropped_loss, 0u);
    if (c.faults.duplicate > 0) EXPECT_GT(tx.duplicated, 0u);
    // Order is checked only where reordering was asked for; the other rows make no statement about
    // it.
    if (c.faults.reorder > 0) EXPECT_FALSE(std::is_sorted(got.begin(), got.end()));
    const vls_crypto_stats s = crypto_of(k.server);
    // A duplicate made above sealing is sealed as a datagram of its own, so even the duplicate row
    // must leave the replay counter at 0.
    EXPECT_EQ(s.dropped_forged + s.dropped_replayed + s.dropped_too_old, 0u);
}

// Each row turns on one kind of fault and leaves the others at 0, so a failure points to a single
// fault. The rates are high enough for 2000 datagrams to show them, about 100 losses at 0.05.
INSTANTIATE_TEST_SUITE_P(Faults, UdpCryptoFaults,
                         ::testing::Values(FaultCase{"loss", {21, 0.05, 0, 0, 0, 0}},
                                           FaultCase{"duplicate", {22, 0, 0.10, 0, 0, 0}},
                                           FaultCase{"reorder", {23, 0, 0, 0.10, 0, 0}},
                                           FaultCase{"delay_jitter", {24, 0, 0, 0, 5, 10}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
