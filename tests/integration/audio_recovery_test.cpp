// Audio end to end over an in-process pair: 10,000 frames of 20 ms audio, 5 % of
// first transmissions dropped on the way, the reader a few frames behind the
// sender. What is handed out must be byte-exact and in order; with enough lag the
// resends recover nearly everything.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/transport.hpp"
#include "support/test_support.hpp"
#include "vidlane/session.h"

namespace vidlane {
namespace {

constexpr uint32_t kFrames = 10000;
constexpr size_t kFrameBytes = 160;  // 20 ms of 8 kHz, 8-bit audio
constexpr double kLoss = 0.05;

// Drops a seeded 5 % of the first transmissions of audio frames (media opcode 4)
// and passes everything else, resends included, to the real transport.
struct LossyAudio {
    std::mutex mu;
    std::mt19937_64 rng{20240607};
    std::vector<uint8_t> dropped = std::vector<uint8_t>(kFrames, 0);
    uint32_t droppedCount = 0;

    void reset() {
        std::lock_guard<std::mutex> g(mu);
        rng.seed(20240607);
        dropped.assign(kFrames, 0);
        droppedCount = 0;
    }
    static LossyAudio& get() {
        static LossyAudio instance;
        return instance;
    }
    static int write(int sid, const char* buf, int len, unsigned char ch) {
        if (len >= 8 && buf[0] == 1 && buf[1] == 4) {
            const auto* b = reinterpret_cast<const uint8_t*>(buf);
            const uint32_t frmNo = b[4] | (b[5] << 8) | (b[6] << 16) | (uint32_t{b[7]} << 24);
            LossyAudio& self = get();
            std::lock_guard<std::mutex> g(self.mu);
            if (std::uniform_real_distribution<double>(0, 1)(self.rng) < kLoss && frmNo < kFrames) {
                self.dropped[frmNo] = 1;
                ++self.droppedCount;
                return len;  // looks written to the sender
            }
        }
        return NEBU_Session_Write(sid, buf, len, ch);
    }
};

const TransportOps kLossyOps = {
    LossyAudio::write,       NEBU_Session_Read,        NEBU_Session_Read_Check_Lost,
    NEBU_Session_Channel_ON, NEBU_Session_Channel_OFF, RT};

std::vector<uint8_t> frameBytes(uint32_t n) {
    std::vector<uint8_t> p(kFrameBytes);
    for (size_t i = 0; i < kFrameBytes; ++i) p[i] = static_cast<uint8_t>(n * 31 + i * 7 + (n >> 8));
    return p;
}

struct LagCase {
    const char* name;
    uint32_t minLag;  // frames the reader stays behind the sender
    uint32_t maxLag;
    double minHandedOut;
    friend void PrintTo(const LagCase& c, std::ostream* os) { *os << c.name; }
};

class AudioEndToEnd : public ::testing::TestWithParam<LagCase> {};

TEST_P(AudioEndToEnd, RecoversLostFirstTransmissions) {
    const LagCase& c = GetParam();
    test::LibraryGuard guard(2);
    LossyAudio::get().reset();
    setTransportOps(&kLossyOps);
    struct Restore {
        ~Restore() { setTransportOps(nullptr); }
    } restore;
    test::ConnectedChannels ch;
    ASSERT_GE(ch.serv, 0);
    ASSERT_GE(ch.cli, 0);

    std::atomic<uint32_t> sent{0};
    std::atomic<bool> sendFailed{false};
    std::thread sender([&] {
        for (uint32_t n = 0; n < kFrames; ++n) {
            const std::vector<uint8_t> data = frameBytes(n);
            const uint8_t info[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 0xA5,
                                     0x5A};
            if (avSendAudioData(ch.serv, reinterpret_cast<const char*>(data.data()),
                                static_cast<int>(data.size()), info, 4) != 0) {
                sendFailed = true;
                break;
            }
            sent.store(n + 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    uint32_t handedOut = 0;
    uint32_t lost = 0;
    uint32_t lostButDelivered = 0;  // reported lost although its first copy went out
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
        const bool senderDone = sent.load() == kFrames || sendFailed.load();
        if (!senderDone && sent.load() < next + 1 + lag) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        uint32_t frmNo = 0;
        const int res = avRecvAudioData(ch.cli, reinterpret_cast<char*>(buf.data()),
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
            std::lock_guard<std::mutex> g(LossyAudio::get().mu);
            lostButDelivered += LossyAudio::get().dropped[frmNo] == 0 ? 1 : 0;
        } else if (res >= 0) {
            ++handedOut;
            const std::vector<uint8_t> want = frameBytes(frmNo);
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

    uint32_t dropped = 0;
    {
        std::lock_guard<std::mutex> g(LossyAudio::get().mu);
        dropped = LossyAudio::get().droppedCount;
    }
    const double handedFraction = static_cast<double>(handedOut) / kFrames;
    const double lostFraction = static_cast<double>(lost) / kFrames;
    std::printf(
        "[audio e2e %s] dropped first transmissions %u (%.2f %%), handed out %u (%.2f %%), "
        "reported lost %u (%.2f %%), never settled %u\n",
        c.name, dropped, 100.0 * dropped / kFrames, handedOut, 100.0 * handedFraction, lost,
        100.0 * lostFraction, kFrames - handedOut - lost);
    RecordProperty("handed_out", static_cast<int>(handedOut));
    RecordProperty("reported_lost", static_cast<int>(lost));
    RecordProperty("dropped", static_cast<int>(dropped));

    EXPECT_FALSE(sendFailed.load());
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
}

INSTANTIATE_TEST_SUITE_P(Lag, AudioEndToEnd,
                         ::testing::Values(LagCase{"OneToFiveBehind", 1, 5, 0.95},
                                           LagCase{"FiftyBehind", 50, 50, 0.995}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vidlane
