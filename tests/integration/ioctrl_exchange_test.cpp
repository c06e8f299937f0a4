// Control messages between a server and a client channel over each kind of link:
// exactly-once, in-order delivery under loss while video flows, and a client
// pacing the server's video with the delay message.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/channel_table.hpp"
#include "record/av_info.hpp"
#include "support/peer_process.hpp"
#include "support/streams.hpp"
#include "support/test_support.hpp"

namespace vidlane::test {
namespace {

using platform::SleepSite;

constexpr int kMessages = 1000;

void sendAll(int index, std::atomic<int>& failures) {
    int seq = 0;
    const int rc = stream::sendMessages(index, kMessages, &seq);
    if (rc != 0) {
        ADD_FAILURE() << "avSendIOCtrl(" << index << ") message " << seq << ": " << rc;
        ++failures;
    }
}

void receiveAll(int index, std::atomic<int>& received, const std::atomic<bool>& stop) {
    const std::string wrong = stream::receiveMessages(index, kMessages, received, stop);
    if (!wrong.empty()) ADD_FAILURE() << "channel " << index << ": " << wrong;
}

// 20 % of the datagrams lost each way.
vls_faults lossy(uint64_t seed) {
    vls_faults f{};
    f.loss = 0.2;
    f.seed = seed;
    return f;
}

// Reads video until stop, so that the camera's frames keep flowing.
void watch(int cli, const std::atomic<bool>& stop) {
    std::vector<char> buf(8192);
    char info[64];
    uint32_t frmNo = 0;
    while (!stop.load()) {
        if (avRecvFrameData(cli, buf.data(), static_cast<int>(buf.size()), info, sizeof info,
                            &frmNo) < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
}

class IOCtrlExchange : public ::testing::TestWithParam<LinkKind> {
  protected:
    void SetUp() override { VIDLANE_SKIP_UNSEALABLE(GetParam()); }
};

TEST_P(IOCtrlExchange, ExactlyOnceInOrderUnderLossWithVideo) {
    LibraryGuard lib;
    ConnectedChannels ch(GetParam());
    ASSERT_GE(ch.serv, 0);
    ASSERT_GE(ch.cli, 0);
    // The shortest retransmission interval, whatever the measured estimate.
    ASSERT_EQ(vls_set_rt(ch.pair.server, 1), 0);
    ASSERT_EQ(vls_set_rt(ch.pair.client, 1), 0);
    const vls_faults servFaults = lossy(11);
    const vls_faults cliFaults = lossy(29);
    ASSERT_EQ(vls_set_faults(ch.pair.server, &servFaults), 0);
    ASSERT_EQ(vls_set_faults(ch.pair.client, &cliFaults), 0);

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<int> toClient{0};
    std::atomic<int> toServer{0};
    std::atomic<int> framesQueued{0};
    std::thread video([&] {
        std::vector<char> frame(3000, 'v');
        const char info[16] = {};
        while (!stop.load()) {
            if (avSendFrameData(ch.serv, frame.data(), static_cast<int>(frame.size()), info,
                                sizeof info) >= 0) {
                ++framesQueued;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::thread viewer([&] { watch(ch.cli, stop); });
    std::thread servSender([&] { sendAll(ch.serv, failures); });
    std::thread cliSender([&] { sendAll(ch.cli, failures); });
    std::thread servReader([&] { receiveAll(ch.serv, toServer, stop); });
    std::thread cliReader([&] { receiveAll(ch.cli, toClient, stop); });

    const bool delivered = waitFor(
        [&] {
            return (toServer.load() == kMessages && toClient.load() == kMessages) ||
                   failures.load() > 0;
        },
        90000);
    stop = true;
    // Senders have no time-out of their own: give up whatever is still pending.
    for (int i = 0; i < 200 && !delivered; ++i) {
        avSendIOCtrlExit(ch.serv);
        avSendIOCtrlExit(ch.cli);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (std::thread* t : {&servSender, &cliSender, &servReader, &cliReader, &video, &viewer}) {
        t->join();
    }
    EXPECT_TRUE(delivered) << "server got " << toServer.load() << ", client got "
                           << toClient.load();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(framesQueued.load(), 0);

    // Late copies of anything accepted are only acknowledged, never delivered again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    uint32_t type = 0;
    EXPECT_EQ(avRecvIOCtrl(ch.serv, &type, nullptr, 1024, 0), AV_ER_NO_DATA_YET);
    EXPECT_EQ(avRecvIOCtrl(ch.cli, &type, nullptr, 1024, 0), AV_ER_NO_DATA_YET);
    const AVInfoPtr s = usedRecordAt(ch.serv);
    const AVInfoPtr c = usedRecordAt(ch.cli);
    ASSERT_TRUE(s && c);
    EXPECT_EQ(s->m_stats.ioctrlReceived.load(), static_cast<uint64_t>(kMessages));
    EXPECT_EQ(c->m_stats.ioctrlReceived.load(), static_cast<uint64_t>(kMessages));
    EXPECT_GT(s->m_stats.ioctrlRetransmitted.load() + c->m_stats.ioctrlRetransmitted.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Links, IOCtrlExchange, ::testing::ValuesIn(localLinksSealed()),
                         [](const auto& info) { return std::string(linkName(info.param)); });

// The same exchange with the camera in the peer process: it sends video and its
// messages and takes the viewer's, and reports what its channel counted.
class IOCtrlExchangeProcess : public ::testing::TestWithParam<LinkKind> {};

TEST_P(IOCtrlExchangeProcess, ExactlyOnceInOrderUnderLossWithVideo) {
    VIDLANE_SKIP_UNSEALABLE(GetParam());
    ProcessLink link(isSealed(GetParam()));
    ASSERT_TRUE(link.ok());
    LibraryGuard lib;
    std::thread server([&] { link.peer.call("server admin pw 10 4660 0"); });
    const int cli = avClientStart(link.sid, "admin", "pw", 10, nullptr, 0);
    server.join();
    ASSERT_GE(cli, 0);
    ASSERT_TRUE(link.peer.call("rt 1"));
    ASSERT_EQ(vls_set_rt(link.sid, 1), 0);
    ASSERT_TRUE(link.peer.call("faults 11 0.2 0 0"));
    const vls_faults cliFaults = lossy(29);
    ASSERT_EQ(vls_set_faults(link.sid, &cliFaults), 0);

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<int> toClient{0};
    std::vector<long> camera;
    std::thread peer(
        [&] { link.peer.call("ioctrl 0 " + std::to_string(kMessages) + " 1", &camera, 90000); });
    std::thread viewer([&] { watch(cli, stop); });
    std::thread cliSender([&] { sendAll(cli, failures); });
    std::thread cliReader([&] { receiveAll(cli, toClient, stop); });
    const bool delivered =
        waitFor([&] { return toClient.load() == kMessages || failures.load() > 0; }, 90000);
    peer.join();
    stop = true;
    // The sender has no time-out of its own: give up whatever is still pending.
    for (int i = 0; i < 200 && !delivered; ++i) {
        avSendIOCtrlExit(cli);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    cliSender.join();
    cliReader.join();
    viewer.join();
    EXPECT_TRUE(delivered) << "client got " << toClient.load();
    EXPECT_EQ(failures.load(), 0);
    // send result, taken, received, retransmitted, frames queued, nothing after the last
    ASSERT_EQ(camera.size(), 6u);
    EXPECT_EQ(camera[0], 0) << "the camera's avSendIOCtrl failed";
    EXPECT_EQ(camera[1], kMessages) << "messages the camera took";
    EXPECT_EQ(camera[2], kMessages) << "messages the camera's channel received";
    EXPECT_GT(camera[4], 0) << "video frames the camera queued";
    EXPECT_EQ(camera[5], 1) << "a message reached the camera again";

    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    uint32_t type = 0;
    EXPECT_EQ(avRecvIOCtrl(cli, &type, nullptr, 1024, 0), AV_ER_NO_DATA_YET);
    const AVInfoPtr c = usedRecordAt(cli);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->m_stats.ioctrlReceived.load(), static_cast<uint64_t>(kMessages));
    EXPECT_GT(static_cast<uint64_t>(camera[3]) + c->m_stats.ioctrlRetransmitted.load(), 0u);
    avClientStop(cli);
    EXPECT_TRUE(link.peer.call("stop 0"));
}

INSTANTIATE_TEST_SUITE_P(Links, IOCtrlExchangeProcess,
                         ::testing::Values(LinkKind::UdpProcess, LinkKind::UdpProcessSealed),
                         [](const auto& info) { return std::string(linkName(info.param)); });

struct PacingCase {
    const char* name;
    uint16_t requested;
    uint16_t delay;    // what the server sets
    int pacingSleeps;  // after a 5-chunk frame
};

class IOCtrlExchangePacing : public ::testing::TestWithParam<std::tuple<LinkKind, PacingCase>> {};

// The delay a client asks for becomes the server's pacing: one sleep of that
// length after every video packet (pacing sleeps run in virtual time). Without
// chunk recovery, so that no resent chunk can add a sleep on a slow machine.
TEST_P(IOCtrlExchangePacing, ClientSlowsServerVideo) {
    const LinkKind kind = std::get<0>(GetParam());
    const PacingCase& c = std::get<1>(GetParam());
    RecoveryDefaultGuard original(0);
    SleepRecorder sleeps(false);
    sleeps.setSkip(SleepSite::SendPacing, true);
    LibraryGuard lib;
    ConnectedChannels ch(kind);
    ASSERT_GE(ch.serv, 0);
    ASSERT_GE(ch.cli, 0);
    const AVInfoPtr serv = usedRecordAt(ch.serv);
    ASSERT_TRUE(serv);

    const char delay[2] = {static_cast<char>(c.requested & 0xFF),
                           static_cast<char>(c.requested >> 8)};
    ASSERT_EQ(avSendIOCtrl(ch.cli, IOTYPE_INNER_SND_DATA_DELAY, delay, 2), 0);
    EXPECT_EQ(serv->m_nDelay.load(), c.delay);
    uint32_t type = 0;
    EXPECT_EQ(avRecvIOCtrl(ch.serv, &type, nullptr, 1024, 0), AV_ER_NO_DATA_YET);

    sleeps.clear();
    std::vector<char> frame(5 * 1024 - 16, 'p');
    const char info[16] = {};
    ASSERT_GE(
        avSendFrameData(ch.serv, frame.data(), static_cast<int>(frame.size()), info, sizeof info),
        0);
    std::vector<char> buf(8192);
    char infoOut[64];
    uint32_t frmNo = 0;
    ASSERT_TRUE(waitFor([&] {
        return avRecvFrameData(ch.cli, buf.data(), static_cast<int>(buf.size()), infoOut,
                               sizeof infoOut, &frmNo) > 0;
    }));
    ASSERT_TRUE(waitFor([&] { return sleeps.count(SleepSite::SendPacing) >= c.pacingSleeps; }));
    std::vector<uint32_t> pauses = sleeps.durations(SleepSite::SendPacing);
    ASSERT_EQ(pauses.size(), static_cast<size_t>(c.pacingSleeps));
    if (pauses.empty()) return;
    // The caller sends the first chunk itself and hands the pause after it to the
    // send thread, which sleeps what is left of it when it wakes: on a loaded
    // machine a little less than the whole delay.
    EXPECT_LE(pauses[0], c.delay);
    pauses[0] = c.delay;
    EXPECT_EQ(pauses, std::vector<uint32_t>(static_cast<size_t>(c.pacingSleeps), c.delay));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IOCtrlExchangePacing,
    ::testing::Combine(::testing::ValuesIn(localLinks()),
                       ::testing::Values(PacingCase{"NoDelay", 0, 0, 0},
                                         PacingCase{"Delay30", 30, 30, 5},
                                         PacingCase{"ClampedAt500", 800, 500, 5})),
    [](const auto& info) {
        return std::string(linkName(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace vidlane::test
