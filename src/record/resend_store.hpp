// The camera's side of video chunk recovery as state: the packets it sent lately,
// the ranges its viewer asked for again on their way from the receive thread to
// the send thread, and the send thread's cursor through them with the share of
// the pacing resends may take. The protocol that works them is in src/recovery/.
//
// Threads: the ResendStore and the ResendCursor belong to the holder of the send
// turn (record/video_send_state.hpp); ResendWants passes requests from the
// server's receive thread to it, under its own lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "base/wire.hpp"
#include "platform/platform.hpp"
#include "queue/packet_queue.hpp"

namespace vidlane {

constexpr size_t kDefaultStoreBytes = 8u << 20;  // camera: sent chunks kept, per channel

// Camera side: what it resends is bounded by what the viewer can still use (see
// docs/recovery.md): a chunk at most kMaxResends times in all, again only for a
// request that came three quarters of a round trip or more after its last resend
// (any other merges with that resend), and only within its frame's window, which
// opens when the first request naming the frame comes after the frame was sent
// whole and closes the viewer's budget later.
constexpr uint8_t kMaxResends = 3;

// The window (ms) of a request whose viewer told its budget toldMs (0: not told,
// then the default budget for the round trip rttMs), at most the longest budget a
// viewer can set, each with the pause of the camera's own pacing.
uint32_t resendWindowMs(uint16_t toldMs, uint32_t rttMs, uint16_t pauseMs);
// How long after resending a chunk a request naming it again merges with that
// resend (us).
uint64_t resendSpacingUs(uint32_t rttMs);
// What a resend costs of the share resends may take of a configured pacing (us of
// virtual time; 0 when neither a delay nor a rate is set): resends beyond a burst
// take at most half of what the pacing lets through.
uint64_t resendCostUs(uint16_t delayMs, uint16_t interval, uint64_t rateBytesPerSec);

// Camera side: the packets sent lately, oldest first, within a byte budget. Each
// node holds its packet whole (header room, then the chunk), so it is written
// again as it is.
class ResendStore {
  public:
    struct Kept {
        NodePtr node;
        uint64_t resentUs = 0;  // last resend
        uint8_t resends = 0;
    };
    struct Window {
        uint32_t frmNo = 0;
        uint64_t sentUs = 0;    // when its last chunk was sent; 0 = not yet
        uint64_t closesUs = 0;  // end of its resend window; 0 = not open
    };
    void setBudget(size_t bytes) { budget_ = bytes; }
    // Keeps a packet just sent; the oldest go when the budget is passed.
    void keep(NodePtr node);
    // The packet of chunk idx of frame frmNo, or null when it is not kept.
    PacketNode* find(uint32_t frmNo, uint16_t idx);
    Kept* findKept(uint32_t frmNo, uint16_t idx);
    // The first kept packet of frame frmNo, or null when none is.
    const PacketNode* firstKept(uint32_t frmNo) const;
    // The resend window of a kept frame, or null.
    Window* window(uint32_t frmNo);
    size_t bytes() const { return bytes_; }
    size_t count() const { return ring_.size(); }

  private:
    size_t firstOf(uint32_t frmNo) const;
    std::deque<Kept> ring_;
    std::deque<Window> frames_;  // one per frame with a chunk in ring_, in the same order
    size_t bytes_ = 0;
    size_t budget_ = kDefaultStoreBytes;
};

// One range of chunks asked for, as the send thread works it off.
struct ResendWant {
    ChunkRange range;
    uint32_t reqNo = 0;
    uint64_t recvUs = 0;  // when the request came
    uint16_t toldMs = 0;  // the budget its viewer told; 0 = not told
};

// Requests on their way from the server's receive thread to its send thread,
// bounded: a request beyond the bound is dropped (the viewer asks again).
class ResendWants {
  public:
    static constexpr size_t kMaxRanges = 2048;
    // False when full.
    bool push(const ResendWant& w);
    bool pop(ResendWant& w);
    bool empty() const { return count_.load(std::memory_order_acquire) == 0; }

  private:
    mutable platform::Mutex mu_;  // guards the queued requests
    std::deque<ResendWant> q_ VIDLANE_GUARDED_BY(mu_);
    std::atomic<size_t> count_{0};
};

// Send-thread state of the answer in progress and of the resend share.
struct ResendCursor {
    ResendWant want;
    uint32_t next = 0;      // next chunk index of want
    uint32_t end = 0;       // one past the last index; 0 when no want is open
    uint64_t closesUs = 0;  // the window of want's frame; 0 = open still
    uint64_t spacingUs = 0;
    uint32_t quarters = 0;    // resend credit in quarter packets, earned by new packets
    uint64_t shareTatUs = 0;  // virtual time the resends so far took of the pacing's share
    // Resends beyond this burst wait for their share of a configured pacing.
    static constexpr uint32_t kShareBurst = 32;
    // How long the next resend, costing costUs, must wait for its share (0: none).
    uint64_t shareWaitUs(uint64_t nowUs, uint64_t costUs) const {
        const uint64_t tat = std::max(shareTatUs, nowUs);
        const uint64_t burst = uint64_t{kShareBurst} * costUs;
        return tat - nowUs > burst ? tat - nowUs - burst : 0;
    }
    void chargeShare(uint64_t nowUs, uint64_t costUs) {
        shareTatUs = std::max(shareTatUs, nowUs) + costUs;
    }
    // Whether chunk k may be resent now under the resend rules; counts it if so.
    bool admit(ResendStore::Kept& k, uint64_t nowUs);
    // Resent packets may pass the pacing by at most a quarter of the new ones,
    // plus this burst; the rest are paced like new packets.
    static constexpr uint32_t kShareDiv = 4;
    static constexpr uint32_t kBurst = 32;
    void earn() {
        if (quarters < kBurst * kShareDiv) ++quarters;
    }
    // True when the next resend may skip the pacing, taking its credit.
    bool spend() {
        if (quarters < kShareDiv) return false;
        quarters -= kShareDiv;
        return true;
    }
};

}  // namespace vidlane
