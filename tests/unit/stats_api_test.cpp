// avGetChannelStats: size-versioned filling, refusals, and that the counters of a
// real exchange between a server and a client channel show up.
#include <cstddef>
#include <cstring>
#include <vector>

#include "support/test_support.hpp"
#include "vidlane/vidlane_stats.h"

namespace vidlane::test {
namespace {

// Checks that the size a caller writes into the stats record decides how much is filled in, and
// that bad calls are refused. Parameterised cases claim different sizes over a patterned byte
// buffer, so a write past the allowed end shows up. The last test sends video, audio and a control
// message from server to client, reads the counters while the data waits in the client's queues,
// drains the queues and reads again. Each reading is a separate copy, so it has to be taken anew
// after anything moves.
constexpr uint32_t kHeader = offsetof(AVChannelStats, videoFramesQueued);
// Not zero, so that a byte the library merely cleared also counts as touched.
constexpr uint8_t kUntouched = 0xAB;

struct SizeCase {
    const char* name;
    uint32_t size;    // what the caller claims
    int result;
    // 0 where the call is refused.
    uint32_t filled;  // bytes the library may write (and reports back)
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class StatsSize : public ::testing::TestWithParam<SizeCase> {};

// The library writes exactly the whole fields that fit, never past them, and
// reports how much it filled.
TEST_P(StatsSize, FillsOnlyWhatFits) {
    const SizeCase& c = GetParam();
    LibraryGuard lib;
    ConnectedChannels ch;
    // One queued frame makes the first counter 1, which tells a filled field from a zeroed one.
    const char frame[10] = {1};
    ASSERT_EQ(avSendFrameData(ch.serv, frame, sizeof frame, nullptr, 0), 0);

    // The 64 spare bytes back the claim of the NewerCaller case with real memory and catch writes
    // past the struct.
    std::vector<uint8_t> buf(sizeof(AVChannelStats) + 64, kUntouched);
    uint32_t size = c.size;
    std::memcpy(buf.data(), &size, sizeof size);
    ASSERT_EQ(avGetChannelStats(ch.serv, reinterpret_cast<AVChannelStats*>(buf.data())), c.result);
    if (c.result != 0) {
        // A refusal leaves the buffer as it was: the size still holds the caller's claim and the
        // pattern follows it.
        uint32_t back = 0;
        std::memcpy(&back, buf.data(), sizeof back);
        EXPECT_EQ(back, c.size);
        for (size_t i = sizeof size; i < buf.size(); ++i) ASSERT_EQ(buf[i], kUntouched) << i;
        return;
    }
    AVChannelStats s{};
    // Copies only the filled part, so pattern bytes never pass for counters; the rest of s stays
    // zero.
    std::memcpy(&s, buf.data(), std::min<size_t>(c.filled, sizeof s));
    EXPECT_EQ(s.size, c.filled);
    EXPECT_EQ(s.version, VIDLANE_STATS_VERSION);
    if (c.filled > kHeader) {
        EXPECT_EQ(s.videoFramesQueued, 1u);
    }
    for (size_t i = c.filled; i < buf.size(); ++i) ASSERT_EQ(buf[i], kUntouched) << i;
}

// Counters are 8 bytes each and a partly fitting one is left out: kHeader + 28 has room for three
// and a half, so kHeader + 24 is filled and reported.
INSTANTIATE_TEST_SUITE_P(
    Sizes, StatsSize,
    ::testing::Values(SizeCase{"Zero", 0, AV_ER_INVALID_ARG, 0},
                      SizeCase{"SizeFieldOnly", 4, AV_ER_INVALID_ARG, 0},
                      SizeCase{"ShortOfHeader", kHeader - 1, AV_ER_INVALID_ARG, 0},
                      SizeCase{"HeaderOnly", kHeader, 0, kHeader},
                      SizeCase{"InsideFirstField", kHeader + 7, 0, kHeader},
                      SizeCase{"OneField", kHeader + 8, 0, kHeader + 8},
                      SizeCase{"InsideFourthField", kHeader + 8 * 3 + 4, 0, kHeader + 8 * 3},
                      SizeCase{"Current", sizeof(AVChannelStats), 0, sizeof(AVChannelStats)},
                      SizeCase{"NewerCaller", sizeof(AVChannelStats) + 64, 0,
                               sizeof(AVChannelStats)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StatsRefusal, BadIndexNullOrFreeRecord) {
    AVChannelStats s{};
    s.size = sizeof s;
    // Has to come before the LibraryGuard below.
    EXPECT_EQ(avGetChannelStats(0, &s), AV_ER_INVALID_ARG);  // not initialised
    LibraryGuard lib(4);
    for (int index : {-1, 4, 1000, 0}) {  // 0: a free record
        EXPECT_EQ(avGetChannelStats(index, &s), AV_ER_INVALID_ARG) << index;
    }
    ConnectedChannels ch;
    EXPECT_EQ(avGetChannelStats(ch.serv, nullptr), AV_ER_INVALID_ARG);
    EXPECT_EQ(avGetChannelStats(ch.serv, &s), 0);
}

// Sets the size before the call, since a size of 0 is refused. A failed call is recorded but does
// not stop the calling test.
AVChannelStats statsOf(int index) {
    AVChannelStats s{};
    s.size = sizeof s;
    EXPECT_EQ(avGetChannelStats(index, &s), 0);
    return s;
}

// Video, audio and a control message each way move the counters on both sides,
// and the queue gauges show what waits in the client's queues.
TEST(StatsCounters, ExchangeShowsUp) {
    LibraryGuard lib;
    ConnectedChannels ch;
    constexpr int kFrames = 5;
    // With the 100 bytes of info a frame comes to 3100 bytes, which takes four chunks of 1024;
    // 3000 alone would fit in three.
    std::vector<char> frame(3000, 'v');
    const char info[100] = {};
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ(avSendFrameData(ch.serv, frame.data(), static_cast<int>(frame.size()), info,
                                  sizeof info),
                  0);
    }
    const char audio[200] = {};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(avSendAudioData(ch.serv, audio, sizeof audio, nullptr, 0), 0);
    const char msg[10] = {};
    ASSERT_EQ(avSendIOCtrl(ch.serv, 300, msg, sizeof msg), 0);

    // All 5 x 4 chunks queued on the client, and the message waiting there.
    ASSERT_TRUE(waitFor([&] { return statsOf(ch.cli).sendQueueBytes == kFrames * 3100u; }));
    AVChannelStats cli = statsOf(ch.cli);
    // A waiting message counts 4 bytes on top of its 10 of payload, 14 in all.
    EXPECT_EQ(cli.ioctrlQueueBytes, 4u + sizeof msg);
    EXPECT_EQ(cli.ioctrlReceived, 1u);
    // At least 5 x 4 + 3 + 1 = 24 packets; a lower bound, so further traffic does no harm.
    EXPECT_GE(cli.packetsReceived, kFrames * 4u + 3u + 1u);
    EXPECT_GE(cli.bytesReceived, kFrames * (3100u + 4 * 24u));
    ASSERT_TRUE(waitFor([&] { return statsOf(ch.cli).audioFramesReceived == 3u; }));

    // Reading everything out is what brings the queue gauges back to 0 below.
    std::vector<char> out(4096);
    for (int i = 0; i < kFrames; ++i) {
        int actual = 0;
        uint32_t expected = 0, infoSize = 0, frmNo = 0;
        char infoOut[100];
        ASSERT_EQ(avRecvFrameData2(ch.cli, out.data(), static_cast<int>(out.size()), &actual,
                                   &expected, infoOut, sizeof infoOut, &infoSize, &frmNo),
                  3000);
    }
    uint32_t type = 0;
    char msgOut[16];
    ASSERT_EQ(avRecvIOCtrl(ch.cli, &type, msgOut, sizeof msgOut, 0), 10);
    char audioOut[1280];
    uint32_t audioNo = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(avRecvAudioData(ch.cli, audioOut, sizeof audioOut, nullptr, 0, &audioNo), 200);
    }

    cli = statsOf(ch.cli);
    EXPECT_EQ(cli.videoFramesDelivered, static_cast<uint64_t>(kFrames));
    // Both are unsigned, so a sum of 0 stands for two zeros.
    EXPECT_EQ(cli.videoFramesLost + cli.videoFramesIncomplete, 0u);
    EXPECT_EQ(cli.audioFramesHandedOut, 3u);
    EXPECT_EQ(cli.sendQueueBytes, 0u);
    EXPECT_EQ(cli.ioctrlQueueBytes, 0u);

    const AVChannelStats serv = statsOf(ch.serv);
    EXPECT_EQ(serv.videoFramesQueued, static_cast<uint64_t>(kFrames));
    EXPECT_EQ(serv.videoFramesSent, static_cast<uint64_t>(kFrames));
    EXPECT_EQ(serv.audioFramesSent, 3u);
    EXPECT_EQ(serv.ioctrlSent, 1u);
    EXPECT_EQ(serv.ioctrlAcked, 1u);
    EXPECT_GE(serv.packetsWritten, kFrames * 4u + 3u + 1u);
    EXPECT_EQ(serv.writeFailures, 0u);
    EXPECT_EQ(serv.sendQueueBytes, 0u);
}

}  // namespace
}  // namespace vidlane::test
