/*
 * Exercises the packet queue and its nodes through the free functions that callers use, from null
 * arguments up to two producers racing one consumer. Nodes are built by makeNode, handed over by
 * push and taken back out by drain, which checks the running totals after each pop. The
 * table-driven cases then compare what is left, and in which order, with the expected list. Since
 * a queue appends at its tail, tests that unlink nodes push one more afterwards to show that the
 * tail still points at a live place.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "queue/packet_queue.hpp"

namespace vidlane {
namespace {

// A node numbered frmNo whose payload is len bytes of value fill.
NodePtr makeNode(uint32_t frmNo, uint32_t len, uint8_t fill = 0xAB) {
    std::vector<uint8_t> src(len, fill);
    NodePtr n = PacketNode_New(src.data(), len);
    EXPECT_NE(n, nullptr);
    if (n) n->frmNo = frmNo;
    return n;
}

// Push takes the pointer by reference and empties it once the queue owns the node. The null check
// matters for an empty payload, where the returned length is 0, just as it is for a refused push.
void push(PacketQueue* q, uint32_t frmNo, uint32_t len) {
    NodePtr n = makeNode(frmNo, len);
    ASSERT_EQ(PacketQueue_Push(q, n), len);
    ASSERT_EQ(n, nullptr);
}

// Empties q by popping and returns (frmNo, length) of every node in order; checks
// that count and bytes always agree with what is left.
std::vector<std::pair<uint32_t, uint32_t>> drain(PacketQueue* q) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    // Both totals are read once before the first pop and then counted down here, so an error in
    // the queue's own bookkeeping shows at the exact node where it happens.
    uint32_t bytesLeft = PacketQueue_Bytes(q);
    int32_t countLeft = PacketQueue_Count(q);
    while (NodePtr n = PacketQueue_Pop(q)) {
        EXPECT_EQ(n->next, nullptr);
        bytesLeft -= n->length;
        --countLeft;
        EXPECT_EQ(PacketQueue_Bytes(q), bytesLeft);
        EXPECT_EQ(PacketQueue_Count(q), countLeft);
        // The charge adds a fixed cost per node to the payload bytes: two nodes with 7 bytes
        // between them are charged 7 + 2 * kNodeCharge. The 64-bit operand keeps the expected sum
        // from wrapping in 32 bits.
        EXPECT_EQ(PacketQueue_Charge(q), bytesLeft + uint64_t{kNodeCharge} * countLeft);
        out.emplace_back(n->frmNo, n->length);
    }
    EXPECT_EQ(PacketQueue_Count(q), 0);
    EXPECT_EQ(PacketQueue_Bytes(q), 0u);
    EXPECT_EQ(PacketQueue_Charge(q), 0u);
    return out;
}

TEST(CorePacketQueue, NullQueueDoesNothingAndKeepsTheNodeWithTheCaller) {
    NodePtr n = makeNode(3, 10);
    EXPECT_EQ(PacketQueue_Push(nullptr, n), 0u);
    ASSERT_NE(n, nullptr);  // still the caller's
    EXPECT_EQ(PacketQueue_Pop(nullptr), nullptr);
    EXPECT_EQ(PacketQueue_Head(nullptr), nullptr);
    EXPECT_EQ(PacketQueue_TakeFrmNo(nullptr, 3), nullptr);
    EXPECT_EQ(PacketQueue_Bytes(nullptr), 0u);
    EXPECT_EQ(PacketQueue_Count(nullptr), 0);
    EXPECT_EQ(PacketQueue_CountFrmNo(nullptr, 3), 0);
    // Three different non-zero values, so that even a write of zero through one of the pointers
    // would be noticed.
    uint32_t size = 77, info = 88, counter = 5;
    PacketQueue_GetFrmInfo(nullptr, 3, &size, &info);
    EXPECT_EQ(size, 77u);
    EXPECT_EQ(info, 88u);
    // A null queue leaves the counter alone, unlike an empty one, which advances it.
    EXPECT_EQ(PacketQueue_IsSeen(nullptr, 9, &counter), 0);
    EXPECT_EQ(counter, 5u);
    PacketQueue_Destroy(nullptr);

    auto q = PacketQueue_Create();
    // The reverse case: a real queue given no node must refuse it and count nothing.
    NodePtr none;
    EXPECT_EQ(PacketQueue_Push(q.get(), none), 0u);
    EXPECT_EQ(PacketQueue_Count(q.get()), 0);
}

TEST(CorePacketQueue, NodeInitCopiesOnceAndClearsHeaderFields) {
    EXPECT_EQ(PacketNode_Init(nullptr, "x", 1), 0);

    PacketNode node;
    // Stale values in the header fields and a successor, all of which Init has to clear, as a node
    // may be initialised more than once.
    node.frmNo = 9;
    node.frmSize = 9;
    node.pktIdx = 9;
    node.frmInfoSize = 9;
    node.next = std::make_unique<PacketNode>();
    const char src[] = "abcdef";
    // The length is 6, without the terminating zero of the array: the copy goes by the length
    // passed in and not by the string.
    ASSERT_EQ(PacketNode_Init(&node, src, 6), 1);
    EXPECT_EQ(node.next, nullptr);
    EXPECT_EQ(node.length, 6u);
    EXPECT_EQ(node.frmNo, 0u);
    EXPECT_EQ(node.frmSize, 0u);
    EXPECT_EQ(node.pktIdx, 0);
    EXPECT_EQ(node.frmInfoSize, 0);
    ASSERT_NE(node.data, nullptr);
    EXPECT_NE(static_cast<const void*>(node.data.get()), static_cast<const void*>(src));
    EXPECT_EQ(std::memcmp(node.data.get(), src, 6), 0);

    // Initialising again with length 0 drops the earlier buffer and leaves no data pointer,
    // although the source is not null.
    ASSERT_EQ(PacketNode_Init(&node, src, 0), 1);
    EXPECT_EQ(node.data, nullptr);
    EXPECT_EQ(node.length, 0u);
}

TEST(CorePacketQueue, FifoKeepsCountAndBytesAndTheTailAfterEmptying) {
    auto q = PacketQueue_Create();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(PacketQueue_Pop(q.get()), nullptr);
    EXPECT_EQ(PacketQueue_Count(q.get()), 0);
    EXPECT_EQ(PacketQueue_Bytes(q.get()), 0u);

    push(q.get(), 1, 100);  // A
    push(q.get(), 2, 50);   // B
    ASSERT_EQ(PacketQueue_Head(q.get())->frmNo, 1u);
    EXPECT_EQ(PacketQueue_Count(q.get()), 2);  // Head leaves the node in place

    NodePtr a = PacketQueue_Pop(q.get());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->length, 100u);
    EXPECT_EQ(a->next, nullptr);
    EXPECT_EQ(PacketQueue_Count(q.get()), 1);
    EXPECT_EQ(PacketQueue_Bytes(q.get()), 50u);
    NodePtr b = PacketQueue_Pop(q.get());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->frmNo, 2u);
    EXPECT_EQ(PacketQueue_Pop(q.get()), nullptr);

    // The tail must point at the head again, or this push is lost.
    push(q.get(), 3, 7);
    push(q.get(), 4, 0);  // no data: appended, adds nothing to bytes
    EXPECT_EQ(PacketQueue_Count(q.get()), 2);
    EXPECT_EQ(PacketQueue_Bytes(q.get()), 7u);
    const auto left = drain(q.get());
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0], std::make_pair(3u, 7u));
    EXPECT_EQ(left[1], std::make_pair(4u, 0u));
}

// One call of TakeFrmNo. It walks from the head: numbers below ask are freed, larger ones stay,
// and the first equal one is returned and ends the walk. With 3, 4, 7, 5 queued and 5 asked for, 3
// and 4 go, 7 stays and the node at index 3 is returned.
struct TakeCase {
    const char* name;
    std::vector<uint32_t> frmNos;  // queued in this order; node i has length 10 + i
    uint32_t ask;
    int found;                     // index of the node returned, -1 for none
    std::vector<uint32_t> left;    // frame numbers left, in order
};

class CorePacketQueueTake : public ::testing::TestWithParam<TakeCase> {};

TEST_P(CorePacketQueueTake, FreesOlderKeepsNewerReturnsFirstMatch) {
    const TakeCase& c = GetParam();
    auto q = PacketQueue_Create();
    for (size_t i = 0; i < c.frmNos.size(); ++i) {
        // The length doubles as an identity: with two nodes numbered 5, lengths 10 and 12 tell
        // which of them came back.
        push(q.get(), c.frmNos[i], static_cast<uint32_t>(10 + i));
    }
    NodePtr got = PacketQueue_TakeFrmNo(q.get(), c.ask);
    if (c.found < 0) {
        EXPECT_EQ(got, nullptr);
    } else {
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->frmNo, c.ask);
        EXPECT_EQ(got->length, static_cast<uint32_t>(10 + c.found));
        EXPECT_EQ(got->next, nullptr);
    }
    // Counted before the marker below is pushed; the drain afterwards therefore expects one node
    // more.
    EXPECT_EQ(PacketQueue_Count(q.get()), static_cast<int32_t>(c.left.size()));
    // A node pushed now must come out last: the tail survived the unlinking.
    push(q.get(), 0xC0DE, 1);
    const auto rest = drain(q.get());
    ASSERT_EQ(rest.size(), c.left.size() + 1);
    for (size_t i = 0; i < c.left.size(); ++i) EXPECT_EQ(rest[i].first, c.left[i]) << i;
    EXPECT_EQ(rest.back().first, 0xC0DEu);
}

// Numbers compare as plain unsigned values. A wrapping comparison would take 0xFFFFFFFF for older
// than 5 and free it, and a signed one would keep 0x7FFFFFFF when 0x80000000 is asked for.
INSTANTIATE_TEST_SUITE_P(
    Cases, CorePacketQueueTake,
    ::testing::Values(
        TakeCase{"FirstOfTwoMatches", {5, 6, 5}, 5, 0, {6, 5}},
        TakeCase{"MatchIsTheTail", {6, 5}, 5, 1, {6}},
        TakeCase{"OlderFreedNewerKept", {3, 4, 7, 5}, 5, 3, {7}},
        // Every node below the number asked for is freed, also behind a newer one.
        TakeCase{"NoMatchFreesAllOlder", {3, 7}, 9, -1, {}},
        TakeCase{"NoMatchKeepsNewer", {3, 7}, 5, -1, {7}},
        TakeCase{"OlderBehindNewerFreed", {4, 6, 4, 5}, 5, 3, {6}},
        TakeCase{"NothingBehindMatchExamined", {5, 3}, 5, 0, {3}},
        TakeCase{"ZeroFreesNothing", {3, 7}, 0, -1, {3, 7}},
        TakeCase{"MaxCountsAsAbove", {0xFFFFFFFF, 5}, 5, 1, {0xFFFFFFFF}},
        TakeCase{"PlainUnsignedAcrossHalf", {0x7FFFFFFF, 0xFFFFFFFF}, 0x80000000, -1,
                 {0xFFFFFFFF}},
        TakeCase{"Empty", {}, 5, -1, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CorePacketQueue, TakeTwiceThenPushFollowsTheSurvivor) {
    auto q = PacketQueue_Create();
    push(q.get(), 5, 1);
    push(q.get(), 6, 2);
    push(q.get(), 5, 3);
    NodePtr first = PacketQueue_TakeFrmNo(q.get(), 5);
    // This take passes over 6, which is larger, and removes the last node. The tail has to move
    // back to 6, or the push of 8 would be attached to a node that has left the queue.
    NodePtr second = PacketQueue_TakeFrmNo(q.get(), 5);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->length, 1u);
    EXPECT_EQ(second->length, 3u);
    // Lengths 1, 2 and 3 were queued; 1 and 3 are gone with the nodes taken.
    EXPECT_EQ(PacketQueue_Bytes(q.get()), 2u);
    push(q.get(), 8, 4);
    const auto rest = drain(q.get());
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].first, 6u);
    EXPECT_EQ(rest[1].first, 8u);
}

TEST(CorePacketQueue, FrameInfoAndCountByNumber) {
    auto q = PacketQueue_Create();
    uint32_t size = 111, info = 222;
    // An empty queue leaves the outputs untouched, whereas a queue that holds nodes but no match
    // sets them to zero, as checked further down.
    PacketQueue_GetFrmInfo(q.get(), 4, &size, &info);  // empty: nothing written
    EXPECT_EQ(size, 111u);
    EXPECT_EQ(info, 222u);

    for (uint16_t i = 0; i < 2; ++i) {
        NodePtr n = makeNode(4, 8);
        n->frmSize = 1000u + i;
        // The two nodes differ in both fields (1000 and 0xFFFF, then 1001 and 0xFFFE), so an
        // answer from the second one would not pass.
        n->frmInfoSize = static_cast<uint16_t>(0xFFFF - i);
        PacketQueue_Push(q.get(), n);
    }
    push(q.get(), 9, 8);
    PacketQueue_GetFrmInfo(q.get(), 4, &size, &info);
    EXPECT_EQ(size, 1000u);   // the first node's
    EXPECT_EQ(info, 0xFFFFu);  // widened, not sign-extended
    // Either output may be null; the other is still handled.
    PacketQueue_GetFrmInfo(q.get(), 4, nullptr, &info);
    PacketQueue_GetFrmInfo(q.get(), 7, &size, &info);  // no match: zeros
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(info, 0u);
    // Made non-zero again, so that the zero expected next must come from this call.
    size = 5;
    PacketQueue_GetFrmInfo(q.get(), 7, &size, nullptr);
    EXPECT_EQ(size, 0u);

    EXPECT_EQ(PacketQueue_CountFrmNo(q.get(), 4), 2);
    EXPECT_EQ(PacketQueue_CountFrmNo(q.get(), 9), 1);
    EXPECT_EQ(PacketQueue_CountFrmNo(q.get(), 0), 0);
    EXPECT_EQ(PacketQueue_Count(q.get()), 3);  // nothing removed by the lookups
}

// The view gathers in one call what Count, GetFrmInfo and CountFrmNo report separately, and also
// counts the nodes numbered one and two above the number asked for.
TEST(CorePacketQueue, OneViewAgreesWithTheSeparateLookups) {
    auto q = PacketQueue_Create();
    EXPECT_EQ(PacketQueue_ViewFrmNo(nullptr, 4).count, 0);
    // Numbers 4, 5, 4, 6, 9, 0xFFFFFFFF; the view of 0xFFFFFFFE wraps to 0 and 1.
    for (uint32_t f : {4u, 5u, 4u, 6u, 9u, 0xFFFFFFFFu, 0u, 0u}) {
        // Built by hand because the header fields must be set before Push takes the node away.
        NodePtr n = makeNode(f, 8);
        n->frmSize = 100 + f;
        n->frmInfoSize = static_cast<uint16_t>(f);
        PacketQueue_Push(q.get(), n);
    }
    struct Want {
        uint32_t frmNo;
        int32_t own, next1, next2;
    };
    // For 4 there are two nodes of its own, one 5 and one 6. For 7 there is nothing but the 9, two
    // above. The additions wrap: after 0xFFFFFFFE come 0xFFFFFFFF, queued once, and 0, queued
    // twice.
    for (const Want& w : {Want{4, 2, 1, 1}, Want{9, 1, 0, 0}, Want{7, 0, 0, 1},
                          Want{0xFFFFFFFEu, 0, 1, 2}, Want{0xFFFFFFFFu, 1, 2, 0}}) {
        SCOPED_TRACE(w.frmNo);
        const FrameView v = PacketQueue_ViewFrmNo(q.get(), w.frmNo);
        // The queue is not empty here, so these are overwritten for each number, with zeros for 7,
        // and the view must give the same.
        uint32_t size = 77, info = 77;
        PacketQueue_GetFrmInfo(q.get(), w.frmNo, &size, &info);
        EXPECT_EQ(v.count, PacketQueue_Count(q.get()));
        EXPECT_EQ(v.frmSize, size);
        EXPECT_EQ(v.frmInfoSize, info);
        EXPECT_EQ(v.own, w.own);
        EXPECT_EQ(v.own, PacketQueue_CountFrmNo(q.get(), w.frmNo));
        EXPECT_EQ(v.next1, w.next1);
        EXPECT_EQ(v.next2, w.next2);
    }
}

// One call of IsSeen. On a queue with nodes, a number is seen when a copy is queued or when it is
// not above the counter. Otherwise the call returns 0 and adds one to the counter, rather than
// setting it to the number: asking for 8 at counter 6 leaves 7. An empty queue reports any number
// as new, so 3 at counter 6 also gives 7.
struct SeenCase {
    const char* name;
    std::vector<uint32_t> queued;
    uint32_t counter;
    uint32_t ask;
    int seen;
    uint32_t counterAfter;
};

class CorePacketQueueSeen : public ::testing::TestWithParam<SeenCase> {};

TEST_P(CorePacketQueueSeen, AdvancesTheCounterByOneOnlyForNewMessages) {
    const SeenCase& c = GetParam();
    auto q = PacketQueue_Create();
    for (uint32_t f : c.queued) push(q.get(), f, 4);
    uint32_t counter = c.counter;
    EXPECT_EQ(PacketQueue_IsSeen(q.get(), c.ask, &counter), c.seen);
    EXPECT_EQ(counter, c.counterAfter);
    // Asking neither adds nor removes a node.
    EXPECT_EQ(PacketQueue_Count(q.get()), static_cast<int32_t>(c.queued.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CorePacketQueueSeen,
    ::testing::Values(SeenCase{"QueuedCopy", {7}, 6, 7, 1, 6},
                      SeenCase{"NewNumber", {7}, 6, 8, 0, 7},
                      SeenCase{"NotAboveCounter", {9}, 6, 5, 1, 6},
                      SeenCase{"EqualToCounter", {9}, 6, 6, 1, 6},
                      SeenCase{"UnsignedCompare", {9}, 0xFFFFFFFF, 0x80000000, 1, 0xFFFFFFFF},
                      SeenCase{"EmptyIgnoresCounter", {}, 6, 3, 0, 7},
                      SeenCase{"EmptyCounterWraps", {}, 0xFFFFFFFF, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CorePacketQueue, DestroyFreesALongChainWithoutRecursing) {
    auto q = PacketQueue_Create();
    // Long enough that freeing node by node recursively would exhaust the stack.
    for (uint32_t i = 0; i < 300000; ++i) {
        // No source bytes are given, only a length; the node still counts that length, and this
        // test never reads the payload.
        NodePtr n = PacketNode_New(nullptr, i % 3);
        ASSERT_NE(n, nullptr);
        PacketQueue_Push(q.get(), n);
    }
    EXPECT_EQ(PacketQueue_Count(q.get()), 300000);
    EXPECT_EQ(PacketQueue_Bytes(q.get()), 300000u);  // 0 + 1 + 2 per three nodes
    PacketQueue_Destroy(std::move(q));                // leaks show under the sanitizer
}

// Two producers and one consumer share a queue; a fourth thread reads the
// counters without the lock. Every node arrives once, each producer's in order.
TEST(CorePacketQueue, ConcurrentProducersAndConsumerLoseNothing) {
    // Taking 1 walks past 2's nodes, so the consumer's work grows with the square
    // of this: 20000 took half a minute under a sanitizer on a busy machine.
    constexpr uint32_t kPerProducer = 5000;
    auto q = PacketQueue_Create();
    std::atomic<bool> done{false};
    // The tag goes into frmNo to name the producer, while the running number goes into both the
    // payload and frmSize, so the consumer can check that the two belong together.
    auto produce = [&](uint32_t tag) {
        for (uint32_t i = 0; i < kPerProducer; ++i) {
            // The payload is copied, so the address of the loop variable is needed only during
            // this call.
            NodePtr n = PacketNode_New(&i, sizeof i);
            n->frmNo = tag;
            n->frmSize = i;
            PacketQueue_Push(q.get(), n);
        }
    };
    std::thread p1(produce, 1u);
    std::thread p2(produce, 2u);
    std::thread watcher([&] {
        while (!done.load()) {
            // At most 2 * 5000 payloads of 4 bytes, 40000 in all, can be queued. A byte total that
            // dropped below zero would wrap to a huge value and break this bound.
            EXPECT_LE(PacketQueue_Bytes(q.get()), 2 * kPerProducer * sizeof(uint32_t));
            EXPECT_GE(PacketQueue_Count(q.get()), 0);
        }
    });

    // The next running number expected from each producer, indexed by tag; entry 0 is unused.
    uint32_t next[3] = {0, 0, 0};
    uint32_t got = 0;
    uint32_t attempt = 0;
    // Bounds the loop, so that a lost node ends in a failed count instead of a test that hangs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got < 2 * kPerProducer && std::chrono::steady_clock::now() < deadline) {
        // Taking 1 skips the nodes of producer 2 (numbered above it) and frees none.
        // Once all of 1's are taken it would walk the whole queue for nothing.
        const bool take1 = attempt++ % 2 == 1 && next[1] < kPerProducer;
        NodePtr n = take1 ? PacketQueue_TakeFrmNo(q.get(), 1) : PacketQueue_Pop(q.get());
        // Nothing to take at the moment, either because the queue is empty or because it holds no
        // node of producer 1; the producers may still be running.
        if (!n) {
            std::this_thread::yield();
            continue;
        }
        uint32_t v = 0;
        std::memcpy(&v, n->data.get(), sizeof v);
        // The number is used as an index into next just below, so it has to be 1 or 2.
        ASSERT_TRUE(n->frmNo == 1 || n->frmNo == 2);
        EXPECT_EQ(v, next[n->frmNo]);
        EXPECT_EQ(n->frmSize, v);
        // Continues from the value received, so a single gap is reported once and not again for
        // each later node.
        next[n->frmNo] = v + 1;
        ++got;
    }
    p1.join();
    p2.join();
    // Set before joining the watcher, whose loop has no other way to end.
    done.store(true);
    watcher.join();
    EXPECT_EQ(got, 2 * kPerProducer) << "consumer did not receive every node within 30 s";
    EXPECT_EQ(next[1], kPerProducer);
    EXPECT_EQ(next[2], kPerProducer);
    EXPECT_EQ(PacketQueue_Count(q.get()), 0);
    EXPECT_EQ(PacketQueue_Bytes(q.get()), 0u);
}

}  // namespace
}  // namespace vidlane
