#include "queue/node_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "queue/packet_queue.hpp"

namespace vidlane {
namespace {

std::vector<NodeData> allocateAll(std::size_t n, std::size_t bytes) {
    std::vector<NodeData> v;
    for (std::size_t i = 0; i < n; ++i) {
        v.push_back(NodeData::allocate(bytes));
        EXPECT_TRUE(v.back());
    }
    return v;
}

std::vector<const void*> addresses(const std::vector<NodeData>& v) {
    std::vector<const void*> a;
    for (const NodeData& d : v) a.push_back(d.get());
    std::sort(a.begin(), a.end());
    return a;
}

// The camera's pattern: one thread fills chunks, another frees them once sent.
// The blocks freed on the second thread come back to the first, whole and
// writable, instead of new ones from the heap.
TEST(NodePool, BlocksFreedOnAnotherThreadAreReusedByTheFillingThread) {
    for (std::size_t bytes : {kPooledPayload, kPooledPayload + kPooledRoom}) {
        // Held meanwhile, so that the lists start empty whatever ran before.
        const std::vector<NodeData> idleBefore = allocateAll(kSharedBlocks + kThreadBlocks, bytes);
        constexpr std::size_t kCount = 3 * kThreadBlocks;
        std::vector<NodeData> blocks = allocateAll(kCount, bytes);
        for (NodeData& d : blocks) std::memset(d.get(), 0x5A, bytes);
        const std::vector<const void*> first = addresses(blocks);
        std::thread freer([&] { blocks.clear(); });
        freer.join();  // its own list goes to the shared one as it ends
        std::vector<NodeData> again = allocateAll(kCount, bytes);
        const std::vector<const void*> second = addresses(again);
        std::vector<const void*> common;
        std::set_intersection(first.begin(), first.end(), second.begin(), second.end(),
                              std::back_inserter(common));
        EXPECT_EQ(common.size(), kCount) << bytes << " bytes";
        for (NodeData& d : again) std::memset(d.get(), 0xA5, bytes);
    }
}

// Idle blocks are bounded: a burst given back keeps at most a thread's share and
// the shared share of blocks; the rest goes back to the heap. Other sizes are
// never kept.
TEST(NodePool, IdleBlocksStayBounded) {
    std::thread([] {
        { std::vector<NodeData> burst = allocateAll(4 * kSharedBlocks, kPooledPayload); }
        EXPECT_LE(poolIdle(BlockKind::Payload), kThreadBlocks + kSharedBlocks);
        EXPECT_GE(poolIdle(BlockKind::Payload), kSharedBlocks);
        const std::size_t withRoom = poolIdle(BlockKind::PayloadWithRoom);
        {
            std::vector<NodeData> odd = allocateAll(100, kPooledPayload + 1);
            std::vector<NodeData> small = allocateAll(100, 1);
        }
        EXPECT_EQ(poolIdle(BlockKind::PayloadWithRoom), withRoom);
    }).join();
    EXPECT_LE(poolIdle(BlockKind::Payload), kThreadBlocks + kSharedBlocks);
}

// Nodes come from the pool too: a node freed is the next one made, whatever its
// payload, and its fields start fresh.
TEST(NodePool, NodesAreRecycledWithFreshFields) {
    NodePtr a = PacketNode_New("abc", 3);
    ASSERT_NE(a, nullptr);
    a->frmNo = 7;
    a->pktIdx = 3;
    const void* where = a.get();
    PacketNode_Free(std::move(a));
    NodePtr b = PacketNode_NewWithRoom(kPooledRoom, kPooledPayload);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(static_cast<const void*>(b.get()), where);
    EXPECT_EQ(b->frmNo, 0u);
    EXPECT_EQ(b->pktIdx, 0);
    EXPECT_EQ(b->next, nullptr);
    EXPECT_EQ(b->payload(), b->data.get() + kPooledRoom);
}

}  // namespace
}  // namespace vidlane
