// Video chunk recovery between peers that both agreed to it at login: the camera
// keeps what it sent lately and sends chunks again on request; the viewer finds
// what is missing, asks for it while it can still arrive in time, and settles
// every frame by its deadline. The mechanism is described in docs/recovery.md.
//
// Threads: the ResendStore and the send cursor belong to the server's send thread;
// ResendWants passes requests from the server's receive thread to it. The
// RecvTracker is shared by the client's receive thread and its reader, under the
// tracker's own lock (no other lock is taken under it).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "base/stats.hpp"
#include "base/wire.hpp"
#include "platform/platform.hpp"
#include "queue/packet_queue.hpp"

namespace vidlane {

// Whether channels started from now on offer (client) or agree to (server)
// recovery; on unless the application turned it off.
std::atomic<uint8_t>& recoveryDefault();

// Recovery chosen for the channel that the next start on session SID and channel
// number channel opens: 1 on, 0 off, -1 no choice (the default applies). False
// when too many choices are pending.
bool presetRecovery(int SID, uint8_t channel, int enable);
// Whether a channel being opened on SID and channel uses recovery: the choice made
// for it, which is used up, or else the default.
uint8_t takeRecoveryChoice(int SID, uint8_t channel);
// Forgets every pending choice (the library is deinitialised).
void clearRecoveryPresets();

constexpr size_t kDefaultStoreBytes = 8u << 20;  // camera: sent chunks kept, per channel
constexpr uint32_t kMaxBudgetMs = 2000;

// The latency budget for a round-trip estimate (us): a few round trips for asking
// again, and room for the pacing of a large frame.
uint32_t autoBudgetMs(uint32_t rttUs);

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

// Viewer side: what arrived of the frames not yet settled, what is missing, when
// to ask, and when each frame's deadline passes.
class RecvTracker {
  public:
    enum class Verdict { Keep, Duplicate, TooLate };
    static constexpr uint32_t kMaxTracked = 512;  // frames followed at once

    // A chunk that passed the receive checks. Marks it as arrived unless it is a
    // repeat or comes after its frame's deadline (then it is not to be queued).
    Verdict onChunk(uint32_t frmNo, uint32_t frmSize, uint16_t infoSize, uint16_t idx, bool resent,
                    uint32_t reqNo, uint64_t nowUs, ChannelCounters& stats);
    // A chunk that passed the receive checks but found no room: its frame is
    // known (and earlier ones over), the chunk stays missing.
    void onDropped(uint32_t frmNo, uint32_t frmSize, uint16_t infoSize, uint64_t nowUs);
    // Undoes the mark of a chunk that could not be queued after all.
    void unmark(uint32_t frmNo, uint16_t idx);
    // Fills out with the ranges due to be asked for now in request reqNo; returns
    // how many.
    size_t collect(uint64_t nowUs, uint32_t reqNo, ChunkRange* out, size_t cap,
                   ChannelCounters& stats);
    // Records that request reqNo left now (for the round-trip estimate).
    void onRequestSent(uint32_t reqNo, uint64_t nowUs);
    // Whether a reader should stop waiting for frame frmNo: its deadline passed,
    // or it is older than anything still followed.
    bool givenUp(uint32_t frmNo, uint64_t nowUs);
    // The reader is done with every frame up to frmNo.
    void settle(uint32_t frmNo);
    // Forgets what arrived (the buffers were dropped): what is still wanted is
    // found missing again.
    void forget();
    // How long the receive thread may wait for a packet before it has work (ms).
    uint32_t idleMs(uint64_t nowUs);
    // Whether a frame not yet whole reached its deadline after sinceUs and by
    // nowUs: a reader may then settle it, so a waiter must look again.
    bool deadlinePassed(uint64_t sinceUs, uint64_t nowUs);

    void setBudgetMs(uint32_t ms) { budgetSetMs_.store(ms, std::memory_order_relaxed); }
    uint32_t budgetSetMs() const { return budgetSetMs_.load(std::memory_order_relaxed); }
    // The budget in force: the setting, or one derived from the round trip.
    uint32_t budgetMs() const;
    // The pacing the camera is under: the longest pause it told, and the one this
    // viewer asked it for with the delay control message. The longer one counts:
    // only a longer silence ends a frame, and a frame's deadline runs that much
    // later, so that a frame is not given up while the camera may still send it.
    void setToldPauseMs(uint16_t ms) { toldPauseMs_.store(ms, std::memory_order_relaxed); }
    void setAskedPauseMs(uint16_t ms) { askedPauseMs_.store(ms, std::memory_order_relaxed); }
    uint32_t pauseMs() const;
    // How long after its transmission was over a frame may still be completed:
    // the budget and the pacing's pause.
    uint64_t windowUs() const;
    // What a request tells the camera of that window (ms): how long the viewer can
    // still use a chunk after its frame's transmission was over.
    uint16_t toldBudgetMs() const {
        return static_cast<uint16_t>(std::min<uint64_t>(windowUs() / 1000, UINT16_MAX));
    }
    void seedRttUs(uint32_t us);
    uint32_t rttUs() const { return srttUs_.load(std::memory_order_relaxed); }

  private:
    struct AskSpan {
        uint32_t from = 0;
        uint32_t to = 0;  // holes in [from, to) were last asked for at us, in request no
        uint64_t us = 0;
        uint32_t no = 0;
    };
    static constexpr size_t kMaxSpans = 8;  // per frame; more are merged
    struct Track {
        uint32_t frmNo = 0;
        uint32_t need = 0;  // chunk count; 0 while no chunk of it arrived
        uint32_t have = 0;
        uint32_t maxIdx = 0;
        uint32_t askedUpTo = 0;  // holes below this index were asked for
        uint64_t lastUs = 0;
        uint64_t endUs = 0;    // when its transmission was seen to be over; 0 = not yet
        uint64_t probeUs = 0;  // last ask for the last chunk of a tail guessed from silence
        uint32_t probeNo = 0;  // its request
        // [0, askedUpTo) side by side, each with the last ask for its holes.
        std::vector<AskSpan> spans;
        bool repaired = false;
        bool silentEnd = false;  // endUs guessed from silence, not from a later frame
        std::vector<uint64_t> got;
        bool complete() const { return need != 0 && have == need; }
        bool has(uint32_t i) const { return (got[i / 64] >> (i % 64) & 1) != 0; }
    };
    Track* find(uint32_t frmNo) VIDLANE_REQUIRES(mu_);
    Track* ensure(uint32_t frmNo, uint64_t nowUs) VIDLANE_REQUIRES(mu_);
    Track* note(uint32_t frmNo, uint32_t frmSize, uint16_t infoSize, uint64_t nowUs)
        VIDLANE_REQUIRES(mu_);
    uint64_t deadlineUs(const Track& t) const VIDLANE_REQUIRES(mu_);
    // t's transmission was just seen to be over (its endUs set).
    void ended(const Track& t) VIDLANE_REQUIRES(mu_);
    static uint32_t putHoles(const Track& t, uint32_t from, uint32_t to, ChunkRange* out, size_t& n,
                             size_t cap, ChannelCounters& stats);
    static void mergeSpans(Track& t);
    // Whether an ask in request askNo may still be answered from a backlog.
    bool backlogged(uint32_t askNo, uint64_t nowUs) const VIDLANE_REQUIRES(mu_);
    bool askDue(uint64_t askUs, uint32_t askNo, uint64_t nowUs, uint64_t reaskUs) const
        VIDLANE_REQUIRES(mu_);
    uint64_t silenceUs() const VIDLANE_REQUIRES(mu_);
    uint64_t reaskSlackUs() const VIDLANE_REQUIRES(mu_);
    uint64_t reaskUs() const VIDLANE_REQUIRES(mu_);
    void sampleRtt(uint32_t reqNo, uint64_t nowUs) VIDLANE_REQUIRES(mu_);

    platform::Mutex mu_;  // guards the tracks, the request samples and the latest answer
    std::deque<Track> tracks_ VIDLANE_GUARDED_BY(mu_);
    uint32_t base_ VIDLANE_GUARDED_BY(mu_) = 0;  // frame number of tracks_[0]
    uint32_t next_ VIDLANE_GUARDED_BY(mu_) = 0;  // first frame the reader has not settled
    // Every frame before it has ended for sure (endUs set, not guessed from silence).
    uint32_t openFrom_ VIDLANE_GUARDED_BY(mu_) = 0;
    // For deadlinePassed: no frame not yet whole has its deadline after
    // deadlineFromUs_ and before nextDeadlineUs_ (UINT64_MAX: none), with the
    // budget deadlineBudgetUs_; worked out again when deadlineKnown_ is false.
    uint64_t nextDeadlineUs_ VIDLANE_GUARDED_BY(mu_) = UINT64_MAX;
    uint64_t deadlineFromUs_ VIDLANE_GUARDED_BY(mu_) = 0;
    uint64_t deadlineBudgetUs_ VIDLANE_GUARDED_BY(mu_) = 0;
    bool deadlineKnown_ VIDLANE_GUARDED_BY(mu_) = false;
    static constexpr size_t kSentRing = 256;
    uint32_t sentNo_[kSentRing] VIDLANE_GUARDED_BY(mu_) = {};
    uint64_t sentUs_[kSentRing] VIDLANE_GUARDED_BY(mu_) = {};  // 0 = sampled or none
    uint64_t reqUs_[kSentRing] VIDLANE_GUARDED_BY(mu_) = {};   // when it left
    uint32_t rttVarUs_ VIDLANE_GUARDED_BY(mu_) = 0;
    uint64_t maxGapUs_ VIDLANE_GUARDED_BY(mu_) = 0;  // longest recent pause within a frame
    // The latest late answer (one that came a round trip and half the re-ask
    // slack or more after its request): when, and the newest request so answered. The camera
    // answers requests in order, so while it works off a backlog up to a frame's request, that
    // frame's answer may yet come.
    uint64_t backlogUs_ VIDLANE_GUARDED_BY(mu_) = 0;
    uint32_t backlogNo_ VIDLANE_GUARDED_BY(mu_) = 0;
    std::atomic<uint32_t> srttUs_{0};
    std::atomic<uint32_t> budgetSetMs_{0};
    std::atomic<uint16_t> toldPauseMs_{0};
    std::atomic<uint16_t> askedPauseMs_{0};
};

// The recovery state a channel record composes.
struct ChannelRecovery {
    std::atomic<uint8_t> wanted{recoveryDefault().load(std::memory_order_relaxed)};
    std::atomic<uint8_t> agreed{0};   // both ends agreed at login
    std::atomic<uint8_t> offered{0};  // client: the login request offered it
    std::atomic<uint32_t> reqNo{0};   // client: number of the last request
    uint64_t lastTickUs = 0;          // client receive thread only
    uint64_t deadlineSeenUs = 0;      // client receive thread only: deadlines looked at up to here
    ResendStore store;                // server: the holder of the send turn only
    ResendCursor cursor;              // server: the holder of the send turn only
    ResendWants wants;
    RecvTracker tracker;

    // At a start, before its threads run: takes the choice made for this channel.
    void choose(int SID, uint8_t channel) {
        wanted.store(takeRecoveryChoice(SID, channel), std::memory_order_relaxed);
    }
    bool active() const {
        return agreed.load(std::memory_order_acquire) != 0 &&
               wanted.load(std::memory_order_relaxed) != 0;
    }
    // Camera: marks a chunk sent the first time with the pacing's longest pause
    // when the viewer agreed to recovery; for any other the header stays original.
    void markFirstSend(uint8_t* pkt, uint16_t pauseMs) const {
        if (agreed.load(std::memory_order_acquire) != 0) markPacing(pkt, pauseMs);
    }
    // Viewer: a chunk sent the first time tells the camera's pacing.
    void onFirstSend(const uint8_t* pkt, size_t len) {
        uint16_t ms = 0;
        if (pacingMark(pkt, len, &ms)) tracker.setToldPauseMs(ms);
    }
};

}  // namespace vidlane
