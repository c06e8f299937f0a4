// Audio end to end over each kind of link: 10,000 frames of 20 ms audio, 5 % of
// first transmissions dropped on the way, the reader a few frames behind the
// sender. What is handed out must be byte-exact and in order; with enough lag the
// resends recover nearly everything.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "audio/audio.hpp"
#include "core/channel_table.hpp"
#include "support/lossy_audio.hpp"
#include "support/peer_process.hpp"
#include "support/test_support.hpp"
#include "vidlane/vidlane_stats.h"

namespace vidlane {
namespace {

using test::LinkKind;
using test::LossyAudio;
constexpr uint32_t kFrames = LossyAudio::kFrames;
constexpr size_t kFrameBytes = LossyAudio::kFrameBytes;
constexpr double kLoss = LossyAudio::kLoss;

struct LagCase {
    const char* name;
    uint32_t minLag;  // frames the reader stays behind the sender
    uint32_t maxLag;
    double minHandedOut;
    friend void PrintTo(const LagCase& c, std::ostream* os) { *os << c.name; }
};

class AudioEndToEnd : public ::testing::TestWithParam<std::tuple<LinkKind, LagCase>> {};

// The camera sends through the loss (in the peer process on the two-process
// link); the viewer reads here.
TEST_P(AudioEndToEnd, RecoversLostFirstTransmissions) {
    const LinkKind kind = std::get<0>(GetParam());
    VIDLANE_SKIP_UNSEALABLE(kind);
    const LagCase& c = std::get<1>(GetParam());
    test::LibraryGuard guard(2);
    std::unique_ptr<test::ConnectedChannels> local;
    std::unique_ptr<test::ProcessLink> remote;
    struct Restore {
        ~Restore() { setTransportOps(nullptr); }
    } restore;
    int cli = -1;
    if (test::isProcess(kind)) {
        remote = std::make_unique<test::ProcessLink>(test::isSealed(kind));
        ASSERT_TRUE(remote->ok());
        ASSERT_TRUE(remote->peer.call("lossyaudio"));
        std::thread server([&] { remote->peer.call("server admin pw 10 4660 0"); });
        cli = avClientStart(remote->sid, "admin", "pw", 10, nullptr, 0);
        server.join();
    } else {
        LossyAudio::get().reset();
        setTransportOps(LossyAudio::ops());
        local = std::make_unique<test::ConnectedChannels>(kind);
        ASSERT_GE(local->serv, 0);
        cli = local->cli;
    }
    ASSERT_GE(cli, 0);

    // Frames sent so far; across processes, the newest frame number stored here
    // stands for them.
    std::atomic<uint32_t> sent{0};
    std::atomic<bool> sendDone{false};
    int sendResult = 0;
    std::vector<long> peerAnswer;
    std::thread sender([&] {
        if (remote) {
            remote->peer.call("audio 0", &peerAnswer, 120000);
            sendResult = peerAnswer.empty() ? -1 : static_cast<int>(peerAnswer[0]);
        } else {
            sendResult = LossyAudio::sendAll(local->serv, &sent);
        }
        sendDone.store(true);
    });
    const AVInfoPtr viewer = usedRecordAt(cli);
    ASSERT_TRUE(viewer);
    const auto sentSoFar = [&]() -> uint32_t {
        if (!remote) return sent.load();
        if (viewer->m_stats.audioFramesReceived.load() == 0) return 0;
        return audioMaxFrmNo(*viewer) + 1;
    };

    uint32_t handedOut = 0;
    uint32_t lost = 0;
    std::vector<uint32_t> lostFrames;
    uint32_t corrupt = 0;
    uint32_t outOfOrder = 0;
    int otherResult = 0;
    uint32_t next = 0;
    std::mt19937 lagRng(99);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto idleSince = std::chrono::steady_clock::now();
    std::vector<uint8_t> buf(1280);
    uint8_t info[16];
    while (next < kFrames && std::chrono::steady_clock::now() < deadline) {
        const uint32_t lag = std::uniform_int_distribution<uint32_t>(c.minLag, c.maxLag)(lagRng);
        const bool senderDone = sendDone.load();
        if (!senderDone && sentSoFar() < next + 1 + lag) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        uint32_t frmNo = 0;
        const int res = avRecvAudioData(cli, reinterpret_cast<char*>(buf.data()),
                                        static_cast<int>(buf.size()), reinterpret_cast<char*>(info),
                                        sizeof info, &frmNo);
        if (res == AV_ER_NO_DATA_YET) {
            // Once the sender is done, a frame that stays missing is the stream's end.
            if (senderDone &&
                std::chrono::steady_clock::now() - idleSince > std::chrono::milliseconds(500)) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        idleSince = std::chrono::steady_clock::now();
        outOfOrder += frmNo != next ? 1 : 0;
        next = frmNo + 1;
        if (res == AV_ER_FRAME_LOST) {
            ++lost;
            lostFrames.push_back(frmNo);
        } else if (res >= 0) {
            ++handedOut;
            const std::vector<uint8_t> want = LossyAudio::frameBytes(frmNo);
            const bool same = res == static_cast<int>(kFrameBytes) &&
                              std::equal(want.begin(), want.end(), buf.begin()) &&
                              info[0] == static_cast<uint8_t>(frmNo) &&
                              info[1] == static_cast<uint8_t>(frmNo >> 8) && info[2] == 0xA5 &&
                              info[3] == 0x5A;
            corrupt += same ? 0 : 1;
        } else {
            otherResult = res;
            break;
        }
    }
    sender.join();

    // The frames whose first copy was dropped, on whichever side sent them.
    uint32_t dropped = 0;
    std::vector<uint8_t> wasDropped(kFrames, 0);
    if (remote) {
        ASSERT_GE(peerAnswer.size(), 2u);
        dropped = static_cast<uint32_t>(peerAnswer[1]);
        ASSERT_EQ(peerAnswer.size(), 2u + dropped);
        for (size_t i = 2; i < peerAnswer.size(); ++i) wasDropped[peerAnswer[i]] = 1;
    } else {
        std::lock_guard<std::mutex> g(LossyAudio::get().mu);
        dropped = LossyAudio::get().droppedCount;
        wasDropped = LossyAudio::get().dropped;
    }
    uint32_t lostButDelivered = 0;  // reported lost although its first copy went out
    for (const uint32_t f : lostFrames) lostButDelivered += wasDropped[f] == 0 ? 1 : 0;
    const double handedFraction = static_cast<double>(handedOut) / kFrames;
    const double lostFraction = static_cast<double>(lost) / kFrames;
    std::printf(
        "[audio e2e %s %s] dropped first transmissions %u (%.2f %%), handed out %u (%.2f %%), "
        "reported lost %u (%.2f %%), never settled %u\n",
        test::linkName(kind), c.name, dropped, 100.0 * dropped / kFrames, handedOut,
        100.0 * handedFraction, lost,
        100.0 * lostFraction, kFrames - handedOut - lost);
    RecordProperty("handed_out", static_cast<int>(handedOut));
    RecordProperty("reported_lost", static_cast<int>(lost));
    RecordProperty("dropped", static_cast<int>(dropped));

    EXPECT_EQ(sendResult, 0);
    EXPECT_EQ(otherResult, 0);
    EXPECT_GT(dropped, kFrames * kLoss / 2);  // the loss really happened
    EXPECT_EQ(corrupt, 0u);
    EXPECT_EQ(outOfOrder, 0u);
    // Only frames whose first copy was dropped may be reported lost, and every frame
    // the reader settled is either handed out or reported lost.
    EXPECT_EQ(lostButDelivered, 0u);
    EXPECT_GE(handedOut, kFrames - dropped);
    EXPECT_GE(handedFraction, c.minHandedOut);
    EXPECT_LE(kFrames - handedOut - lost, 6u);  // at most the tail after the last check
    if (remote) {
        avClientStop(cli);
        EXPECT_TRUE(remote->peer.call("stop 0"));
    }
}

INSTANTIATE_TEST_SUITE_P(Lag, AudioEndToEnd,
                         ::testing::Combine(::testing::ValuesIn(test::allLinksSealed()),
                                            ::testing::Values(LagCase{"OneToFiveBehind", 1, 5,
                                                                      0.95},
                                                              LagCase{"FiftyBehind", 50, 50,
                                                                      0.995})),
                         [](const auto& info) {
                             return std::string(test::linkName(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace vidlane
