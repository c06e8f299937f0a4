// A server and a client of the library logging in to each other over our
// transport: in one process over a pair, and between two processes over UDP.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>

#include <chrono>
#include <future>
#include <memory>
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

// Every open channel is told to stop before any is waited for: the teardown of 32
// open pairs polls no more than one server stop may (80 x 40 ms), where stopping
// them one after another waits for each receive thread's read in turn.
TEST(ChannelPair, DeInitializeStopsOpenChannelsTogether) {
    constexpr int kPairs = 32;
    ASSERT_EQ(avInitialize(2 * kPairs), 2 * kPairs);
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
    std::vector<AVInfoPtr> records;
    for (auto& s : starts) {
        const int index = s.get();
        ASSERT_GE(index, 0);
        records.push_back(usedRecordAt(index));
    }
    SleepRecorder rec(false);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(avDeInitialize(), 0);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - t0)
                        .count();
    const int polls = rec.count(platform::SleepSite::StopWait);
    std::printf("avDeInitialize with %d open channels: %lld ms, %d stop polls\n", 2 * kPairs,
                static_cast<long long>(ms), polls);
    EXPECT_GE(polls, 1);
    EXPECT_LE(polls, 80);
    for (const AVInfoPtr& r : records) {
        EXPECT_TRUE(r->isFree());
        EXPECT_TRUE(AVInfo::isSet(r->m_bSureExitThread)) << "a receive thread outlived the wait";
        if (r->isServer()) EXPECT_TRUE(AVInfo::isSet(r->m_bSendThreadExited));
    }
}

constexpr const char* kPeerEnv = "VIDLANE_CHANNEL_PEER";  // "port:password:accepted"

// The client side of the two-process test, run as its own process.
TEST(ChannelUdpPeer, LogsInAsClient) {
    const char* peer = std::getenv(kPeerEnv);
    if (peer == nullptr) GTEST_SKIP() << "runs only as the peer of ChannelUdp";
    unsigned port = 0;
    char password[32] = {};
    int accepted = 0;
    ASSERT_EQ(std::sscanf(peer, "%u:%31[^:]:%d", &port, password, &accepted), 3);
    int sid = -1;
    ASSERT_EQ(vls_udp_connect("127.0.0.1", static_cast<unsigned short>(port), 5000, &sid), 0);
    {
        LibraryGuard lib(1);
        uint32_t tag = 0;
        const int cli = avClientStart(sid, "cam", password, 5, &tag, kCh);
        if (accepted != 0) {
            EXPECT_EQ(cli, 0);
            EXPECT_EQ(tag, 0x5151u);
            if (cli >= 0) avClientStop(cli);
        } else {
            EXPECT_EQ(cli, AV_ER_LOGIN_REJECTED);
        }
    }
    vls_close(sid);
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
    const std::string peer = std::string(kPeerEnv) + "=" + std::to_string(port) + ":" +
                             GetParam().password + ":" + (GetParam().accepted ? "1" : "0");
    const int pid = spawnSelf(VIDLANE_INTEGRATION_EXE, "ChannelUdpPeer.LogsInAsClient", {peer});
    ASSERT_GT(pid, 0);
    int sid = -1;
    EXPECT_EQ(vls_udp_accept(listener, 10000, &sid), 0);
    if (sid >= 0) {
        LibraryGuard lib(1);
        const int serv = avServStart(sid, "cam", "secret", GetParam().accepted ? 10 : 5, 0x5151, kCh);
        if (GetParam().accepted) {
            EXPECT_EQ(serv, 0);
            if (serv >= 0) avServStop(serv);
        } else {
            // The refused client gives up and closes its session.
            EXPECT_EQ(serv, AV_ER_SESSION_CLOSE_BY_REMOTE);
        }
        vls_close(sid);
    }
    EXPECT_TRUE(peerSucceeded(pid)) << "client process failed";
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
