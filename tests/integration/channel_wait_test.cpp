// Waiting for a channel's events with the library's own threads on both ends of an
// in-process pair: a wait ends when its channel is stopped, closed by the peer or
// the library deinitialised, and over thousands of frames no wake-up is lost with
// a waiter on each kind of event.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"
#include "vidlane/vidlane_wait.h"

namespace vidlane::test {
namespace {

using platform::SleepSite;

// Tests waiting from two sides: a blocked wait must end when its channel does, and a busy channel
// must not leave a waiter asleep while something can be taken. The first test blocks a thread in
// avWaitEvents, confirms through the sleep observer that it really blocked, then closes the
// channel in one of four ways. The second runs one reader thread for each kind of event against
// three senders, and each reader alternates between waiting and draining. This bound limits how
// long the first test polls for the wait to block and to end.
constexpr int kBoundMs = 10000;

// Counts the waits that reach the point of blocking.
class BlockedWaits {
  public:
    BlockedWaits() { platform::setSleepObserverUs(&observe, this); }
    ~BlockedWaits() { platform::setSleepObserverUs(nullptr, nullptr); }
    BlockedWaits(const BlockedWaits&) = delete;
    BlockedWaits& operator=(const BlockedWaits&) = delete;
    int count() const { return n_.load(); }

  private:
    // Called on the thread that is about to sleep, hence the atomic counter. Sleeps at other sites
    // pass uncounted, and the answer is the same for all of them.
    static bool observe(SleepSite site, uint64_t, void* self) {
        if (site == SleepSite::ChannelWait) static_cast<BlockedWaits*>(self)->n_.fetch_add(1);
        return true;
    }
    std::atomic<int> n_{0};
};

struct EndCase {
    const char* name;
    friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
    bool onServer;  // the waiter waits on the server channel
    std::function<void(SessionPair&, int serv, int cli)> end;
};

class WaitEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(WaitEnds, WhenItsChannelCloses) {
    const EndCase& c = GetParam();
    // Declared first and so destroyed last: the observer is in place before any channel thread
    // starts and is removed only after the session pair has gone.
    BlockedWaits blocked;
    // Initialised by hand because one of the cases deinitialises the library itself. For the same
    // reason the result of the last avDeInitialize is not checked.
    ASSERT_EQ(avInitialize(4), 4);
    int serv = -1;
    int cli = -1;
    {
        SessionPair pair;
        std::thread server([&] { serv = avServStart(pair.server, "a", "b", 10, 7, 0); });
        cli = avClientStart(pair.client, "a", "b", 10, nullptr, 0);
        server.join();
        ASSERT_GE(serv, 0);
        ASSERT_GE(cli, 0);
        const int target = c.onServer ? serv : cli;
        // Zero means that the wait has not returned: a finished wait gives non-zero event bits or
        // a negative code.
        auto result = std::make_shared<std::atomic<int>>(0);
        std::thread waiter([target, result] {
            // The closed event is left out of the request and must be reported all the same. The
            // 60 second timeout is far beyond the 10 second bound, so a wait that merely times out
            // cannot pass.
            result->store(avWaitEvents(target, AV_EVENT_ALL & ~AV_EVENT_CLOSED, 60000));
        });
        // The channel may be closed only once the wait is blocked. Otherwise the wait could begin
        // after the close, see it at once, and pass without any wake-up having happened.
        ASSERT_TRUE(waitFor([&] { return blocked.count() == 1; }, kBoundMs));
        c.end(pair, serv, cli);
        EXPECT_TRUE(waitFor([&] { return result->load() != 0; }, kBoundMs))
            << "the wait outlived its channel";
        waiter.join();
        EXPECT_EQ(result->load(), static_cast<int>(AV_EVENT_CLOSED));
        // Both stops run in every case, including for a channel that the case has already stopped
        // or deinitialised.
        avClientStop(cli);
        avServStop(serv);
    }
    avDeInitialize();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, WaitEnds,
    ::testing::Values(
        EndCase{"ClientStopped", false, [](SessionPair&, int, int cli) { avClientStop(cli); }},
        EndCase{"ServerStopped", true, [](SessionPair&, int serv, int) { avServStop(serv); }},
        EndCase{"PeerClosedTheSession", false,
                [](SessionPair& p, int, int) { vls_close(p.server); }},
        EndCase{"Deinitialised", false,
                [](SessionPair&, int, int) { EXPECT_EQ(avDeInitialize(), 0); }}),
    [](const auto& info) { return std::string(info.param.name); });

// One thread per kind waits, then takes until the receive call has nothing. A
// wait that times out while its receive call has something was a lost wake-up.
TEST(WaitAllKinds, NoWakeUpLostOverThousandsOfFrames) {
    constexpr int kFrames = 3000;
    constexpr int kAudio = 3000;
    constexpr int kMessages = 200;
    constexpr int kWaitMs = 3000;
    LibraryGuard lib(2);
    ConnectedChannels ch;
    ASSERT_GE(ch.cli, 0);
    std::atomic<int> lost{0};
    std::atomic<bool> failed{false};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    // Builds the body of one reader thread. The parameters are copied into the inner lambda
    // because they end with this call, while the thread runs on; the channel, counters and
    // deadline are shared by reference and outlive the threads.
    const auto reader = [&](unsigned event, int total, const std::function<int()>& take) {
        return [&, event, total, take] {
            int settled = 0;
            while (settled < total && !failed.load()) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ADD_FAILURE() << "event " << event << ": " << settled << " of " << total;
                    failed.store(true);
                    return;
                }
                const int w = avWaitEvents(ch.cli, event, kWaitMs);
                // A timeout is not an error in itself; the draining below decides whether it was
                // one. A bit that was not asked for is a failure, and that includes a closed
                // channel.
                if (w != AV_ER_WAIT_TIMEOUT && (w < 0 || (w & ~event) != 0)) {
                    ADD_FAILURE() << "event " << event << ": wait gave " << w;
                    failed.store(true);
                    return;
                }
                bool any = false;
                // An event says that something is ready, not how much, so everything is taken
                // before the next wait. Lost and incomplete frames count towards the total too, so
                // a reader still reaches 3000 when some frames cannot be delivered.
                for (int r = take(); r != AV_ER_NO_DATA_YET; r = take()) {
                    ASSERT_TRUE(r >= 0 || r == AV_ER_FRAME_LOST || r == AV_ER_INCOMPLETE_FRAME)
                        << "event " << event << ": " << r;
                    ++settled;
                    any = true;
                }
                // For example, if a wait runs its full 3000 ms and the first take then returns a
                // frame, that frame was ready without the waiter being woken, and the count goes
                // up by one.
                if (w == AV_ER_WAIT_TIMEOUT && any) lost.fetch_add(1);
            }
        };
    };
    std::vector<char> frameBuf(8192);
    // Uses the shared frame buffer without a lock, which works because the video reader is the
    // only thread that calls it.
    const auto takeFrame = [&] {
        int actual = 0;
        uint32_t expected = 0, info = 0, frmNo = 0;
        return avRecvFrameData2(ch.cli, frameBuf.data(), static_cast<int>(frameBuf.size()), &actual,
                                &expected, nullptr, 0, &info, &frmNo);
    };
    const auto takeAudio = [&] {
        char buf[1280];
        uint32_t frmNo = 0;
        return avRecvAudioData(ch.cli, buf, sizeof buf, nullptr, 0, &frmNo);
    };
    const auto takeMessage = [&] {
        uint32_t type = 0;
        char buf[64];
        return avRecvIOCtrl(ch.cli, &type, buf, sizeof buf, 0);
    };
    std::thread video(reader(AV_EVENT_FRAME_BY_NUMBER, kFrames, takeFrame));
    std::thread sound(reader(AV_EVENT_AUDIO, kAudio, takeAudio));
    std::thread control(reader(AV_EVENT_IOCTRL, kMessages, takeMessage));

    std::thread audioSender([&] {
        const char data[160] = {3};
        for (int i = 0; i < kAudio && !failed.load(); ++i) {
            EXPECT_EQ(avSendAudioData(ch.serv, data, sizeof data, nullptr, 0), 0);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    std::thread messageSender([&] {
        const char data[8] = {5};
        for (int i = 0; i < kMessages && !failed.load(); ++i) {
            EXPECT_EQ(avSendIOCtrl(ch.serv, 0x500, data, sizeof data), 0);
        }
    });
    // Each send uses a prefix of this buffer: 1 byte for i = 0, 998 for i = 1, 983 for i = 6, and
    // never more than 5000.
    const std::vector<char> frame(5000, 9);
    for (int i = 0; i < kFrames && !failed.load(); ++i) {
        // Sizes of one to five chunks, so frames end on every kind of boundary.
        const int size = 1 + (i * 997) % 5000;
        int rc = AV_ER_EXCEED_MAX_SIZE;
        // The starting value of rc lets the loop run at least once. A refusal for size is retried
        // after a millisecond, up to 10000 times; other results end the loop and are judged below.
        for (int tries = 0; rc == AV_ER_EXCEED_MAX_SIZE && tries < 10000; ++tries) {
            rc = avSendFrameData(ch.serv, frame.data(), size, nullptr, 0);
            if (rc == AV_ER_EXCEED_MAX_SIZE)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(rc == 0 || rc == AV_ER_EXCEED_MAX_ALARM) << rc;
        if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    audioSender.join();
    messageSender.join();
    // The readers end by themselves, when their totals are reached, the deadline passes or another
    // reader has failed.
    video.join();
    sound.join();
    control.join();
    EXPECT_EQ(lost.load(), 0) << "waits that slept through something to take";
}

}  // namespace
}  // namespace vidlane::test
