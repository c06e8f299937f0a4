#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "support/test_support.hpp"

namespace vidlane::platform {
namespace {

using test::SleepRecorder;
using test::waitFor;

// Runs a sleep on its own thread; the thread owns its state, so a sleep that never
// ends cannot touch the test's stack after the test gave up on it.
struct Sleeper {
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    Wake* wake;
    std::thread t;
    Sleeper(uint32_t ms, Wake* w, SleepSite site = SleepSite::Other) : wake(w) {
        t = std::thread([d = done, ms, w, site] {
            sleepMs(site, ms, w);
            d->store(true);
        });
    }
    bool endsWithin(int timeoutMs) const {
        return waitFor([&] { return done->load(); }, timeoutMs);
    }
    ~Sleeper() {
        // A sleep on a wake must end before the wake goes; a plain one is left behind.
        if (wake != nullptr && !done->load()) wake->signal();
        if (wake != nullptr || done->load()) {
            t.join();
        } else {
            t.detach();
        }
    }
};

TEST(CorePlatform, ObserverSeesEverySleepAndCanSkipIt) {
    {
        SleepRecorder rec(false);
        sleepMs(SleepSite::StopWait, 0);
        sleepMs(SleepSite::SendPacing, 1);
        rec.setSkip(SleepSite::SendIdle, true);
        Sleeper skipped(600000, nullptr, SleepSite::SendIdle);  // only a skipped sleep ends in time
        EXPECT_TRUE(skipped.endsWithin(5000));
        const auto all = rec.sleeps();
        ASSERT_EQ(all.size(), 3u);
        EXPECT_EQ(all[0].site, SleepSite::StopWait);
        EXPECT_EQ(all[0].ms, 0u);
        EXPECT_EQ(all[1].site, SleepSite::SendPacing);
        EXPECT_EQ(all[1].ms, 1u);
        EXPECT_EQ(all[2].site, SleepSite::SendIdle);
        EXPECT_EQ(all[2].ms, 600000u);
    }
    {
        SleepRecorder rec(true);
        Sleeper skipped(600000, nullptr);
        EXPECT_TRUE(skipped.endsWithin(5000));
        EXPECT_EQ(rec.count(SleepSite::Other), 1);
    }
    // With the observer gone, sleeps are no longer reported to anyone.
    sleepMs(SleepSite::Other, 0);
}

TEST(CorePlatform, ObserverReplacementWaitsForCallsInProgress) {
    // Channel threads may still sleep while a test's recorder goes away.
    std::atomic<bool> stop{false};
    std::thread sleeper([&] {
        while (!stop.load()) sleepMs(SleepSite::SendIdle, 0);
    });
    for (int i = 0; i < 200; ++i) {
        SleepRecorder rec(true);
        std::this_thread::yield();
    }
    stop.store(true);
    sleeper.join();

    // An observer call held in progress: replacing the observer must not return
    // before that call has, or the caller could free what the call still uses.
    struct Held {
        std::atomic<bool> entered{false};
        std::atomic<bool> release{false};
        std::atomic<bool> returned{false};
    } held;
    setSleepObserver(
        [](SleepSite, uint32_t, void* user) {
            auto* h = static_cast<Held*>(user);
            h->entered.store(true);
            waitFor([h] { return h->release.load(); }, 10000);
            h->returned.store(true);
            return false;
        },
        &held);
    std::thread inCall([] { sleepMs(SleepSite::Other, 600000); });
    if (!waitFor([&] { return held.entered.load(); })) {
        ADD_FAILURE() << "the observer was never called";
        held.release.store(true);
        setSleepObserver(nullptr, nullptr);
        inCall.join();
        return;
    }
    std::atomic<bool> replaced{false};
    std::atomic<bool> callDoneAtReplace{false};
    std::thread replacer([&] {
        setSleepObserver(nullptr, nullptr);
        callDoneAtReplace.store(held.returned.load());
        replaced.store(true);
    });
    EXPECT_FALSE(waitFor([&] { return replaced.load(); }, 200))
        << "replacement returned while a call of the old observer was in progress";
    held.release.store(true);
    replacer.join();
    inCall.join();
    EXPECT_TRUE(callDoneAtReplace.load());
}

TEST(CorePlatform, WakeEndsASleepOnlyOnceSignalled) {
    // No signal yet, or one taken back by reset: the sleep goes on until signalled.
    for (bool resetFirst : {false, true}) {
        Wake w;
        if (resetFirst) {
            w.signal();
            w.reset();
        }
        Sleeper s(600000, &w);
        EXPECT_FALSE(s.endsWithin(50)) << resetFirst;
        w.signal();
        EXPECT_TRUE(s.endsWithin(5000)) << resetFirst;
    }
}

TEST(CorePlatform, WakeSignalIsStickyAndUsedOnce) {
    Wake w;
    w.signal();
    {
        Sleeper first(600000, &w);  // signalled before it began
        EXPECT_TRUE(first.endsWithin(5000));
    }
    Sleeper second(600000, &w);  // the signal was used up
    EXPECT_FALSE(second.endsWithin(50));
}

TEST(CorePlatform, EventBitsWaitsEndingUnderRacingRaisesLoseNothing) {
    // Two raisers and waiters that each wait for one bit of either: a waiter woken
    // by one raise often leaves just as the other picks it to notify. Under the
    // sanitizers a notify that outlives its waiter's frame shows as a race or a
    // use after return. Only a waiter takes its own bits, so a wait that ends
    // with none pending timed out: a lost wake-up.
    constexpr int kWaiters = 4, kRounds = 1000;
    uint32_t fromA = 0, fromB = 0;
    for (int i = 0; i < kWaiters; ++i) {
        fromA |= 1u << (2 * i);
        fromB |= 1u << (2 * i + 1);
    }
    EventBits ev;
    std::atomic<bool> stop{false};
    std::atomic<int> timedOut{0};
    std::vector<std::thread> raisers;
    for (uint32_t bits : {fromA, fromB}) {
        raisers.emplace_back([&, bits] {
            while (!stop.load()) {
                ev.raise(bits);
                std::this_thread::yield();
            }
        });
    }
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&, own = 3u << (2 * i)] {
            for (int r = 0; r < kRounds; ++r) {
                if (!ev.wait(own, 5000)) timedOut.fetch_add(1);
                ev.take(own);
            }
        });
    }
    for (auto& t : waiters) t.join();
    stop.store(true);
    for (auto& t : raisers) t.join();
    EXPECT_EQ(timedOut.load(), 0);
    EXPECT_TRUE(ev.close(1000));
}

TEST(CorePlatform, FailedThreadStartsRunNothingThenStartsWork) {
    auto ran = std::make_shared<std::atomic<int>>(0);
    auto work = [ran] { ran->fetch_add(1); };
    failNextThreadStarts(2);
    EXPECT_EQ(startThread(work), 0u);
    EXPECT_EQ(startThread(work), 0u);
    std::set<uint32_t> ids;
    for (int i = 0; i < 3; ++i) {
        const uint32_t id = startThread(work);
        EXPECT_NE(id, 0u);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_TRUE(waitFor([&] { return ran->load() >= 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ran->load(), 3);  // the refused starts never ran their work
}

TEST(CorePlatform, ClocksDoNotGoBack) {
    const uint64_t ms = nowMs();
    const uint64_t us = nowUs();
    sleepMs(SleepSite::Other, 2);
    EXPECT_GE(nowMs(), ms + 2);
    EXPECT_GE(nowUs(), us + 2000);
}

}  // namespace
}  // namespace vidlane::platform
