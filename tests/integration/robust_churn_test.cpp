// Channels opened and closed over and over on 16 channels at once, with traffic
// in every cycle. The stop wait is skipped, so records are released while their
// threads are still ending: each late thread must finish on its own old record,
// the new channel on the same session must work, and every record must be freed
// once its threads are gone. Over a pair and over UDP in one process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "integration/robust_support.hpp"

namespace vidlane::test {
namespace {

using robust::checkProof;
using robust::makeProof;

constexpr int kPairs = 8;
constexpr uint8_t kCh = 1;
constexpr int kFramesPerCycle = 3;
constexpr int kAudioPerCycle = 5;
constexpr uint32_t kIOType = 0x300;


// Identifies a payload of one cycle of one pair, so that anything a late thread
// of an earlier channel let through would be recognised.
uint32_t tagOf(int pair, int cycle, uint32_t n) {
    return static_cast<uint32_t>(pair) << 28 | static_cast<uint32_t>(cycle) << 12 | n;
}

struct Totals {
    std::atomic<int> cycles{0};
    std::atomic<int> framesDelivered{0};
    std::atomic<int> audioDelivered{0};
    std::atomic<int> ioctrlDelivered{0};
    std::mutex mu;
    std::vector<std::string> failures;
    std::vector<std::weak_ptr<AVInfo>> records;

    void fail(const std::string& what) {
        std::lock_guard<std::mutex> lock(mu);
        if (failures.size() < 50) failures.push_back(what);
    }
    void keep(int index) {
        std::lock_guard<std::mutex> lock(mu);
        records.push_back(usedRecordAt(index));
    }
};

// One camera-viewer pair going through its cycles on one session pair.
class PairLoop {
public:
    PairLoop(int id, int cycles, Totals& totals, LinkKind kind)
        : id_(id), cycles_(cycles), totals_(totals), sessions_(kind) {
        // A short round trip keeps the login and control retries quick.
        vls_set_rt(sessions_.client, 5);
        vls_set_rt(sessions_.server, 5);
    }

    std::atomic<int> cycle{0};
    std::atomic<const char*> phase{"idle"};
    std::atomic<bool> done{false};

    void run() {
        for (int c = 0; c < cycles_; ++c) {
            cycle.store(c);
            oneCycle(c);
            ++totals_.cycles;
        }
        phase.store("done");
        done.store(true);
    }

private:
    std::string where(int c, const char* what) const {
        return "pair " + std::to_string(id_) + " cycle " + std::to_string(c) + ": " + what;
    }

    void oneCycle(int c) {
        phase.store("start");
        auto server = std::async(std::launch::async, [&] {
            return avServStart(sessions_.server, "cam", "pw", 20, static_cast<uint32_t>(c), kCh);
        });
        uint32_t tag = 0;
        const int cli = avClientStart(sessions_.client, "cam", "pw", 20, &tag, kCh);
        if (cli < 0) avServExit(sessions_.server, kCh);
        const int serv = server.get();
        if (serv < 0 || cli < 0) {
            totals_.fail(where(c, "start failed: server ") + std::to_string(serv) + ", client " +
                         std::to_string(cli));
            if (serv >= 0) avServStop(serv);
            if (cli >= 0) avClientStop(cli);
            return;
        }
        if (tag != static_cast<uint32_t>(c)) totals_.fail(where(c, "wrong announced value"));
        totals_.keep(serv);
        totals_.keep(cli);

        phase.store("send");
        for (uint32_t f = 0; f < kFramesPerCycle; ++f) {
            // Sizes change from cycle to cycle, so no chunk of another cycle fits.
            const size_t size = 2200 + static_cast<size_t>((c * kFramesPerCycle + f) % 23) * 61;
            const std::vector<char> frame = makeProof(tagOf(id_, c, f), size);
            const int r = avSendFrameData(serv, frame.data(), static_cast<int>(size), nullptr, 0);
            if (r != 0) totals_.fail(where(c, "avSendFrameData ") + std::to_string(r));
        }
        for (uint32_t a = 0; a < kAudioPerCycle; ++a) {
            const std::vector<char> audio = makeProof(tagOf(id_, c, a), 100 + a * 10);
            const int r =
                avSendAudioData(serv, audio.data(), static_cast<int>(audio.size()), nullptr, 0);
            if (r != 0) totals_.fail(where(c, "avSendAudioData ") + std::to_string(r));
        }
        phase.store("ioctrl");
        const std::vector<char> msg = makeProof(tagOf(id_, c, 0xFFF), 40);
        const int sent = avSendIOCtrl(cli, kIOType, msg.data(), static_cast<int>(msg.size()));
        if (sent != 0) totals_.fail(where(c, "avSendIOCtrl ") + std::to_string(sent));
        takeIOCtrl(serv, c, msg);

        phase.store("receive");
        readFrames(cli, c);
        readAudio(cli, c);

        phase.store("stop");
        if (c % 2 == 0) {
            avClientStop(cli);
            avServStop(serv);
        } else {
            avServStop(serv);
            avClientStop(cli);
        }
    }

    void takeIOCtrl(int serv, int c, const std::vector<char>& msg) {
        char buf[1100];
        uint32_t type = 0;
        const int r = avRecvIOCtrl(serv, &type, buf, sizeof buf, 3000);
        if (r != static_cast<int>(msg.size()) || type != kIOType ||
            !std::equal(msg.begin(), msg.end(), buf)) {
            totals_.fail(where(c, "control message not taken whole: ") + std::to_string(r));
            return;
        }
        ++totals_.ioctrlDelivered;
    }

    // Every frame handed out must be whole and belong to this cycle under its number.
    void readFrames(int cli, int c) {
        std::vector<char> buf(8192);
        int settled = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (settled < kFramesPerCycle && std::chrono::steady_clock::now() < deadline) {
            uint32_t frmNo = 0;
            const int r = avRecvFrameData(cli, buf.data(), static_cast<int>(buf.size()), nullptr,
                                          0, &frmNo);
            if (r == AV_ER_NO_DATA_YET) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            ++settled;
            if (r < 0) continue;  // lost or incomplete: reported, not corrupted
            uint32_t seq = 0;
            if (!checkProof(buf.data(), static_cast<size_t>(r), &seq) ||
                seq != tagOf(id_, c, frmNo)) {
                totals_.fail(where(c, "corrupted frame ") + std::to_string(frmNo));
                continue;
            }
            ++totals_.framesDelivered;
        }
    }

    void readAudio(int cli, int c) {
        char buf[1280];
        int settled = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (settled < kAudioPerCycle && std::chrono::steady_clock::now() < deadline) {
            uint32_t frmNo = 0;
            const int r = avRecvAudioData(cli, buf, sizeof buf, nullptr, 0, &frmNo);
            if (r == AV_ER_NO_DATA_YET) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            ++settled;
            if (r < 0) continue;
            uint32_t seq = 0;
            if (!checkProof(buf, static_cast<size_t>(r), &seq) || seq != tagOf(id_, c, frmNo)) {
                totals_.fail(where(c, "corrupted audio frame ") + std::to_string(frmNo));
                continue;
            }
            ++totals_.audioDelivered;
        }
    }

    const int id_;
    const int cycles_;
    Totals& totals_;
    Link sessions_;
};

class RobustChurn : public ::testing::TestWithParam<LinkKind> {};

TEST_P(RobustChurn, StartStopCyclesWithTrafficOnSixteenChannels) {
    const int cycles = robust::envCount("VIDLANE_CHURN_CYCLES", 500 * kPairs);
    const int perPair = (cycles + kPairs - 1) / kPairs;
    LibraryGuard lib(2 * kPairs);
    SleepRecorder rec;
    rec.setSkip(platform::SleepSite::StopWait, true);
    Totals totals;
    {
        std::vector<std::unique_ptr<PairLoop>> loops;
        for (int i = 0; i < kPairs; ++i) {
            loops.push_back(std::make_unique<PairLoop>(i, perPair, totals, GetParam()));
        }
        std::vector<std::thread> threads;
        for (auto& l : loops) threads.emplace_back([&l] { l->run(); });
        const bool finished = waitFor(
            [&] {
                for (auto& l : loops) {
                    if (!l->done.load()) return false;
                }
                return true;
            },
            100000);
        if (!finished) {
            for (size_t i = 0; i < loops.size(); ++i) {
                ADD_FAILURE() << "pair " << i << " stuck in cycle " << loops[i]->cycle.load()
                              << ", phase " << loops[i]->phase.load();
            }
            std::fflush(stdout);
            std::abort();
        }
        for (std::thread& t : threads) t.join();
    }

    for (const std::string& f : totals.failures) ADD_FAILURE() << f;
    const int done = totals.cycles.load();
    EXPECT_EQ(done, perPair * kPairs);
    EXPECT_EQ(totals.ioctrlDelivered.load(), done);
    // Late threads may take a packet of the next channel now and then; most of
    // the traffic must still arrive.
    EXPECT_GE(totals.framesDelivered.load(), done * kFramesPerCycle / 2);
    EXPECT_GE(totals.audioDelivered.load(), done * kAudioPerCycle / 2);
    // Every released record is freed once the last late thread lets go of it.
    EXPECT_EQ(totals.records.size(), static_cast<size_t>(2 * done));
    EXPECT_TRUE(waitFor(
        [&] {
            for (const auto& w : totals.records) {
                if (!w.expired()) return false;
            }
            return true;
        },
        20000))
        << "records still alive 20 s after their channels stopped";
    std::printf("churn: %d cycles, %d frames, %d audio frames, %d control messages delivered\n",
                done, totals.framesDelivered.load(), totals.audioDelivered.load(),
                totals.ioctrlDelivered.load());
}

INSTANTIATE_TEST_SUITE_P(Links, RobustChurn, ::testing::ValuesIn(localLinks()),
                         [](const auto& info) { return std::string(linkName(info.param)); });

}  // namespace
}  // namespace vidlane::test
