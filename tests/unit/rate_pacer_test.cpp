// Pacing by rate on a server record bound to a scripted session, in virtual time:
// every pause is reported to the sleep observer with the packets written before
// it, and skipped.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/channel_table.hpp"
#include "core/library.hpp"
#include "server/server.hpp"
#include "support/test_support.hpp"
#include "vidlane/vidlane_pacing.h"
#include "vidlane/vidlane_stats.h"

namespace vidlane::test {
namespace {

using platform::SleepSite;

constexpr uint8_t kCh = 4;

class PauseLog {
  public:
    struct Pause {
        SleepSite site;
        uint64_t us;
        int afterPackets;
    };
    explicit PauseLog(int sid) : sid_(sid) { platform::setSleepObserverUs(&observe, this); }
    ~PauseLog() { platform::setSleepObserverUs(nullptr, nullptr); }
    PauseLog(const PauseLog&) = delete;
    PauseLog& operator=(const PauseLog&) = delete;
    std::vector<Pause> of(SleepSite site) const {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<Pause> out;
        for (const Pause& p : pauses_) {
            if (p.site == site) out.push_back(p);
        }
        return out;
    }

  private:
    static bool observe(SleepSite site, uint64_t us, void* self) {
        auto* me = static_cast<PauseLog*>(self);
        if (site != SleepSite::SendRate && site != SleepSite::SendPacing) return true;
        const int written = vls_script_written_count(me->sid_);
        std::lock_guard<std::mutex> lock(me->mu_);
        me->pauses_.push_back({site, us, written});
        return false;
    }
    int sid_;
    mutable std::mutex mu_;
    std::vector<Pause> pauses_;
};

struct RateCase {
    const char* name;
    friend void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }
    uint64_t rate;   // bytes per second
    uint32_t burst;  // bytes
    int frameBytes;  // each frame one chunk of this size
    int frames;
    uint16_t delayInterval;  // avServSetDelayInterval, 0/0 for none
    uint16_t delayMs;
    int firstPauseAfter;          // packets written before the first pause by rate; 0: none
    std::vector<int> delayAfter;  // packets after which the configured delay pauses
};

constexpr uint64_t kSpacingUs = 100000;  // every case spaces its packets 100 ms apart

class RatePacing : public ::testing::TestWithParam<RateCase> {
  protected:
    void SetUp() override {
        index_ = claimRecord(script_.sid, kCh, true, &r_);
        ASSERT_GE(index_, 0);
        r_->m_bLogin.store(1);
        lib().serverStarted.store(1);
    }
    void TearDown() override {
        r_->setExit();
        if (sender_.joinable()) sender_.join();
        _releaseAVInfo(index_, r_);
    }
    LibraryGuard lib_{2};
    ScriptSession script_;
    AVInfoPtr r_;
    int index_ = -1;
    std::thread sender_;
};

TEST_P(RatePacing, SpacesPacketsEvenlyAfterTheBurst) {
    const RateCase& c = GetParam();
    PauseLog log(script_.sid);
    ASSERT_EQ(avServSetSendRate(index_, c.rate, c.burst), 0);
    ASSERT_EQ(avServSetDelayInterval(index_, c.delayInterval, c.delayMs), 0);
    const std::vector<char> frame(static_cast<size_t>(c.frameBytes), 1);
    for (int i = 0; i < c.frames; ++i) {
        ASSERT_EQ(avSendFrameData(index_, frame.data(), c.frameBytes, nullptr, 0), 0);
    }
    sender_ = std::thread([r = r_] { _AVthreadServSendFrame(r); });
    ASSERT_TRUE(waitFor([&] { return script_.pending() == c.frames; }, 20000));
    const int expectedPauses = c.firstPauseAfter == 0 ? 0 : c.frames - c.firstPauseAfter + 1;
    ASSERT_TRUE(waitFor(
        [&] { return static_cast<int>(log.of(SleepSite::SendRate).size()) == expectedPauses; }));

    const std::vector<PauseLog::Pause> pauses = log.of(SleepSite::SendRate);
    for (size_t i = 0; i < pauses.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pauses[i].afterPackets, c.firstPauseAfter + static_cast<int>(i));
        // The first pause is what is left of a spacing once the burst is spent.
        if (i == 0) {
            EXPECT_GT(pauses[i].us, 0u);
            EXPECT_LE(pauses[i].us, kSpacingUs);
        } else {
            EXPECT_EQ(pauses[i].us, kSpacingUs);
        }
    }
    AVChannelStats st{};
    st.size = sizeof st;
    ASSERT_EQ(avGetChannelStats(index_, &st), 0);
    uint64_t pausedUs = 0;
    for (const PauseLog::Pause& p : pauses) pausedUs += p.us;
    EXPECT_EQ(st.ratePauses, pauses.size());
    EXPECT_EQ(st.ratePausedUs, pausedUs);
    std::vector<int> delayed;
    for (const PauseLog::Pause& p : log.of(SleepSite::SendPacing)) {
        delayed.push_back(p.afterPackets);
        EXPECT_EQ(p.us, uint64_t{c.delayMs} * 1000);
    }
    EXPECT_EQ(delayed, c.delayAfter);
}

// 1048-byte packets (1024-byte chunks) at 10,480 bytes/s, 34-byte packets (10-byte
// chunks) at 340 bytes/s: 100 ms each. The burst is at least one packet.
INSTANTIATE_TEST_SUITE_P(
    Cases, RatePacing,
    ::testing::Values(RateCase{"OnePacketBurst", 10480, 0, 1024, 12, 0, 0, 2, {}},
                      RateCase{"TenPacketBurst", 10480, 10480, 1024, 14, 0, 0, 11, {}},
                      RateCase{"SmallPackets", 340, 0, 10, 36, 0, 0, 31, {}},
                      // A configured delay (as the peer's 0xFF message sets) still applies.
                      RateCase{"WithConfiguredDelay", 10480, 0, 1024, 12, 5, 20, 2, {4, 9}},
                      // The 10 ms pause every 70 packets is what a rate replaces.
                      RateCase{
                          "ReplacesTheDefaultPause", 1048000, 1048 * 200, 1024, 150, 0, 0, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RatePacing, RateZeroRestoresTheDefaultPauses) {
    PauseLog log(script_.sid);
    ASSERT_EQ(avServSetSendRate(index_, 10480, 0), 0);
    ASSERT_EQ(avServSetSendRate(index_, 0, 0), 0);
    EXPECT_EQ(avServSetSendRate(2, 10480, 0), AV_ER_INVALID_ARG);
    EXPECT_EQ(avServSetSendRate(-1, 10480, 0), AV_ER_INVALID_ARG);
    const std::vector<char> frame(1024, 1);
    for (int i = 0; i < 140; ++i)
        ASSERT_EQ(avSendFrameData(index_, frame.data(), 1024, nullptr, 0), 0);
    sender_ = std::thread([r = r_] { _AVthreadServSendFrame(r); });
    ASSERT_TRUE(waitFor([&] { return script_.pending() == 140; }, 20000));
    EXPECT_TRUE(log.of(SleepSite::SendRate).empty());
    std::vector<int> after;
    for (const PauseLog::Pause& p : log.of(SleepSite::SendPacing)) after.push_back(p.afterPackets);
    EXPECT_EQ(after, (std::vector<int>{69, 139}));
}

// Both observers see every kind of sleep: the microsecond one in microseconds, the
// millisecond one rounded up.
TEST(SleepObservers, SeeSleepsOfBothUnits) {
    {
        SleepRecorder ms(true);
        platform::sleepUs(SleepSite::SendRate, 1500);
        platform::sleepUs(SleepSite::SendRate, 1000);
        platform::sleepMs(SleepSite::SendPacing, 7);
        EXPECT_EQ(ms.durations(SleepSite::SendRate), (std::vector<uint32_t>{2, 1}));
        EXPECT_EQ(ms.durations(SleepSite::SendPacing), (std::vector<uint32_t>{7}));
    }
    PauseLog us(-1);
    EXPECT_TRUE(platform::sleepUs(SleepSite::SendRate, 3600u * 1000 * 1000));
    platform::sleepMs(SleepSite::SendPacing, 7);
    const auto rate = us.of(SleepSite::SendRate);
    const auto pacing = us.of(SleepSite::SendPacing);
    ASSERT_EQ(rate.size(), 1u);
    EXPECT_EQ(rate[0].us, 3600u * 1000 * 1000);
    ASSERT_EQ(pacing.size(), 1u);
    EXPECT_EQ(pacing[0].us, 7000u);
}

}  // namespace
}  // namespace vidlane::test
