// Fault injection: rates with a fixed seed, repeatability, delay, forced
// results, read stalls, mute, and the lost flag of Read_Check_Lost.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <thread>

#include "helpers.hpp"

using namespace vls_test;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// Far above the 64 bytes of each datagram written here, so a read never cuts one short.
constexpr int kCap = 1304;
constexpr uint32_t kN = 10000;

// Writes kN datagrams on a fresh pair with faults f and returns the indices the
// reader got, in arrival order. Reading as we go keeps the receive queue far
// from its bound; clearing the faults at the end releases a held-back datagram.
struct FaultRun {
    std::vector<uint32_t> got;
    vls_stats tx{};
};

// A new pair for each run starts the fault decisions from the same state, which lets two runs with
// one seed be compared index by index. Writing and draining share one thread, so thread timing
// cannot alter the arrival order.
FaultRun run_faults(const vls_faults& f) {
    Pair p;
    FaultRun r;
    EXPECT_EQ(vls_set_faults(p.a, &f), 0);
    char buf[kCap];
    // With a time-out of 0 the loop ends at the first read that finds nothing.
    auto drain = [&] {
        while (NEBU_Session_Read(p.b, buf, kCap, 0, 1) > 0) r.got.push_back(index_of(buf));
    };
    for (uint32_t i = 0; i < kN; ++i) {
        EXPECT_EQ(write_dg(p.a, payload(1, i), 1), 64);
        // Drains after every 256 writes: 39 times in 10000, which leaves the last 16 datagrams to
        // the drain after the loop.
        if (i % 256 == 255) drain();
    }
    EXPECT_EQ(vls_set_faults(p.a, nullptr), 0);
    drain();
    // The counters must be taken before p leaves scope, because its destructor closes the session
    // they belong to.
    r.tx = stats_of(p.a);
    return r;
}

// Binomial count k of n trials at rate p lies within 6 standard deviations
// with overwhelming probability; with a fixed seed the result is also exact
// from run to run, so this bound only guards the rate being applied right.
void expect_rate(uint64_t k, double n, double p, const char* what) {
    // For the loss case, n = 10000 and p = 0.05 give a mean of 500 and a deviation of about 21.8,
    // so roughly 370 to 630 losses pass.
    const double mean = n * p, sd = std::sqrt(n * p * (1 - p));
    EXPECT_NEAR(static_cast<double>(k), mean, 6 * sd) << what;
}

struct FaultCase {
    const char* name;
    vls_faults faults;
    void (*check)(const FaultRun&);
};

// Loss alone must neither reorder nor copy. The order check comes first because adjacent_find sees
// every repeat only in a sorted sequence.
void check_loss(const FaultRun& r) {
    expect_rate(kN - r.got.size(), kN, 0.05, "lost datagrams");
    EXPECT_EQ(r.tx.dropped_loss, kN - r.got.size());
    EXPECT_TRUE(std::is_sorted(r.got.begin(), r.got.end()));
    EXPECT_EQ(std::adjacent_find(r.got.begin(), r.got.end()), r.got.end()) << "no copies";
}

// A copy has to arrive beside its original: is_sorted accepts equal neighbours but not a copy that
// turns up after a later index. The map then shows that no index is missing and that none came
// more than twice.
void check_duplicate(const FaultRun& r) {
    expect_rate(r.tx.duplicated, kN, 0.10, "duplicated datagrams");
    EXPECT_EQ(r.got.size(), kN + r.tx.duplicated);
    EXPECT_TRUE(std::is_sorted(r.got.begin(), r.got.end()));
    std::map<uint32_t, int> seen;
    for (uint32_t i : r.got) ++seen[i];
    EXPECT_EQ(seen.size(), kN) << "every datagram arrives";
    for (auto& [i, c] : seen) ASSERT_LE(c, 2) << i;
}

// At p = 0.10 the expected share is 0.0909, about 909 holds in 10000 writes, fewer than the 1000 a
// plain rate would give.
void check_reorder(const FaultRun& r) {
    // A datagram is held only when none is held already: rate p/(1+p) of writes.
    expect_rate(r.tx.reordered, kN, 0.10 / 1.10, "held-back datagrams");
    std::vector<uint32_t> sorted = r.got;
    std::sort(sorted.begin(), sorted.end());
    // The size must be right before the loops below index sorted and r.got up to kN - 1, hence an
    // assertion that ends the check.
    ASSERT_EQ(sorted.size(), kN);
    for (uint32_t i = 0; i < kN; ++i) ASSERT_EQ(sorted[i], i) << "same multiset";
    EXPECT_FALSE(std::is_sorted(r.got.begin(), r.got.end()));
    // Held one behind the next: no datagram moves more than one place.
    for (uint32_t pos = 0; pos < kN; ++pos)
        ASSERT_LE(std::abs(static_cast<int64_t>(r.got[pos]) - pos), 1) << pos;
    // Counts the places where an index is followed by a smaller one. Holding 5 back gives 4, 6, 5,
    // 7, which has exactly one such place.
    uint64_t swaps = 0;
    for (uint32_t pos = 0; pos + 1 < kN; ++pos) swaps += r.got[pos] > r.got[pos + 1];
    // Each hold swaps two neighbours, except a hold of the very last datagram.
    EXPECT_LE(r.tx.reordered - swaps, 1u);
    EXPECT_LE(swaps, r.tx.reordered);
}

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, AppliedAtRateAndRepeatableWithSeed) {
    const FaultCase& c = GetParam();
    const FaultRun first = run_faults(c.faults);
    c.check(first);
    const FaultRun again = run_faults(c.faults);
    EXPECT_EQ(first.got, again.got) << "same seed, same decisions";
    vls_faults other = c.faults;
    // XOR with a nonzero constant always yields a different seed while the rates stay the same.
    other.seed ^= 0x5eed;
    EXPECT_NE(run_faults(other).got, first.got) << "the seed matters";
}

INSTANTIATE_TEST_SUITE_P(
    Rates, Faults,
    ::testing::Values(FaultCase{"loss", {11, 0.05, 0, 0, 0, 0}, check_loss},
                      FaultCase{"duplicate", {12, 0, 0.10, 0, 0, 0}, check_duplicate},
                      FaultCase{"reorder", {13, 0, 0, 0.10, 0, 0}, check_reorder}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Checks the delay only as a lower bound, since a loaded machine may deliver later, and does not
// require the datagrams to arrive in order.
TEST(FaultDelay, DatagramReadableNotBeforeItsDueTime) {
    Pair p;
    const vls_faults f{1, 0, 0, 0, 40, 30};
    ASSERT_EQ(vls_set_faults(p.a, &f), 0);
    EXPECT_EQ(RT(p.a, NEBU_RT_GUARD), 40u) << "one delayed direction";
    constexpr uint32_t kCount = 40;
    std::vector<Clock::time_point> sent(kCount);
    for (uint32_t i = 0; i < kCount; ++i) {
        // Stamped before the write, so the stamp is never later than the start of the delay and
        // the 40 ms bound cannot fail through scheduling.
        sent[i] = Clock::now();
        ASSERT_EQ(write_dg(p.a, payload(2, i), 2), 64);
        std::this_thread::sleep_for(milliseconds(1));
    }
    char buf[kCap];
    std::vector<uint32_t> got;
    while (got.size() < kCount) {
        // The 3000 ms limit turns a missing datagram into a failed assertion instead of an endless
        // loop.
        const int n = NEBU_Session_Read(p.b, buf, kCap, 3000, 2);
        ASSERT_EQ(n, 64) << "delayed datagrams arrive";
        const uint32_t i = index_of(buf);
        ASSERT_LT(i, kCount);
        EXPECT_GE(Clock::now() - sent[i], milliseconds(40)) << "datagram " << i << " early";
        got.push_back(i);
    }
    // With exactly kCount entries, sorting and comparing with 0 to 39 proves that each datagram
    // came once.
    std::sort(got.begin(), got.end());
    for (uint32_t i = 0; i < kCount; ++i) EXPECT_EQ(got[i], i);

    // The faults are set on p.b, yet the value read from p.a grows from 40 to 80: it adds up the
    // delays of both directions.
    ASSERT_EQ(vls_set_faults(p.b, &f), 0);
    EXPECT_EQ(RT(p.a, NEBU_RT_GUARD), 80u) << "both directions delayed";
}

// The close comes while the datagrams are still waiting out their 200 ms. The peer must then get
// the close and not data, so what was not yet due is dropped.
TEST(FaultDelay, CloseWithDatagramsStillDelayedIsClean) {
    Pair p;
    const vls_faults f{1, 0, 0, 0, 200, 0};
    ASSERT_EQ(vls_set_faults(p.a, &f), 0);
    for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(write_dg(p.a, payload(2, i), 2), 64);
    EXPECT_EQ(vls_close(p.a), 0);
    char buf[kCap];
    EXPECT_EQ(NEBU_Session_Read(p.b, buf, kCap, 1000, 2), NEBU_ER_CLOSED_BY_REMOTE);
}

struct ForceCase {
    const char* name;
    int op;
    int channel;      // channel the force applies to (-1: any)
    int probe_other;  // a channel that must stay unaffected (-1: none)
};

class ForcedResult : public ::testing::TestWithParam<ForceCase> {};

// Forces two results, then checks that exactly two calls return them and that those calls had no
// other effect: a forced read leaves its datagram queued, and a forced write sends nothing.
TEST_P(ForcedResult, NextCallsReturnItThenNormal) {
    const ForceCase& c = GetParam();
    Pair p;
    constexpr int kForced = -22, kTimes = 2;
    // A force on any channel is tried on channel 10, an arbitrary choice.
    const unsigned char ch = c.channel < 0 ? 10 : static_cast<unsigned char>(c.channel);
    // The force is set on the end that makes the call: p.a writes and p.b reads.
    ASSERT_EQ(vls_force_result(c.op == VLS_OP_WRITE ? p.a : p.b, c.op, c.channel, kForced, kTimes), 0);
    char buf[kCap];
    auto call = [&](unsigned char on) {
        if (c.op == VLS_OP_WRITE) return write_dg(p.a, payload(on, 0), on);
        return NEBU_Session_Read(p.b, buf, kCap, 0, on);
    };
    if (c.op == VLS_OP_READ) {
        // Data is waiting: a forced read does not consume it.
        ASSERT_EQ(write_dg(p.a, payload(ch, 5), ch), 64);
        if (c.probe_other >= 0) {
            // A read probe needs a datagram of its own on the other channel, or it would time out
            // even when unaffected.
            ASSERT_EQ(write_dg(p.a, payload(0, 6), static_cast<unsigned char>(c.probe_other)), 64);
        }
    }
    if (c.probe_other >= 0) {
        // Probing while the force is still pending also shows that a call on another channel does
        // not use up one of the kTimes results.
        const int r = call(static_cast<unsigned char>(c.probe_other));
        EXPECT_EQ(r, 64) << "other channels unaffected";
    }
    for (int i = 0; i < kTimes; ++i) EXPECT_EQ(call(ch), kForced) << i;
    EXPECT_EQ(call(ch), 64) << "then back to normal";
    if (c.op == VLS_OP_READ) {
        // Index 5 is the datagram queued before the forced reads; the probe's datagram carried 6,
        // so this cannot be left over in buf.
        EXPECT_EQ(index_of(buf), 5u);
    } else {
        // Three writes were made on ch and two were forced, so one datagram is readable and the
        // next read finds nothing.
        EXPECT_EQ(NEBU_Session_Read(p.b, buf, kCap, 0, ch), 64) << "only the unforced write was sent";
        EXPECT_EQ(NEBU_Session_Read(p.b, buf, kCap, 0, ch), NEBU_ER_TIMEOUT);
    }
}

INSTANTIATE_TEST_SUITE_P(Ops, ForcedResult,
                         ::testing::Values(ForceCase{"write_channel", VLS_OP_WRITE, 3, 4},
                                           ForceCase{"write_any", VLS_OP_WRITE, -1, -1},
                                           ForceCase{"read_channel", VLS_OP_READ, 3, 4},
                                           ForceCase{"read_any", VLS_OP_READ, -1, -1}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The stall of 150 ms comes on top of the read's own time-out, which is 0 here, and delays a
// successful read as much as an empty one. Setting it to 0 turns it off again.
TEST(ReadStall, EveryReadBlocksFirstEvenWithDataWaiting) {
    Pair p;
    char buf[kCap];
    ASSERT_EQ(write_dg(p.a, payload(0, 1), 0), 64);
    ASSERT_EQ(vls_set_read_stall(p.b, 150), 0);
    const auto t0 = Clock::now();
    EXPECT_EQ(NEBU_Session_Read(p.b, buf, kCap, 0, 0), 64);
    EXPECT_GE(Clock::now() - t0, milliseconds(150));
    const auto t1 = Clock::now();
    EXPECT_EQ(NEBU_Session_Read(p.b, buf, kCap, 0, 0), NEBU_ER_TIMEOUT);
    EXPECT_GE(Clock::now() - t1, milliseconds(150)) << "also when nothing is there";
    ASSERT_EQ(vls_set_read_stall(p.b, 0), 0);
    ASSERT_EQ(write_dg(p.a, payload(0, 2), 0), 64);
    EXPECT_EQ(NEBU_Session_Read(p.b, buf, kCap, 0, 0), 64);
}

TEST(Mute, MutedPairPeerSeesRemoteTimeout) {
    Pair p;
    // The 300 ms is how long p.b tolerates silence before it gives up on the peer, and the test
    // measures against it below.
    ASSERT_EQ(vls_set_keepalive(p.b, 50, 300), 0);
    ASSERT_EQ(vls_set_mute(p.a, 1), 0);
    const auto t0 = Clock::now();
    ASSERT_EQ(write_dg(p.a, payload(0, 1), 0), 64) << "a muted side still accepts writes";
    char buf[kCap];
    int r = NEBU_ER_TIMEOUT;
    // Each read may time out several times before the session is given up. After 10 seconds the
    // loop stops with r still a time-out, which fails the check below.
    while (r == NEBU_ER_TIMEOUT && Clock::now() - t0 < std::chrono::seconds(10))
        r = NEBU_Session_Read(p.b, buf, kCap, 1000, 0);
    EXPECT_EQ(r, NEBU_ER_REMOTE_TIMEOUT) << "the muted datagram never arrives";
    EXPECT_GE(Clock::now() - t0, milliseconds(300));
    EXPECT_EQ(write_dg(p.b, payload(0, 1), 0), NEBU_ER_REMOTE_TIMEOUT);
}

// Compares the reader's view of the gaps with the writer's count of drops. Serial numbers run per
// channel, so a loss on channel 9 must not raise the flag on channel 2.
TEST(LostFlag, ReportedAfterGapsWithSerialNumbersPerChannel) {
    Pair p;
    const vls_faults f{21, 0.3, 0, 0, 0, 0};
    ASSERT_EQ(vls_set_faults(p.a, &f), 0);
    constexpr uint32_t kPer = 300;
    for (uint32_t i = 0; i < kPer; ++i)
        for (unsigned char ch : {2, 9}) ASSERT_EQ(write_dg(p.a, payload(ch, i), ch), 64);
    // A last datagram per channel without loss makes every gap visible.
    ASSERT_EQ(vls_set_faults(p.a, nullptr), 0);
    for (unsigned char ch : {2, 9}) ASSERT_EQ(write_dg(p.a, payload(ch, kPer), ch), 64);

    char buf[kCap];
    uint64_t missing = 0;
    for (unsigned char ch : {2, 9}) {
        // Starting at -1 lets a loss of the very first datagrams count: if serial 1 arrives first,
        // one is missing and the flag must be set.
        int prev = -1, flagged = 0;
        for (;;) {
            int sn = -1;
            unsigned char lost = 0;
            const int n = NEBU_Session_Read_Check_Lost(p.b, buf, kCap, 0, &sn, &lost, ch);
            if (n == NEBU_ER_TIMEOUT) break;
            ASSERT_EQ(n, 64);
            ASSERT_EQ(static_cast<int>(index_of(buf)), sn) << "serial numbers count writes per channel";
            ASSERT_GT(sn, prev);
            EXPECT_EQ(lost, sn != prev + 1 ? 1 : 0) << "sn " << sn << " after " << prev;
            flagged += lost;
            // Serial 4 after serial 1 means 4 - 1 - 1 = 2 datagrams are missing, although the flag
            // is raised only once for that gap.
            missing += static_cast<uint64_t>(sn - prev - 1);
            prev = sn;
        }
        EXPECT_EQ(prev, static_cast<int>(kPer));
        // Without at least one flagged gap, the comparisons above would prove nothing about the
        // flag.
        EXPECT_GT(flagged, 0);
    }
    EXPECT_EQ(missing, stats_of(p.a).dropped_loss);
    EXPECT_EQ(stats_of(p.b).lost_seen, missing);
    // Null out-pointers are accepted.
    ASSERT_EQ(write_dg(p.a, payload(2, 0), 2), 64);
    EXPECT_EQ(NEBU_Session_Read_Check_Lost(p.b, buf, kCap, 0, nullptr, nullptr, 2), 64);
}

TEST(FaultArgs, RejectsRatesOutsideRange) {
    Pair p;
    // Each row puts one field out of range. NAN needs its own row because it compares false with
    // both bounds, so a test for "below 0 or above 1" lets it through.
    const std::vector<vls_faults> bad = {
        {1, -0.1, 0, 0, 0, 0}, {1, 1.5, 0, 0, 0, 0}, {1, 0, 2, 0, 0, 0},
        {1, 0, 0, NAN, 0, 0},  {1, 0, 0, 0, -1, 0},  {1, 0, 0, 0, 0, -3}};
    for (const auto& f : bad) EXPECT_EQ(vls_set_faults(p.a, &f), VLS_ER_INVALID_ARG);
    // A null fault set is valid elsewhere in these tests, where it clears the faults, so the
    // unknown session is the only reason for the error.
    EXPECT_EQ(vls_set_faults(1 << 30, nullptr), NEBU_ER_INVALID_SID);
}

}  // namespace
