// Video with chunk recovery between two channels of the library over an
// in-process pair with seeded loss, a burst of lost datagrams and reordering:
// every frame handed out is byte-exact and handed out once, every other frame is
// reported, and what was lost is repaired.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "support/test_support.hpp"
#include "vidlane/vidlane_pacing.h"
#include "vidlane/vidlane_recovery.h"
#include "vidlane/vidlane_stats.h"

namespace vidlane::test {
namespace {

constexpr uint32_t kFrames = 150;
constexpr uint32_t kTrailer = 10;  // frames behind the real ones, so that losses at the end show
constexpr int kBuf = 64 * 1024;

uint32_t frameSize(uint32_t f) {
    return f >= kFrames ? 100 : 1 + (f * 7919u) % 30000u;
}
uint16_t infoSize(uint32_t f) {
    return f % 4 == 0 ? 16 : 0;
}
std::vector<uint8_t> joinedFrame(uint32_t f) {
    std::vector<uint8_t> v(size_t{frameSize(f)} + infoSize(f));
    for (size_t o = 0; o < v.size(); ++o) v[o] = static_cast<uint8_t>((f * 31 + o * 7) % 253 + 1);
    return v;
}

struct RecoveryCase {
    const char* name;
    vls_faults faults;      // on the server's writes
    int burst;              // datagrams the server loses in a row after frame 50; 0: none
    bool byNumber;          // read with avRecvFrameData2, else avRecvFrameData
    uint32_t minDelivered;  // frames of kFrames that must arrive whole
};

void PrintTo(const RecoveryCase& c, std::ostream* os) {
    *os << c.name;
}

class RecoveryEndToEnd : public ::testing::TestWithParam<RecoveryCase> {};

// One frame by either reader: avRecvFrameData2 (byNumber) or avRecvFrameData.
int readFrame(int cli, bool byNumber, char* buf, int cap, char* info, uint32_t infoCap,
              uint32_t* frmNo) {
    if (!byNumber) return avRecvFrameData(cli, buf, cap, info, infoCap, frmNo);
    int actual = 0;
    uint32_t expected = 0;
    uint32_t infoGot = 0;
    return avRecvFrameData2(cli, buf, cap, &actual, &expected, info, infoCap, &infoGot, frmNo);
}

void sendAll(int serv, int servSid, int burst) {
    for (uint32_t f = 0; f < kFrames + kTrailer; ++f) {
        if (burst > 0 && f == 50) {
            ASSERT_EQ(vls_force_result(servSid, VLS_OP_WRITE, -1, 1, burst), 0);
        }
        const std::vector<uint8_t> j = joinedFrame(f);
        const uint16_t info = infoSize(f);
        int result = AV_ER_EXCEED_MAX_SIZE;
        for (int tries = 0; result == AV_ER_EXCEED_MAX_SIZE && tries < 5000; ++tries) {
            result = avSendFrameData(serv, reinterpret_cast<const char*>(j.data()),
                                     static_cast<int>(frameSize(f)),
                                     info > 0 ? j.data() + frameSize(f) : nullptr, info);
            if (result == AV_ER_EXCEED_MAX_SIZE)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(result == 0 || result == AV_ER_EXCEED_MAX_ALARM) << f << ": " << result;
        // A camera's frame interval, short: recovery works while frames flow.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

TEST_P(RecoveryEndToEnd, RepairsLossAndSettlesEveryFrameOnce) {
    const RecoveryCase& c = GetParam();
    LibraryGuard lib;
    ConnectedChannels ch;
    int enabled = 0;
    int agreed = 0;
    ASSERT_EQ(avGetChannelRecovery(ch.cli, &enabled, &agreed), 0);
    ASSERT_EQ(enabled, 1);
    ASSERT_EQ(agreed, 1);
    ASSERT_EQ(avGetChannelRecovery(ch.serv, &enabled, &agreed), 0);
    ASSERT_EQ(agreed, 1);
    // A generous budget: on a loaded machine (sanitizers, two cores) a starved reader
    // must not give frames up only because it was not scheduled.
    ASSERT_EQ(avSetLatencyBudget(ch.cli, 500), 0);
    ASSERT_EQ(vls_set_faults(ch.pair.server, &c.faults), 0);

    std::thread sender([&] { sendAll(ch.serv, ch.pair.server, c.burst); });
    std::vector<int> delivered(kFrames, 0);
    std::vector<int> reported(kFrames, 0);
    std::vector<uint8_t> buf(kBuf);
    std::vector<uint8_t> info(256);
    uint32_t settled = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (settled < kFrames && std::chrono::steady_clock::now() < until) {
        uint32_t frmNo = 0;
        const int rc = readFrame(ch.cli, c.byNumber, reinterpret_cast<char*>(buf.data()), kBuf,
                                 reinterpret_cast<char*>(info.data()), 256, &frmNo);
        if (rc == AV_ER_NO_DATA_YET) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (rc == AV_ER_FRAME_LOST || rc == AV_ER_INCOMPLETE_FRAME) {
            // avRecvFrameData reports the frame after those lost; the frames up to
            // it that were never handed out are the ones reported.
            const uint32_t upTo = rc == AV_ER_FRAME_LOST && !c.byNumber ? frmNo : frmNo + 1;
            for (uint32_t f = settled; f < std::min(upTo, kFrames); ++f) {
                if (delivered[f] == 0) ++reported[f];
            }
            settled = std::max(settled, upTo);
            continue;
        }
        ASSERT_GE(rc, 0) << "frame " << frmNo;
        if (frmNo >= kFrames) {
            settled = kFrames;
            break;
        }
        const std::vector<uint8_t> j = joinedFrame(frmNo);
        ASSERT_EQ(static_cast<uint32_t>(rc), frameSize(frmNo)) << "frame " << frmNo;
        ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + rc, j.begin())) << "frame " << frmNo;
        if (infoSize(frmNo) > 0) {
            ASSERT_TRUE(std::equal(info.begin(), info.begin() + infoSize(frmNo), j.begin() + rc))
                << "frame " << frmNo;
        }
        ++delivered[frmNo];
        settled = std::max(settled, frmNo + 1);
    }
    sender.join();
    EXPECT_EQ(settled, kFrames) << "frames left unsettled";
    uint32_t whole = 0;
    for (uint32_t f = 0; f < kFrames; ++f) {
        EXPECT_LE(delivered[f], 1) << "frame " << f << " handed out twice";
        EXPECT_EQ(delivered[f] + reported[f], 1) << "frame " << f << " not accounted for";
        whole += delivered[f] == 1 ? 1 : 0;
    }
    EXPECT_GE(whole, c.minDelivered);

    AVChannelStats cs{};
    cs.size = sizeof cs;
    ASSERT_EQ(avGetChannelStats(ch.cli, &cs), 0);
    AVChannelStats ss{};
    ss.size = sizeof ss;
    ASSERT_EQ(avGetChannelStats(ch.serv, &ss), 0);
    if (c.faults.loss > 0 || c.burst > 0) {
        EXPECT_GT(cs.requestsSent, 0u);
        EXPECT_GT(cs.chunksRequested, 0u);
        EXPECT_GT(ss.chunksResent, 0u);
        EXPECT_GT(cs.chunksRecovered, 0u);
        EXPECT_GT(cs.framesRepaired, 0u);
        EXPECT_GT(cs.recoveryRttUs, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RecoveryEndToEnd,
    ::testing::Values(
        RecoveryCase{"Loss5ByNumber", vls_faults{11, 0.05, 0, 0, 0, 0}, 0, true, 146},
        RecoveryCase{"Loss5Complete", vls_faults{12, 0.05, 0, 0, 0, 0}, 0, false, 146},
        RecoveryCase{"BurstByNumber", vls_faults{13, 0.0, 0, 0, 0, 0}, 120, true, 148},
        RecoveryCase{"BurstComplete", vls_faults{14, 0.0, 0, 0, 0, 0}, 120, false, 148},
        RecoveryCase{"LossReorderDuplicateByNumber", vls_faults{15, 0.03, 0.05, 0.2, 0, 0}, 0, true,
                     146},
        RecoveryCase{"LossReorderDuplicateComplete", vls_faults{16, 0.03, 0.05, 0.2, 0, 0}, 0,
                     false, 146}),
    [](const ::testing::TestParamInfo<RecoveryCase>& info) { return info.param.name; });

// A camera slowed to one packet every 100 ms pauses within each frame longer
// than the latency budget (40 ms here): by the viewer's delay message, by its own
// delay pacing, or by a rate that lets a full packet out every 100 ms. Every
// frame still arrives whole, by either reader: a pause is not taken for the end
// of the frame, and its deadline does not pass while the camera still sends it.
enum class Slowed { ByViewer, ByDelay, ByRate };
struct SlowCase {
    const char* name;
    Slowed how;
    LinkKind link;
    bool byNumber;
};
void PrintTo(const SlowCase& c, std::ostream* os) {
    *os << c.name;
}
class RecoverySlowedCamera : public ::testing::TestWithParam<SlowCase> {};

TEST_P(RecoverySlowedCamera, HandsOutEveryFrameWhole) {
    const SlowCase& c = GetParam();
    constexpr int kSlowFrames = 3;
    constexpr int kSlowSize = 4096;  // four packets
    LibraryGuard lib;
    ConnectedChannels ch(c.link);
    ASSERT_GE(ch.cli, 0);
    int agreed = 0;
    ASSERT_EQ(avGetChannelRecovery(ch.cli, nullptr, &agreed), 0);
    ASSERT_EQ(agreed, 1);
    ASSERT_EQ(avSetLatencyBudget(ch.cli, 40), 0);
    switch (c.how) {
        case Slowed::ByViewer: {
            const char delay[2] = {100, 0};
            ASSERT_EQ(avSendIOCtrl(ch.cli, IOTYPE_INNER_SND_DATA_DELAY, delay, 2), 0);
            break;
        }
        case Slowed::ByDelay:
            ASSERT_EQ(avServSetDelayInterval(ch.serv, 0, 100), 0);
            break;
        case Slowed::ByRate:
            ASSERT_EQ(avServSetSendRate(ch.serv, (24 + 1024) * 10, 24 + 1024), 0);
            break;
    }
    std::thread sender([&] {
        std::vector<char> frame(kSlowSize);
        for (int f = 0; f < kSlowFrames; ++f) {
            std::fill(frame.begin(), frame.end(), static_cast<char>('a' + f));
            EXPECT_GE(avSendFrameData(ch.serv, frame.data(), kSlowSize, nullptr, 0), 0);
        }
    });
    std::vector<char> buf(kSlowSize);
    std::vector<int> got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got.size() < static_cast<size_t>(kSlowFrames) &&
           std::chrono::steady_clock::now() < until) {
        uint32_t frmNo = 0;
        const int rc = readFrame(ch.cli, c.byNumber, buf.data(), kSlowSize, nullptr, 0, &frmNo);
        if (rc == AV_ER_NO_DATA_YET) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        got.push_back(rc);
        if (rc == kSlowSize) {
            EXPECT_EQ(buf[0], static_cast<char>('a' + frmNo)) << "frame " << frmNo;
        }
    }
    sender.join();
    EXPECT_EQ(got, std::vector<int>(kSlowFrames, kSlowSize));
}

INSTANTIATE_TEST_SUITE_P(
    Pacings, RecoverySlowedCamera,
    ::testing::Values(SlowCase{"ViewerAsksByNumber", Slowed::ByViewer, LinkKind::Pair, true},
                      SlowCase{"ViewerAsksUdpInOrder", Slowed::ByViewer, LinkKind::Udp, false},
                      SlowCase{"DelayPacingInOrder", Slowed::ByDelay, LinkKind::Pair, false},
                      SlowCase{"RatePacingByNumber", Slowed::ByRate, LinkKind::Pair, true}),
    [](const ::testing::TestParamInfo<SlowCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vidlane::test
