// A server and a client of the library logging in to each other over our
// transport: in one process over a pair, and between two processes over UDP.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <set>
#include <thread>
#include <vector>

#include "core/channel_table.hpp"
#include "support/test_support.hpp"

namespace vidlane::test {
namespace {

constexpr uint8_t kCh = 3;

TEST(ChannelPair, LoginDeliversTheAnnouncedValue) {
    LibraryGuard lib;
    ConnectedChannels ch(kCh, "admin", "pw", 0xDEADBEEF);
    EXPECT_EQ(ch.servTag, 0xDEADBEEFu);
    EXPECT_NE(ch.serv, ch.cli);
}

TEST(ChannelPair, WrongPasswordIsRejectedWhileTheServerKeepsWaiting) {
    LibraryGuard lib;
    SessionPair pair;
    auto server = std::async(std::launch::async,
                             [&] { return avServStart(pair.server, "admin", "pw", 0, 1, kCh); });
    EXPECT_EQ(avClientStart(pair.client, "admin", "nope", 2, nullptr, kCh),
              AV_ER_LOGIN_REJECTED);
    EXPECT_EQ(server.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    uint32_t tag = 0;
    const int cli = avClientStart(pair.client, "admin", "pw", 2, &tag, kCh);
    EXPECT_GE(cli, 0);
    const int serv = server.get();
    EXPECT_GE(serv, 0);
    avClientStop(cli);
    avServStop(serv);
}

TEST(ChannelPair, LoginSurvivesALostAcceptance) {
    LibraryGuard lib;
    SessionPair pair;
    ASSERT_EQ(vls_set_rt(pair.client, 20), 0);
    // The server's first write (its acceptance) is swallowed by the transport.
    ASSERT_EQ(vls_force_result(pair.server, VLS_OP_WRITE, kCh, 32, 1), 0);
    auto server = std::async(std::launch::async,
                             [&] { return avServStart(pair.server, nullptr, nullptr, 5, 7, kCh); });
    uint32_t tag = 0;
    const int cli = avClientStart(pair.client, nullptr, nullptr, 3, &tag, kCh);
    const int serv = server.get();
    EXPECT_GE(serv, 0);
    EXPECT_GE(cli, 0);
    EXPECT_EQ(tag, 7u);
    avClientStop(cli);
    avServStop(serv);
}

TEST(ChannelPair, StopThenStartReusesTheIndexAndAFullTableRefuses) {
    LibraryGuard lib(2);
    {
        ConnectedChannels ch(kCh);
        SessionPair other;
        EXPECT_EQ(avClientStart(other.client, nullptr, nullptr, 1, nullptr, kCh),
                  AV_ER_NO_FREE_CHANNEL);
        EXPECT_EQ(avServStart(other.server, nullptr, nullptr, 1, 0, kCh), AV_ER_NO_FREE_CHANNEL);
        avClientStop(ch.cli);
        const int stopped = ch.cli;
        ch.cli = -1;
        auto server = std::async(std::launch::async, [&] {
            return avServStart(other.server, nullptr, nullptr, 0, 0, kCh);
        });
        // Only one record is free: the one just stopped serves the new server.
        EXPECT_TRUE(waitFor([&] {
            AVInfoPtr r = recordAt(stopped);
            return r && r->m_nSID.load() == other.server;
        }));
        avServExit(other.server, kCh);
        EXPECT_EQ(server.get(), AV_ER_SERVER_ABORTED);
    }
}

TEST(ChannelPair, ConcurrentStartsNeverShareARecord) {
    constexpr int kPairs = 8;
    LibraryGuard lib(2 * kPairs);
    std::vector<std::unique_ptr<SessionPair>> pairs;
    for (int i = 0; i < kPairs; ++i) pairs.push_back(std::make_unique<SessionPair>());
    std::vector<std::future<int>> starts;
    for (int i = 0; i < kPairs; ++i) {
        starts.push_back(std::async(std::launch::async, [&, i] {
            return avServStart(pairs[i]->server, nullptr, nullptr, 10, 0, kCh);
        }));
        starts.push_back(std::async(std::launch::async, [&, i] {
            return avClientStart(pairs[i]->client, nullptr, nullptr, 10, nullptr, kCh);
        }));
    }
    std::set<int> indexes;
    for (auto& s : starts) {
        const int index = s.get();
        EXPECT_GE(index, 0);
        indexes.insert(index);
    }
    EXPECT_EQ(indexes.size(), static_cast<size_t>(2 * kPairs));
    for (int index : indexes) avServStop(index);
}

TEST(ChannelPair, DeInitializeClosesOpenChannelsFirst) {
    ASSERT_EQ(avInitialize(2), 2);
    AVInfoPtr serv;
    AVInfoPtr cli;
    {
        SessionPair pair;
        auto server = std::async(std::launch::async,
                                 [&] { return avServStart(pair.server, nullptr, nullptr, 5, 0, kCh); });
        const int c = avClientStart(pair.client, nullptr, nullptr, 5, nullptr, kCh);
        const int s = server.get();
        ASSERT_GE(c, 0);
        ASSERT_GE(s, 0);
        serv = recordAt(s);
        cli = recordAt(c);
        EXPECT_EQ(avDeInitialize(), 0);
    }
    // Both channels were stopped and waited for before the table went away.
    EXPECT_TRUE(AVInfo::isSet(serv->m_bSureExitThread));
    EXPECT_TRUE(AVInfo::isSet(serv->m_bSendThreadExited));
    EXPECT_TRUE(AVInfo::isSet(cli->m_bSureExitThread));
    EXPECT_EQ(avDeInitialize(), AV_ER_NOT_INITIALIZED);
}

// The client side of the two-process test, run in a child process.
int runUdpClient(unsigned short port, const char* password, uint32_t* tag) {
    int sid = -1;
    if (vls_udp_connect("127.0.0.1", port, 5000, &sid) != 0) return -1;
    avInitialize(1);
    const int cli = avClientStart(sid, "cam", password, 5, tag, kCh);
    if (cli >= 0) avClientStop(cli);
    avDeInitialize();
    vls_close(sid);
    return cli;
}

struct UdpCase {
    const char* name;
    const char* password;
    bool accepted;
};

class ChannelUdp : public ::testing::TestWithParam<UdpCase> {};

TEST_P(ChannelUdp, LoginBetweenTwoProcesses) {
    int listener = -1;
    unsigned short port = 0;
    ASSERT_EQ(vls_udp_listener_open("127.0.0.1", 0, &listener, &port), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        uint32_t tag = 0;
        const int r = runUdpClient(port, GetParam().password, &tag);
        const bool ok = GetParam().accepted ? (r == 0 && tag == 0x5151) : r == AV_ER_LOGIN_REJECTED;
        _exit(ok ? 0 : 1);
    }
    int sid = -1;
    ASSERT_EQ(vls_udp_accept(listener, 5000, &sid), 0);
    {
        LibraryGuard lib(1);
        const int serv = avServStart(sid, "cam", "secret", GetParam().accepted ? 5 : 3, 0x5151, kCh);
        if (GetParam().accepted) {
            EXPECT_EQ(serv, 0);
            avServStop(serv);
        } else {
            // The refused client gives up and closes its session.
            EXPECT_EQ(serv, AV_ER_SESSION_CLOSE_BY_REMOTE);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "client process failed";
    vls_close(sid);
    vls_udp_listener_close(listener);
}

INSTANTIATE_TEST_SUITE_P(Logins, ChannelUdp,
                         ::testing::Values(UdpCase{"Accepted", "secret", true},
                                           UdpCase{"Refused", "wrong", false}),
                         [](const ::testing::TestParamInfo<UdpCase>& info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace vidlane::test
