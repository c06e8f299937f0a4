// The viewer's receive limit against cameras that claim large frames: the rule on
// its own in virtual time, then the viewer over in-process pairs with a scripted
// hostile camera and with the camera hub. The limit grows only for an announced
// frame that begins to arrive, within the cap, and goes back once large frames stop.
#include "common/recv_limit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/viewer.hpp"
#include "vidlane/vidlane.h"
#include "vidlane/vidlane_session.h"
#include "vidlane/vidlane_stats.h"
#include "wire/camera_hub.hpp"
#include "wire/control_messages.hpp"
#include "wire/util.hpp"

namespace vidtools {
namespace {

constexpr uint32_t kMiB = 1u << 20;
constexpr uint32_t kStart = kMiB;
constexpr int64_t kMs = 1000;

// What happens to the limit, in order: an announcement, a frame of that size
// seen (begun or settled), the clock moving on, and the limit expected then.
struct Step {
    enum Kind { Announce, Seen, Tick, Limit } kind;
    int64_t atMs;
    uint64_t value;
};

struct RuleCase {
    const char* name;
    uint32_t max;
    std::vector<Step> steps;
};

uint32_t fitOf(uint64_t bytes, uint32_t max) {
    return static_cast<uint32_t>(std::min<uint64_t>(max, 2 * bytes + kRecvLimitSlack));
}

class Rule : public testing::TestWithParam<RuleCase> {};

TEST_P(Rule, GrowsOnlyForAnAnnouncedFrameThatBeganAndShrinksBack) {
    const RuleCase& c = GetParam();
    RecvLimitRule rule(kStart, c.max);
    for (const Step& s : c.steps) {
        const int64_t now = s.atMs * kMs;
        switch (s.kind) {
            case Step::Announce:
                rule.announced(static_cast<uint32_t>(s.value), now);
                break;
            case Step::Seen:
                rule.frameSeen(s.value, now);
                break;
            case Step::Tick:
                rule.tick(now);
                break;
            case Step::Limit:
                rule.tick(now);
                EXPECT_EQ(rule.limit(), s.value) << "at " << s.atMs << " ms";
                break;
        }
    }
}

constexpr uint32_t kMax = 64 * kMiB;
constexpr int64_t kWaitMs = kAnnouncedFrameWaitUs / kMs;
constexpr int64_t kHoldMs = kLargeFrameHoldUs / kMs;

INSTANTIATE_TEST_SUITE_P(
    Cases, Rule,
    testing::Values(RuleCase{"AboveTheCapIsRefused",
                             kMax,
                             {{Step::Announce, 0, 200 * kMiB}, {Step::Limit, 1, kStart}}},
                    RuleCase{"WithinTheCapAtOnceButUndoneWhenNoFrameFollows",
                             kMax,
                             {{Step::Announce, 0, 3 * kMiB},
                              {Step::Limit, 0, fitOf(3 * kMiB, kMax)},
                              {Step::Seen, 100, 100000},
                              {Step::Limit, kWaitMs - 1, fitOf(3 * kMiB, kMax)},
                              {Step::Limit, kWaitMs, kStart}}},
                    RuleCase{"CappedWhenTheFrameFitsTheCap",
                             4 * kMiB,
                             {{Step::Announce, 0, 3 * kMiB}, {Step::Limit, 0, 4 * kMiB}}},
                    RuleCase{"HeldWhileFramesOfHalfItsSizeComeThenBackToTheStart",
                             kMax,
                             {{Step::Announce, 0, 4 * kMiB},
                              {Step::Seen, 10, kMiB},
                              {Step::Seen, 20, 2 * kMiB},
                              {Step::Seen, 9000, 2 * kMiB},
                              {Step::Seen, 15000, 1900000},
                              {Step::Limit, 9000 + kHoldMs - 1, fitOf(4 * kMiB, kMax)},
                              {Step::Limit, 9000 + kHoldMs, kStart}}},
                    RuleCase{"UnannouncedLargeFramesGrowNothing",
                             kMax,
                             {{Step::Seen, 0, 3 * kMiB},
                              {Step::Seen, 10, 60 * kMiB},
                              {Step::Limit, 20, kStart},
                              {Step::Announce, 30, 300000},
                              {Step::Limit, 40, kStart}}},
                    RuleCase{"FramesBeyondTheLimitNeitherConfirmNorHold",
                             kMax,
                             {{Step::Announce, 0, 2 * kMiB},
                              {Step::Seen, 10, 60 * kMiB},
                              {Step::Limit, kWaitMs, kStart},
                              {Step::Announce, 6000, 2 * kMiB},
                              {Step::Seen, 6010, 2 * kMiB},
                              {Step::Seen, 9000, 60 * kMiB},
                              {Step::Limit, 6010 + kHoldMs, kStart}}},
                    RuleCase{"ASmallerAnnouncementLowersItOnceItsFrameBegins",
                             kMax,
                             {{Step::Announce, 0, 8 * kMiB},
                              {Step::Seen, 10, 8 * kMiB},
                              {Step::Announce, 6000, 3 * kMiB},
                              {Step::Limit, 6000, fitOf(8 * kMiB, kMax)},
                              {Step::Seen, 6010, 3 * kMiB},
                              {Step::Limit, 6010, fitOf(3 * kMiB, kMax)},
                              {Step::Announce, 6020, 8 * kMiB},
                              {Step::Limit, 6020, fitOf(8 * kMiB, kMax)}}}),
    [](const testing::TestParamInfo<RuleCase>& i) { return std::string(i.param.name); });

// The library set up, one session pair, a camera channel and a viewer channel
// logged in, and the viewer recording on a thread of its own.
class ViewerRig {
  public:
    explicit ViewerRig(uint32_t maxBytes) {
        avInitialize(4);
        // The camera's queue takes frames larger than any in these tests.
        avServSetMaxBufSize(32 * 1024);
        EXPECT_EQ(vls_pair_create(&camSid_, &viewSid_), 0);
        std::thread cam([this] { camIdx_ = avServStart(camSid_, "u", "p", 5, 0, 0); });
        viewIdx_ = avClientStart(viewSid_, "u", "p", 5, nullptr, 0);
        cam.join();
        EXPECT_GE(camIdx_, 0);
        EXPECT_GE(viewIdx_, 0);
        opt_.output = testing::TempDir() + "recv_limit_test.mkv";
        opt_.progress = false;
        opt_.recvLimitBytes = kStart;
        opt_.recvLimitMaxBytes = maxBytes;
        opt_.clockUs = [this] { return clock.load(); };
        opt_.onRecvLimit = [this](uint32_t bytes) {
            std::lock_guard<std::mutex> lock(mu_);
            limits_.push_back(bytes);
        };
    }
    ~ViewerRig() {
        stopViewer();
        std::thread cam([this] {
            if (camIdx_ >= 0) avServStop(camIdx_);
            vls_close(camSid_);
        });
        if (viewIdx_ >= 0) avClientStop(viewIdx_);
        vls_close(viewSid_);
        cam.join();
        EXPECT_EQ(avDeInitialize(), 0);
    }
    void startViewer() {
        viewer_ = std::thread([this] { report_ = runViewer(viewIdx_, opt_, stop_); });
    }
    const ViewerReport& stopViewer() {
        stop_.store(true);
        if (viewer_.joinable()) viewer_.join();
        return report_;
    }
    int cameraChannel() const { return camIdx_; }

    // As a camera of ours announces a frame: acknowledged before it returns.
    void announce(uint32_t bytes) {
        char msg[4];
        for (int b = 0; b < 4; ++b) msg[b] = static_cast<char>(bytes >> (8 * b));
        ASSERT_EQ(avSendIOCtrl(camIdx_, kCtrlFrameSize, msg, sizeof msg), 0);
    }
    // One key frame with its block, then a bounded wait until the viewer has
    // settled it (whole, incomplete or lost).
    void sendFrame(size_t bytes) {
        std::vector<uint8_t> data(bytes, static_cast<uint8_t>(sent_));
        VideoInfo info;
        info.codec = VideoCodec::H264;
        info.key = true;
        info.dataSize = static_cast<uint32_t>(bytes);
        info.crc = crc32(data.data(), data.size());
        info.ptsUs = info.dtsUs = sent_ * 40000;
        const std::vector<uint8_t> block = encodeVideoInfo(info);
        int rc = 0;
        ASSERT_TRUE(waitUntil([&] {
            rc = avSendFrameData(camIdx_, reinterpret_cast<const char*>(data.data()),
                                 static_cast<int>(data.size()), block.data(),
                                 static_cast<int>(block.size()));
            return rc != AV_ER_EXCEED_MAX_SIZE;
        }));
        ASSERT_TRUE(rc == 0 || rc == AV_ER_EXCEED_MAX_ALARM) << rc;
        ++sent_;
        ASSERT_TRUE(waitUntil([&] { return settled() >= sent_; }))
            << "the viewer settled " << settled() << " of " << sent_ << " frames";
    }
    // Waits until the last limit the viewer set is `bytes`.
    bool limitBecomes(uint32_t bytes) {
        return waitUntil([&] { return lastLimit() == bytes; });
    }
    uint32_t lastLimit() {
        std::lock_guard<std::mutex> lock(mu_);
        return limits_.empty() ? 0 : limits_.back();
    }
    uint32_t peakLimit() {
        std::lock_guard<std::mutex> lock(mu_);
        return limits_.empty() ? 0 : *std::max_element(limits_.begin(), limits_.end());
    }
    static bool waitUntil(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    uint64_t settled() const {
        AVChannelStats s{};
        s.size = sizeof s;
        if (avGetChannelStats(viewIdx_, &s) != 0) return 0;
        return s.videoFramesDelivered + s.videoFramesIncomplete + s.videoFramesLost;
    }

    std::atomic<int64_t> clock{1000000000};

  private:
    int camSid_ = -1, viewSid_ = -1, camIdx_ = -1, viewIdx_ = -1;
    ViewerOptions opt_;
    std::atomic<bool> stop_{false};
    std::thread viewer_;
    ViewerReport report_;
    std::mutex mu_;
    std::vector<uint32_t> limits_;  // guarded by mu_
    uint64_t sent_ = 0;
};

// What a scripted camera does, and the largest limit the viewer may set for it.
struct CameraCase {
    const char* name;
    uint32_t max;
    std::vector<uint32_t> announced;  // before its frames
    std::vector<size_t> frames;
    uint32_t peak;
    uint64_t refused;
};

class HostileCamera : public testing::TestWithParam<CameraCase> {};

TEST_P(HostileCamera, GrowsTheLimitNoFurtherThanItsAnnouncedFramesAndNotForLong) {
    const CameraCase& c = GetParam();
    ViewerRig rig(c.max);
    rig.startViewer();
    ASSERT_TRUE(rig.limitBecomes(kStart));
    for (uint32_t bytes : c.announced) rig.announce(bytes);
    for (size_t bytes : c.frames) rig.sendFrame(bytes);
    // Past the wait for an announced frame and the hold of large ones.
    rig.clock += kAnnouncedFrameWaitUs + kLargeFrameHoldUs;
    EXPECT_TRUE(rig.limitBecomes(kStart)) << "still " << rig.lastLimit() << " bytes";
    EXPECT_EQ(rig.peakLimit(), c.peak);
    const ViewerReport& r = rig.stopViewer();
    EXPECT_EQ(r.recvLimitRefused, c.refused);
    EXPECT_EQ(r.recvLimitPeakBytes, c.peak);
    EXPECT_EQ(r.recvLimitBytes, kStart);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileCamera,
    testing::Values(
        // Announces a frame above the cap, sends small ones.
        CameraCase{"AnnouncesAFrameAboveTheCap", kMax, {200 * kMiB}, {1000, 1000}, kStart, 1},
        // Announces a frame that never comes.
        CameraCase{
            "AnnouncesAFrameThatNeverComes", kMax, {3 * kMiB}, {1000}, fitOf(3 * kMiB, kMax), 0},
        // Sends frames larger than the limit: their headers claim 3 MB, and
        // they never complete.
        CameraCase{"SendsUnannouncedFramesThatNeverComplete",
                   kMax,
                   {},
                   {3 * kMiB, 3 * kMiB, 1000},
                   kStart,
                   0},
        // Announces 2 MB, then sends 8 MB frames that cannot complete.
        CameraCase{"AnnouncesLessThanItSends",
                   kMax,
                   {2 * kMiB},
                   {8 * kMiB, 8 * kMiB},
                   fitOf(2 * kMiB, kMax),
                   0}),
    [](const testing::TestParamInfo<CameraCase>& i) { return std::string(i.param.name); });

// A camera of ours: a large key frame it announces arrives whole; once large
// frames have stopped the limit is back at the start, and the next large key
// frame, announced again, arrives whole again.
TEST(ViewerLimit, AnnouncedLargeKeyFramesArriveWholeAndTheLimitShrinksBetween) {
    ViewerRig rig(kMax);
    HubOptions opt;
    opt.live = true;
    opt.clockUs = [&rig] { return rig.clock.load(); };
    CameraHub hub(opt, [] {});
    std::shared_ptr<ViewerFeed> feed = hub.attach(rig.cameraChannel());
    ASSERT_NE(feed, nullptr);
    rig.startViewer();
    int n = 0;
    // Key frames only: a viewer without a stream description waits for one
    // after every other frame, and its requests would hold frames back.
    auto push = [&](size_t bytes) {
        MediaPacket m;
        m.kind = MediaPacket::Kind::Video;
        m.key = true;
        m.ptsUs = m.dtsUs = n * 40000;
        m.data.assign(bytes, static_cast<uint8_t>(n));
        ++n;
        hub.push(std::move(m));
    };
    constexpr size_t kLarge = 3 * kMiB;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        push(kLarge);
        for (int i = 0; i < 3; ++i) push(2000);
        ASSERT_TRUE(rig.waitUntil([&] { return rig.settled() >= static_cast<uint64_t>(n); }))
            << rig.settled() << " of " << n << " frames settled";
        EXPECT_GT(rig.peakLimit(), kLarge);
        rig.clock += kLargeFrameHoldUs;
        push(2000);
        EXPECT_TRUE(rig.limitBecomes(kStart)) << "still " << rig.lastLimit() << " bytes";
    }
    EXPECT_EQ(feed->counters().sizeHints.load(), 2u) << "announced again after the pause";
    feed->stop();
    feed->wait();
    feed->release();
    const ViewerReport& r = rig.stopViewer();
    EXPECT_EQ(r.framesDelivered, static_cast<uint64_t>(n));
    EXPECT_EQ(r.incomplete, 0u);
    EXPECT_EQ(r.recvLimitShrunk, 2u);
}

}  // namespace
}  // namespace vidtools
