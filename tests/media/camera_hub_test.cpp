// The camera's serving of many viewers, over in-process session pairs: key-frame
// requests for losses before a key frame share it, a viewer that joins a file
// mid-group, or loses a frame of it, starts at once from the group's key frame, the viewer over the
// limit is refused, and a hub fed packet by packet (as by a pipeline) describes the stream to a
// viewer that joined before it was known.
#include "wire/camera_hub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "vidlane/vidlane.h"
#include "vidlane/vidlane_session.h"
#include "vidlane/vidlane_stats.h"
#include "wire/control_messages.hpp"
#include "wire/util.hpp"

namespace vidtools {
namespace {

constexpr int kWaitMs = 5000;

// Video only; a key frame every `gop` frames, and the next one when asked.
class FakeSource final : public MediaSource {
  public:
    FakeSource(int fps, int gop, std::atomic<int>& requests)
        : fps_(fps), gop_(gop), requests_(requests) {
        desc_.video = VideoCodec::H264;
        desc_.width = 64;
        desc_.height = 64;
        desc_.videoExtra = {1, 100, 0, 10};
    }
    const StreamDesc& desc() const override { return desc_; }
    bool next(MediaPacket& m) override {
        if (n_ >= 100000) return false;
        m.kind = MediaPacket::Kind::Video;
        m.key = n_ % gop_ == 0 || wantKey_.exchange(false);
        m.ptsUs = m.dtsUs = m.dueUs = n_ * 1000000 / fps_;
        m.data.assign(300, static_cast<uint8_t>(n_));
        ++n_;
        return true;
    }
    void requestKeyFrame() override {
        ++requests_;
        wantKey_.store(true);
    }
    uint64_t skippedForKey() const override { return 0; }
    uint64_t unsendable() const override { return 0; }

  private:
    StreamDesc desc_;
    int fps_;
    int gop_;
    std::atomic<int>& requests_;
    std::atomic<bool> wantKey_{false};
    int64_t n_ = 0;
};

MediaPacket videoPacket(int n, bool key, size_t size = 0) {
    MediaPacket m;
    m.kind = MediaPacket::Kind::Video;
    m.key = key;
    m.ptsUs = m.dtsUs = n * 40000;
    m.data.assign(size > 0 ? size : 200 + static_cast<size_t>(n), static_cast<uint8_t>(n));
    return m;
}

struct Viewer {
    int camSid = -1, viewSid = -1, camIdx = -1, viewIdx = -1;
    std::shared_ptr<ViewerFeed> feed;
};

// A hub over in-process pairs, with the library set up and torn down around it.
class HubRig {
  public:
    HubRig(HubOptions opt, int fps, int gop) {
        avInitialize(16);
        hub_ = std::make_unique<CameraHub>(
            [this, fps, gop](std::string&) {
                return std::make_unique<FakeSource>(fps, gop, requests);
            },
            opt);
        std::string err;
        EXPECT_TRUE(hub_->open(err)) << err;
    }
    // Fed through push; the feeder counts the key frames it is asked for.
    explicit HubRig(HubOptions opt) {
        avInitialize(16);
        hub_ = std::make_unique<CameraHub>(opt, [this] { ++requests; });
    }
    ~HubRig() {
        stop_.store(true);
        if (pump_.joinable()) pump_.join();
        hub_->end(false);
        // A channel's stop waits out the library's own polls: all at once.
        std::vector<std::thread> stops;
        for (Viewer& v : viewers_) {
            if (v.feed) v.feed->release();
            stops.emplace_back([&v] {
                if (v.camIdx >= 0) avServStop(v.camIdx);
                vls_close(v.camSid);
            });
            stops.emplace_back([&v] {
                if (v.viewIdx >= 0) avClientStop(v.viewIdx);
                vls_close(v.viewSid);
            });
        }
        for (std::thread& t : stops) t.join();
        viewers_.clear();
        hub_.reset();
        EXPECT_EQ(avDeInitialize(), 0);
    }
    // Logs a viewer in and attaches it; false when the hub refused it.
    bool join() {
        Viewer& v = viewers_.emplace_back();
        EXPECT_EQ(vls_pair_create(&v.camSid, &v.viewSid), 0);
        std::thread cam([&v] { v.camIdx = avServStart(v.camSid, "u", "p", 5, 0, 0); });
        v.viewIdx = avClientStart(v.viewSid, "u", "p", 5, nullptr, 0);
        cam.join();
        EXPECT_GE(v.camIdx, 0);
        EXPECT_GE(v.viewIdx, 0);
        v.feed = hub_->attach(v.camIdx);
        return v.feed != nullptr;
    }
    void start() {
        pump_ = std::thread([this] { hub_->run(stop_); });
    }
    // The next whole video frame of viewer i, within a bounded wait.
    bool nextFrame(size_t i, VideoInfo& info, uint32_t* number = nullptr) {
        std::vector<uint8_t> buf(4096), block(kVideoInfoMax);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (std::chrono::steady_clock::now() < end) {
            int actual = 0;
            uint32_t expected = 0, infoSize = 0, frmNo = 0;
            const int rc =
                avRecvFrameData2(viewers_[i].viewIdx, reinterpret_cast<char*>(buf.data()),
                                 static_cast<int>(buf.size()), &actual, &expected,
                                 reinterpret_cast<char*>(block.data()),
                                 static_cast<uint32_t>(block.size()), &infoSize, &frmNo);
            if (rc >= 0) {
                if (number != nullptr) *number = frmNo;
                return decodeVideoInfo(block.data(), infoSize, info);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // Waits until viewer i is handed a key frame.
    bool nextKeyFrame(size_t i, uint32_t* number = nullptr) {
        VideoInfo info;
        while (nextFrame(i, info, number)) {
            if (info.key) return true;
        }
        return false;
    }
    // As a viewer does after losing frame `lost`.
    void requestKey(size_t i, uint32_t lost) {
        char msg[4];
        for (int b = 0; b < 4; ++b) msg[b] = static_cast<char>(lost >> (8 * b));
        ASSERT_EQ(avSendIOCtrl(viewers_[i].viewIdx, kCtrlKeyFrameRequest, msg, sizeof msg), 0);
    }
    // Waits until the feeds have taken n key-frame requests in all.
    bool waitFeedRequests(uint64_t n) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        for (;;) {
            uint64_t got = 0;
            for (const Viewer& v : viewers_) {
                if (v.feed) got += v.feed->counters().keyRequests.load();
            }
            if (got >= n) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Waits until the source has been asked for n key frames in all: the hub asks
    // it after the feed has counted the request.
    bool waitSourceRequests(int n) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (requests.load() < n) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // The next control message of type `type` to viewer i, within a bounded wait.
    bool nextControl(size_t i, uint32_t type, std::vector<uint8_t>& out) {
        std::vector<char> buf(1024);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (std::chrono::steady_clock::now() < end) {
            uint32_t got = 0;
            const int rc = avRecvIOCtrl(viewers_[i].viewIdx, &got, buf.data(),
                                        static_cast<int>(buf.size()), 100);
            if (rc >= 0 && got == type) {
                out.assign(buf.begin(), buf.begin() + rc);
                return true;
            }
        }
        return false;
    }
    // Viewer i stops its channel and closes its session, as a viewer that has
    // read the whole stream does.
    void leave(size_t i) {
        Viewer& v = viewers_[i];
        avClientStop(v.viewIdx);
        vls_close(v.viewSid);
        v.viewIdx = -1;
        v.viewSid = -1;
    }
    // Fed hubs: the next frame of an encoder that makes a key frame whenever it
    // has been asked for one since the last.
    bool encode() {
        const int asked = requests.load();
        const bool key = asked > keysMade_;
        if (key) keysMade_ = asked;
        hub_->push(videoPacket(frames_++, key));
        return key;
    }
    // Polls done within a bounded wait.
    static bool waitUntil(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    const FeedCounters& feedCounters(size_t i) const { return viewers_[i].feed->counters(); }
    CameraHub& hub() { return *hub_; }
    int cameraChannel(size_t i) const { return viewers_[i].camIdx; }
    std::atomic<int> requests{0};  // key frames the source was asked for

  private:
    std::unique_ptr<CameraHub> hub_;
    std::vector<Viewer> viewers_;
    std::atomic<bool> stop_{false};
    std::thread pump_;
    int keysMade_ = 0;
    int frames_ = 0;
};

// Four viewers lose frames at once: they share one key frame; their late repeats
// for the same losses are served by it; a loss after it makes another.
TEST(Hub, KeyFrameRequestsForLossesBeforeAKeyFrameShareIt) {
    HubOptions opt;
    opt.live = true;
    constexpr size_t kViewers = 4;
    HubRig rig(opt, 50, 1 << 30);
    for (size_t i = 0; i < kViewers; ++i) ASSERT_TRUE(rig.join());
    rig.start();
    std::vector<uint32_t> lost(kViewers);
    for (size_t i = 0; i < kViewers; ++i) {
        ASSERT_TRUE(rig.nextKeyFrame(i));
        VideoInfo info;
        for (int n = 0; n < 3; ++n) ASSERT_TRUE(rig.nextFrame(i, info, &lost[i]));
    }
    const int before = rig.requests.load();
    uint64_t asked = 0;
    auto askAll = [&] {
        std::vector<std::thread> askers;
        for (size_t i = 0; i < kViewers; ++i) {
            askers.emplace_back([&rig, &lost, i] { rig.requestKey(i, lost[i]); });
        }
        for (std::thread& t : askers) t.join();
        asked += kViewers;
        ASSERT_TRUE(rig.waitFeedRequests(asked));
    };
    askAll();
    std::vector<uint32_t> key(kViewers);
    for (size_t i = 0; i < kViewers; ++i) ASSERT_TRUE(rig.nextKeyFrame(i, &key[i]));
    EXPECT_EQ(rig.requests.load() - before, 1) << "four requests at once";
    askAll();
    EXPECT_EQ(rig.requests.load() - before, 1) << "repeats for losses before the key frame";
    rig.requestKey(0, key[0]);
    ASSERT_TRUE(rig.waitFeedRequests(asked + 1));
    ASSERT_TRUE(rig.nextKeyFrame(0));
    EXPECT_EQ(rig.requests.load() - before, 2) << "a loss after the key frame";
}

// A fed live hub whose key-frame decisions run on the test's clock.
HubOptions liveInVirtualTime(const std::atomic<int64_t>& clock) {
    HubOptions opt;
    opt.live = true;
    opt.clockUs = [&clock] { return clock.load(); };
    return opt;
}

// A viewer that asks for a key frame every 10 ms, each time naming the newest
// frame it has, gets its first at once and then makes the encoder produce at most
// one a second: the rest are counted and held back, and the one it still waits
// for is asked for once its second is up.
TEST(Hub, AViewerForcesAtMostOneKeyFrameASecond) {
    std::atomic<int64_t> clock{1000000000};
    HubRig rig(liveInVirtualTime(clock));
    ASSERT_TRUE(rig.join());
    ASSERT_TRUE(rig.encode());
    uint32_t newest = 0;
    ASSERT_TRUE(rig.nextKeyFrame(0, &newest));
    const int joined = rig.requests.load();
    const FeedCounters& feed = rig.feedCounters(0);
    // Requests the feed has decided on: held back, or passed on to the source.
    const auto decided = [&] {
        return static_cast<int>(feed.keyRequestsLimited.load()) + rig.requests.load() - joined;
    };
    constexpr int kFlood = 40;
    for (int i = 1; i <= kFlood; ++i) {
        rig.requestKey(0, newest);
        ASSERT_TRUE(rig.waitUntil([&] { return decided() >= i; })) << "request " << i;
        if (i == 1) EXPECT_EQ(rig.requests.load(), joined + 1) << "the first one at once";
        if (rig.encode()) ASSERT_TRUE(rig.nextKeyFrame(0, &newest));
        clock += 10000;
    }
    EXPECT_EQ(rig.requests.load(), joined + 1) << "key frames forced within 0.4 s";
    EXPECT_EQ(feed.keyRequestsLimited.load(), uint64_t{kFlood - 1});
    EXPECT_EQ(rig.hub().counters().keyRequestsLimited.load(), uint64_t{kFlood - 1});
    clock += kForcedKeyIntervalUs;
    EXPECT_FALSE(rig.encode());
    ASSERT_TRUE(rig.waitSourceRequests(joined + 2))
        << "the held-back request once its second is up";
    ASSERT_TRUE(rig.encode());
    ASSERT_TRUE(rig.nextKeyFrame(0));
    for (int n = 0; n < 3; ++n) EXPECT_FALSE(rig.encode());
    EXPECT_EQ(rig.requests.load(), joined + 2) << "held-back requests are asked for once";
}

// The limit is each viewer's own: another viewer's first request is served at
// once while the first is held back, and the key frame it makes serves the one
// held back, which asks for nothing more when its second is up.
TEST(Hub, OneViewersLimitHoldsBackNoOtherAndItsKeyFrameServesBoth) {
    std::atomic<int64_t> clock{1000000000};
    HubRig rig(liveInVirtualTime(clock));
    ASSERT_TRUE(rig.join());
    ASSERT_TRUE(rig.join());
    ASSERT_TRUE(rig.encode());
    std::vector<uint32_t> key(2);
    for (size_t i = 0; i < 2; ++i) ASSERT_TRUE(rig.nextKeyFrame(i, &key[i]));
    const int joined = rig.requests.load();
    rig.requestKey(0, key[0]);
    ASSERT_TRUE(rig.waitSourceRequests(joined + 1));
    ASSERT_TRUE(rig.encode());
    for (size_t i = 0; i < 2; ++i) ASSERT_TRUE(rig.nextKeyFrame(i, &key[i]));
    rig.requestKey(0, key[0]);
    ASSERT_TRUE(rig.waitUntil([&] { return rig.feedCounters(0).keyRequestsLimited.load() == 1; }))
        << "a second request within the second is held back";
    EXPECT_FALSE(rig.encode());
    rig.requestKey(1, key[1]);
    ASSERT_TRUE(rig.waitSourceRequests(joined + 2)) << "the other viewer's request at once";
    ASSERT_TRUE(rig.encode());
    for (size_t i = 0; i < 2; ++i) ASSERT_TRUE(rig.nextKeyFrame(i)) << "viewer " << i;
    clock += kForcedKeyIntervalUs;
    for (int n = 0; n < 3; ++n) EXPECT_FALSE(rig.encode());
    VideoInfo info;
    ASSERT_TRUE(rig.nextFrame(0, info));
    EXPECT_FALSE(info.key);
    EXPECT_EQ(rig.requests.load(), joined + 2) << "served by the other viewer's key frame";
    EXPECT_EQ(rig.feedCounters(1).keyRequestsLimited.load(), 0u);
}

TEST(Hub, LateViewerStartsAtTheLatestKeyFrameAndTheOneOverTheLimitIsRefused) {
    HubOptions opt;
    opt.maxViewers = 2;
    constexpr int kFps = 25, kGop = 10;
    HubRig rig(opt, kFps, kGop);
    ASSERT_TRUE(rig.join());
    rig.start();
    VideoInfo info;
    do {
        ASSERT_TRUE(rig.nextFrame(0, info));
    } while (info.ptsUs < 14 * 1000000 / kFps);
    ASSERT_TRUE(rig.join());
    EXPECT_FALSE(rig.join()) << "a third viewer over a limit of two";
    EXPECT_EQ(rig.hub().counters().refused.load(), 1u);
    // The group under way when it joined, from its key frame and without a gap.
    ASSERT_TRUE(rig.nextFrame(1, info));
    EXPECT_TRUE(info.key);
    EXPECT_EQ(info.ptsUs, 10 * 1000000 / kFps);
    ASSERT_TRUE(info.desc.has_value());
    for (int n = 11; n < 22; ++n) {
        ASSERT_TRUE(rig.nextFrame(1, info));
        EXPECT_EQ(info.ptsUs, n * 1000000 / kFps);
    }
}

// A file has no key frame to make and its next may be far: a viewer that lost a
// frame is sent the group under way again from its key frame, at once and
// without a gap, and the source is not asked for anything.
TEST(Hub, FileViewerThatLostAFrameResumesAtTheLatestKeyFrame) {
    constexpr int kFps = 50;
    HubRig rig(HubOptions{}, kFps, 1 << 30);
    ASSERT_TRUE(rig.join());
    rig.start();
    ASSERT_TRUE(rig.nextKeyFrame(0));
    VideoInfo info;
    uint32_t lost = 0;
    for (int n = 0; n < 4; ++n) ASSERT_TRUE(rig.nextFrame(0, info, &lost));
    rig.requestKey(0, lost);
    ASSERT_TRUE(rig.waitFeedRequests(1));
    ASSERT_TRUE(rig.nextKeyFrame(0)) << "no key frame came";
    for (int n = 1; n <= 8; ++n) {
        ASSERT_TRUE(rig.nextFrame(0, info));
        EXPECT_EQ(info.ptsUs, n * 1000000 / kFps) << "the group again, from its key frame";
    }
    EXPECT_EQ(rig.requests.load(), 0);
}

// A viewer logged in before the pipeline's caps were known: it is described the
// stream the feeder set later, starts at the first key frame after it with every
// byte intact, and a key frame the encoder does not make is asked for again.
TEST(Hub, FedHubDescribesTheStreamLateAndAsksAgainForAMissingKeyFrame) {
    HubOptions opt;
    opt.live = true;
    HubRig rig(opt);
    ASSERT_TRUE(rig.join());
    EXPECT_EQ(rig.requests.load(), 1) << "a joining viewer asks for a key frame";
    rig.hub().push(videoPacket(0, false));
    StreamDesc desc;
    desc.video = VideoCodec::H265;
    desc.width = 32;
    desc.height = 16;
    desc.videoExtra = {0, 0, 0, 1, 0x40, 1};
    rig.hub().setDesc(std::make_shared<const StreamDesc>(desc));
    for (int n = 1; n <= 3; ++n) rig.hub().push(videoPacket(n, n == 1));
    std::vector<uint8_t> msg;
    ASSERT_TRUE(rig.nextControl(0, kCtrlStreamDesc, msg));
    StreamDesc told;
    ASSERT_TRUE(decodeStreamDesc(msg.data(), msg.size(), told));
    EXPECT_EQ(told.video, VideoCodec::H265);
    EXPECT_EQ(told.videoExtra, desc.videoExtra);
    uint32_t frmNo = 0;
    for (int n = 1; n <= 3; ++n) {
        VideoInfo info;
        ASSERT_TRUE(rig.nextFrame(0, info, &frmNo)) << "frame " << n;
        EXPECT_EQ(info.ptsUs, n * 40000) << "the frame before the key frame is not sent";
        EXPECT_EQ(info.key, n == 1);
        EXPECT_EQ(info.codec, VideoCodec::H265);
        EXPECT_EQ(info.dataSize, static_cast<uint32_t>(200 + n));
        const MediaPacket sent = videoPacket(n, n == 1);
        EXPECT_EQ(info.crc, crc32(sent.data.data(), sent.data.size()));
        if (n == 1) {
            ASSERT_TRUE(info.desc.has_value());
            EXPECT_EQ(info.desc->width, 32u);
        }
    }
    rig.requestKey(0, frmNo);
    ASSERT_TRUE(rig.waitFeedRequests(1));
    ASSERT_TRUE(rig.waitSourceRequests(2)) << "a loss after the key frame asks the source";
    // The encoder passes the request by: frames keep coming without a key frame.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    for (int n = 4; rig.requests.load() < 3 && std::chrono::steady_clock::now() < end; ++n) {
        rig.hub().push(videoPacket(n, false));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(rig.requests.load(), 3) << "the unanswered request is made again";
}

// The hub's send rate reaches every viewer's channel, also one that joined before
// it was set, and 0 leaves the library's default pauses.
TEST(Hub, SendRateIsWhatEachViewersChannelIsPacedAt) {
    struct Case {
        uint64_t rate;
        bool paced;
    };
    for (const Case c : {Case{0, false}, Case{kSendRateMin, true}}) {
        SCOPED_TRACE(c.rate);
        HubOptions opt;
        opt.live = true;
        HubRig rig(opt);
        ASSERT_TRUE(rig.join());
        rig.hub().setSendRate(c.rate);
        // 256 KB, four times the burst, handed over at once.
        constexpr int kFrames = 32;
        for (int n = 0; n < kFrames; ++n) rig.hub().push(videoPacket(n, n == 0, 8192));
        AVChannelStats st{};
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            st = AVChannelStats{};
            st.size = sizeof st;
            ASSERT_EQ(avGetChannelStats(rig.cameraChannel(0), &st), 0);
        } while (st.videoFramesSent < kFrames && std::chrono::steady_clock::now() < end);
        ASSERT_EQ(st.videoFramesSent, uint64_t{kFrames});
        EXPECT_EQ(st.ratePauses > 0, c.paced) << st.ratePauses << " pauses of the rate pacer";
    }
}

// After the end of the stream the camera waits for the viewer to leave, as it
// cannot read what it was sent once the channel is closed: the frames stay
// readable until then, and the wait is over once it has left.
TEST(Hub, WaitsForAViewerToLeaveAfterTheEnd) {
    HubOptions opt;
    opt.live = true;
    HubRig rig(opt);
    ASSERT_TRUE(rig.join());
    for (int n = 0; n < 3; ++n) rig.hub().push(videoPacket(n, n == 0));
    rig.hub().end(true);
    const std::atomic<bool> stop{false};
    ASSERT_TRUE(rig.hub().waitEndsSent(kWaitMs, stop));
    EXPECT_FALSE(rig.hub().waitFeedsOver(100, stop)) << "over while the viewer is still there";
    for (int n = 0; n < 3; ++n) {
        VideoInfo info;
        ASSERT_TRUE(rig.nextFrame(0, info)) << "frame " << n;
    }
    std::vector<uint8_t> msg;
    ASSERT_TRUE(rig.nextControl(0, kCtrlEndOfStream, msg));
    rig.leave(0);
    EXPECT_TRUE(rig.hub().waitFeedsOver(kWaitMs, stop));
}

}  // namespace
}  // namespace vidtools
