// A bounded soak: video, audio and control messages in both directions on 8
// channels for about two minutes, with 5 % loss, duplication and reordering on
// every session. Every video frame sent must be accounted for, in turn: handed out
// whole and once, or reported lost or incomplete; every control message must arrive
// exactly once and in order, and memory must stay flat after the warm-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/load_channels.hpp"
#include "integration/robust_support.hpp"
#include "vidlane/vidlane_stats.h"

namespace vidlane::test {
namespace {

using robust::checkProof;
using robust::makeProof;
using Clock = std::chrono::steady_clock;

// Each pair runs its camera and its viewer in this process, so four pairs make the eight channels
// that LibraryGuard is later asked for.
constexpr int kPairs = 4;
constexpr uint8_t kCh = 4;
// Bounds the video sizes drawn in cameraMedia and sizes the viewer's buffer, so raising it moves
// both together and no frame outgrows the buffer.
constexpr int kMaxFrame = 24 * 1024;
constexpr int kAudioLag = 10;  // frames the viewer keeps buffered, so resends can fill gaps
constexpr uint32_t kIOType = 0x5000;

int soakSeconds() {
    // The sanitizer builds run the same traffic several times slower.
    return robust::envCount("VIDLANE_SOAK_SECONDS", robust::kSanitized ? 60 : 120);
}

// Control messages one way: the sender numbers them, the receiver must see each
// number exactly once, in order.
struct IOCtrlFlow {
    // Advanced only once avSendIOCtrl has returned 0, so it can trail received for a moment when
    // the receiver takes a message before its sender returns.
    std::atomic<uint32_t> sent{0};
    std::atomic<uint32_t> received{0};
};

// One camera and one viewer over their own session pair, with six threads of traffic between them.
// The calls go start, startTraffic, stopTraffic, then report and the getters, then stop: the
// threads use the channel indices that start sets, and the plain counters may be read only after
// stopTraffic has joined their writers.
class SoakPair {
public:
    SoakPair(int id, std::mutex& failMu, std::vector<std::string>& failures)
        : id_(id), failMu_(failMu), failures_(failures), rng_(0x50A4u + static_cast<unsigned>(id)) {
        for (const int sid : {sessions_.server, sessions_.client}) {
            vls_faults f{};
            // Gives every session its own fault sequence that repeats from run to run: pair 3 gets
            // 1006 for the camera's session and 1007 for the viewer's.
            f.seed = 1000u + static_cast<uint64_t>(id) * 2 + (sid == sessions_.client ? 1 : 0);
            f.loss = 0.05;
            f.duplicate = 0.05;
            f.reorder = 0.05;
            EXPECT_EQ(vls_set_faults(sid, &f), 0);
        }
    }
    // Covers a test that ends early: destroying a std::thread that is still joinable would
    // terminate the process.
    ~SoakPair() { joinAll(); }
    SoakPair(const SoakPair&) = delete;
    SoakPair& operator=(const SoakPair&) = delete;

    bool start() {
        // The camera's start runs on its own thread because the login needs both ends at once. The
        // join comes before serv_ is read, which also makes that read free of a race.
        std::thread server([&] { serv_ = avServStart(sessions_.server, "cam", "pw", 20, 1, kCh); });
        cli_ = avClientStart(sessions_.client, "cam", "pw", 20, nullptr, kCh);
        server.join();
        return serv_ >= 0 && cli_ >= 0;
    }

    void startTraffic() {
        threads_.emplace_back([this] { cameraMedia(); });
        threads_.emplace_back([this] { viewerMedia(); });
        threads_.emplace_back([this] { sendIOCtrl(serv_, toViewer_); });
        threads_.emplace_back([this] { sendIOCtrl(cli_, toCamera_); });
        threads_.emplace_back([this] { recvIOCtrl(cli_, toViewer_); });
        threads_.emplace_back([this] { recvIOCtrl(serv_, toCamera_); });
    }

    // Ends the media and the sending; the receivers go on until every control
    // message sent has arrived and every video frame sent has been settled, or the
    // bound runs out.
    void stopTraffic() {
        stopSending_.store(true);
        const bool allArrived = waitFor(
            [&] {
                // Equal counts alone could hold while a sender is still inside avSendIOCtrl with a
                // message not yet counted, so both senders must also have finished.
                return toViewer_.received.load() == toViewer_.sent.load() &&
                       toCamera_.received.load() == toCamera_.sent.load() &&
                       sendersDone_.load() == 2;
            },
            30000);
        if (!allArrived) fail("control messages still missing 30 s after sending ended");
        const bool videoSettled = waitFor(
            [&] { return cameraDone_.load() && videoSettled_.load() == videoSent_.load(); }, 10000);
        if (!videoSettled) {
            fail("video frames from " + std::to_string(videoSettled_.load()) + " of " +
                 std::to_string(videoSent_.load()) + " still unsettled 10 s after the last");
        }
        // Only now may the receivers end: had they stopped together with the senders, messages and
        // frames still being resent would have counted as missing.
        stopReceiving_.store(true);
        joinAll();
    }

    // Must follow stopTraffic, since running threads still use these indices. An end that never
    // started is skipped, and the reset to -1 makes a second call do nothing.
    void stop() {
        if (cli_ >= 0) avClientStop(cli_);
        if (serv_ >= 0) avServStop(serv_);
        cli_ = serv_ = -1;
    }

    void report() const {
        std::printf(
            "pair %d: video %u sent, %u delivered, %u lost or incomplete; audio %u sent, %u "
            "delivered, %u lost; control %u/%u to the viewer, %u/%u to the camera\n",
            id_, videoSent_.load(), videoDelivered_, videoReported_, audioSent_, audioDelivered_,
            audioLost_, toViewer_.received.load(), toViewer_.sent.load(),
            toCamera_.received.load(), toCamera_.sent.load());
    }

    uint32_t videoDelivered() const { return videoDelivered_; }
    uint32_t videoSent() const { return videoSent_.load(); }
    uint32_t videoReported() const { return videoReported_; }
    uint32_t videoSettled() const { return videoSettled_.load(); }
    int viewerIndex() const { return cli_; }
    uint32_t audioSent() const { return audioSent_; }
    uint32_t audioDelivered() const { return audioDelivered_; }
    uint32_t ioctrlSent() const { return toViewer_.sent.load() + toCamera_.sent.load(); }

private:
    void fail(const std::string& what) {
        // The pairs share one list, and their worker threads all report here. The cap of 100 is
        // for the whole test, so a fault that repeats on every frame cannot flood the output.
        std::lock_guard<std::mutex> lock(failMu_);
        if (failures_.size() < 100) failures_.push_back("pair " + std::to_string(id_) + ": " + what);
    }

    // Sets both flags so that it also works without stopTraffic. Clearing the list lets the
    // destructor call it again after stopTraffic without joining a thread twice.
    void joinAll() {
        stopSending_.store(true);
        stopReceiving_.store(true);
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }

    // 30 frames a second of 1 to 24 KB, 50 audio frames a second; each payload
    // carries the number the library gives it.
    void cameraMedia() {
        std::vector<size_t> sizes(64);
        // Gives 1024 to 24575 bytes, one below kMaxFrame at most. The 64 sizes are drawn once from
        // the pair's seeded generator and then used in rotation.
        for (size_t& s : sizes) s = 1024 + rng_() % (kMaxFrame - 1024);
        const auto videoEvery = std::chrono::microseconds(33333);
        const auto audioEvery = std::chrono::milliseconds(20);
        auto nextVideo = Clock::now();
        auto nextAudio = Clock::now();
        while (!stopSending_.load()) {
            const auto now = Clock::now();
            if (now >= nextVideo) {
                // The due time moves by a fixed step from the last due time, not from now, so a
                // late round is made up for and the average rate holds. sleep_until returns at
                // once while a due time has passed.
                nextVideo += videoEvery;
                // Chosen by the number of frames sent, so a frame refused by a full queue is tried
                // again at the next due time with the same number and size.
                const size_t size = sizes[videoSent_ % sizes.size()];
                if (!sendVideo(size)) return;
            }
            if (now >= nextAudio) {
                nextAudio += audioEvery;
                // Sizes run from 160 bytes to 640 and start over: frame 480 has 640 bytes, frame
                // 481 has 160 again. All fit the viewer's 1280-byte buffer.
                const std::vector<char> audio = makeProof(audioSent_, 160 + audioSent_ % 481);
                const int r =
                    avSendAudioData(serv_, audio.data(), static_cast<int>(audio.size()), nullptr, 0);
                if (r != 0) {
                    fail("avSendAudioData " + std::to_string(r));
                    return;
                }
                ++audioSent_;
            }
            std::this_thread::sleep_until(std::min(nextVideo, nextAudio));
        }
        // A last frame over a link cleared of faults lets the viewer judge every
        // frame before it.
        const vls_faults clean{};
        // Faults belong to a session and not to one stream, so audio resends and control messages
        // still under way also run without them from here on.
        for (const int sid : {sessions_.server, sessions_.client}) vls_set_faults(sid, &clean);
        for (int tries = 0; tries < 1000; ++tries) {
            const uint32_t before = videoSent_.load();
            if (!sendVideo(robust::kProofHeader * 2)) break;
            // sendVideo also returns true when the queue was full, so only a changed count shows
            // that the last frame went in. Otherwise it is tried again after a millisecond, up to
            // 1000 times.
            if (videoSent_.load() != before) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        cameraDone_.store(true);
    }

    // One video frame carrying its number; false after a failure other than a full
    // queue (which leaves the frame unsent).
    bool sendVideo(size_t size) {
        // A plain load and later store are enough because only the camera thread writes this
        // count. The number goes into the payload, where the viewer compares it with the library's
        // frame number.
        const uint32_t seq = videoSent_.load();
        const std::vector<char> frame = makeProof(seq, size);
        const int r = avSendFrameData(serv_, frame.data(), static_cast<int>(size), nullptr, 0);
        // AV_ER_EXCEED_MAX_ALARM counts as sent: the frame has used up its number. After
        // AV_ER_EXCEED_MAX_SIZE the number stays free for the next attempt; counting it would put
        // every later payload one ahead of the library's numbering.
        if (r == 0 || r == AV_ER_EXCEED_MAX_ALARM) {
            videoSent_.store(seq + 1);
        } else if (r != AV_ER_EXCEED_MAX_SIZE) {
            fail("avSendFrameData " + std::to_string(r));
            return false;
        }
        return true;
    }

    // Every video result moves videoSettled_ on by as many numbers as it adds to videoDelivered_
    // and videoReported_ together, as long as the results come in turn. The test checks that sum
    // at the end.
    void viewerMedia() {
        std::vector<char> frame(kMaxFrame);
        char audio[1280];
        bool haveFrame = false;
        uint32_t lastFrame = 0;
        bool haveAudio = false;
        uint32_t lastAudio = 0;
        while (!stopReceiving_.load()) {
            bool idle = true;
            uint32_t frmNo = 0;
            const int v =
                avRecvFrameData(cli_, frame.data(), kMaxFrame, nullptr, 0, &frmNo);
            // Frame numbers are settled in turn: a lost report passes over every
            // number up to the one it gives, the other results settle that number.
            const uint32_t next = videoSettled_.load();
            if (v == AV_ER_FRAME_LOST) {
                idle = false;
                if (!isOlder(next, frmNo)) {
                    fail("frame " + std::to_string(frmNo) + " reported lost where " +
                         std::to_string(next) + " was due");
                }
                // With 7 due and a lost report giving 10, frames 7, 8 and 9 are counted and 10
                // becomes the next one due; frame 10 itself is settled by a later result.
                videoReported_ += frmNo - next;
                videoSettled_.store(frmNo);
            } else if (v >= 0 || v == AV_ER_INCOMPLETE_FRAME) {
                idle = false;
                if (frmNo != next) {
                    fail("frame " + std::to_string(frmNo) + " settled where " +
                         std::to_string(next) + " was due");
                }
                // After a mismatch the count follows the library's number, so one skipped frame is
                // recorded once and does not make every later frame fail too.
                videoSettled_.store(frmNo + 1);
            }
            if (v >= 0) {
                uint32_t seq = 0;
                if (!checkProof(frame.data(), static_cast<size_t>(v), &seq) || seq != frmNo) {
                    fail("corrupted or empty video frame " + std::to_string(frmNo) + " of " +
                         std::to_string(v) + " bytes");
                } else if (haveFrame && !isOlder(lastFrame, frmNo)) {
                    fail("video frame " + std::to_string(frmNo) + " handed out after " +
                         std::to_string(lastFrame));
                }
                haveFrame = true;
                lastFrame = frmNo;
                ++videoDelivered_;
            } else if (v == AV_ER_INCOMPLETE_FRAME) {
                ++videoReported_;
            } else if (v != AV_ER_NO_DATA_YET && v != AV_ER_FRAME_LOST) {
                fail("avRecvFrameData " + std::to_string(v));
                return;
            }
            // One frame is read per round and only while ten or more are buffered, so up to nine
            // remain unread when traffic ends. The test therefore asks for a share of the audio,
            // not all of it.
            if (avCheckAudioBuf(cli_) >= kAudioLag) {
                idle = false;
                const int a = avRecvAudioData(cli_, audio, sizeof audio, nullptr, 0, &frmNo);
                if (a >= 0) {
                    uint32_t seq = 0;
                    if (!checkProof(audio, static_cast<size_t>(a), &seq) || seq != frmNo) {
                        fail("corrupted audio frame " + std::to_string(frmNo));
                    } else if (haveAudio && !isOlder(lastAudio, frmNo)) {
                        fail("audio frame " + std::to_string(frmNo) + " handed out twice");
                    }
                    haveAudio = true;
                    lastAudio = frmNo;
                    ++audioDelivered_;
                } else if (a == AV_ER_FRAME_LOST) {
                    ++audioLost_;
                } else if (a != AV_ER_NO_DATA_YET) {
                    fail("avRecvAudioData " + std::to_string(a));
                    return;
                }
            }
            // Sleeps only when neither stream gave anything, so a backlog is drained without
            // pauses.
            if (idle) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void sendIOCtrl(int index, IOCtrlFlow& flow) {
        std::minstd_rand sizes(static_cast<unsigned>(index) * 31u + 7u);
        while (!stopSending_.load()) {
            const uint32_t seq = flow.sent.load();
            // Sizes are 16 to 515 bytes, well within the receiver's 1100-byte buffer.
            const std::vector<char> msg = makeProof(seq, 16 + sizes() % 500);
            const int r = avSendIOCtrl(index, kIOType, msg.data(), static_cast<int>(msg.size()));
            if (r != 0) {
                fail("avSendIOCtrl " + std::to_string(r) + " for message " + std::to_string(seq));
                break;
            }
            // avSendIOCtrl waits for the acknowledgement, so each direction has one message under
            // way at a time and the next number is used only after this one got through.
            flow.sent.store(seq + 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Reached after a failure too, so a sender that gave up does not count as one still
        // sending.
        ++sendersDone_;
    }

    void recvIOCtrl(int index, IOCtrlFlow& flow) {
        char buf[1100];
        while (!stopReceiving_.load()) {
            uint32_t type = 0;
            // The 100 ms limit lets the loop look at stopReceiving_ regularly even when no message
            // comes.
            const int r = avRecvIOCtrl(index, &type, buf, sizeof buf, 100);
            if (r == AV_ER_WAIT_TIMEOUT) continue;
            uint32_t seq = 0;
            // r is tested for an error first, because a negative result cast to size_t would give
            // checkProof a huge length.
            if (r < 0 || type != kIOType || !checkProof(buf, static_cast<size_t>(r), &seq)) {
                fail("avRecvIOCtrl " + std::to_string(r));
                return;
            }
            const uint32_t want = flow.received.load();
            // Catches repeats as well as gaps: with 6 due, a second 5 and an early 7 both fail.
            // Returning leaves received where it is.
            if (seq != want) {
                fail("control message " + std::to_string(seq) + " where " + std::to_string(want) +
                     " was due");
                return;
            }
            flow.received.store(want + 1);
        }
    }

    const int id_;
    // The mutex and the list belong to the test, which declares them before its pairs so that they
    // outlive every thread using them.
    std::mutex& failMu_;
    std::vector<std::string>& failures_;
    std::mt19937 rng_;
    SessionPair sessions_;
    int serv_ = -1;
    int cli_ = -1;
    std::atomic<bool> stopSending_{false};
    std::atomic<bool> stopReceiving_{false};
    std::atomic<int> sendersDone_{0};
    std::atomic<bool> cameraDone_{false};
    std::atomic<uint32_t> videoSent_{0};     // camera thread writes
    std::atomic<uint32_t> videoSettled_{0};  // viewer thread writes: numbers below are settled
    IOCtrlFlow toViewer_;
    IOCtrlFlow toCamera_;
    // Each owned by the one thread that writes it; read after the join.
    uint32_t audioSent_ = 0;
    uint32_t videoDelivered_ = 0;
    uint32_t videoReported_ = 0;
    uint32_t audioDelivered_ = 0;
    uint32_t audioLost_ = 0;
    std::vector<std::thread> threads_;
};

TEST(RobustSoak, MixedTrafficUnderLossDuplicationAndReordering) {
    const int seconds = soakSeconds();
    LibraryGuard lib(2 * kPairs);
    std::mutex failMu;
    std::vector<std::string> failures;
    std::vector<std::unique_ptr<SoakPair>> pairs;
    for (int i = 0; i < kPairs; ++i) {
        pairs.push_back(std::make_unique<SoakPair>(i, failMu, failures));
        // All pairs log in before any traffic starts, so a failure here leaves no worker threads
        // behind.
        ASSERT_TRUE(pairs.back()->start()) << "pair " << i << " did not log in";
    }
    for (auto& p : pairs) p->startTraffic();

    std::vector<long> rss;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // One sample every half second gives about 240 in a 120 s run.
        rss.push_back(load::statusKiB("VmRSS:"));
    }
    // The pairs are stopped one after another, so later ones keep streaming while earlier ones
    // settle. The counters below are read only once all their threads have been joined.
    for (auto& p : pairs) p->stopTraffic();
    for (auto& p : pairs) p->report();
    for (size_t i = 0; i < pairs.size(); ++i) {
        SCOPED_TRACE("pair " + std::to_string(i));
        const SoakPair& p = *pairs[i];
        EXPECT_EQ(p.videoDelivered() + p.videoReported(), p.videoSettled());
        EXPECT_EQ(p.videoSettled(), p.videoSent()) << "frames still on their way at the end";
        AVChannelStats st{};
        st.size = sizeof st;
        // The library's own counts are compared while the channel is still open; stop closes it
        // and drops the index.
        ASSERT_EQ(avGetChannelStats(p.viewerIndex(), &st), 0);
        EXPECT_EQ(st.videoFramesDelivered, p.videoDelivered());
        EXPECT_EQ(st.videoFramesLost + st.videoFramesIncomplete, p.videoReported());
    }
    {
        // Stopped in parallel: each stop may wait for a receive thread's read time-out.
        std::vector<std::thread> stops;
        for (auto& p : pairs) stops.emplace_back([&p] { p->stop(); });
        for (std::thread& t : stops) t.join();
    }

    // Failures noted by the worker threads reach the test framework here, on the main thread. No
    // lock is needed, as every thread that could add to the list has ended.
    for (const std::string& f : failures) ADD_FAILURE() << f;
    for (size_t i = 0; i < pairs.size(); ++i) {
        EXPECT_GT(pairs[i]->videoDelivered(), 0u) << "pair " << i;
        EXPECT_GT(pairs[i]->ioctrlSent(), 0u) << "pair " << i;
        // Lost first transmissions are asked for again while the viewer lags.
        EXPECT_GE(pairs[i]->audioDelivered(), pairs[i]->audioSent() * 8 / 10) << "pair " << i;
    }

    // Memory after the warm-up: the second half may not stand well above the first.
    const size_t warm = std::max<size_t>(rss.size() / 5, 10);
    // Must come before the subtraction below, which is unsigned and would wrap with fewer samples
    // than warm. It also leaves at least two samples in each half, so average never divides by
    // zero.
    ASSERT_GT(rss.size(), warm + 4) << "too few memory samples";
    const size_t half = warm + (rss.size() - warm) / 2;
    const auto average = [&](size_t from, size_t to) {
        return static_cast<double>(std::accumulate(rss.begin() + static_cast<long>(from),
                                                   rss.begin() + static_cast<long>(to), 0L)) /
               static_cast<double>(to - from);
    };
    const double first = average(warm, half);
    const double second = average(half, rss.size());
    std::printf("soak: %d s, RSS after warm-up %.0f KiB, later %.0f KiB\n", seconds, first, second);
    // Sanitizer runtimes hold freed memory back in their own caches, so only the
    // plain build can tell.
    if (!robust::kSanitized) {
        // A quarter plus 8 MiB is allowed for noise: with a first average of 40000 KiB, the second
        // may reach 58192 KiB. The fixed part keeps a small process from failing over a few pages.
        EXPECT_LE(second, first * 1.25 + 8192) << "memory grew during the soak";
    }
}

}  // namespace
}  // namespace vidlane::test
