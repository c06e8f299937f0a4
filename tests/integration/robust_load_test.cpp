// The load benchmark's rig, bounded: 64 channels streaming at once for a few
// seconds. Only that frames flow on every channel and nothing breaks is checked
// here; the figures come from the benchmark.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../../bench/load_channels.hpp"
#include "integration/robust_support.hpp"

namespace vidlane::test {
namespace {

TEST(RobustLoad, SixtyFourChannelsStreamAtOnce) {
    load::LoadConfig cfg;  // 32 pairs, 30 fps of 20 KB, 50 audio frames/s
    load::LoadRig rig(cfg);
    ASSERT_EQ(rig.open(), 0);
    rig.startStreaming();
    std::this_thread::sleep_for(std::chrono::seconds(robust::envCount("VIDLANE_LOAD_SECONDS", 5)));
    rig.stopStreaming();
    EXPECT_EQ(rig.sendFailures(), 0u);
    for (int i = 0; i < rig.pairs(); ++i) {
        EXPECT_GT(rig.framesDelivered(i), 0u) << "pair " << i;
        EXPECT_GT(rig.audioDelivered(i), 0u) << "pair " << i;
    }
    rig.close();
}

}  // namespace
}  // namespace vidlane::test
