/*
 * Checks the layer between the library and its transport. A transport result either ends the
 * channel, which sets one flag on the record and wakes its sleeping calls, or leaves the channel
 * open. The seam tests put a table of fake functions in the transport's place, log the arguments
 * that reach it and choose what it answers; the fixture installs the fake and removes it again, as
 * both the table and the fake are process-wide. The last tests cover the order of numbers that
 * wrap at 32 bits.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/wire.hpp"
#include "core/channel_table.hpp"
#include "core/session_io.hpp"
#include "record/av_info.hpp"
#include "support/test_support.hpp"
#include "vidlane/session.h"

namespace vidlane {
namespace {

struct ClosingCase {
    int result;
    bool closing;
    int code;
    const char* flag;  // "exit", "timeout", "invalid" or ""
};

class CoreTransportClosing : public ::testing::TestWithParam<ClosingCase> {};

TEST_P(CoreTransportClosing, ResultSetsOneFlagAndMapsToOneCode) {
    const ClosingCase& c = GetParam();
    // A record made on its own, outside the table, so the test needs no initialised library.
    auto r = std::make_shared<AVInfo>();
    EXPECT_EQ(transportClosingCode(c.result) != 0, c.closing);
    EXPECT_EQ(markClosing(*r, c.result), c.closing);
    EXPECT_EQ(transportClosingCode(c.result), c.code);
    // As a std::string, == compares the text; on two char pointers it would compare addresses.
    const std::string flag = c.flag;
    // The three checks together show that no other flag was set as well, and for an empty name
    // that none was.
    EXPECT_EQ(AVInfo::isSet(r->m_bExit), flag == "exit");
    EXPECT_EQ(AVInfo::isSet(r->m_bRemoteTimeout), flag == "timeout");
    EXPECT_EQ(AVInfo::isSet(r->m_bInvalidSID), flag == "invalid");
    // The flag a thread sets must be reported by later calls with the same code.
    EXPECT_EQ(_checkAVClientStoped(*r), c.code);
}

INSTANTIATE_TEST_SUITE_P(
    Results, CoreTransportClosing,
    ::testing::Values(ClosingCase{-22, true, AV_ER_SESSION_CLOSE_BY_REMOTE, "exit"},
                      ClosingCase{-23, true, AV_ER_REMOTE_TIMEOUT, "timeout"},
                      ClosingCase{-14, true, AV_ER_SESSION_INVALID, "invalid"},
                      ClosingCase{-13, false, 0, ""},  // only repeats the read
                      ClosingCase{-1, false, 0, ""},   // other failures count as sent
                      ClosingCase{-46, false, 0, ""}, ClosingCase{INT_MIN, false, 0, ""},
                      ClosingCase{0, false, 0, ""}, ClosingCase{1304, false, 0, ""}));

// True when a long sleep on w ends within a few seconds; a sleep that does not end
// is ended by the test itself, so a missing wake-up fails instead of hanging.
bool sleepEndsSoon(platform::Wake& w) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        // The sleep is ten minutes against a bound of five seconds, so one that ends in time was
        // woken and did not simply run out.
        platform::sleepMs(platform::SleepSite::Other, 600000, &w);
        done.store(true);
    });
    const bool ended = test::waitFor([&] { return done.load(); }, 5000);
    if (!ended) w.signal();
    t.join();
    return ended;
}

TEST(CoreTransport, ClosingResultWakesEveryPollOfTheChannel) {
    for (int result : {-22, -23, -14}) {
        auto r = std::make_shared<AVInfo>();
        // The record is marked before any of the sleeps begin. The wake-up must therefore stay in
        // force for a sleeper that arrives later, or a call that starts just after the channel
        // closed would sleep its full time.
        ASSERT_TRUE(markClosing(*r, result));
        EXPECT_TRUE(sleepEndsSoon(r->m_wakeLogin)) << result;
        EXPECT_TRUE(sleepEndsSoon(r->m_wakeIOCtrlAck)) << result;
        EXPECT_TRUE(sleepEndsSoon(r->m_wakeIOCtrlRecv)) << result;
        EXPECT_TRUE(sleepEndsSoon(r->m_wakeSend)) << result;
    }
}

// A transport that records what the library hands it.
struct FakeTransport {
    // Guards calls alone. The other fields are used without a lock, so the test and the transport
    // calls must share one thread.
    std::mutex mu;
    std::vector<std::string> calls;
    std::vector<uint8_t> written;
    int writeResult = 0;
    int readResult = 0;
    unsigned int guard = 0;

    void log(std::string s) {
        std::lock_guard<std::mutex> g(mu);
        calls.push_back(std::move(s));
    }
};
// The functions in kFakeOps capture nothing and reach the fake through this pointer, so it must be
// set for as long as they are installed.
FakeTransport* g_fake = nullptr;

std::string args(int sid, int ch) {
    return std::to_string(sid) + "/" + std::to_string(ch);
}

// The entries are matched by position: write, read, read with loss report, channel on, channel
// off, round trip.
const TransportOps kFakeOps = {
    [](int sid, const char* buf, int len, unsigned char ch) {
        g_fake->log("write " + args(sid, ch) + " " + std::to_string(len));
        g_fake->written.assign(buf, buf + len);
        // A negative writeResult is returned as the failure; otherwise the write reports the full
        // length.
        return g_fake->writeResult < 0 ? g_fake->writeResult : len;
    },
    [](int sid, char* buf, int cap, int timeoutMs, unsigned char ch) {
        g_fake->log("read " + args(sid, ch) + " " + std::to_string(cap) + " " +
                    std::to_string(timeoutMs));
        // Fills 24 bytes even when the answer is a failure, so a test can see that its own buffer
        // was handed through. The other read uses 0x43, which tells the two apart.
        std::memset(buf, 0x42, 24);
        return g_fake->readResult;
    },
    [](int sid, char* buf, int cap, int timeoutMs, int* pSN, unsigned char* pLost,
       unsigned char ch) {
        g_fake->log("readLost " + args(sid, ch) + " " + std::to_string(cap) + " " +
                    std::to_string(timeoutMs));
        std::memset(buf, 0x43, 24);
        *pSN = 0x12345;
        *pLost = 1;
        return g_fake->readResult;
    },
    [](int sid, unsigned char ch) {
        g_fake->log("on " + args(sid, ch));
        return 0;
    },
    [](int sid, unsigned char ch) {
        g_fake->log("off " + args(sid, ch));
        return 0;
    },
    [](int sid, unsigned int guard) {
        g_fake->log("rt " + std::to_string(sid));
        g_fake->guard = guard;
        return 77u;
    },
};

class CoreTransportSeam : public ::testing::Test {
  protected:
    void SetUp() override {
        // The pointer is set before the functions that use it are installed, and TearDown undoes
        // the two steps in reverse.
        g_fake = &fake;
        setTransportOps(&kFakeOps);
        r->m_nSID.store(12);
        // Channel 200 does not fit a signed 8-bit number; passed through one it would be logged as
        // -56.
        r->m_nChannel.store(200);
    }
    void TearDown() override {
        setTransportOps(nullptr);
        g_fake = nullptr;
    }
    FakeTransport fake;
    AVInfoPtr r = std::make_shared<AVInfo>();
};

TEST_F(CoreTransportSeam, WritesGoToTheRecordsSessionAndAreCounted) {
    const uint8_t pkt[30] = {1, 2, 3};
    EXPECT_EQ(sessionWrite(*r, pkt, sizeof pkt), 30);
    EXPECT_EQ(fake.written, std::vector<uint8_t>(pkt, pkt + 30));
    fake.writeResult = -1;  // a failure that counts as sent
    EXPECT_EQ(sessionWrite(*r, pkt, 24), -1);
    fake.writeResult = -22;
    EXPECT_EQ(sessionWrite(*r, pkt, 24), -22);
    EXPECT_FALSE(r->exiting());  // the caller decides, through markClosing
    EXPECT_EQ(fake.calls,
              (std::vector<std::string>{"write 12/200 30", "write 12/200 24", "write 12/200 24"}));
    // Of the three writes one succeeded with 30 bytes. Both failures count as such, the -1 that
    // leaves the channel open as well as the -22 that would close it, and neither adds to the
    // bytes sent.
    EXPECT_EQ(r->m_stats.packetsWritten.load(), 1u);
    EXPECT_EQ(r->m_stats.bytesSent.load(), 30u);
    EXPECT_EQ(r->m_stats.writeFailures.load(), 2u);
}

TEST_F(CoreTransportSeam, ReadsRestartAndRoundTripPassTheirArguments) {
    uint8_t buf[kMaxPacket] = {};
    fake.readResult = -13;
    // The read time-out comes back unchanged, and the data written by the fake has still reached
    // the caller's buffer.
    EXPECT_EQ(sessionRead(*r, buf, 1304, 1000), -13);
    EXPECT_EQ(buf[0], 0x42);
    int sn = 0;
    unsigned char lost = 0;
    fake.readResult = 24;
    EXPECT_EQ(sessionReadCheckLost(*r, buf, 1304, 1000, &sn, &lost), 24);
    EXPECT_EQ(buf[0], 0x43);
    EXPECT_EQ(sn, 0x12345);
    EXPECT_EQ(lost, 1);
    sessionChannelRestart(5, 9);
    EXPECT_EQ(sessionRT(5), 77u);
    // The caller passes only the session; sessionRT adds the guard value itself.
    EXPECT_EQ(fake.guard, NEBU_RT_GUARD);
    // The order matters for the restart: the channel is switched off first and then on.
    EXPECT_EQ(fake.calls,
              (std::vector<std::string>{"read 12/200 1304 1000", "readLost 12/200 1304 1000",
                                        "off 5/9", "on 5/9", "rt 5"}));
}

TEST_F(CoreTransportSeam, NullRestoresTheLinkedTransport) {
    setTransportOps(nullptr);
    // The linked transport knows no such session: the library sees it as invalid.
    r->m_nSID.store(1000000);
    const uint8_t pkt[24] = {};
    EXPECT_EQ(sessionWrite(*r, pkt, sizeof pkt), kTransportInvalid);
    // The write did not reach the fake, although g_fake still points to it.
    EXPECT_TRUE(fake.calls.empty());
}

struct OlderCase {
    uint32_t a;
    uint32_t b;
    bool older;
};

class CoreTransportIsOlder : public ::testing::TestWithParam<OlderCase> {};

// a is older when a - b, taken modulo 2^32 and read as signed, is negative. 0xFFFFFFFF - 0 reads
// as -1, so the number before the wrap is older than 0. At a distance of 0x80000000 the difference
// is negative both ways round, so the order means something only for numbers less than half the
// range apart.
TEST_P(CoreTransportIsOlder, SignedDifferenceOrder) {
    const OlderCase& c = GetParam();
    EXPECT_EQ(isOlder(c.a, c.b), c.older) << std::hex << c.a << " vs " << c.b;
}

INSTANTIATE_TEST_SUITE_P(
    WrapEdges, CoreTransportIsOlder,
    ::testing::Values(OlderCase{0, 1, true}, OlderCase{1, 0, false}, OlderCase{5, 5, false},
                      OlderCase{0xFFFFFFFF, 0, true},  // across the wrap
                      OlderCase{0, 0xFFFFFFFF, false}, OlderCase{0x7FFFFFFF, 0x80000000, true},
                      OlderCase{0x80000000, 0x7FFFFFFF, false}, OlderCase{0, 0x7FFFFFFF, true},
                      OlderCase{0x7FFFFFFF, 0, false},
                      // Exactly half the range apart: each counts as older than the other.
                      OlderCase{0, 0x80000000, true}, OlderCase{0x80000000, 0, true},
                      OlderCase{0xFFFFFFFF, 0x80000000, false},
                      OlderCase{0x80000000, 0xFFFFFFFF, true}));

}  // namespace
}  // namespace vidlane
