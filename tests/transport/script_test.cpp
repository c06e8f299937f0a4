// Scripted sessions: what the test injects is read back in order, what the
// code under test writes is recorded for the test to take back.
#include <chrono>
#include <future>
#include <thread>

#include "helpers.hpp"

using namespace vls_test;
using std::chrono::milliseconds;

namespace {

// Larger than the datagrams read into it here, the longest of which is 200 bytes, so a returned
// length is the datagram's own and not a cut.
constexpr int kCap = 1304;

// Owns one scripted session for the length of a test. A failed create is reported by EXPECT but
// does not stop the test.
struct Script {
    int sid = -1;
    Script() { EXPECT_EQ(vls_script_create(&sid), 0); }
    ~Script() { vls_close(sid); }
};

// The times from vls_script_take_written are checked against this value, so both have to count
// microseconds on the same steady clock.
uint64_t steady_us() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

TEST(Script, InjectedDatagramsAndResultsReadInOrderPerChannel) {
    Script s;
    const auto d0 = payload(1, 0), d1 = payload(1, 1, 200), d2 = payload(2, 0);
    ASSERT_EQ(vls_script_inject(s.sid, 1, d0.data(), 64), 0);
    ASSERT_EQ(vls_script_inject(s.sid, 1, d1.data(), 200), 0);
    // The result takes a place in channel 1's queue like a datagram: its reads give 64, 200, the
    // result, then 64 again.
    ASSERT_EQ(vls_script_inject_result(s.sid, 1, NEBU_ER_CLOSED_BY_REMOTE), 0);
    ASSERT_EQ(vls_script_inject(s.sid, 1, d0.data(), 64), 0);
    ASSERT_EQ(vls_script_inject(s.sid, 2, d2.data(), 64), 0);

    char buf[kCap];
    // The starting values -1 and 9 differ from the expected zeros, so the checks prove that the
    // read filled in both.
    int sn = -1;
    unsigned char lost = 9;
    ASSERT_EQ(NEBU_Session_Read_Check_Lost(s.sid, buf, kCap, 0, &sn, &lost, 2), 64);
    EXPECT_EQ(tag_of(buf), 2u) << "channel 2 does not wait behind channel 1";
    EXPECT_EQ(sn, 0);
    EXPECT_EQ(lost, 0);
    ASSERT_EQ(NEBU_Session_Read_Check_Lost(s.sid, buf, kCap, 0, &sn, &lost, 1), 64);
    EXPECT_EQ(std::memcmp(buf, d0.data(), 64), 0);
    ASSERT_EQ(NEBU_Session_Read_Check_Lost(s.sid, buf, kCap, 0, &sn, &lost, 1), 200);
    EXPECT_EQ(std::memcmp(buf, d1.data(), 200), 0);
    // Serials count per channel: this is 1 for the second datagram on channel 1, while the first
    // on channel 2 had 0.
    EXPECT_EQ(sn, 1);
    EXPECT_EQ(NEBU_Session_Read(s.sid, buf, kCap, 0, 1), NEBU_ER_CLOSED_BY_REMOTE);
    EXPECT_EQ(NEBU_Session_Read(s.sid, buf, kCap, 0, 1), 64) << "a result is returned once";
    EXPECT_EQ(NEBU_Session_Read(s.sid, buf, kCap, 50, 1), NEBU_ER_TIMEOUT);
}

TEST(Script, BlockedReadReturnsInjectionAsItArrives) {
    Script s;
    auto reader = std::async(std::launch::async, [&] {
        char buf[kCap];
        return NEBU_Session_Read(s.sid, buf, kCap, 10000, 7);
    });
    // Gives the reader time to block first. If it is slower than this, the datagram waits in the
    // queue and the read still returns 33.
    std::this_thread::sleep_for(milliseconds(30));
    const auto d = payload(7, 1, 33);
    ASSERT_EQ(vls_script_inject(s.sid, 7, d.data(), 33), 0);
    // Five seconds is less than the read's own limit of ten, so a read that only wakes at its
    // timeout fails here.
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(reader.get(), 33);
}

TEST(Script, WrittenDatagramsTakenBackWithChannelAndTime) {
    Script s;
    const uint64_t before = steady_us();
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(write_dg(s.sid, payload(i, i, 50 + static_cast<int>(i)), static_cast<unsigned char>(4 + i)),
                  50 + static_cast<int>(i));
        // Spaces the writes so that their microsecond times differ; the strict comparison of t
        // with last below depends on it.
        std::this_thread::sleep_for(milliseconds(2));
    }
    const uint64_t after = steady_us();
    EXPECT_EQ(vls_script_written_count(s.sid), 3);
    uint64_t last = 0;
    for (uint32_t i = 0; i < 3; ++i) {
        char buf[kCap];
        unsigned char ch = 0;
        uint64_t t = 0;
        ASSERT_EQ(vls_script_take_written(s.sid, &ch, buf, kCap, &t, 1000), 50 + static_cast<int>(i));
        EXPECT_EQ(ch, 4 + i);
        EXPECT_EQ(index_of(buf), i);
        EXPECT_GT(t, last) << "times increase";
        EXPECT_GE(t, before);
        EXPECT_LE(t, after);
        last = t;
    }
    EXPECT_EQ(vls_script_written_count(s.sid), 0);
    char small[8];
    EXPECT_EQ(vls_script_take_written(s.sid, nullptr, small, 8, nullptr, 30), NEBU_ER_TIMEOUT);
    ASSERT_EQ(write_dg(s.sid, payload(9, 9, 100), 0), 100);
    // The 8 bytes kept of the 100 still include what index_of reads, so the start of the datagram
    // is what survives the cut.
    EXPECT_EQ(vls_script_take_written(s.sid, nullptr, small, 8, nullptr, 1000), 8) << "cut to cap";
    EXPECT_EQ(index_of(small), 9u);
}

TEST(Script, TakeWaitsForAWriteFromAnotherThread) {
    Script s;
    std::thread writer([&] {
        std::this_thread::sleep_for(milliseconds(30));
        write_dg(s.sid, payload(1, 2), 3);
    });
    char buf[kCap];
    unsigned char ch = 0;
    // EXPECT and not ASSERT: an early return would destroy the writer while it is joinable, which
    // ends the process.
    EXPECT_EQ(vls_script_take_written(s.sid, &ch, buf, kCap, nullptr, 5000), 64);
    EXPECT_EQ(ch, 3);
    writer.join();
}

TEST(Script, WriteResultOverride) {
    Script s;
    ASSERT_EQ(vls_script_set_write_result(s.sid, NEBU_ER_REMOTE_TIMEOUT), 0);
    EXPECT_EQ(write_dg(s.sid, payload(0, 0), 0), NEBU_ER_REMOTE_TIMEOUT);
    EXPECT_EQ(vls_script_written_count(s.sid), 0) << "a failed write records nothing";
    // Zero removes the override and is not itself returned by writes: the next one gives its
    // length, 64.
    ASSERT_EQ(vls_script_set_write_result(s.sid, 0), 0);
    EXPECT_EQ(write_dg(s.sid, payload(0, 0), 0), 64);
    EXPECT_EQ(vls_script_written_count(s.sid), 1);
}

TEST(Script, ScriptCallsNeedAScriptedSession) {
    // The ids of a Pair are open sessions, but not scripted ones, so the script calls must refuse
    // them as they refuse an unknown id.
    Pair p;
    char buf[8] = {};
    EXPECT_EQ(vls_script_inject(p.a, 0, buf, 8), NEBU_ER_INVALID_SID);
    EXPECT_EQ(vls_script_inject_result(p.a, 0, -22), NEBU_ER_INVALID_SID);
    EXPECT_EQ(vls_script_written_count(p.a), NEBU_ER_INVALID_SID);
    EXPECT_EQ(vls_script_take_written(1 << 30, nullptr, buf, 8, nullptr, 0), NEBU_ER_INVALID_SID);
    Script s;
    EXPECT_EQ(vls_script_inject(s.sid, 0, nullptr, 8), VLS_ER_INVALID_ARG);
    EXPECT_EQ(vls_script_inject(s.sid, 0, buf, 0), VLS_ER_INVALID_ARG);
    EXPECT_EQ(vls_script_create(nullptr), VLS_ER_INVALID_ARG);
    // Closed by hand to check reads on a closed id. The destructor closes the same id again and
    // ignores the result.
    ASSERT_EQ(vls_close(s.sid), 0);
    EXPECT_EQ(NEBU_Session_Read(s.sid, buf, 8, 0, 0), NEBU_ER_INVALID_SID);
}

}  // namespace
