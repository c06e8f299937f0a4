// PacketQueue: the locked FIFO of PacketNodes that holds video chunks and received
// control messages. Every operation takes the queue's own lock for its whole walk
// and no other lock under it; Bytes and Count read one atomic field without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>

#include "platform/platform.hpp"
#include "queue/node_pool.hpp"

namespace vidlane {

// One queued packet: the header fields its consumers need and its payload copy.
struct PacketNode {
    std::unique_ptr<PacketNode> next;  // owned successor while in a queue
    uint32_t frmNo = 0;
    uint32_t frmSize = 0;
    uint16_t pktIdx = 0;
    uint16_t frmInfoSize = 0;
    uint32_t length = 0;    // bytes of payload
    uint16_t headRoom = 0;  // bytes in data before the payload (sending side)
    NodeData data;          // null when length and headRoom are 0
    uint8_t* payload() const { return data.get() + headRoom; }

    // Nodes come from the pool (node_pool.hpp), so a steady stream does not reach
    // the heap.
    static void* operator new(std::size_t bytes);
    static void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept;
    static void operator delete(void* p) noexcept;
};

using NodePtr = std::unique_ptr<PacketNode>;

// What a queued packet costs beyond its payload: the node itself and the heap's
// headers and rounding of the node and its data block (80 bytes in all for a
// one-byte payload, 64 for a full 1024-byte chunk, on a 64-bit glibc heap). Pooled
// blocks are allocated with the same sizes, so they cost the same.
constexpr uint32_t kNodeCharge = 64;

inline uint64_t nodeCharge(uint32_t length) {
    return static_cast<uint64_t>(length) + kNodeCharge;
}

// Test hook: fn(user) runs on the calling thread just before an operation takes
// the queue's lock, so a test can make a packet arrive between two operations.
struct QueueLockHook {
    void (*fn)(void* user);
    void* user;
};

struct FrameView;

class PacketQueue {
  public:
    PacketQueue() = default;
    PacketQueue(const PacketQueue&) = delete;
    PacketQueue& operator=(const PacketQueue&) = delete;
    // Frees the chain iteratively: a long queue must not recurse node by node.
    ~PacketQueue();

  private:
    friend void PacketQueue_Destroy(std::unique_ptr<PacketQueue> q);
    friend uint32_t PacketQueue_Push(PacketQueue* q, NodePtr& node);
    friend NodePtr PacketQueue_Pop(PacketQueue* q);
    friend PacketNode* PacketQueue_Head(PacketQueue* q);
    friend NodePtr PacketQueue_TakeFrmNo(PacketQueue* q, uint32_t frmNo);
    friend uint32_t PacketQueue_Bytes(const PacketQueue* q);
    friend int32_t PacketQueue_Count(const PacketQueue* q);
    friend uint64_t PacketQueue_Charge(const PacketQueue* q);
    friend int32_t PacketQueue_CountFrmNo(PacketQueue* q, uint32_t frmNo);
    friend void PacketQueue_GetFrmInfo(PacketQueue* q, uint32_t frmNo, uint32_t* frmSize,
                                       uint32_t* frmInfoSize);
    friend FrameView PacketQueue_ViewFrmNo(PacketQueue* q, uint32_t frmNo);
    friend void PacketQueue_SetLockHook(PacketQueue* q, const QueueLockHook* hook);
    friend void PacketQueue_SetBytes(PacketQueue* q, uint32_t bytes);
    friend int PacketQueue_IsSeen(PacketQueue* q, uint32_t frmNo, uint32_t* counter);

    // Runs the test hook, if any; every operation calls it just before it locks.
    void beforeLock() const;
    // Unlinks the node owned by *link; prev is the node whose next is *link (null
    // when *link is the head).
    NodePtr unlinkLocked(NodePtr* link, PacketNode* prev) VIDLANE_REQUIRES(lock_);

    // Guards the chain: the head, the links between nodes and the tail pointer.
    platform::Mutex lock_;
    NodePtr head_ VIDLANE_GUARDED_BY(lock_) VIDLANE_PT_GUARDED_BY(lock_);  // oldest node
    // Newest node, null when empty.
    PacketNode* last_ VIDLANE_GUARDED_BY(lock_) VIDLANE_PT_GUARDED_BY(lock_) = nullptr;
    // Written under the lock, read without it.
    std::atomic<int32_t> count_{0};
    std::atomic<uint32_t> bytes_{0};
    std::atomic<uint64_t> charge_{0};  // nodeCharge summed over the nodes: what they cost
    std::atomic<const QueueLockHook*> lockHook_{nullptr};  // null outside tests
};

// Copies len bytes of src into the node's own block; all header fields become 0.
// Returns 1, or 0 when node is null or the block cannot be allocated.
int PacketNode_Init(PacketNode* node, const void* src, uint32_t len);
// A new node holding a copy of src, or null when memory runs out.
NodePtr PacketNode_New(const void* src, uint32_t len);
// A new node with room bytes before an uninitialised payload of len bytes, so
// that a packet can be written whole from it; null when memory runs out.
NodePtr PacketNode_NewWithRoom(uint16_t room, uint32_t len);
void PacketNode_Free(NodePtr node);

// A new empty queue, or null when it cannot be allocated.
std::unique_ptr<PacketQueue> PacketQueue_Create();
void PacketQueue_Destroy(std::unique_ptr<PacketQueue> q);

// Appends node (its next must be null). Returns its length; 0 when nothing was
// appended (null queue or node: the node is then left with the caller).
uint32_t PacketQueue_Push(PacketQueue* q, NodePtr& node);
NodePtr PacketQueue_Pop(PacketQueue* q);
// The head node, left in the queue: only the queue's one consumer may use it, and
// only until it pops or takes.
PacketNode* PacketQueue_Head(PacketQueue* q);
// Removes and returns the first node numbered frmNo; nodes numbered below it
// (unsigned) met on the way are freed; nodes above it stay.
NodePtr PacketQueue_TakeFrmNo(PacketQueue* q, uint32_t frmNo);
uint32_t PacketQueue_Bytes(const PacketQueue* q);
int32_t PacketQueue_Count(const PacketQueue* q);
uint64_t PacketQueue_Charge(const PacketQueue* q);
int32_t PacketQueue_CountFrmNo(PacketQueue* q, uint32_t frmNo);
// Sizes of the first node numbered frmNo (0 and 0 when none); an empty queue
// writes nothing. Null outputs are skipped.
void PacketQueue_GetFrmInfo(PacketQueue* q, uint32_t frmNo, uint32_t* frmSize,
                            uint32_t* frmInfoSize);
// What a reader deciding about frame frmNo needs, read in one take of the lock so
// that no packet can arrive between two of the facts.
struct FrameView {
    int32_t count = 0;         // nodes queued
    uint64_t charge = 0;       // what the queued nodes cost (PacketQueue_Charge)
    uint32_t frmSize = 0;      // of the first node numbered frmNo; 0 when none
    uint32_t frmInfoSize = 0;  // likewise
    int32_t own = 0;           // nodes numbered frmNo
    int32_t next1 = 0;         // nodes numbered frmNo + 1
    int32_t next2 = 0;         // nodes numbered frmNo + 2
    uint32_t headFrmNo = 0;    // of the oldest node, when count > 0
    uint32_t headFrmSize = 0;  // likewise
    uint16_t headFrmInfoSize = 0;
};
FrameView PacketQueue_ViewFrmNo(PacketQueue* q, uint32_t frmNo);
// Installs (or, with null, removes) the test hook; hook must outlive its use.
void PacketQueue_SetLockHook(PacketQueue* q, const QueueLockHook* hook);
// Test hook: makes the queue report bytes as its byte total, standing for chunks
// that are not there; the next push or pop counts on from it.
void PacketQueue_SetBytes(PacketQueue* q, uint32_t bytes);

// 1 when a queued node carries frmNo, or the queue is not empty and frmNo is not
// above *counter; otherwise advances *counter by one and returns 0.
int PacketQueue_IsSeen(PacketQueue* q, uint32_t frmNo, uint32_t* counter);

}  // namespace vidlane
