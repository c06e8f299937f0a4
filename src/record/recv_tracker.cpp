#include "record/recv_tracker.hpp"

#include <algorithm>

#include "base/frame.hpp"
#include "record/latency_budget.hpp"

namespace vidlane {

namespace {

constexpr uint32_t kReorderSlack = 3;  // later chunks of a frame before a hole is asked for
// Silence that ends the newest frame's transmission: twice the longest recent
// pause between chunks of a frame (the sender's pacing), within these bounds.
constexpr uint64_t kMinTailUs = 3000;
constexpr uint64_t kMaxTailUs = 15000;
constexpr uint64_t kPauseMarginUs = 2000;  // beyond a pacing pause, before silence ends a frame
constexpr uint64_t kMinReaskSlackUs = 2000;
constexpr uint32_t kBusyPollMs = 2;  // receive thread's read time-out while work is open

// The chunk count of a frame of frmSize data and infoSize information bytes.
uint64_t chunksOf(uint32_t frmSize, uint16_t infoSize) {
    return (static_cast<uint64_t>(frmSize) + infoSize + kChunkSize - 1) / kChunkSize;
}

}  // namespace

uint32_t RecvTracker::budgetMs() const {
    const uint32_t set = budgetSetMs();
    return set != 0 ? set : autoBudgetMs(rttUs());
}

uint32_t RecvTracker::pauseMs() const {
    return std::max(toldPauseMs_.load(std::memory_order_relaxed),
                    askedPauseMs_.load(std::memory_order_relaxed));
}

uint64_t RecvTracker::windowUs() const {
    return (uint64_t{budgetMs()} + pauseMs()) * 1000;
}

void RecvTracker::seedRttUs(uint32_t us) {
    platform::MutexLock guard(mu_);
    srttUs_.store(us, std::memory_order_relaxed);
    rttVarUs_ = us / 2;
}

// A round trip and a slack for its variation (four deviations, at least 2 ms, at
// most half the round trip): an answer not in by then is lost, unless the camera
// is working off a backlog. An answer later than a round trip and half the slack
// is late: it shows that backlog.
uint64_t RecvTracker::reaskSlackUs() const {
    const uint64_t srtt = rttUs() != 0 ? rttUs() : kDefaultRttUs;
    return std::max<uint64_t>(std::min<uint64_t>(4 * uint64_t{rttVarUs_}, srtt / 2),
                              kMinReaskSlackUs);
}

uint64_t RecvTracker::reaskUs() const {
    return (rttUs() != 0 ? rttUs() : kDefaultRttUs) + reaskSlackUs();
}

uint64_t RecvTracker::deadlineUs(const Track& t) const {
    return t.endUs + windowUs();
}

RecvTracker::Track* RecvTracker::find(uint32_t frmNo) {
    if (tracks_.empty() || isOlder(frmNo, base_)) return nullptr;
    const uint32_t at = frmNo - base_;
    return at < tracks_.size() ? &tracks_[at] : nullptr;
}

// The track of frmNo, made (with the frames between, as missing) if it is new.
// Null for a frame the reader has settled or the tracker has forgotten.
RecvTracker::Track* RecvTracker::ensure(uint32_t frmNo, uint64_t nowUs) {
    if (isOlder(frmNo, next_)) return nullptr;
    if (tracks_.empty()) base_ = next_;
    // Forgotten when a later frame came too far ahead (the reader gives it up);
    // counted from base_ it would seem four billion frames ahead.
    if (isOlder(frmNo, base_)) return nullptr;
    if (frmNo - base_ >= kMaxTracked) {
        // Too far ahead: forget the oldest frames; the reader gives them up.
        const uint32_t newBase = frmNo - kMaxTracked + 1;
        while (!tracks_.empty() && isOlder(base_, newBase)) {
            tracks_.pop_front();
            ++base_;
        }
        if (tracks_.empty()) base_ = newBase;
        if (isOlder(openFrom_, base_)) openFrom_ = base_;
    }
    while (static_cast<uint32_t>(tracks_.size()) <= frmNo - base_) {
        Track t;
        t.frmNo = base_ + static_cast<uint32_t>(tracks_.size());
        // A frame passed over is over already: its deadline runs from now.
        if (t.frmNo != frmNo) {
            t.endUs = nowUs;
            ended(t);
        } else if (isOlder(frmNo, openFrom_)) {
            openFrom_ = frmNo;  // a frame made anew below it (after forget) is open
        }
        tracks_.push_back(std::move(t));
    }
    return &tracks_[frmNo - base_];
}

// The track of a frame a chunk of which arrived, with its chunk count; the
// transmission of every earlier frame is over. Null for a settled frame.
RecvTracker::Track* RecvTracker::note(uint32_t frmNo, uint32_t frmSize, uint16_t infoSize,
                                      uint64_t nowUs) {
    Track* t = ensure(frmNo, nowUs);
    if (t == nullptr) return nullptr;
    // Only the frames from openFrom_ on can still be open: a chunk costs the same
    // however many frames a slow reader leaves followed.
    for (uint32_t f = isOlder(openFrom_, base_) ? base_ : openFrom_; isOlder(f, frmNo); ++f) {
        Track& e = tracks_[f - base_];
        if (e.endUs == 0) {
            e.endUs = nowUs;
            ended(e);
        }
        e.silentEnd = false;
    }
    if (isOlder(openFrom_, frmNo)) openFrom_ = frmNo;
    if (t->need == 0) {
        t->need = static_cast<uint32_t>(chunksOf(frmSize, infoSize));
        t->got.assign((t->need + 63) / 64, 0);
    }
    return t;
}

void RecvTracker::onDropped(uint32_t frmNo, uint32_t frmSize, uint16_t infoSize, uint64_t nowUs) {
    platform::MutexLock guard(mu_);
    note(frmNo, frmSize, infoSize, nowUs);
}

RecvTracker::Verdict RecvTracker::onChunk(uint32_t frmNo, uint32_t frmSize, uint16_t infoSize,
                                          uint16_t idx, bool resent, uint32_t reqNo, uint64_t nowUs,
                                          ChannelCounters& stats) {
    platform::MutexLock guard(mu_);
    if (resent) {
        // A late answer shows the camera working off a backlog: what was asked in
        // that request or after it may still come. A prompt one says nothing of
        // the requests after it, whose answers, if lost, are asked for again.
        const size_t at = reqNo % kSentRing;
        if (sentNo_[at] != reqNo || nowUs - reqUs_[at] >= reaskUs() - reaskSlackUs() / 2) {
            backlogUs_ = nowUs;
            if (backlogNo_ == 0 || isOlder(backlogNo_, reqNo)) backlogNo_ = reqNo;
        }
        sampleRtt(reqNo, nowUs);
    }
    Track* t = note(frmNo, frmSize, infoSize, nowUs);
    if (t == nullptr) {
        if (resent) bump(stats.chunksTooLate);
        return Verdict::TooLate;
    }
    if (idx >= t->need) return Verdict::Keep;  // the readers judge such a chunk
    if (t->has(idx)) return Verdict::Duplicate;
    if (t->endUs != 0 && nowUs >= deadlineUs(*t)) {
        bump(stats.chunksTooLate);
        return Verdict::TooLate;
    }
    // A sender told to pause between packets falls silent longer than any tail
    // wait: the frame it is still sending has not ended.
    if (!resent && t->silentEnd) {
        t->endUs = 0;
        t->silentEnd = false;
    }
    if (t->have > 0 && nowUs > t->lastUs) {
        const uint64_t gap = nowUs - t->lastUs;
        maxGapUs_ = std::max<uint64_t>(gap, maxGapUs_ - maxGapUs_ / 256);
    }
    // The camera resends only what it has sent: a resent last chunk shows the
    // frame's transmission over, so what is still missing is lost, not late.
    if (resent && idx + 1u == t->need && t->endUs == 0) {
        t->endUs = nowUs;
        ended(*t);
    }
    t->got[idx / 64] |= uint64_t{1} << (idx % 64);
    ++t->have;
    t->maxIdx = std::max<uint32_t>(t->maxIdx, idx);
    t->lastUs = nowUs;
    if (resent) {
        bump(stats.chunksRecovered);
        t->repaired = true;
    }
    if (t->complete() && t->repaired) bump(stats.framesRepaired);
    return Verdict::Keep;
}

void RecvTracker::unmark(uint32_t frmNo, uint16_t idx) {
    platform::MutexLock guard(mu_);
    Track* t = find(frmNo);
    if (t == nullptr || idx >= t->need || !t->has(idx)) return;
    t->got[idx / 64] &= ~(uint64_t{1} << (idx % 64));
    --t->have;
    if (t->endUs != 0) ended(*t);  // whole no longer: its deadline counts again
}

// Writes the ranges of t's holes in [from, to) (to at most t.need) to out from n
// on while there is room; returns the index it stopped at, to when every hole fit.
uint32_t RecvTracker::putHoles(const Track& t, uint32_t from, uint32_t to, ChunkRange* out,
                               size_t& n, size_t cap, ChannelCounters& stats) {
    for (uint32_t i = from; i < to;) {
        if (t.has(i)) {
            ++i;
            continue;
        }
        if (n == cap) return i;
        uint32_t j = i;
        while (j < to && j - i < 0xFFFF && !t.has(j)) ++j;
        out[n++] = ChunkRange{t.frmNo, static_cast<uint16_t>(i), static_cast<uint16_t>(j - i)};
        bump(stats.chunksRequested, j - i);
        i = j;
    }
    return to;
}

// An ask whose answer is not in after a re-ask interval, and is not held up
// behind a backlog the camera works off, is made again.
bool RecvTracker::askDue(uint64_t askUs, uint32_t askNo, uint64_t nowUs, uint64_t reaskUs) const {
    return nowUs - askUs >= reaskUs && !backlogged(askNo, nowUs);
}

// The camera answers requests in order: behind a backlog it works off, an ask in
// the same request or a later one waits until that backlog is over, which shows
// as a silence of its late answers as long as one that ends a frame.
bool RecvTracker::backlogged(uint32_t askNo, uint64_t nowUs) const {
    return backlogUs_ != 0 && !isOlder(askNo, backlogNo_) && nowUs - backlogUs_ <= silenceUs();
}

// The silence that ends the newest frame's transmission: twice the longest recent
// pause between chunks of a frame and 1 ms, within the bounds.
uint64_t RecvTracker::silenceUs() const {
    const uint64_t seen = std::clamp<uint64_t>(2 * maxGapUs_ + 1000, kMinTailUs, kMaxTailUs);
    // A camera that is told to pause (or tells it does) falls silent that long
    // within a frame: only a longer silence ends it.
    const uint64_t pauseUs = uint64_t{pauseMs()} * 1000;
    return pauseUs == 0 ? seen
                        : std::max(seen, pauseUs + std::max<uint64_t>(pauseUs / 2, kPauseMarginUs));
}

// Spans side by side asked at the same time (in one request) become one; beyond
// kMaxSpans, the two side by side asked closest in time do, taking the later ask,
// so that a merged hole is never asked again early.
void RecvTracker::mergeSpans(Track& t) {
    std::vector<AskSpan>& v = t.spans;
    size_t w = 0;
    for (size_t k = 0; k < v.size(); ++k) {
        if (v[k].from >= v[k].to) continue;
        if (w > 0 && v[w - 1].us == v[k].us && v[w - 1].no == v[k].no) {
            v[w - 1].to = v[k].to;
        } else {
            v[w++] = v[k];
        }
    }
    v.resize(w);
    while (v.size() > kMaxSpans) {
        size_t best = 0;
        uint64_t gap = UINT64_MAX;
        for (size_t k = 0; k + 1 < v.size(); ++k) {
            const uint64_t d =
                v[k].us > v[k + 1].us ? v[k].us - v[k + 1].us : v[k + 1].us - v[k].us;
            if (d < gap) {
                gap = d;
                best = k;
            }
        }
        AskSpan& keep = v[best];
        const AskSpan& next = v[best + 1];
        keep.to = next.to;
        if (next.us > keep.us) {
            keep.us = next.us;
            keep.no = next.no;
        }
        v.erase(v.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }
}

size_t RecvTracker::collect(uint64_t nowUs, uint32_t reqNo, ChunkRange* out, size_t cap,
                            ChannelCounters& stats) {
    platform::MutexLock guard(mu_);
    size_t n = 0;
    const uint64_t reask = reaskUs();
    const uint64_t rtt = rttUs() != 0 ? rttUs() : kDefaultRttUs;
    const uint64_t silence = silenceUs();
    const auto due = [&](uint64_t askUs, uint32_t askNo)
                         VIDLANE_REQUIRES(mu_) { return askDue(askUs, askNo, nowUs, reask); };
    for (Track& t : tracks_) {
        if (n == cap) break;
        if (t.complete()) continue;
        // The newest frame falls silent: its tail is missing.
        if (t.endUs == 0 && t.need != 0 && nowUs - t.lastUs > silence) {
            t.endUs = nowUs;
            t.silentEnd = true;
            ended(t);
        }
        // Not worth asking once the answer could not arrive in time.
        if (t.endUs != 0 && nowUs + rtt >= deadlineUs(t)) continue;
        if (t.need == 0) {
            if (t.endUs == 0 || !(t.spans.empty() || due(t.spans[0].us, t.spans[0].no))) continue;
            out[n++] = ChunkRange{t.frmNo, 0, 0};
            bump(stats.chunksRequested);
            // Every chunk is in this request: none counts as a new hole later.
            t.spans.assign(1, AskSpan{0, UINT32_MAX, nowUs, reqNo});
            t.askedUpTo = UINT32_MAX;
            continue;
        }
        // Each span of holes already asked for is asked again when its own ask is
        // due, not when the frame's first one is: holes found later in the frame
        // were asked later, and their answers come later.
        for (size_t k = 0; k < t.spans.size() && n < cap; ++k) {
            if (!due(t.spans[k].us, t.spans[k].no)) continue;
            const uint32_t to = std::min(t.spans[k].to, t.need);
            const uint32_t stop = putHoles(t, t.spans[k].from, to, out, n, cap, stats);
            if (stop == t.spans[k].from && stop < to) break;  // no room left
            if (stop < to) {
                // The request filled up: the rest keeps its ask.
                AskSpan rest = t.spans[k];
                rest.from = stop;
                t.spans[k].to = stop;
                t.spans.insert(t.spans.begin() + static_cast<std::ptrdiff_t>(k) + 1, rest);
            }
            t.spans[k].us = nowUs;
            t.spans[k].no = reqNo;
        }
        // Holes below the reorder slack are asked for as soon as they are seen; a
        // frame that has ended is asked for whole. A tail guessed from silence may
        // be a sender still pausing within the frame: only its last chunk is asked
        // for, and the camera answers it only once it sent the whole frame, so that
        // the answer shows the rest lost.
        const bool tailUnsure = t.silentEnd && t.maxIdx + 1 < t.need;
        const uint32_t limit = tailUnsure                  ? t.maxIdx + 1
                               : t.endUs != 0              ? t.need
                               : t.maxIdx >= kReorderSlack ? t.maxIdx + 1 - kReorderSlack
                                                           : 0;
        if (t.askedUpTo < limit && n < cap) {
            // Only as far as the request had room: the holes beyond are new ones
            // for the next request, not taken as asked.
            const uint32_t stop = putHoles(t, t.askedUpTo, limit, out, n, cap, stats);
            t.spans.push_back(AskSpan{t.askedUpTo, stop, nowUs, reqNo});
            t.askedUpTo = stop;
        }
        if (tailUnsure && n < cap && (t.probeUs == 0 || due(t.probeUs, t.probeNo))) {
            out[n++] = ChunkRange{t.frmNo, static_cast<uint16_t>(t.need - 1), 1};
            bump(stats.chunksRequested);
            t.probeUs = nowUs;
            t.probeNo = reqNo;
        }
        mergeSpans(t);
    }
    return n;
}

void RecvTracker::onRequestSent(uint32_t reqNo, uint64_t nowUs) {
    platform::MutexLock guard(mu_);
    sentNo_[reqNo % kSentRing] = reqNo;
    sentUs_[reqNo % kSentRing] = nowUs;
    reqUs_[reqNo % kSentRing] = nowUs;
}

// One sample per request: its first answer.
void RecvTracker::sampleRtt(uint32_t reqNo, uint64_t nowUs) {
    const size_t at = reqNo % kSentRing;
    if (sentNo_[at] != reqNo || sentUs_[at] == 0 || nowUs < sentUs_[at]) return;
    const uint64_t sample = std::min<uint64_t>(nowUs - sentUs_[at], 10000000);
    sentUs_[at] = 0;
    const uint64_t srtt = srttUs_.load(std::memory_order_relaxed);
    if (srtt == 0) {
        srttUs_.store(static_cast<uint32_t>(std::max<uint64_t>(sample, 1)),
                      std::memory_order_relaxed);
        rttVarUs_ = static_cast<uint32_t>(sample / 2);
        return;
    }
    const uint64_t diff = sample > srtt ? sample - srtt : srtt - sample;
    rttVarUs_ = static_cast<uint32_t>((3 * static_cast<uint64_t>(rttVarUs_) + diff) / 4);
    srttUs_.store(static_cast<uint32_t>(std::max<uint64_t>((7 * srtt + sample) / 8, 1)),
                  std::memory_order_relaxed);
}

bool RecvTracker::givenUp(uint32_t frmNo, uint64_t nowUs) {
    platform::MutexLock guard(mu_);
    if (!tracks_.empty() && isOlder(frmNo, base_)) return true;
    const Track* t = find(frmNo);
    if (t == nullptr || t->endUs == 0) return false;
    return nowUs >= deadlineUs(*t);
}

void RecvTracker::settle(uint32_t frmNo) {
    platform::MutexLock guard(mu_);
    if (isOlder(frmNo, next_)) return;
    next_ = frmNo + 1;
    while (!tracks_.empty() && isOlder(base_, next_)) {
        tracks_.pop_front();
        ++base_;
    }
    if (tracks_.empty()) base_ = next_;
    if (isOlder(openFrom_, base_)) openFrom_ = base_;
}

void RecvTracker::forget() {
    platform::MutexLock guard(mu_);
    tracks_.clear();
    base_ = next_;
}

void RecvTracker::ended(const Track& t) {
    if (!deadlineKnown_ || t.complete()) return;
    const uint64_t d = t.endUs + deadlineBudgetUs_;
    if (d > deadlineFromUs_) {
        nextDeadlineUs_ = std::min(nextDeadlineUs_, d);
    } else {
        deadlineKnown_ = false;
    }
}

// Called for every packet: the tracks are walked only when the earliest deadline
// known may have come, or what it was worked out from changed.
bool RecvTracker::deadlinePassed(uint64_t sinceUs, uint64_t nowUs) {
    platform::MutexLock guard(mu_);
    const uint64_t budgetUs = windowUs();
    if (deadlineKnown_ && budgetUs == deadlineBudgetUs_ && sinceUs >= deadlineFromUs_ &&
        nextDeadlineUs_ > nowUs) {
        return false;
    }
    uint64_t next = UINT64_MAX;
    for (const Track& t : tracks_) {
        if (t.endUs == 0 || t.complete()) continue;
        const uint64_t d = t.endUs + budgetUs;
        if (d > sinceUs) next = std::min(next, d);
    }
    nextDeadlineUs_ = next;
    deadlineFromUs_ = sinceUs;
    deadlineBudgetUs_ = budgetUs;
    deadlineKnown_ = true;
    return next <= nowUs;
}

uint32_t RecvTracker::idleMs(uint64_t nowUs) {
    platform::MutexLock guard(mu_);
    const uint64_t budgetUs = windowUs();
    for (const Track& t : tracks_) {
        if (t.complete()) continue;
        if (t.endUs == 0 || nowUs < t.endUs + budgetUs) return kBusyPollMs;
    }
    return 1000;
}

}  // namespace vidlane
