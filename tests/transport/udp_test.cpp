// UDP sessions between this process and a peer process on loopback.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "helpers.hpp"

// Runs UDP sessions end to end, partly against a spawned peer process and partly with both ends in
// this one. A Listener has to exist before its Peer: it supplies the port, and its encrypted form
// sets the environment variable that the child inherits through environ when it is spawned. The
// peer signals by datagrams when it is connected and by its exit code whether its own checks
// passed. Several tests run once plain and once with a passphrase, with the same expectations on
// the data.
extern char** environ;

using namespace vls_test;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// The in-process test sends a datagram of VLS_MAX_DATAGRAM bytes and expects it cut to exactly
// this size.
constexpr int kCap = 1304;
constexpr unsigned kCount = 200;  // must match udp_peer.cpp

// Owns one child process. It is collected either by wait_exit or by the destructor, so no zombie
// or stray peer outlives a test, even when an ASSERT leaves it early.
class Peer {
  public:
    Peer(const char* mode, unsigned short port) {
        const std::string p = std::to_string(port);
        const char* argv[] = {VLS_UDP_PEER_PATH, mode, p.c_str(), nullptr};
        ok_ = posix_spawn(&pid_, VLS_UDP_PEER_PATH, nullptr, nullptr,
                          const_cast<char* const*>(argv), environ) == 0;
    }
    ~Peer() {
        // Once the child has been collected its pid may belong to another process, so it must not
        // be signalled again. SIGKILL also ends a child that SIGSTOP has stopped.
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    bool ok() const { return ok_; }
    pid_t pid() const { return pid_; }
    // Exit code, or -1 when the peer did not end within the bound (it is killed then).
    int wait_exit(std::chrono::milliseconds bound) {
        // Polls every 10 ms. On a time-out it leaves reaped_ false, and the kill is then done by
        // the destructor, not here.
        const auto until = Clock::now() + bound;
        while (Clock::now() < until) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                reaped_ = true;
                // Death by a signal is reported as 128 plus its number, for example 137 for
                // SIGKILL (9), which keeps it apart from the peer's own codes of 2 to 10.
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(milliseconds(10));
        }
        return -1;
    }

  private:
    pid_t pid_ = -1;
    bool ok_ = false;
    bool reaped_ = false;
};

struct Listener {
    int id = -1;
    unsigned short port = 0;
    Listener() { EXPECT_EQ(vls_udp_listener_open("127.0.0.1", 0, &id, &port), 0); }
    // Encrypted with the passphrase the peer process takes from VLS_PEER_PASSPHRASE.
    explicit Listener(const char* passphrase) {
        vls_udp_options o;
        vls_udp_options_init(&o);
        o.passphrase = passphrase;
        // The same two cost values that udp_peer.cpp sets for its side.
        o.kdf_ops = 1;
        o.kdf_mem_kib = 64;
        EXPECT_EQ(vls_udp_listener_open_opts("127.0.0.1", 0, &o, &id, &port), 0);
        // Has to happen before the Peer is spawned, since a child gets its environment at that
        // moment.
        if (passphrase) setenv("VLS_PEER_PASSPHRASE", passphrase, 1);
    }
    ~Listener() {
        vls_udp_listener_close(id);
        // Otherwise the peer of a later plain test would inherit the passphrase and connect
        // encrypted.
        unsetenv("VLS_PEER_PASSPHRASE");
    }
};

class UdpTwoProcesses : public ::testing::TestWithParam<const char*> {};

// Reads on ch until something other than a time-out comes back or the bound passes.
int read_until_result(int sid, char* buf, unsigned char ch, std::chrono::milliseconds bound) {
    // Reads in turns of 200 ms. A datagram also ends the loop, so a caller that expects an error
    // must have emptied the channel first; NEBU_ER_TIMEOUT comes back when the bound passes.
    const auto until = Clock::now() + bound;
    int r = NEBU_ER_TIMEOUT;
    while (r == NEBU_ER_TIMEOUT && Clock::now() < until)
        r = NEBU_Session_Read(sid, buf, kCap, 200, ch);
    return r;
}

TEST_P(UdpTwoProcesses, ExchangeBothWaysThenRemoteCloseSeen) {
    VLS_SKIP_WITHOUT_ENCRYPTION(GetParam() != nullptr);
    Listener l(GetParam());
    ASSERT_NE(l.port, 0);
    Peer peer("exchange", l.port);
    ASSERT_TRUE(peer.ok());
    int sid = -1;
    ASSERT_EQ(vls_udp_accept(l.id, 10000, &sid), 0);

    char buf[kCap];
    for (unsigned i = 0; i < kCount; ++i)
        for (unsigned char ch : {1, 2}) {
            // This side tags its datagrams 101 and 102 and the peer uses 1 and 2, so each end can
            // tell the other's data from its own.
            auto d = payload(100u + ch, i, 100);
            ASSERT_EQ(write_dg(sid, d, ch), 100);
        }
    // Channel 1 is read to its end first although the peer writes the channels in turn, so the
    // datagrams for channel 2 have to be kept meanwhile.
    for (unsigned char ch : {1, 2})
        for (unsigned i = 0; i < kCount; ++i) {
            int sn = -1;
            // Starts at a value other than 0, so the check below fails if the call leaves it
            // untouched.
            unsigned char lost = 9;
            ASSERT_EQ(NEBU_Session_Read_Check_Lost(sid, buf, kCap, 5000, &sn, &lost, ch), 100);
            ASSERT_EQ(tag_of(buf), ch);
            ASSERT_EQ(index_of(buf), i);
            EXPECT_EQ(sn, static_cast<int>(i));
            EXPECT_EQ(lost, 0);
        }

    // The estimate comes from pings and may arrive later than the data, so it is polled for up to
    // 5 s.
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (RT(sid, NEBU_RT_GUARD) == 0 && Clock::now() < until)
        std::this_thread::sleep_for(milliseconds(20));
    EXPECT_GT(RT(sid, NEBU_RT_GUARD), 0u) << "measured by ping";
    EXPECT_EQ(RT(sid, 0), 0u);

    // The peer holds the session open until it reads this, so it must come after the checks that
    // need a live session.
    ASSERT_EQ(NEBU_Session_Write(sid, "bye", 3, 3), 3);
    EXPECT_EQ(read_until_result(sid, buf, 1, std::chrono::seconds(10)), NEBU_ER_CLOSED_BY_REMOTE);
    EXPECT_EQ(NEBU_Session_Write(sid, "x", 1, 1), NEBU_ER_CLOSED_BY_REMOTE);
    EXPECT_EQ(peer.wait_exit(std::chrono::seconds(10)), 0) << "the peer's own checks";

    vls_crypto_stats cs{};
    ASSERT_EQ(vls_get_crypto_stats(sid, &cs), 0);
    EXPECT_EQ(cs.encrypted, GetParam() ? 1 : 0);
    // The peer sent 200 datagrams on each of two channels, 400 in all; other traffic may raise the
    // count, so this is a lower bound.
    if (GetParam()) EXPECT_GE(cs.opened, 2 * kCount);
    EXPECT_EQ(cs.dropped_forged + cs.dropped_replayed + cs.dropped_too_old, 0u);

    ASSERT_EQ(vls_close(sid), 0);
    // After the local close the id itself is unknown, which replaces the earlier answer that the
    // remote had closed.
    EXPECT_EQ(NEBU_Session_Read(sid, buf, kCap, 0, 1), NEBU_ER_INVALID_SID);
    EXPECT_EQ(NEBU_Session_Write(sid, "x", 1, 1), NEBU_ER_INVALID_SID);
}

// A null parameter selects the plain run, both in the tests and in the name made here.
INSTANTIATE_TEST_SUITE_P(Modes, UdpTwoProcesses,
                         ::testing::Values(nullptr, "two processes, one passphrase"),
                         [](const auto& info) {
                             return std::string(info.param ? "encrypted" : "plain");
                         });

struct SilentCase {
    const char* name;
    const char* mode;
    bool stop_process;  // SIGSTOP the peer instead of it muting itself
    const char* passphrase;
};

class UdpSilentPeer : public ::testing::TestWithParam<SilentCase> {};

TEST_P(UdpSilentPeer, SeenAsRemoteTimeoutAfterKeepaliveTimeout) {
    const SilentCase& c = GetParam();
    VLS_SKIP_WITHOUT_ENCRYPTION(c.passphrase != nullptr);
    Listener l(c.passphrase);
    Peer peer(c.mode, l.port);
    ASSERT_TRUE(peer.ok());
    int sid = -1;
    ASSERT_EQ(vls_udp_accept(l.id, 10000, &sid), 0);
    // Set before the peer falls silent at its own pace or is stopped below; the checks that follow
    // rely on the time-out of 300.
    ASSERT_EQ(vls_set_keepalive(sid, 50, 300), 0);
    char buf[kCap];
    // The peer writes "ready" once it is connected, so the silence that follows is not a failed
    // start.
    ASSERT_EQ(NEBU_Session_Read(sid, buf, kCap, 5000, 0), 5);
    EXPECT_EQ(std::memcmp(buf, "ready", 5), 0);
    if (c.stop_process) {
        ASSERT_EQ(kill(peer.pid(), SIGSTOP), 0);
    }
    // The peer falls silent at the latest now; it may have been silent a little longer.
    const auto silent = Clock::now();
    // The peer sleeps for 30 s before it exits, so within these 10 s its silence cannot come from
    // the process ending.
    EXPECT_EQ(read_until_result(sid, buf, 0, std::chrono::seconds(10)), NEBU_ER_REMOTE_TIMEOUT);
    // The floor lies 50 ms under the time-out of 300, because a muted peer may have fallen silent
    // before the clock was read.
    EXPECT_GE(Clock::now() - silent, milliseconds(250)) << "not before the time-out";
    EXPECT_EQ(NEBU_Session_Write(sid, "x", 1, 0), NEBU_ER_REMOTE_TIMEOUT);
    EXPECT_EQ(vls_close(sid), 0);
    if (c.stop_process) kill(peer.pid(), SIGCONT);
}

INSTANTIATE_TEST_SUITE_P(Ways, UdpSilentPeer,
                         ::testing::Values(SilentCase{"muted", "silent", false, nullptr},
                                           SilentCase{"stopped", "idle", true, nullptr},
                                           SilentCase{"muted_encrypted", "silent", false,
                                                      "silent but sealed passphrase"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Udp, InProcessConnectAcceptAndLocalClose) {
    Listener l;
    int client = -1, server = -1;
    // Accept waits in its own thread while the connect runs. The join below comes before server is
    // read, so the plain int needs no lock.
    auto accepted = std::thread([&] { EXPECT_EQ(vls_udp_accept(l.id, 5000, &server), 0); });
    ASSERT_EQ(vls_udp_connect("127.0.0.1", l.port, 5000, &client), 0);
    accepted.join();
    ASSERT_GE(server, 0);
    EXPECT_NE(client, server);
    const auto big = payload(5, 1, VLS_MAX_DATAGRAM);
    ASSERT_EQ(write_dg(client, big, 200), VLS_MAX_DATAGRAM);
    std::vector<char> buf(kCap);
    ASSERT_EQ(NEBU_Session_Read(server, buf.data(), kCap, 5000, 200), kCap) << "cut to cap";
    EXPECT_EQ(std::memcmp(buf.data(), big.data(), kCap), 0);

    // A blocked reader wakes with -14 when its own side closes.
    std::thread blocked([&] {
        char b[kCap];
        EXPECT_EQ(NEBU_Session_Read(server, b, kCap, 20000, 1), NEBU_ER_INVALID_SID);
    });
    // Gives the reader time to block. If the close still came first, the read would meet an
    // unknown id and return the same code.
    std::this_thread::sleep_for(milliseconds(50));
    ASSERT_EQ(vls_close(server), 0);
    blocked.join();
    EXPECT_EQ(read_until_result(client, buf.data(), 1, std::chrono::seconds(5)),
              NEBU_ER_CLOSED_BY_REMOTE);
    EXPECT_EQ(vls_close(client), 0);
}

// Readers on several channels of one session, one of which stops reading halfway
// and comes back later: whichever thread receives from the socket, every datagram
// reaches its own channel's reader, in order, none lost and none waited for past
// the bound (a datagram received by one reader for another must wake that one).
class UdpManyReaders : public ::testing::TestWithParam<const char*> {};

TEST_P(UdpManyReaders, EveryChannelGetsItsDatagramsInOrderWhenOneReaderLeaves) {
    // 4 channels of 400 make 1600 datagrams. The first reader takes 0 to 59 of channel 1 and
    // leaves 340 behind.
    constexpr int kChannels = 4;
    constexpr uint32_t kEach = 400;
    constexpr uint32_t kLeaveAt = 60;  // the reader of channel 1 stops after these
    const char* pass = GetParam();
    vls_udp_options o;
    vls_udp_options_init(&o);
    o.passphrase = pass;
    o.kdf_ops = 1;
    o.kdf_mem_kib = 64;
    int lid = -1;
    unsigned short port = 0;
    ASSERT_EQ(vls_udp_listener_open_opts("127.0.0.1", 0, &o, &lid, &port), 0);
    int client = -1, server = -1;
    auto accepted = std::thread([&] { EXPECT_EQ(vls_udp_accept(lid, 5000, &server), 0); });
    ASSERT_EQ(vls_udp_connect_opts("127.0.0.1", port, 5000, &o, &client), 0);
    accepted.join();
    ASSERT_GE(server, 0);

    // Reads channel ch from index `from` to `to` (exclusive); each read is bounded.
    const auto readRange = [&](unsigned char ch, uint32_t from, uint32_t to) {
        char buf[kCap];
        for (uint32_t i = from; i < to; ++i) {
            // The bound of 5 s turns a missed wake-up into a failed check instead of a hang.
            const int n = NEBU_Session_Read(server, buf, kCap, 5000, ch);
            ASSERT_EQ(n, 64) << "channel " << int{ch} << " datagram " << i;
            ASSERT_EQ(tag_of(buf), ch);
            ASSERT_EQ(index_of(buf), i) << "channel " << int{ch};
        }
    };
    std::vector<std::thread> readers;
    for (int c = 1; c <= kChannels; ++c) {
        const auto ch = static_cast<unsigned char>(c);
        // ch is captured by value because it goes out of scope at the end of each turn, while the
        // thread runs on.
        readers.emplace_back([&, ch] { readRange(ch, 0, ch == 1 ? kLeaveAt : kEach); });
    }
    // Paced a little, so that the readers keep finding their channels empty and
    // wait, rather than find everything queued at once.
    for (uint32_t i = 0; i < kEach; ++i) {
        // Writing to the channels in turn makes a reader that receives from the socket keep
        // meeting datagrams meant for the others.
        for (int c = 1; c <= kChannels; ++c)
            ASSERT_EQ(write_dg(client, payload(static_cast<uint32_t>(c), i),
                               static_cast<unsigned char>(c)),
                      64);
        if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (auto& t : readers) t.join();
    // Runs after the other readers are done, so the rest of channel 1 had to be kept, in order,
    // without holding them up.
    readRange(1, kLeaveAt, kEach);
    EXPECT_EQ(vls_close(client), 0);
    EXPECT_EQ(vls_close(server), 0);
    EXPECT_EQ(vls_udp_listener_close(lid), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, UdpManyReaders,
                         ::testing::Values(nullptr, "many readers sealed passphrase"),
                         [](const auto& info) {
                             return std::string(info.param ? "sealed" : "plain");
                         });

TEST(Udp, ErrorsForUnknownIdsAndNoListener) {
    int sid = -1;
    EXPECT_EQ(vls_udp_accept(1 << 30, 0, &sid), NEBU_ER_INVALID_SID);
    EXPECT_EQ(vls_udp_listener_close(1 << 30), NEBU_ER_INVALID_SID);
    EXPECT_EQ(vls_udp_connect(nullptr, 1, 10, &sid), VLS_ER_INVALID_ARG);
    // The top-level name .invalid is reserved and does not resolve.
    EXPECT_EQ(vls_udp_connect("no.such.host.invalid", 1, 10, &sid), VLS_ER_HOST_NOT_FOUND);
    Listener l;
    EXPECT_EQ(vls_udp_accept(l.id, 50, &sid), NEBU_ER_TIMEOUT);
    // A port nobody answers on: the connect gives up at its time-out.
    Listener other;
    // Opening and closing a listener yields a port number that was free a moment ago.
    const unsigned short dead = other.port;
    ASSERT_EQ(vls_udp_listener_close(other.id), 0);
    EXPECT_EQ(vls_udp_connect("127.0.0.1", dead, 300, &sid), NEBU_ER_TIMEOUT);
}

}  // namespace
