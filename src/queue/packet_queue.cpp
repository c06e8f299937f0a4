/*
 * Packets travel through here as singly linked nodes, each owned by the pointer before it, from
 * the constructors through a push at the tail to a pop or a take by frame number. The chain, its
 * tail pointer and three running totals change together under the queue's lock, and removals share
 * one unlinking step that keeps them in agreement. The totals are atomics so that they can also be
 * polled without the lock. Nodes and full-size data blocks come from the pool and return to it
 * when a node is deleted.
 */
#include "queue/packet_queue.hpp"

#include <cstring>
#include <new>

namespace vidlane {

PacketQueue::~PacketQueue() {
    // Move assignment takes the successor out before the old head is deleted, so each node dies
    // with a null next and its destructor goes no deeper.
    platform::MutexLock guard(lock_);
    while (head_) head_ = std::move(head_->next);
}

void PacketQueue::beforeLock() const {
    // The acquire load pairs with the release store in PacketQueue_SetLockHook, so fn and user are
    // seen filled in.
    if (const QueueLockHook* h = lockHook_.load(std::memory_order_acquire)) h->fn(h->user);
}

void* PacketNode::operator new(std::size_t bytes) {
    // Inside the class this name finds the nothrow overload below, so both forms of new draw from
    // the pool and match the one operator delete.
    void* p = operator new(bytes, std::nothrow);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* PacketNode::operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
    return poolTake(BlockKind::Node, bytes);
}

void PacketNode::operator delete(void* p) noexcept {
    // The size must equal the one the block was taken with. The node's destructor has already run,
    // so its data block went back separately.
    poolGive(BlockKind::Node, p, sizeof(PacketNode));
}

int PacketNode_Init(PacketNode* node, const void* src, uint32_t len) {
    if (node == nullptr) return 0;
    node->next.reset();
    node->data.reset();
    if (len > 0) {
        node->data = NodeData::allocate(len);
        if (!node->data) return 0;
        if (src != nullptr) {
            std::memcpy(node->data.get(), src, len);
        } else {
            // A null src with a nonzero len gives a zero-filled payload.
            std::memset(node->data.get(), 0, len);
        }
    }
    node->length = len;
    node->headRoom = 0;
    node->frmNo = 0;
    node->frmSize = 0;
    node->pktIdx = 0;
    node->frmInfoSize = 0;
    return 1;
}

NodePtr PacketNode_New(const void* src, uint32_t len) {
    NodePtr node(new (std::nothrow) PacketNode);
    if (!node || PacketNode_Init(node.get(), src, len) == 0) return nullptr;
    return node;
}

NodePtr PacketNode_NewWithRoom(uint16_t room, uint32_t len) {
    NodePtr node(new (std::nothrow) PacketNode);
    if (!node) return nullptr;
    // Widened before the addition, so a 64-bit size_t cannot wrap for a large len. Room 24 and len
    // 1024 give 1048, one of the two pooled data sizes.
    const size_t total = static_cast<size_t>(room) + len;
    if (total > 0) {
        node->data = NodeData::allocate(total);
        if (!node->data) return nullptr;
    }
    node->headRoom = room;
    node->length = len;
    return node;
}

void PacketNode_Free(NodePtr node) {
    node.reset();
}

std::unique_ptr<PacketQueue> PacketQueue_Create() {
    return std::unique_ptr<PacketQueue>(new (std::nothrow) PacketQueue);
}

void PacketQueue_Destroy(std::unique_ptr<PacketQueue> q) {
    if (!q) return;
    NodePtr chain;
    {
        platform::MutexLock guard(q->lock_);
        // Only the detaching happens under the lock. The nodes are freed after it is released, and
        // the queue's destructor then finds an empty chain.
        chain = std::move(q->head_);
        q->last_ = nullptr;
        q->count_.store(0, std::memory_order_relaxed);
        q->bytes_.store(0, std::memory_order_relaxed);
        q->charge_.store(0, std::memory_order_relaxed);
    }
    while (chain) chain = std::move(chain->next);
}

uint32_t PacketQueue_Push(PacketQueue* q, NodePtr& node) {
    if (q == nullptr || !node) return 0;
    const uint32_t len = node->length;
    // Taken before the move below empties node; last_ needs the raw address. A zero-length node is
    // appended too and also returns 0, so a caller can tell success by node having become null.
    PacketNode* raw = node.get();
    q->beforeLock();
    platform::MutexLock guard(q->lock_);
    if (q->last_ == nullptr) {
        q->head_ = std::move(node);
    } else {
        q->last_->next = std::move(node);
    }
    q->last_ = raw;
    // A separate load and store lose no update, because count_ is written only under the lock.
    q->count_.store(q->count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    q->bytes_.store(q->bytes_.load(std::memory_order_relaxed) + len, std::memory_order_relaxed);
    q->charge_.store(q->charge_.load(std::memory_order_relaxed) + nodeCharge(len),
                     std::memory_order_relaxed);
    return len;
}

NodePtr PacketQueue::unlinkLocked(NodePtr* link, PacketNode* prev) {
    // The node is held here before its link is overwritten, otherwise that assignment would delete
    // it. Its own next ends up null, so it can be pushed again.
    NodePtr node = std::move(*link);
    *link = std::move(node->next);
    // Removing the tail moves last_ back to prev, or to null when it was the only node, which is
    // how the next push knows to set head_.
    if (last_ == node.get()) last_ = prev;
    count_.store(count_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    bytes_.store(bytes_.load(std::memory_order_relaxed) - node->length, std::memory_order_relaxed);
    charge_.store(charge_.load(std::memory_order_relaxed) - nodeCharge(node->length),
                  std::memory_order_relaxed);
    return node;
}

NodePtr PacketQueue_Pop(PacketQueue* q) {
    if (q == nullptr) return nullptr;
    q->beforeLock();
    platform::MutexLock guard(q->lock_);
    if (!q->head_) return nullptr;
    return q->unlinkLocked(&q->head_, nullptr);
}

PacketNode* PacketQueue_Head(PacketQueue* q) {
    if (q == nullptr) return nullptr;
    q->beforeLock();
    platform::MutexLock guard(q->lock_);
    return q->head_.get();
}

// With frames 5, 7, 6, 8 queued, asking for 6 frees 5, steps over 7, returns 6 and leaves 7, 8.
// Without a match the walk reaches the end, so every lower-numbered node is dropped.
NodePtr PacketQueue_TakeFrmNo(PacketQueue* q, uint32_t frmNo) {
    if (q == nullptr) return nullptr;
    NodePtr stale;  // freed outside the lock
    NodePtr found;
    {
        q->beforeLock();
        platform::MutexLock guard(q->lock_);
        NodePtr* link = &q->head_;
        PacketNode* prev = nullptr;
        while (*link) {
            const uint32_t n = (*link)->frmNo;
            if (n == frmNo) {
                found = q->unlinkLocked(link, prev);
                break;
            }
            if (n < frmNo) {
                NodePtr old = q->unlinkLocked(link, prev);
                old->next = std::move(stale);
                stale = std::move(old);
                // link already owns the removed node's successor, so neither it nor prev advances.
                continue;
            }
            prev = link->get();
            link = &(*link)->next;
        }
    }
    while (stale) stale = std::move(stale->next);
    return found;
}

uint32_t PacketQueue_Bytes(const PacketQueue* q) {
    // A relaxed snapshot that may be outdated at once; use PacketQueue_ViewFrmNo for facts that
    // must agree with each other.
    return q == nullptr ? 0 : q->bytes_.load(std::memory_order_relaxed);
}

uint64_t PacketQueue_Charge(const PacketQueue* q) {
    return q == nullptr ? 0 : q->charge_.load(std::memory_order_relaxed);
}

int32_t PacketQueue_Count(const PacketQueue* q) {
    return q == nullptr ? 0 : q->count_.load(std::memory_order_relaxed);
}

int32_t PacketQueue_CountFrmNo(PacketQueue* q, uint32_t frmNo) {
    if (q == nullptr) return 0;
    q->beforeLock();
    platform::MutexLock guard(q->lock_);
    int32_t n = 0;
    for (PacketNode* p = q->head_.get(); p != nullptr; p = p->next.get()) {
        if (p->frmNo == frmNo) ++n;
    }
    return n;
}

void PacketQueue_GetFrmInfo(PacketQueue* q, uint32_t frmNo, uint32_t* frmSize,
                            uint32_t* frmInfoSize) {
    if (q == nullptr) return;
    q->beforeLock();
    platform::MutexLock guard(q->lock_);
    if (!q->head_) return;
    uint32_t size = 0;
    uint32_t info = 0;
    for (PacketNode* p = q->head_.get(); p != nullptr; p = p->next.get()) {
        if (p->frmNo == frmNo) {
            size = p->frmSize;
            info = p->frmInfoSize;
            break;
        }
    }
    if (frmSize != nullptr) *frmSize = size;
    if (frmInfoSize != nullptr) *frmInfoSize = info;
}

// One pass collects everything: frames 4, 5, 5, 6 viewed for 5 give count 4, own 2, next1 1, next2
// 0 and headFrmNo 4.
FrameView PacketQueue_ViewFrmNo(PacketQueue* q, uint32_t frmNo) {
    FrameView v;
    if (q == nullptr) return v;
    q->beforeLock();
    platform::MutexLock guard(q->lock_);
    bool found = false;
    v.charge = q->charge_.load(std::memory_order_relaxed);
    if (q->head_) {
        v.headFrmNo = q->head_->frmNo;
        v.headFrmSize = q->head_->frmSize;
        v.headFrmInfoSize = q->head_->frmInfoSize;
    }
    for (PacketNode* p = q->head_.get(); p != nullptr; p = p->next.get()) {
        ++v.count;
        if (p->frmNo == frmNo) {
            if (!found) {
                v.frmSize = p->frmSize;
                v.frmInfoSize = p->frmInfoSize;
                found = true;
            }
            ++v.own;
        } else if (p->frmNo == frmNo + 1) {
            // The unsigned sum wraps, so after frame 4294967295 the next one is 0.
            ++v.next1;
        } else if (p->frmNo == frmNo + 2) {
            ++v.next2;
        }
    }
    return v;
}

void PacketQueue_SetLockHook(PacketQueue* q, const QueueLockHook* hook) {
    if (q != nullptr) q->lockHook_.store(hook, std::memory_order_release);
}

void PacketQueue_SetBytes(PacketQueue* q, uint32_t bytes) {
    // Only the byte total changes; count and charge still describe the real nodes. Set to 5000, it
    // reads 6024 after a 1024-byte push.
    if (q != nullptr) q->bytes_.store(bytes, std::memory_order_relaxed);
}

int PacketQueue_IsSeen(PacketQueue* q, uint32_t frmNo, uint32_t* counter) {
    if (q == nullptr || counter == nullptr) return 0;
    q->beforeLock();
    platform::MutexLock guard(q->lock_);
    for (PacketNode* p = q->head_.get(); p != nullptr; p = p->next.get()) {
        // The counter test does not depend on p, so the first node settles it, and an empty queue
        // skips it. With counter 7 and frame 9 queued, 9 and 6 return 1, while 8 raises the
        // counter to 8 and returns 0.
        if (p->frmNo == frmNo || frmNo <= *counter) return 1;
    }
    ++*counter;
    return 0;
}

}  // namespace vidlane
