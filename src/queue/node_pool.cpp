#include "queue/node_pool.hpp"

#include <new>
#include <vector>

#include "platform/platform.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VIDLANE_POOL_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VIDLANE_POOL_ASAN 1
#endif
#ifdef VIDLANE_POOL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace vidlane {

namespace {

constexpr std::size_t kKinds = 4;
// Blocks moved between a thread's list and the shared one at once.
constexpr std::size_t kBatch = kThreadBlocks / 2;

std::size_t index(BlockKind k) {
    return static_cast<std::size_t>(k);
}

// An idle block is poisoned, so that a use after it was given back is caught
// under AddressSanitizer as a use after free would be.
void poison(void* block, std::size_t bytes) {
#ifdef VIDLANE_POOL_ASAN
    ASAN_POISON_MEMORY_REGION(block, bytes);
#else
    (void)block;
    (void)bytes;
#endif
}
void unpoison(void* block, std::size_t bytes) {
#ifdef VIDLANE_POOL_ASAN
    ASAN_UNPOISON_MEMORY_REGION(block, bytes);
#else
    (void)block;
    (void)bytes;
#endif
}

struct Shared {
    platform::Mutex lock;
    std::vector<void*> idle[kKinds] VIDLANE_GUARDED_BY(lock);
};

// Never destroyed: a thread that ends during the program's exit still gives its
// blocks back to it, and what it holds stays reachable.
Shared& shared() {
    static Shared* const s = new Shared;
    return *s;
}

// Moves up to n blocks of kind k from the shared list into out[]; returns how many.
std::size_t takeShared(std::size_t k, void** out, std::size_t n) {
    Shared& s = shared();
    platform::MutexLock guard(s.lock);
    std::vector<void*>& v = s.idle[k];
    std::size_t got = 0;
    while (got < n && !v.empty()) {
        out[got++] = v.back();
        v.pop_back();
    }
    return got;
}

// Hands n blocks of kind k to the shared list; what it has no room for is freed.
void giveShared(std::size_t k, void* const* blocks, std::size_t n) {
    std::size_t kept = 0;
    {
        Shared& s = shared();
        platform::MutexLock guard(s.lock);
        std::vector<void*>& v = s.idle[k];
        if (v.capacity() == 0) v.reserve(kSharedBlocks);
        while (kept < n && v.size() < kSharedBlocks) v.push_back(blocks[kept++]);
    }
    for (std::size_t i = kept; i < n; ++i) ::operator delete(blocks[i]);
}

// A thread's own blocks. Plain data, so that it stays usable while the thread's
// other objects are destroyed at its end; the flusher hands its blocks on and
// closes it then, and blocks given back later go to the shared list.
struct ThreadList {
    void* blocks[kKinds][kThreadBlocks];
    std::size_t count[kKinds];
    bool open;
    bool closed;
};

thread_local ThreadList t_list;

struct Flusher {
    ~Flusher() {
        ThreadList& t = t_list;
        t.closed = true;
        for (std::size_t k = 0; k < kKinds; ++k) {
            giveShared(k, t.blocks[k], t.count[k]);
            t.count[k] = 0;
        }
    }
};

// The calling thread's list, or null once the thread is ending.
ThreadList* ownList() {
    ThreadList& t = t_list;
    if (t.closed) return nullptr;
    if (!t.open) {
        thread_local Flusher flusher;
        t.open = true;
    }
    return &t;
}

}  // namespace

void* poolTake(BlockKind kind, std::size_t bytes) noexcept {
    const std::size_t k = index(kind);
    ThreadList* t = ownList();
    if (t == nullptr) return ::operator new(bytes, std::nothrow);
    if (t->count[k] == 0) t->count[k] = takeShared(k, t->blocks[k], kBatch);
    if (t->count[k] == 0) return ::operator new(bytes, std::nothrow);
    void* b = t->blocks[k][--t->count[k]];
    unpoison(b, bytes);
    return b;
}

void poolGive(BlockKind kind, void* block, std::size_t bytes) noexcept {
    if (block == nullptr) return;
    const std::size_t k = index(kind);
    poison(block, bytes);
    ThreadList* t = ownList();
    if (t == nullptr) {
        giveShared(k, &block, 1);
        return;
    }
    if (t->count[k] == kThreadBlocks) {
        t->count[k] -= kBatch;
        giveShared(k, t->blocks[k] + t->count[k], kBatch);
    }
    t->blocks[k][t->count[k]++] = block;
}

std::size_t poolIdle(BlockKind kind) noexcept {
    const std::size_t k = index(kind);
    const std::size_t own = t_list.closed ? 0 : t_list.count[k];
    Shared& s = shared();
    platform::MutexLock guard(s.lock);
    return own + s.idle[k].size();
}

NodeData NodeData::allocate(std::size_t bytes) noexcept {
    NodeData d;
    BlockKind kind = BlockKind::Heap;
    if (bytes == kPooledPayload) {
        kind = BlockKind::Payload;
    } else if (bytes == kPooledPayload + kPooledRoom) {
        kind = BlockKind::PayloadWithRoom;
    }
    void* b = kind == BlockKind::Heap ? ::operator new(bytes, std::nothrow) : poolTake(kind, bytes);
    if (b != nullptr) d.bits_ = reinterpret_cast<uintptr_t>(b) | static_cast<uintptr_t>(kind);
    return d;
}

void NodeData::reset() noexcept {
    if (bits_ == 0) return;
    const auto kind = static_cast<BlockKind>(bits_ & kTagMask);
    void* b = get();
    bits_ = 0;
    switch (kind) {
        case BlockKind::Payload:
            poolGive(kind, b, kPooledPayload);
            break;
        case BlockKind::PayloadWithRoom:
            poolGive(kind, b, kPooledPayload + kPooledRoom);
            break;
        default:
            ::operator delete(b);
            break;
    }
}

}  // namespace vidlane
