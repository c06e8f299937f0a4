// Recycled blocks for the packets of the video path. A chunk's node and its data
// are taken from free lists and given back to them, so a steady stream does not
// reach the heap: each thread keeps a few blocks of its own and trades them with
// the others in batches under one lock. Without it the thread that queues chunks
// and the thread that frees them met on the heap's lock for every chunk.
//
// Only blocks of the sizes full chunks use are pooled, each allocated with exactly
// its size, so a queued packet costs the heap what it did before (kNodeCharge
// stays true); other sizes come from the heap and go back to it. Blocks idle in
// the lists belong to no queue and are bounded: kThreadBlocks a thread and kind,
// kSharedBlocks a kind shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace vidlane {

// Payload bytes of a full chunk and the room the sending side keeps before it
// for the packet header: the two data sizes that are pooled.
constexpr std::size_t kPooledPayload = 1024;
constexpr std::size_t kPooledRoom = 24;
constexpr std::size_t kThreadBlocks = 32;
constexpr std::size_t kSharedBlocks = 1024;

enum class BlockKind : uint8_t { Heap = 0, Payload = 1, PayloadWithRoom = 2, Node = 3 };

// A block of kind k (not Heap) of bytes bytes, or null when memory runs out.
void* poolTake(BlockKind k, std::size_t bytes) noexcept;
// Gives back a block poolTake returned for the same kind and size.
void poolGive(BlockKind k, void* block, std::size_t bytes) noexcept;
// Blocks of kind k idle in the calling thread's list and in the shared one.
std::size_t poolIdle(BlockKind k) noexcept;

// The data block of a node, owned: pooled when its size is a full chunk's, else
// from the heap. Which list takes it back is kept in the low bits of the address
// (blocks are aligned far beyond that), so it is as small as a plain pointer.
class NodeData {
  public:
    NodeData() = default;
    NodeData(NodeData&& o) noexcept : bits_(std::exchange(o.bits_, 0)) {}
    NodeData& operator=(NodeData&& o) noexcept {
        if (this != &o) {
            reset();
            bits_ = std::exchange(o.bits_, 0);
        }
        return *this;
    }
    NodeData(const NodeData&) = delete;
    NodeData& operator=(const NodeData&) = delete;
    ~NodeData() { reset(); }

    // A block of bytes bytes (uninitialised); empty when memory runs out.
    static NodeData allocate(std::size_t bytes) noexcept;

    uint8_t* get() const { return reinterpret_cast<uint8_t*>(bits_ & ~kTagMask); }
    explicit operator bool() const { return bits_ != 0; }
    friend bool operator==(const NodeData& d, std::nullptr_t) { return d.bits_ == 0; }
    void reset() noexcept;

  private:
    static constexpr uintptr_t kTagMask = 3;
    static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ > kTagMask);
    uintptr_t bits_ = 0;
};

}  // namespace vidlane
