// The recovery state on its own: the camera's store within its byte budget and
// across the frame-number wrap, the bound on pending requests, and the viewer's
// tracker finding frames missing by number across the wrap.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vidlane
