// In-process pairs: ordering, channel independence and switching, limits,
// bad input, time-outs and closing.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "helpers.hpp"

using namespace vls_test;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCap = 1304;

// The two channels carry different tags and sizes, 64 and 100 bytes, so a datagram delivered on
// the wrong one shows at once.
TEST(Pair, DeliversInOrderPerChannelAndChannelsAreIndependent) {
    Pair p;
    constexpr uint32_t kN = 1000;
    for (uint32_t i = 0; i < kN; ++i) {
        ASSERT_EQ(write_dg(p.a, payload(3, i), 3), 64);
        ASSERT_EQ(write_dg(p.a, payload(4, i, 100), 4), 100);
    }
    // Drain channel 4 completely first: it must not consume channel 3's data.
    char buf[kCap];
    for (unsigned char ch : {4, 3}) {
        for (uint32_t i = 0; i < kN; ++i) {
            // Both values start as something the read must not report, so an output left unwritten
            // fails the checks below.
            int sn = -1;
            unsigned char lost = 9;
            const int n = NEBU_Session_Read_Check_Lost(p.b, buf, kCap, 1000, &sn, &lost, ch);
            ASSERT_EQ(n, ch == 4 ? 100 : 64);
            ASSERT_EQ(tag_of(buf), ch);
            ASSERT_EQ(index_of(buf), i);
            ASSERT_EQ(sn, static_cast<int>(i)) << "serial numbers count per channel";
            ASSERT_EQ(lost, 0);
        }
        EXPECT_EQ(NEBU_Session_Read(p.b, buf, kCap, 0, ch), NEBU_ER_TIMEOUT);
    }
    // Nothing crossed to the writer's own side.
    EXPECT_EQ(NEBU_Session_Read(p.a, buf, kCap, 0, 3), NEBU_ER_TIMEOUT);
    // Each round writes 64 + 100 = 164 bytes, so 1000 rounds make 2000 datagrams and 164000 bytes,
    // and the reader's counters must agree with the writer's.
    const vls_stats sa = stats_of(p.a), sb = stats_of(p.b);
    EXPECT_EQ(sa.written, 2 * kN);
    EXPECT_EQ(sa.written_bytes, kN * 164);
    EXPECT_EQ(sb.delivered, 2 * kN);
    EXPECT_EQ(sb.delivered_bytes, kN * 164);
}

// Serial numbers go on counting while the channel is off. Writes 0 to 9 are discarded by switching
// off, 10 is dropped on arrival, and the first one read is 11 with no loss flag, although the
// reader never saw the earlier ones.
TEST(Pair, ChannelOffDiscardsAndDropsUntilOn) {
    Pair p;
    char buf[kCap];
    for (uint32_t i = 0; i < 10; ++i) {
        ASSERT_EQ(write_dg(p.a, payload(5, i), 5), 64);
        ASSERT_EQ(write_dg(p.a, payload(6, i), 6), 64);
    }
    ASSERT_EQ(NEBU_Session_Channel_OFF(p.b, 5), 0);
    EXPECT_EQ(NEBU_Session_Read(p.b, buf, kCap, 0, 5), NEBU_ER_TIMEOUT) << "buffered data discarded";
    ASSERT_EQ(write_dg(p.a, payload(5, 10), 5), 64) << "writes still succeed while off";
    ASSERT_EQ(NEBU_Session_Channel_ON(p.b, 5), 0);
    EXPECT_EQ(NEBU_Session_Read(p.b, buf, kCap, 0, 5), NEBU_ER_TIMEOUT) << "arrivals while off dropped";

    ASSERT_EQ(write_dg(p.a, payload(5, 11), 5), 64);
    int sn = -1;
    unsigned char lost = 9;
    ASSERT_EQ(NEBU_Session_Read_Check_Lost(p.b, buf, kCap, 1000, &sn, &lost, 5), 64);
    EXPECT_EQ(index_of(buf), 11u);
    EXPECT_EQ(sn, 11);
    EXPECT_EQ(lost, 0) << "what was discarded while off is not a loss";
    for (uint32_t i = 0; i < 10; ++i) {
        // Channel 6 was filled before the switch and is read only now, so discarding channel 5
        // must have left its queue and order alone.
        ASSERT_EQ(NEBU_Session_Read(p.b, buf, kCap, 1000, 6), 64) << "channel 6 untouched";
        EXPECT_EQ(index_of(buf), i);
    }
    EXPECT_EQ(NEBU_Session_Channel_OFF(987654, 1), NEBU_ER_INVALID_SID);
    EXPECT_EQ(NEBU_Session_Channel_ON(987654, 1), NEBU_ER_INVALID_SID);
}

// The read returns the number of bytes copied, 100, and not the length of the datagram.
TEST(Pair, LongDatagramIsCutToCapacity) {
    Pair p;
    const auto d = payload(1, 77, VLS_MAX_DATAGRAM);
    ASSERT_EQ(write_dg(p.a, d, 0), VLS_MAX_DATAGRAM);
    // The zeroed space beyond cap reveals an overrun: the datagram's filler is 77 * 7 + 1 = 540,
    // stored as 28 in a byte, so one byte too many would not be zero.
    std::vector<char> buf(200, 0);
    ASSERT_EQ(NEBU_Session_Read(p.b, buf.data(), 100, 1000, 0), 100);
    EXPECT_EQ(std::memcmp(buf.data(), d.data(), 100), 0);
    EXPECT_EQ(buf[100], 0) << "nothing written past cap";
}

// One row of the table below. call receives a valid session; rows that test a bad one ignore the
// argument and pass their own.
struct BadCall {
    const char* name;
    std::function<int(int sid)> call;
    int expected;
};

TEST(Pair, BadInputReturnsErrors) {
    Pair p;
    char buf[kCap] = {};
    int sn = 0;
    unsigned char lost = 0;
    const std::vector<BadCall> cases = {
        {"write null buffer", [&](int s) { return NEBU_Session_Write(s, nullptr, 10, 0); }, VLS_ER_INVALID_ARG},
        {"write size 0", [&](int s) { return NEBU_Session_Write(s, buf, 0, 0); }, VLS_ER_INVALID_ARG},
        {"write negative size", [&](int s) { return NEBU_Session_Write(s, buf, -5, 0); }, VLS_ER_INVALID_ARG},
        {"write above limit", [&](int s) { return NEBU_Session_Write(s, buf, VLS_MAX_DATAGRAM + 1, 0); }, VLS_ER_INVALID_ARG},
        {"read null buffer", [&](int s) { return NEBU_Session_Read(s, nullptr, 10, 0, 0); }, VLS_ER_INVALID_ARG},
        {"read cap 0", [&](int s) { return NEBU_Session_Read(s, buf, 0, 0, 0); }, VLS_ER_INVALID_ARG},
        {"read negative cap", [&](int s) { return NEBU_Session_Read(s, buf, -1, 0, 0); }, VLS_ER_INVALID_ARG},
        {"check-lost null buffer", [&](int s) { return NEBU_Session_Read_Check_Lost(s, nullptr, 10, 0, &sn, &lost, 0); }, VLS_ER_INVALID_ARG},
        {"write unknown sid", [&](int) { return NEBU_Session_Write(-3, buf, 10, 0); }, NEBU_ER_INVALID_SID},
        {"write never-issued sid", [&](int) { return NEBU_Session_Write(1 << 30, buf, 10, 0); }, NEBU_ER_INVALID_SID},
        {"read unknown sid", [&](int) { return NEBU_Session_Read(1 << 30, buf, kCap, 0, 0); }, NEBU_ER_INVALID_SID},
        {"check-lost unknown sid", [&](int) { return NEBU_Session_Read_Check_Lost(1 << 30, buf, kCap, 0, &sn, &lost, 0); }, NEBU_ER_INVALID_SID},
        {"stats null", [&](int s) { return vls_get_stats(s, nullptr); }, VLS_ER_INVALID_ARG},
        {"pair null", [&](int) { return vls_pair_create(nullptr, nullptr); }, VLS_ER_INVALID_ARG},
        {"keepalive zero", [&](int s) { return vls_set_keepalive(s, 0, 100); }, VLS_ER_INVALID_ARG},
        {"force bad op", [&](int s) { return vls_force_result(s, 7, -1, -1, 1); }, VLS_ER_INVALID_ARG},
        {"force bad channel", [&](int s) { return vls_force_result(s, VLS_OP_READ, 256, -1, 1); }, VLS_ER_INVALID_ARG},
        {"close unknown", [&](int) { return vls_close(1 << 30); }, NEBU_ER_INVALID_SID},
    };
    for (const auto& c : cases) EXPECT_EQ(c.call(p.a), c.expected) << c.name;
    // RT has no error result: an unknown session reads as 0, the same as a session with no value
    // set.
    EXPECT_EQ(RT(1 << 30, NEBU_RT_GUARD), 0u);
    // The session is still usable afterwards.
    ASSERT_EQ(write_dg(p.a, payload(0, 1), 0), 64);
    EXPECT_EQ(NEBU_Session_Read(p.b, buf, kCap, 1000, 0), 64);
}

// The lower bound is exact, while the upper one is loose, so a busy machine does not fail the test
// but a hanging read does.
TEST(Pair, ReadTimesOutWithinBounds) {
    Pair p;
    char buf[kCap];
    EXPECT_EQ(NEBU_Session_Read(p.b, buf, kCap, 0, 9), NEBU_ER_TIMEOUT);
    const auto t0 = Clock::now();
    EXPECT_EQ(NEBU_Session_Read(p.b, buf, kCap, 120, 9), NEBU_ER_TIMEOUT);
    const auto waited = Clock::now() - t0;
    EXPECT_GE(waited, milliseconds(120));
    EXPECT_LT(waited, milliseconds(3000)) << "a read must not hang far past its time-out";
}

TEST(Pair, NegativeTimeoutWaitsUntilData) {
    Pair p;
    std::thread writer([&] {
        std::this_thread::sleep_for(milliseconds(50));
        write_dg(p.a, payload(9, 1), 9);
    });
    auto reader = std::async(std::launch::async, [&] {
        char buf[kCap];
        return NEBU_Session_Read(p.b, buf, kCap, -1, 9);
    });
    // This must be a non-fatal check: returning early while writer is still joinable would end the
    // program, and the future's destructor would wait for the reader before the close below could
    // release it.
    EXPECT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    writer.join();
    vls_close(p.b);  // releases the reader should it still wait
    EXPECT_EQ(reader.get(), 64);
}

TEST(Pair, BlockedReaderWakesWithInvalidSidOnClose) {
    Pair p;
    // The read's own limit of 20 seconds is far beyond the 5 seconds allowed for waking, so a
    // reader that merely times out cannot pass.
    auto reader = std::async(std::launch::async, [&] {
        char buf[kCap];
        return NEBU_Session_Read(p.a, buf, kCap, 20000, 2);
    });
    // Should the reader start late, it finds the session already closed and gets the same result,
    // so this pause affects what is exercised but not the outcome.
    std::this_thread::sleep_for(milliseconds(50));  // let it block
    ASSERT_EQ(vls_close(p.a), 0);
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "close must wake a reader blocked on the session";
    EXPECT_EQ(reader.get(), NEBU_ER_INVALID_SID);
}

// The two ends see a close differently. The closed side gets an invalid session at once on every
// call tried here, while the peer first reads what was already sent and only then learns of the
// close.
TEST(Pair, CloseGivesInvalidSidLocallyAndClosedByRemoteAfterDrain) {
    Pair p;
    char buf[kCap];
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(write_dg(p.a, payload(1, i), 1), 64);
    // A reader of the peer already waiting on another channel is woken by the close.
    auto waiting = std::async(std::launch::async, [&] {
        char b[kCap];
        return NEBU_Session_Read(p.b, b, kCap, 20000, 7);
    });
    std::this_thread::sleep_for(milliseconds(30));
    ASSERT_EQ(vls_close(p.a), 0);
    EXPECT_EQ(vls_close(p.a), NEBU_ER_INVALID_SID);
    EXPECT_EQ(write_dg(p.a, payload(1, 9), 1), NEBU_ER_INVALID_SID);
    EXPECT_EQ(NEBU_Session_Read(p.a, buf, kCap, 0, 1), NEBU_ER_INVALID_SID);
    EXPECT_EQ(NEBU_Session_Channel_OFF(p.a, 1), NEBU_ER_INVALID_SID);

    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Channel 7 has nothing queued, so its reader gets the close straight away even though channel
    // 1 still holds three datagrams.
    EXPECT_EQ(waiting.get(), NEBU_ER_CLOSED_BY_REMOTE);
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(NEBU_Session_Read(p.b, buf, kCap, 1000, 1), 64) << "sent before the close";
        EXPECT_EQ(index_of(buf), i);
    }
    EXPECT_EQ(NEBU_Session_Read(p.b, buf, kCap, 1000, 1), NEBU_ER_CLOSED_BY_REMOTE);
    EXPECT_EQ(write_dg(p.b, payload(1, 0), 1), NEBU_ER_CLOSED_BY_REMOTE);

    Pair q;
    // Comparing the smaller new identifier with the larger old one shows that they keep rising,
    // even after a close has freed one.
    EXPECT_GT(std::min(q.a, q.b), std::max(p.a, p.b)) << "SIDs are never reused";
}

// Finds the queue bound by experiment instead of naming it: it writes until kOver datagrams have
// been dropped, then expects the reader to get precisely the others, oldest first.
TEST(Pair, FullQueueDropsTailAndCounts) {
    Pair p;
    constexpr int kOver = 100;
    int n = 0;
    // Writes never block: past the queue bound they still "succeed" and are dropped.
    for (;; ++n) {
        ASSERT_EQ(write_dg(p.a, payload(0, static_cast<uint32_t>(n), 16), 0), 16);
        if (stats_of(p.b).dropped_full >= static_cast<uint64_t>(kOver)) break;
        // Ends the test if the queue keeps growing, where the loop would otherwise run on.
        ASSERT_LT(n, 1 << 20);
    }
    // Writes 0 to n are n + 1 in number. If the queue held 1000, the loop would stop at n = 1099
    // and kept would be 1100 - 100 = 1000.
    const int kept = n + 1 - kOver;
    char buf[kCap];
    for (int i = 0; i < kept; ++i) {
        ASSERT_EQ(NEBU_Session_Read(p.b, buf, kCap, 1000, 0), 16);
        ASSERT_EQ(index_of(buf), static_cast<uint32_t>(i)) << "drop-tail keeps the oldest";
    }
    EXPECT_EQ(NEBU_Session_Read(p.b, buf, kCap, 0, 0), NEBU_ER_TIMEOUT);
}

TEST(Pair, RtIsZeroUnlessSetAndNeedsGuard) {
    Pair p;
    EXPECT_EQ(RT(p.a, NEBU_RT_GUARD), 0u);
    ASSERT_EQ(vls_set_rt(p.a, 42), 0);
    EXPECT_EQ(RT(p.a, NEBU_RT_GUARD), 42u);
    EXPECT_EQ(RT(p.a, NEBU_RT_GUARD + 1), 0u) << "wrong guard";
    EXPECT_EQ(RT(p.b, NEBU_RT_GUARD), 0u) << "set per session";
    // A negative value withdraws the one set before, and with no delay on this pair the result is
    // 0 again.
    ASSERT_EQ(vls_set_rt(p.a, -1), 0);
    EXPECT_EQ(RT(p.a, NEBU_RT_GUARD), 0u);
}

// Several writers and a reader on one channel while the writer's side closes:
// every writer's datagrams arrive in its own order, serial numbers never go
// backwards, and the race with close is clean (run under the sanitizers).
TEST(Pair, ConcurrentWritersReaderAndCloseRace) {
    Pair p;
    constexpr int kWriters = 4;
    // Holds the writers back until the reader exists too, so that all of them run at the same
    // time.
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    std::atomic<int> bad_results{0};
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            while (!go.load()) std::this_thread::yield();
            for (uint32_t i = 0;; ++i) {
                const int r = write_dg(p.a, payload(static_cast<uint32_t>(w), i), 8);
                // The close of p.a is the writers' only way out; any other result that is not 64
                // is counted, and the loop goes on.
                if (r == NEBU_ER_INVALID_SID) return;
                if (r != 64) ++bad_results;
                if (i % 64 == 63) std::this_thread::yield();
            }
        });
    }
    // These plain variables need no lock: only the reader thread changes them, and the main thread
    // looks at them after joining it.
    std::vector<int64_t> last(kWriters, -1);
    int64_t last_sn = -1;
    int lost_flags = 0, delivered = 0, end = 0;
    std::thread reader([&] {
        char buf[kCap];
        for (;;) {
            int sn = -1;
            unsigned char lost = 0;
            const int n = NEBU_Session_Read_Check_Lost(p.b, buf, kCap, 5000, &sn, &lost, 8);
            if (n < 0) {
                end = n;
                return;
            }
            const uint32_t w = tag_of(buf);
            // The range test on w must come first, since it guards the index into last. Order is
            // checked as strictly rising and not as consecutive, because datagrams dropped by a
            // full queue leave gaps.
            if (w >= kWriters || static_cast<int64_t>(index_of(buf)) <= last[w] || sn <= last_sn) {
                ++bad_results;
            } else {
                last[w] = index_of(buf);
            }
            last_sn = sn;
            lost_flags += lost;
            ++delivered;
        }
    });
    go = true;
    std::this_thread::sleep_for(milliseconds(100));
    ASSERT_EQ(vls_close(p.a), 0);
    // The writers stop once they see the closed session. The reader goes on until it has emptied
    // the queue and meets the remote close, so joining both ends every use of p and of the
    // counters.
    for (auto& t : writers) t.join();
    reader.join();
    EXPECT_EQ(bad_results.load(), 0);
    // Gaps can only come from a full receive queue, and then they are reported.
    const vls_stats sb = stats_of(p.b);
    EXPECT_EQ(sb.lost_seen, sb.dropped_full);
    if (sb.dropped_full == 0) {
        EXPECT_EQ(lost_flags, 0);
    }
    EXPECT_GT(delivered, 0);
    // A time-out would also have ended the reader; this result proves that it drained the channel
    // and saw the close.
    EXPECT_EQ(end, NEBU_ER_CLOSED_BY_REMOTE);
}

}  // namespace
