// The recovery state on its own: the camera's store within its byte budget and
// across the frame-number wrap, the bound on pending requests, and the viewer's
// tracker finding frames missing by number across the wrap, and its quick
// answer to whether a deadline passed, checked against the frames one by one.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <utility>
#include <vector>

#include "recovery/recovery.hpp"

namespace vidlane {
namespace {

NodePtr sentChunk(uint32_t frmNo, uint16_t idx, uint32_t len = 100) {
    NodePtr n = PacketNode_NewWithRoom(kHeadSize, len);
    n->frmNo = frmNo;
    n->pktIdx = idx;
    n->frmSize = 3 * len;
    return n;
}

struct StoreCase {
    const char* name;
    uint32_t firstFrame;  // three frames of three chunks from here
};
void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }
class RecoveryStore : public ::testing::TestWithParam<StoreCase> {};

// With room for seven packets, the oldest two go; the rest are found by frame and
// index, wherever the numbers wrap.
TEST_P(RecoveryStore, KeepsTheNewestWithinItsBudget) {
    const uint32_t f0 = GetParam().firstFrame;
    ResendStore store;
    store.setBudget(7 * (kHeadSize + 100));
    for (uint32_t f = 0; f < 3; ++f)
        for (uint16_t i = 0; i < 3; ++i) store.keep(sentChunk(f0 + f, i));
    EXPECT_EQ(store.count(), 7u);
    EXPECT_EQ(store.find(f0, 0), nullptr);
    EXPECT_EQ(store.find(f0, 1), nullptr);
    for (uint32_t f = 0; f < 3; ++f) {
        for (uint16_t i = 0; i < 3; ++i) {
            if (f == 0 && i < 2) continue;
            const PacketNode* n = store.find(f0 + f, i);
            ASSERT_NE(n, nullptr) << f << "/" << i;
            EXPECT_EQ(n->frmNo, f0 + f);
            EXPECT_EQ(n->pktIdx, i);
        }
    }
    EXPECT_EQ(store.find(f0 + 1, 3), nullptr);
    EXPECT_EQ(store.find(f0 + 3, 0), nullptr);
    EXPECT_EQ(store.find(f0 - 1, 0), nullptr);
    // What an answer to a whole frame or a range starts from.
    ASSERT_NE(store.firstKept(f0), nullptr);
    EXPECT_EQ(store.firstKept(f0)->pktIdx, 2u);
    ASSERT_NE(store.firstKept(f0 + 2), nullptr);
    EXPECT_EQ(store.firstKept(f0 + 2)->pktIdx, 0u);
    EXPECT_EQ(store.firstKept(f0 + 3), nullptr);
    EXPECT_EQ(store.firstKept(f0 - 1), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Wrap, RecoveryStore,
                         ::testing::Values(StoreCase{"Zero", 0}, StoreCase{"SignedEdge", 0x7FFFFFFF},
                                           StoreCase{"UnsignedEdge", 0xFFFFFFFE}),
                         [](const ::testing::TestParamInfo<StoreCase>& i) { return i.param.name; });

TEST(RecoveryWants, RefusesBeyondItsBound) {
    ResendWants wants;
    for (size_t i = 0; i < ResendWants::kMaxRanges; ++i) {
        ASSERT_TRUE(wants.push(ResendWant{ChunkRange{static_cast<uint32_t>(i), 0, 1}, 1}));
    }
    EXPECT_FALSE(wants.push(ResendWant{ChunkRange{0, 0, 1}, 2}));
    ResendWant w;
    ASSERT_TRUE(wants.pop(w));
    EXPECT_EQ(w.range.frmNo, 0u);
    EXPECT_TRUE(wants.push(ResendWant{ChunkRange{9, 0, 1}, 2}));
}

// Frames passed over by number are asked for whole, also across the wrap, and a
// repeated chunk is recognised.
TEST(RecoveryTracker, FindsFramesMissingAcrossTheWrap) {
    RecvTracker t;
    ChannelCounters stats;
    t.setBudgetMs(2000);
    t.settle(0x7FFFFFFFu);  // the reader moves on in steps, never backwards
    t.settle(0xFFFFFFFDu);
    const uint64_t now = 1000000;
    EXPECT_EQ(t.onChunk(0xFFFFFFFEu, 100, 0, 0, false, 0, now, stats), RecvTracker::Verdict::Keep);
    EXPECT_EQ(t.onChunk(1, 100, 0, 0, false, 0, now + 10, stats), RecvTracker::Verdict::Keep);
    EXPECT_EQ(t.onChunk(1, 100, 0, 0, false, 0, now + 20, stats), RecvTracker::Verdict::Duplicate);
    ChunkRange out[8];
    ASSERT_EQ(t.collect(now + 30, 1, out, 8, stats), 2u);
    EXPECT_EQ(out[0].frmNo, 0xFFFFFFFFu);
    EXPECT_EQ(out[0].count, 0u);
    EXPECT_EQ(out[1].frmNo, 0u);
    EXPECT_EQ(out[1].count, 0u);
    EXPECT_FALSE(t.givenUp(0xFFFFFFFFu, now + 30));
    EXPECT_TRUE(t.givenUp(0xFFFFFFFFu, now + 30 + 2000 * 1000));
    EXPECT_TRUE(t.givenUp(0xFFFFFFF0u, now));
    EXPECT_FALSE(t.givenUp(5, now + 30 + 2000 * 1000));
}

// A frame more than the tracker follows ahead of the reader makes it forget the
// oldest; a late chunk of one of those is dropped as too late (the reader gives
// the frame up), not taken for a frame four billion ahead, which made the tracker
// try to follow every frame in between.
TEST(RecoveryTracker, DropsALateChunkOfAFrameItForgot) {
    RecvTracker t;
    ChannelCounters stats;
    t.setBudgetMs(2000);
    const uint64_t now = 1000000;
    const uint32_t ahead = RecvTracker::kMaxTracked + 488;
    ASSERT_EQ(t.onChunk(ahead, 4096, 0, 0, false, 0, now, stats), RecvTracker::Verdict::Keep);
    for (const bool resent : {false, true}) {
        EXPECT_EQ(t.onChunk(100, 4096, 0, 0, resent, 1, now + 10, stats),
                  RecvTracker::Verdict::TooLate);
        EXPECT_EQ(
            t.onChunk(ahead - RecvTracker::kMaxTracked, 4096, 0, 0, resent, 1, now + 10, stats),
            RecvTracker::Verdict::TooLate);
    }
    // The oldest frame still followed takes its chunk.
    EXPECT_EQ(
        t.onChunk(ahead - RecvTracker::kMaxTracked + 1, 4096, 0, 0, false, 0, now + 10, stats),
        RecvTracker::Verdict::Keep);
    t.onDropped(100, 4096, 0, now + 20);
    EXPECT_TRUE(t.givenUp(100, now + 20));
    EXPECT_FALSE(t.givenUp(ahead, now + 20));
    EXPECT_EQ(t.onChunk(ahead, 4096, 0, 0, false, 0, now + 30, stats),
              RecvTracker::Verdict::Duplicate);
    EXPECT_EQ(t.onChunk(ahead, 4096, 0, 1, false, 0, now + 30, stats), RecvTracker::Verdict::Keep);
}

// A camera told to pause 20 ms after each packet: each pause outlasts the wait for
// a missing tail, yet the frame it is still sending must not be given up; the tail
// that really stays away still is.
TEST(RecoveryTracker, KeepsAFrameWhoseSenderPausesBetweenChunks) {
    RecvTracker t;
    ChannelCounters stats;
    t.seedRttUs(1000);
    constexpr uint16_t kChunks = 10;
    constexpr uint64_t kPauseUs = 20000;
    const uint64_t start = 1000000;
    ChunkRange out[8];
    uint32_t reqNo = 0;
    uint64_t now = start;
    for (uint16_t i = 0; i < kChunks; ++i) {
        for (; now < start + i * kPauseUs; now += 2000) {
            t.collect(now, ++reqNo, out, 8, stats);
            ASSERT_FALSE(t.givenUp(0, now)) << "given up before chunk " << i;
        }
        ASSERT_EQ(t.onChunk(0, kChunks * 1024, 0, i, false, 0, now, stats),
                  RecvTracker::Verdict::Keep)
            << "chunk " << i;
    }
    EXPECT_EQ(t.onChunk(1, 3 * 1024, 0, 0, false, 0, now, stats), RecvTracker::Verdict::Keep);
    for (const uint64_t end = now + 2000 * 1000; now < end && !t.givenUp(1, now); now += 2000)
        t.collect(now, ++reqNo, out, 8, stats);
    EXPECT_TRUE(t.givenUp(1, now)) << "a tail that never comes is given up";
}

// deadlinePassed keeps the earliest deadline it knows instead of walking every
// frame for every packet. A seeded random run of chunks (some resent, some
// dropped, some taken back for want of memory), requests, settles, forgets and
// budget changes checks each of its
// answers against the frames' own deadlines, as givenUp sees them, and that a
// chunk ends every frame before its own.
TEST(RecoveryTracker, TellsWhenADeadlinePassedAsTheFramesDo) {
    constexpr uint32_t kChunks = 4;
    constexpr uint32_t kFrameBytes = kChunks * 1024;
    for (const uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        const auto pick = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
        RecvTracker t;
        ChannelCounters stats;
        t.setBudgetMs(20);
        std::set<std::pair<uint32_t, uint16_t>> kept;
        uint32_t settled = 0;  // frames below it are the reader's
        uint32_t newest = 0;
        uint64_t now = 1000000;
        uint64_t since = now;
        uint32_t reqNo = 0;
        int passed = 0;
        ChunkRange out[64];
        for (int step = 0; step < 4000; ++step) {
            now += pick(4) == 0 ? 1000 * pick(30) : pick(400);
            switch (pick(12)) {
                case 0:
                    t.setBudgetMs(5 + pick(40));
                    break;
                case 1:
                    t.collect(now, ++reqNo, out, 64, stats);
                    break;
                case 2:
                    if (settled != newest) t.settle(settled++);
                    break;
                case 3:
                    if (pick(20) == 0) {
                        t.forget();
                        kept.clear();
                    }
                    break;
                case 4:
                    t.onDropped(newest, kFrameBytes, 0, now);
                    break;
                case 5:
                    // A chunk that found no memory after all is missing again.
                    if (!kept.empty() && pick(4) == 0) {
                        const auto it =
                            std::next(kept.begin(), pick(static_cast<uint32_t>(kept.size())));
                        t.unmark(it->first, it->second);
                        kept.erase(it);
                    }
                    break;
                default: {
                    // Mostly the newest frame or the next; now and then a late one.
                    const uint32_t f = pick(8) == 0 ? settled + pick(newest - settled + 1)
                                                    : newest + (pick(3) == 0 ? 1 : 0);
                    const auto idx = static_cast<uint16_t>(pick(kChunks));
                    const bool resent = pick(6) == 0;
                    if (t.onChunk(f, kFrameBytes, 0, idx, resent, reqNo, now, stats) ==
                        RecvTracker::Verdict::Keep) {
                        kept.insert({f, idx});
                    }
                    newest = std::max(newest, f);
                    // Every earlier frame has ended: its deadline runs.
                    for (uint32_t g = settled; g < f; ++g)
                        ASSERT_TRUE(t.givenUp(g, UINT64_MAX / 2))
                            << "frame " << g << " step " << step;
                }
            }
            bool expected = false;
            for (uint32_t f = settled; f <= newest && !expected; ++f) {
                uint32_t have = 0;
                for (uint16_t i = 0; i < kChunks; ++i) have += kept.count({f, i}) ? 1 : 0;
                expected = have < kChunks && t.givenUp(f, now) && !t.givenUp(f, since);
            }
            ASSERT_EQ(t.deadlinePassed(since, now), expected) << "step " << step;
            passed += expected ? 1 : 0;
            since = now;
        }
        EXPECT_GT(passed, 20) << "the run must pass deadlines to check anything";
    }
}

}  // namespace
}  // namespace vidlane
