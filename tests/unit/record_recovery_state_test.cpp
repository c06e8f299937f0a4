// The recovery state on its own: the camera's store within its byte budget and
// across the frame-number wrap, the bound on pending requests, and the viewer's
// tracker finding frames missing by number across the wrap, its quick answer to
// whether a deadline passed, checked against the frames one by one, and its asks
// against a simulated camera and lossy link.
#include <gtest/gtest.h>

#include <deque>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "record/recovery_state.hpp"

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
void PrintTo(const StoreCase& c, std::ostream* os) {
    *os << c.name;
}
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
                         ::testing::Values(StoreCase{"Zero", 0},
                                           StoreCase{"SignedEdge", 0x7FFFFFFF},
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

// Beyond a burst of 32, resends take at most half of what a configured pacing lets
// through; without a delay or a rate set, they take no share (the per-chunk
// bounds hold them).
TEST(RecoveryShare, ResendsBeyondABurstTakeHalfThePacing) {
    EXPECT_EQ(resendCostUs(0, 0, 0), 0u);
    EXPECT_EQ(resendCostUs(10, 0, 0), 20000u);            // a pause after every packet
    EXPECT_EQ(resendCostUs(10, 5, 0), 4000u);             // after every fifth
    EXPECT_EQ(resendCostUs(0, 0, 1048 * 100), 20000u);    // 100 full packets a second
    EXPECT_EQ(resendCostUs(10, 0, 1048 * 1000), 20000u);  // the slower of the two
    ResendCursor cur;
    uint64_t now = 1000000;
    int sent = 0;
    for (const uint64_t end = now + 1000000; now < end; now += 1000) {
        while (cur.shareWaitUs(now, 20000) == 0) {
            cur.chargeShare(now, 20000);
            ++sent;
        }
    }
    EXPECT_EQ(sent, 33 + 49);  // the burst at once, then one every 20 ms
    ASSERT_EQ(cur.shareWaitUs(now, 20000), 0u);
    cur.chargeShare(now, 20000);
    EXPECT_EQ(cur.shareWaitUs(now, 20000), 20000u);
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

// A camera paused after each packet longer than the wait for a missing tail, yet
// the frame it is still sending must not be given up; the tail that really stays
// away still is. A pause the viewer knows (the camera tells it, or the viewer
// asked for it with the delay message) is not even taken for a tail: nothing is
// asked for, also when the pause outlasts the budget.
struct PauseCase {
    const char* name;
    uint64_t pauseUs;
    uint16_t toldMs;
    uint16_t askedMs;
};
void PrintTo(const PauseCase& c, std::ostream* os) {
    *os << c.name;
}
class RecoveryTrackerPause : public ::testing::TestWithParam<PauseCase> {};

TEST_P(RecoveryTrackerPause, KeepsAFrameWhoseSenderPausesBetweenChunks) {
    const PauseCase& c = GetParam();
    const bool known = c.toldMs != 0 || c.askedMs != 0;
    RecvTracker t;
    ChannelCounters stats;
    t.seedRttUs(1000);  // a budget of 43 ms
    t.setToldPauseMs(c.toldMs);
    t.setAskedPauseMs(c.askedMs);
    constexpr uint16_t kChunks = 10;
    const uint64_t start = 1000000;
    ChunkRange out[8];
    uint32_t reqNo = 0;
    uint64_t now = start;
    for (uint16_t i = 0; i < kChunks; ++i) {
        for (; now < start + i * c.pauseUs; now += 2000) {
            const size_t n = t.collect(now, ++reqNo, out, 8, stats);
            if (known) ASSERT_EQ(n, 0u) << "asked in the pause before chunk " << i;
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

INSTANTIATE_TEST_SUITE_P(Pauses, RecoveryTrackerPause,
                         ::testing::Values(PauseCase{"Unknown20ms", 20000, 0, 0},
                                           PauseCase{"Told100ms", 100000, 100, 0},
                                           PauseCase{"Asked100ms", 100000, 0, 100},
                                           PauseCase{"ToldLessThanAsked", 100000, 10, 100}),
                         [](const ::testing::TestParamInfo<PauseCase>& i) { return i.param.name; });

// More holes than one request holds: the next request, made at once, asks for
// the rest; they were taken as asked for, and waited a round trip or for ever.
TEST(RecoveryTracker, AsksForTheHolesARequestHadNoRoomFor) {
    RecvTracker t;
    ChannelCounters stats;
    t.setBudgetMs(2000);
    t.seedRttUs(100000);
    constexpr uint16_t kChunks = 400;
    const uint64_t now = 1000000;
    for (uint16_t i = 0; i < kChunks; i += 2)
        ASSERT_EQ(t.onChunk(0, kChunks * 1024, 0, i, false, 0, now, stats),
                  RecvTracker::Verdict::Keep);
    ASSERT_EQ(t.onChunk(1, 100, 0, 0, false, 0, now, stats), RecvTracker::Verdict::Keep);
    std::set<uint32_t> asked;
    ChunkRange out[kChunkReqMaxEntries];
    for (uint32_t reqNo = 1; reqNo <= 3; ++reqNo) {
        const size_t n = t.collect(now + 1000, reqNo, out, kChunkReqMaxEntries, stats);
        for (size_t k = 0; k < n; ++k) {
            ASSERT_EQ(out[k].frmNo, 0u);
            for (uint32_t i = out[k].first; i < uint32_t{out[k].first} + out[k].count; ++i)
                EXPECT_TRUE(asked.insert(i).second) << "chunk " << i << " asked twice";
        }
    }
    EXPECT_EQ(asked.size(), kChunks / 2u);
    EXPECT_EQ(stats.chunksRequested.load(), kChunks / 2u);
}

// A hole found later in a frame was asked for later, and its answer comes later:
// it is asked for again a re-ask interval after its own ask, not with the frame's
// first hole, whose answer was due earlier.
TEST(RecoveryTracker, AsksEachHoleAgainAfterItsOwnAsk) {
    RecvTracker t;
    ChannelCounters stats;
    t.setBudgetMs(2000);
    t.seedRttUs(100000);              // a re-ask interval of 150 ms until answers are timed
    constexpr uint16_t kChunks = 60;  // all but two arrive: no tail to probe
    const uint64_t start = 1000000;
    const auto deliver = [&](uint16_t from, uint16_t to, uint16_t hole, uint64_t at) {
        for (uint16_t i = from; i < to; ++i) {
            if (i != hole) t.onChunk(0, kChunks * 1024, 0, i, false, 0, at, stats);
        }
    };
    ChunkRange out[8];
    const auto ask = [&](uint64_t at, uint32_t reqNo) {
        std::vector<std::pair<uint32_t, uint32_t>> got;
        const size_t n = t.collect(at, reqNo, out, 8, stats);
        for (size_t k = 0; k < n; ++k) got.emplace_back(out[k].first, out[k].count);
        if (n > 0) t.onRequestSent(reqNo, at);
        return got;
    };
    using Asks = std::vector<std::pair<uint32_t, uint32_t>>;
    deliver(0, 10, 1, start);
    EXPECT_EQ(ask(start, 1), (Asks{{1, 1}}));
    deliver(10, 60, 50, start + 3000);
    EXPECT_EQ(ask(start + 3000, 2), (Asks{{50, 1}}));
    EXPECT_EQ(ask(start + 100000, 3), Asks{});
    EXPECT_EQ(ask(start + 150000, 3), (Asks{{1, 1}}));
    EXPECT_EQ(ask(start + 151000, 4), Asks{});
    EXPECT_EQ(ask(start + 153000, 4), (Asks{{50, 1}}));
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

namespace vidlane {
namespace {

// The tracker against a simulated camera and link, in simulated time: the camera
// sends a frame of kChunks every 33 ms at 32 chunks a millisecond, keeps all
// it sent and answers requests in the order they came, resends ahead of new
// chunks; each way takes half the round trip, and what the camera sends is lost
// with a seeded chance. The viewer asks every millisecond, as the receive thread
// does, and reads frames by number as they become whole or are given up.
struct SimRun {
    static constexpr uint32_t kFrames = 150;
    static constexpr uint32_t kChunks = 82;
    static constexpr uint32_t kFrameBytes = 81 * 1024 + 389;
    static constexpr uint64_t kFrameUs = 33333;
    static constexpr uint32_t kPerStep = 4;  // packets the camera sends in a 100 us step

    struct Sent {
        uint64_t at;
        uint64_t seq;
        uint32_t f;
        uint16_t idx;
        bool resent;
        uint32_t reqNo;
        bool operator>(const Sent& o) const { return at != o.at ? at > o.at : seq > o.seq; }
    };
    struct Request {
        uint64_t at;
        uint32_t reqNo;
        std::vector<ChunkRange> ranges;
    };

    std::vector<uint32_t> lostTimes;  // per chunk, how often it was lost
    std::vector<bool> wholeFrame;
    std::vector<std::string> givenUpMs;  // when each frame was read, in ms
    std::vector<std::string> history;    // per chunk: sent, lost (X), asked (W: whole frame)

    void run(uint32_t seed, double loss, uint64_t rttUs) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> coin(0.0, 1.0);
        const auto pick = [&rng](uint32_t n) { return static_cast<uint64_t>(rng() % n); };
        uint64_t lastAt = 0;
        RecvTracker t;
        ChannelCounters stats;
        t.seedRttUs(static_cast<uint32_t>(rttUs));
        const uint64_t oneWay = rttUs / 2;
        constexpr uint64_t start = 1000000;
        const auto ms = [](uint64_t us) { return std::to_string((us - start) / 1000); };
        lostTimes.assign(size_t{kFrames} * kChunks, 0);
        history.assign(size_t{kFrames} * kChunks, "");
        wholeFrame.assign(kFrames, false);
        givenUpMs.clear();
        std::vector<std::vector<bool>> got(kFrames, std::vector<bool>(kChunks, false));
        std::vector<uint32_t> have(kFrames, 0);
        std::vector<uint32_t> sentUpTo(kFrames, 0);
        std::priority_queue<Sent, std::vector<Sent>, std::greater<>> toViewer;
        std::deque<Request> toCamera;
        std::deque<std::pair<ChunkRange, uint32_t>> wants;  // the camera's pending ranges
        uint32_t wantNext = 0;
        uint64_t seq = 0;
        uint32_t newFrame = 0;
        uint32_t reqNo = 0;
        uint32_t next = 0;  // the reader's frame
        const uint64_t end = start + kFrames * kFrameUs + 3000000;
        for (uint64_t now = start; now < end && next < kFrames; now += 100) {
            // The camera: requests that arrived, then resends ahead of new chunks.
            while (!toCamera.empty() && toCamera.front().at <= now) {
                for (const ChunkRange& r : toCamera.front().ranges)
                    wants.emplace_back(r, toCamera.front().reqNo);
                toCamera.pop_front();
            }
            const auto send = [&](uint32_t f, uint16_t idx, bool resent, uint32_t no) {
                history[size_t{f} * kChunks + idx] += (resent ? " resent " : " sent ") + ms(now);
                if (coin(rng) < loss) {
                    history[size_t{f} * kChunks + idx] += "X";
                    ++lostTimes[size_t{f} * kChunks + idx];
                    return;
                }
                // Up to 3 ms of jitter, in order, as through a relay.
                lastAt = std::max(lastAt, now + oneWay + pick(3000));
                toViewer.push(Sent{lastAt, seq++, f, idx, resent, no});
            };
            for (uint32_t n = 0; n < kPerStep; ++n) {
                bool resent = false;
                while (!wants.empty()) {
                    const auto& [r, no] = wants.front();
                    const uint32_t from = r.count == 0 ? 0 : r.first;
                    const uint32_t to =
                        r.count == 0 ? kChunks : std::min<uint32_t>(r.first + r.count, kChunks);
                    const uint32_t i = from + wantNext;
                    if (i >= to || r.frmNo >= kFrames) {
                        wants.pop_front();
                        wantNext = 0;
                        continue;
                    }
                    ++wantNext;
                    if (i >= sentUpTo[r.frmNo]) continue;  // not sent yet, so not kept
                    send(r.frmNo, static_cast<uint16_t>(i), true, no);
                    resent = true;
                    break;
                }
                if (resent) continue;
                if (newFrame >= kFrames || now < start + newFrame * kFrameUs) break;
                send(newFrame, static_cast<uint16_t>(sentUpTo[newFrame]), false, 0);
                if (++sentUpTo[newFrame] == kChunks) ++newFrame;
            }
            // The viewer: what arrived, then its requests once a millisecond.
            while (!toViewer.empty() && toViewer.top().at <= now) {
                const Sent s = toViewer.top();
                toViewer.pop();
                if (s.f < next) continue;
                if (t.onChunk(s.f, kFrameBytes, 0, s.idx, s.resent, s.reqNo, now, stats) ==
                        RecvTracker::Verdict::Keep &&
                    !got[s.f][s.idx]) {
                    got[s.f][s.idx] = true;
                    ++have[s.f];
                }
            }
            if ((now - start) % 1000 == 0) {
                ChunkRange out[kChunkReqMaxEntries];
                for (int round = 0; round < 4; ++round) {
                    const size_t n = t.collect(now, reqNo + 1, out, kChunkReqMaxEntries, stats);
                    if (n == 0) break;
                    ++reqNo;
                    t.onRequestSent(reqNo, now);
                    Request q{now + oneWay, reqNo, std::vector<ChunkRange>(out, out + n)};
                    for (const ChunkRange& r : q.ranges) {
                        if (r.frmNo >= kFrames) continue;
                        const uint32_t from = r.count == 0 ? 0 : r.first;
                        const uint32_t to =
                            r.count == 0 ? kChunks : std::min<uint32_t>(r.first + r.count, kChunks);
                        for (uint32_t i = from; i < to; ++i) {
                            history[size_t{r.frmNo} * kChunks + i] +=
                                " asked " + ms(now) + (r.count == 0 ? "W" : "");
                        }
                    }
                    toCamera.push_back(std::move(q));
                    if (n < kChunkReqMaxEntries) break;
                }
            }
            // The reader, by number.
            while (next < kFrames && (have[next] == kChunks || t.givenUp(next, now))) {
                wholeFrame[next] = have[next] == kChunks;
                givenUpMs.push_back(ms(now));
                t.settle(next++);
            }
        }
    }
};

// Every lost chunk that can still arrive in time is asked for again: at 5 % loss
// and a 100 ms round trip with up to 3 ms of jitter, three asks fit within the
// default budget (three round trips and 40 ms) after a chunk is found missing,
// so every frame none of whose chunks was lost more than three times comes
// whole. A lost answer was asked for again only one and a half round trips after
// the ask, and not while answers to earlier requests were still arriving, even a
// re-ask interval after one of them came a little late, so the third ask came
// too late or never.
TEST(RecoveryTracker, AsksAgainForEveryLostChunkThatCanStillArrive) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        SimRun sim;
        sim.run(seed, 0.05, 100000);
        ASSERT_EQ(sim.givenUpMs.size(), SimRun::kFrames);
        for (uint32_t f = 0; f < SimRun::kFrames; ++f) {
            uint32_t worst = 0;
            std::string missing;
            for (uint32_t i = 0; i < SimRun::kChunks; ++i) {
                const size_t c = size_t{f} * SimRun::kChunks + i;
                worst = std::max(worst, sim.lostTimes[c]);
                if (sim.lostTimes[c] > 0)
                    missing += "\n  chunk " + std::to_string(i) + ":" + sim.history[c];
            }
            // From the second second on, once answers have timed the round trip.
            if (worst <= 3 && f >= 30)
                EXPECT_TRUE(sim.wholeFrame[f])
                    << "frame " << f << " read at " << sim.givenUpMs[f] << " ms" << missing;
        }
    }
}

}  // namespace
}  // namespace vidlane
