// A server and a client of the library logging in to each other over each kind
// of link: a pair and UDP in one process, UDP between two processes.
#include <gtest/gtest.h>
#include <cstdio>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "core/channel_table.hpp"
#include "support/peer_process.hpp"
#include "support/test_support.hpp"

namespace vidlane::test {
namespace {

// Checks how a server start and a client start find each other, what each returns, and what
// stopping or deinitialising leaves behind. A start blocks until its login is settled, so one side
// runs on another thread, or in the peer process, while the test thread plays the other; results
// are compared after the future or thread has finished. Within one process both ends take records
// from the same channel table, so its size decides which starts can succeed. Record pointers
// fetched before a teardown are used afterwards to read the thread-exit flags.
constexpr uint8_t kCh = 3;

class ChannelLogin : public ::testing::TestWithParam<LinkKind> {
  protected:
    void SetUp() override { VIDLANE_SKIP_UNSEALABLE(GetParam()); }
};

// The client must receive exactly the value that the server start was given. The two indexes must
// differ because both ends hold a record in the same table.
TEST_P(ChannelLogin, LoginDeliversTheAnnouncedValue) {
    LibraryGuard lib;
    ConnectedChannels ch(kCh, "admin", "pw", 0xDEADBEEF, GetParam());
    EXPECT_EQ(ch.servTag, 0xDEADBEEFu);
    EXPECT_NE(ch.serv, ch.cli);
}

TEST_P(ChannelLogin, WrongPasswordIsRejectedWhileTheServerKeepsWaiting) {
    LibraryGuard lib;
    Link pair(GetParam());
    ASSERT_TRUE(pair.ok());
    auto server = std::async(std::launch::async,
                             [&] { return avServStart(pair.server, "admin", "pw", 0, 1, kCh); });
    EXPECT_EQ(avClientStart(pair.client, "admin", "nope", 2, nullptr, kCh),
              AV_ER_LOGIN_REJECTED);
    // The rejection has already reached the client, so a server start that gave up on it would be
    // ready by now. Still pending after 100 ms, the same call then accepts the second client,
    // without being started again.
    EXPECT_EQ(server.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    uint32_t tag = 0;
    const int cli = avClientStart(pair.client, "admin", "pw", 2, &tag, kCh);
    EXPECT_GE(cli, 0);
    const int serv = server.get();
    EXPECT_GE(serv, 0);
    avClientStop(cli);
    avServStop(serv);
}

TEST_P(ChannelLogin, LoginSurvivesALostAcceptance) {
    LibraryGuard lib;
    Link pair(GetParam());
    ASSERT_TRUE(pair.ok());
    // This and the forced result below are set before either start runs, so the server's very
    // first write is the one affected. The client can then learn the value 7 only from a later
    // exchange.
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

// One connected pair fills the table of two, so a third start must be refused in either role.
// Stopping the client then leaves exactly one free record, and the next start has to take that
// index.
TEST_P(ChannelLogin, StopThenStartReusesTheIndexAndAFullTableRefuses) {
    LibraryGuard lib(2);
    {
        ConnectedChannels ch(kCh, "admin", "pw", 0x1234, GetParam());
        Link other(GetParam());
        ASSERT_TRUE(other.ok());
        EXPECT_EQ(avClientStart(other.client, nullptr, nullptr, 1, nullptr, kCh),
                  AV_ER_NO_FREE_CHANNEL);
        EXPECT_EQ(avServStart(other.server, nullptr, nullptr, 1, 0, kCh), AV_ER_NO_FREE_CHANNEL);
        avClientStop(ch.cli);
        const int stopped = ch.cli;
        // Marks the client as gone, so that ch no longer holds an index that the new server is
        // about to take.
        ch.cli = -1;
        auto server = std::async(std::launch::async, [&] {
            return avServStart(other.server, nullptr, nullptr, 0, 0, kCh);
        });
        // Only one record is free: the one just stopped serves the new server.
        EXPECT_TRUE(waitFor([&] {
            // The session id in the stopped client's record changes to the new server's once the
            // record is reused. Waiting for that also ensures the start is under way before it is
            // told to exit; an earlier exit could find nothing to end.
            AVInfoPtr r = ensureRecordAt(stopped);
            return r && r->m_nSID.load() == other.server;
        }));
        // The start has not returned an index yet, so it is addressed by session and channel. No
        // client ever logs in here, and this call is what makes the start return.
        avServExit(other.server, kCh);
        EXPECT_EQ(server.get(), AV_ER_SERVER_ABORTED);
    }
}

TEST_P(ChannelLogin, ConcurrentStartsNeverShareARecord) {
    constexpr int kPairs = 8;
    // The table has exactly one record for each start: 8 pairs make 16 starts and 16 records. All
    // can succeed only if no record is wasted.
    LibraryGuard lib(2 * kPairs);
    std::vector<std::unique_ptr<Link>> pairs;
    for (int i = 0; i < kPairs; ++i) {
        pairs.push_back(std::make_unique<Link>(GetParam()));
        ASSERT_TRUE(pairs.back()->ok());
    }
    std::vector<std::future<int>> starts;
    for (int i = 0; i < kPairs; ++i) {
        // The index is captured by value because the loop changes it while the task runs. The
        // vector can be captured by reference: it is filled before the first start and not resized
        // afterwards.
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
    // A set drops duplicates, so two starts given the same index would leave fewer than 16
    // entries.
    EXPECT_EQ(indexes.size(), static_cast<size_t>(2 * kPairs));
    for (int index : indexes) avServStop(index);
}

INSTANTIATE_TEST_SUITE_P(Links, ChannelLogin, ::testing::ValuesIn(localLinksSealed()),
                         [](const auto& info) { return std::string(linkName(info.param)); });

TEST(ChannelPair, DeInitializeClosesOpenChannelsFirst) {
    ASSERT_EQ(avInitialize(2), 2);
    // Declared outside the inner block so that the records stay reachable after the library is
    // deinitialised, when they can no longer be looked up by index.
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
        serv = ensureRecordAt(s);
        cli = ensureRecordAt(c);
        // Runs while the session pair is still open, so the channels have to end because of this
        // call and not because their sessions were closed.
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
        // Kept so that each record can be inspected after the teardown has emptied the table.
        records.push_back(usedRecordAt(index));
    }
    // Created after the logins have finished, so the sleeps of the start-up are not counted with
    // those of the teardown.
    SleepRecorder rec(false);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(avDeInitialize(), 0);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - t0)
                        .count();
    const int polls = rec.count(platform::SleepSite::StopWait);
    std::printf("avDeInitialize with %d open channels: %lld ms, %d stop polls\n", 2 * kPairs,
                static_cast<long long>(ms), polls);
    // The limits apply to the number of polls; the elapsed time is only printed, so a slow machine
    // does not fail the test by its clock. At least one poll must be seen, which shows that the
    // recorder observed the wait at all.
    EXPECT_GE(polls, 1);
    EXPECT_LE(polls, 80);
    for (const AVInfoPtr& r : records) {
        EXPECT_TRUE(r->isFree());
        EXPECT_TRUE(AVInfo::isSet(r->m_bSureExitThread)) << "a receive thread outlived the wait";
        if (r->isServer()) EXPECT_TRUE(AVInfo::isSet(r->m_bSendThreadExited));
    }
}

// Selects which role the peer process plays and whether the passwords match. The four combinations
// let each role be tested on both sides of the process boundary, for an accepted and a refused
// login.
struct ProcessCase {
    const char* name;
    bool peerIsClient;
    bool accepted;  // the client gives the server's password
};

class ChannelLoginProcess
    : public ::testing::TestWithParam<std::tuple<LinkKind, ProcessCase>> {};

// One side here, the other in the peer process. A refused client gives up and
// closes its session, which ends the server's wait.
TEST_P(ChannelLoginProcess, LoginBetweenTwoProcesses) {
    const ProcessCase& c = std::get<1>(GetParam());
    VIDLANE_SKIP_UNSEALABLE(std::get<0>(GetParam()));
    ProcessLink link(isSealed(std::get<0>(GetParam())));
    ASSERT_TRUE(link.ok());
    LibraryGuard lib(1);
    const std::string password = c.accepted ? "secret" : "wrong";
    std::vector<long> peer;
    if (c.peerIsClient) {
        std::thread client([&] {
            link.peer.call("client cam " + password + " 5 " + std::to_string(kCh), &peer);
            if (!c.accepted) link.peer.call("close");
        });
        const int serv = avServStart(link.sid, "cam", "secret", c.accepted ? 10 : 8, 0x5151, kCh);
        client.join();
        // A client command answers with two numbers, the start's result and the value it received.
        // The server command further down answers with the result alone.
        ASSERT_EQ(peer.size(), 2u);
        if (c.accepted) {
            // Each process has its own channel table, and the one here has a single record, so the
            // first channel gets index 0. The peer's channel is number 0 as well, which is why it
            // is stopped with "stop 0".
            EXPECT_EQ(serv, 0);
            EXPECT_EQ(peer[0], 0);
            EXPECT_EQ(peer[1], 0x5151);
            if (serv >= 0) avServStop(serv);
            EXPECT_TRUE(link.peer.call("stop 0"));
        } else {
            EXPECT_EQ(peer[0], AV_ER_LOGIN_REJECTED);
            EXPECT_EQ(serv, AV_ER_SESSION_CLOSE_BY_REMOTE);
        }
        return;
    }
    std::thread server([&] {
        // The command carries decimal text: 20817 is 0x5151, the same value that the other branch
        // announces.
        link.peer.call("server cam secret " + std::string(c.accepted ? "10" : "8") + " 20817 " +
                           std::to_string(kCh),
                       &peer);
    });
    uint32_t tag = 0;
    const int cli = avClientStart(link.sid, "cam", password.c_str(), 5, &tag, kCh);
    if (c.accepted) {
        EXPECT_EQ(cli, 0);
        EXPECT_EQ(tag, 20817u);
    } else {
        EXPECT_EQ(cli, AV_ER_LOGIN_REJECTED);
        // Has to come before the join. The peer's server start ends because this session closes;
        // without it the join would last until that start's own 8 second limit, and the result
        // would be a different one.
        vls_close(link.sid);
        // Records that the session is already closed, so that link does not keep a stale id.
        link.sid = -1;
    }
    server.join();
    ASSERT_EQ(peer.size(), 1u);
    if (c.accepted) {
        EXPECT_EQ(peer[0], 0);
        if (cli >= 0) avClientStop(cli);
        EXPECT_TRUE(link.peer.call("stop 0"));
    } else {
        EXPECT_EQ(peer[0], AV_ER_SESSION_CLOSE_BY_REMOTE);
    }
}

INSTANTIATE_TEST_SUITE_P(Links, ChannelLoginProcess,
                         ::testing::Combine(::testing::Values(LinkKind::UdpProcess,
                                                              LinkKind::UdpProcessSealed),
                                            ::testing::Values(
                                                ProcessCase{"PeerClientAccepted", true, true},
                                                ProcessCase{"PeerClientRefused", true, false},
                                                ProcessCase{"PeerServerAccepted", false, true},
                                                ProcessCase{"PeerServerRefused", false, false})),
                         [](const auto& info) {
                             return std::string(linkName(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace vidlane::test
