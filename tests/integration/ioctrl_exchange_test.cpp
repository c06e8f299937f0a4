// Control messages between a server and a client channel over an in-process pair:
// exactly-once, in-order delivery under loss while video flows, and a client
// pacing the server's video with the delay message.
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "core/av_info.hpp"
#include "core/channel_table.hpp"
#include "support/test_support.hpp"

namespace vidlane::test {
namespace {

using platform::SleepSite;

constexpr int kMessages = 1000;
constexpr uint32_t kTypeBase = 0x1000;

std::vector<char> messageData(int seq) {
    std::vector<char> d(4 + static_cast<size_t>(seq % 61));
    for (int i = 0; i < 4; ++i) d[static_cast<size_t>(i)] = static_cast<char>(seq >> (8 * i));
    for (size_t i = 4; i < d.size(); ++i) d[i] = static_cast<char>(seq + static_cast<int>(i));
    return d;
}

// Sends kMessages messages numbered in their data; every call must succeed.
void sendAll(int index, std::atomic<int>& failures) {
    for (int seq = 0; seq < kMessages; ++seq) {
        const std::vector<char> d = messageData(seq);
        const int rc = avSendIOCtrl(index, kTypeBase + static_cast<uint32_t>(seq), d.data(),
                                    static_cast<int>(d.size()));
        if (rc != 0) {
            ADD_FAILURE() << "avSendIOCtrl(" << index << ") message " << seq << ": " << rc;
            ++failures;
            return;
        }
    }
}

// Takes messages until kMessages arrived or stop is set; each must be the next one.
void receiveAll(int index, std::atomic<int>& received, const std::atomic<bool>& stop) {
    std::vector<char> buf(1024);
    while (received.load() < kMessages && !stop.load()) {
        uint32_t type = 0;
        const int n = avRecvIOCtrl(index, &type, buf.data(), static_cast<int>(buf.size()), 200);
        if (n == AV_ER_WAIT_TIMEOUT) continue;
        const int seq = received.load();
        const std::vector<char> want = messageData(seq);
        if (n != static_cast<int>(want.size()) || type != kTypeBase + static_cast<uint32_t>(seq) ||
            !std::equal(want.begin(), want.end(), buf.begin())) {
            ADD_FAILURE() << "channel " << index << ": expected message " << seq << ", got result "
                          << n << " type 0x" << std::hex << type;
            return;
        }
        ++received;
    }
}

TEST(IOCtrlExchange, ExactlyOnceInOrderUnderLossWithVideo) {
    LibraryGuard lib;
    ConnectedChannels ch;
    ASSERT_GE(ch.serv, 0);
    ASSERT_GE(ch.cli, 0);
    // The shortest retransmission interval, whatever the measured estimate.
    ASSERT_EQ(vls_set_rt(ch.pair.server, 1), 0);
    ASSERT_EQ(vls_set_rt(ch.pair.client, 1), 0);
    vls_faults faults{};
    faults.loss = 0.2;
    faults.seed = 11;
    ASSERT_EQ(vls_set_faults(ch.pair.server, &faults), 0);
    faults.seed = 29;
    ASSERT_EQ(vls_set_faults(ch.pair.client, &faults), 0);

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
    std::thread viewer([&] {
        std::vector<char> buf(8192);
        char info[64];
        uint32_t frmNo = 0;
        while (!stop.load()) {
            if (avRecvFrameData(ch.cli, buf.data(), static_cast<int>(buf.size()), info,
                                sizeof info, &frmNo) < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    });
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

struct PacingCase {
    const char* name;
    uint16_t requested;
    uint16_t delay;    // what the server sets
    int pacingSleeps;  // after a 5-chunk frame
};

class IOCtrlExchangePacing : public ::testing::TestWithParam<PacingCase> {};

// The delay a client asks for becomes the server's pacing: one sleep of that
// length after every video packet (pacing sleeps run in virtual time).
TEST_P(IOCtrlExchangePacing, ClientSlowsServerVideo) {
    const PacingCase& c = GetParam();
    SleepRecorder sleeps(false);
    sleeps.setSkip(SleepSite::SendPacing, true);
    LibraryGuard lib;
    ConnectedChannels ch;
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
    ASSERT_GE(avSendFrameData(ch.serv, frame.data(), static_cast<int>(frame.size()), info,
                              sizeof info),
              0);
    std::vector<char> buf(8192);
    char infoOut[64];
    uint32_t frmNo = 0;
    ASSERT_TRUE(waitFor([&] {
        return avRecvFrameData(ch.cli, buf.data(), static_cast<int>(buf.size()), infoOut,
                               sizeof infoOut, &frmNo) > 0;
    }));
    ASSERT_TRUE(waitFor([&] { return sleeps.count(SleepSite::SendPacing) >= c.pacingSleeps; }));
    EXPECT_EQ(sleeps.durations(SleepSite::SendPacing),
              std::vector<uint32_t>(static_cast<size_t>(c.pacingSleeps), c.delay));
}

INSTANTIATE_TEST_SUITE_P(Cases, IOCtrlExchangePacing,
                         ::testing::Values(PacingCase{"NoDelay", 0, 0, 0},
                                           PacingCase{"Delay30", 30, 30, 5},
                                           PacingCase{"ClampedAt500", 800, 500, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vidlane::test
