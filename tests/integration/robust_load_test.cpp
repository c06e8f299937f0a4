// The load benchmark's rig, bounded: 64 channels streaming at once for a few
// seconds. Every frame sent must be accounted for: handed out whole, or reported
// lost or incomplete, in turn, and nothing left on its way once a last frame has
// followed the others. The figures come from the benchmark.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/load_channels.hpp"
#include "integration/robust_support.hpp"
#include "vidlane/vidlane_stats.h"

namespace vidlane::test {
namespace {

TEST(RobustLoad, SixtyFourChannelsStreamAtOnce) {
    load::LoadConfig cfg;  // 32 pairs, 30 fps of 20 KB, 50 audio frames/s
    load::LoadRig rig(cfg);
    ASSERT_EQ(rig.open(), 0);
    rig.startStreaming();
    std::this_thread::sleep_for(std::chrono::seconds(robust::envCount("VIDLANE_LOAD_SECONDS", 5)));
    rig.stopSending();
    const auto allSettled = [&] {
        for (int i = 0; i < rig.pairs(); ++i) {
            if (rig.framesSettled(i) != rig.framesSent(i)) return false;
        }
        return true;
    };
    // A last frame on every pair lets the reader judge any frame still waiting for
    // chunks the receive limit dropped.
    waitFor(allSettled, 3000);
    EXPECT_EQ(rig.sendTrailer(), 0);
    EXPECT_TRUE(waitFor(allSettled, 10000)) << "frames still on their way 10 s after the last";
    rig.stopStreaming();
    EXPECT_EQ(rig.sendFailures(), 0u);
    uint64_t sent = 0, delivered = 0, reported = 0;
    for (int i = 0; i < rig.pairs(); ++i) {
        SCOPED_TRACE("pair " + std::to_string(i));
        sent += rig.framesSent(i);
        delivered += rig.framesDelivered(i);
        reported += rig.framesReported(i);
        EXPECT_GT(rig.framesDelivered(i), 0u);
        EXPECT_GT(rig.audioDelivered(i), 0u);
        EXPECT_EQ(rig.framesWrong(i), 0u) << "frames handed out without the bytes sent";
        EXPECT_EQ(rig.framesOutOfTurn(i), 0u) << "frame numbers skipped without a report";
        EXPECT_EQ(rig.framesDelivered(i) + rig.framesReported(i), rig.framesSettled(i));
        EXPECT_EQ(rig.framesSettled(i), rig.framesSent(i));
        // The library counts what it told the reader, no more and no less.
        AVChannelStats st{};
        st.size = sizeof st;
        ASSERT_EQ(avGetChannelStats(rig.clientIndex(i), &st), 0);
        EXPECT_EQ(st.videoFramesDelivered, rig.framesDelivered(i));
        EXPECT_EQ(st.videoFramesLost + st.videoFramesIncomplete, rig.framesReported(i));
    }
    std::printf("load: %llu frames sent, %llu delivered, %llu reported lost or incomplete\n",
                static_cast<unsigned long long>(sent), static_cast<unsigned long long>(delivered),
                static_cast<unsigned long long>(reported));
    rig.close();
}

}  // namespace
}  // namespace vidlane::test
