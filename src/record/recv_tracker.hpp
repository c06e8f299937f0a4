// The viewer's side of video chunk recovery as state: what arrived of the frames
// not yet settled, what is missing, when to ask, and when each frame's deadline
// passes. The protocol that asks and the readers that settle are elsewhere
// (src/recovery/, src/client/).
//
// Threads: the tracker is shared by the client's receive thread and its readers,
// under its own lock (no other lock is taken under it).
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

namespace vidlane {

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

}  // namespace vidlane
