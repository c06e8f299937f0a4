#include "record/resend_store.hpp"

#include <algorithm>

#include "base/frame.hpp"
#include "record/latency_budget.hpp"

namespace vidlane {

namespace {

constexpr uint64_t kMinResendSpacingUs = 1000;
constexpr uint64_t kResendShareDiv = 2;  // resends beyond a burst: at most half the pacing

}  // namespace

uint32_t resendWindowMs(uint16_t toldMs, uint32_t rttMs, uint16_t pauseMs) {
    const uint64_t budget = toldMs != 0
                                ? std::min<uint64_t>(toldMs, kMaxBudgetMs + uint64_t{pauseMs})
                                : autoBudgetMs(rttMs * 1000) + uint64_t{pauseMs};
    return static_cast<uint32_t>(budget);
}

uint64_t resendSpacingUs(uint32_t rttMs) {
    return std::max<uint64_t>(uint64_t{rttMs} * 750, kMinResendSpacingUs);
}

uint64_t resendCostUs(uint16_t delayMs, uint16_t interval, uint64_t rateBytesPerSec) {
    uint64_t packetUs = 0;  // what one packet takes of the pacing's capacity
    if (delayMs > 0) packetUs = uint64_t{delayMs} * 1000 / std::max<uint16_t>(interval, 1);
    if (rateBytesPerSec != 0) {
        packetUs = std::max<uint64_t>(
            packetUs,
            ((kHeadSize + kChunkSize) * uint64_t{1000000} + rateBytesPerSec - 1) / rateBytesPerSec);
    }
    return packetUs * kResendShareDiv;
}

bool ResendCursor::admit(ResendStore::Kept& k, uint64_t nowUs) {
    if (closesUs != 0 && nowUs > closesUs) return false;
    if (k.resends >= kMaxResends) return false;
    // A request that came before the last resend could have arrived, and been
    // found missing, names it again for nothing: it merges with that resend.
    if (k.resends > 0 && want.recvUs < k.resentUs + spacingUs) return false;
    ++k.resends;
    k.resentUs = nowUs;
    return true;
}

void ResendStore::keep(NodePtr node) {
    bytes_ += kHeadSize + node->length;
    if (frames_.empty() || frames_.back().frmNo != node->frmNo) {
        frames_.push_back(Window{node->frmNo, 0, 0});
    }
    if (lastChunkOfFrame(node->frmSize, node->frmInfoSize, node->pktIdx, node->length)) {
        frames_.back().sentUs = platform::nowUs();
    }
    ring_.push_back(Kept{std::move(node), 0, 0});
    while (bytes_ > budget_ && !ring_.empty()) {
        bytes_ -= kHeadSize + ring_.front().node->length;
        ring_.pop_front();
    }
    // A frame none of whose chunks is kept has no window.
    while (!frames_.empty() &&
           (ring_.empty() || isOlder(frames_.front().frmNo, ring_.front().node->frmNo)))
        frames_.pop_front();
}

// Frames are kept in the order they were sent, so frame numbers rise along the
// ring (across the 32-bit wrap): the first node not older than frmNo.
size_t ResendStore::firstOf(uint32_t frmNo) const {
    size_t lo = 0;
    size_t hi = ring_.size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (isOlder(ring_[mid].node->frmNo, frmNo)) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

const PacketNode* ResendStore::firstKept(uint32_t frmNo) const {
    const size_t first = firstOf(frmNo);
    return first < ring_.size() && ring_[first].node->frmNo == frmNo ? ring_[first].node.get()
                                                                     : nullptr;
}

ResendStore::Kept* ResendStore::findKept(uint32_t frmNo, uint16_t idx) {
    const size_t first = firstOf(frmNo);
    if (first >= ring_.size() || ring_[first].node->frmNo != frmNo) return nullptr;
    // Chunks of a frame lie side by side in index order; the front of the oldest
    // frame may have been let go.
    const uint16_t firstIdx = ring_[first].node->pktIdx;
    if (idx < firstIdx) return nullptr;
    const size_t at = first + (idx - firstIdx);
    if (at >= ring_.size()) return nullptr;
    Kept& k = ring_[at];
    return k.node->frmNo == frmNo && k.node->pktIdx == idx ? &k : nullptr;
}

PacketNode* ResendStore::find(uint32_t frmNo, uint16_t idx) {
    Kept* k = findKept(frmNo, idx);
    return k != nullptr ? k->node.get() : nullptr;
}

ResendStore::Window* ResendStore::window(uint32_t frmNo) {
    size_t lo = 0;
    size_t hi = frames_.size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (isOlder(frames_[mid].frmNo, frmNo)) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo < frames_.size() && frames_[lo].frmNo == frmNo ? &frames_[lo] : nullptr;
}

bool ResendWants::push(const ResendWant& w) {
    platform::MutexLock guard(mu_);
    if (q_.size() >= kMaxRanges) return false;
    q_.push_back(w);
    count_.store(q_.size(), std::memory_order_release);
    return true;
}

bool ResendWants::pop(ResendWant& w) {
    platform::MutexLock guard(mu_);
    if (q_.empty()) return false;
    w = q_.front();
    q_.pop_front();
    count_.store(q_.size(), std::memory_order_release);
    return true;
}

}  // namespace vidlane
