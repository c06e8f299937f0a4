#include "wait/wait.hpp"

#include "audio/audio.hpp"
#include "base/frame.hpp"
#include "core/channel_table.hpp"
#include "core/library.hpp"
#include "recovery/recovery.hpp"
#include "vidlane/vidlane_wait.h"

namespace vidlane {

namespace {

constexpr int32_t kForeignLimit = 2;  // as avRecvFrameData2: unrelated packets tolerated

// avRecvFrameData would settle something: frames before the head were skipped
// (lost), the head is the newest frame and complete, or a newer frame follows it
// (the head is then whole, incomplete or stale), or the head frame is one it
// gives up unseen. Reads the reader's position, so it runs on the reading
// thread's behalf.
bool frameReady(const AVInfo& r, const FrameView& s) {
    if (s.count == 0) return false;
    const uint32_t expected = r.m_bVideoOut != 0 ? r.m_nVideoLastOutFrmNo + 1 : r.m_nVideoReadFrmNo;
    if (r.m_nVideoJoinHeld == 0) {
        if (isOlder(expected, s.headFrmNo)) return true;
        // A frame the receive limit cannot hold, or an empty one, is given up at once.
        const uint64_t joined = joinedSize(s.headFrmSize, s.headFrmInfoSize);
        if (joined == 0 || joined > lib().clientMaxBuf.load(std::memory_order_relaxed)) return true;
    }
    const uint64_t newest = r.m_events.newest.load(std::memory_order_acquire);
    return s.headFrmNo != static_cast<uint32_t>(newest) ||
           (newest & ChannelEvents::kNewestComplete) != 0;
}

// avRecvFrameData2 would settle frame n: whole, given up as incomplete (also
// when the queue is at its limit, since n can then gain nothing), or lost.
bool frameByNumberReady(const FrameView& v) {
    if (v.count == 0) return false;
    const bool full = atReceiveLimit(v.charge);
    if (v.own == 0) return full || static_cast<uint32_t>(v.count) >= kLostAfterQueued;
    if (static_cast<uint64_t>(v.own) >=
        framePacketCount(v.frmSize, static_cast<uint16_t>(v.frmInfoSize))) {
        return true;
    }
    return full || v.next2 > 0 || v.count - v.own - v.next1 - v.next2 > kForeignLimit;
}

// With recovery, frames by number settle frame n when it is whole, when the queue
// is at its limit, or when its deadline has passed, whatever else is queued.
bool frameByNumberReadyRecovering(AVInfo& r, const FrameView& v, uint32_t n, uint64_t nowUs) {
    if (atReceiveLimit(v.charge)) return true;
    if (v.own > 0 && static_cast<uint64_t>(v.own) >=
                         framePacketCount(v.frmSize, static_cast<uint16_t>(v.frmInfoSize))) {
        return true;
    }
    return recoveryGivenUp(r, n, nowUs);
}

// With recovery, avRecvFrameData takes frames in number order: the expected one
// settles when all of it is held or queued, when it cannot be joined, when the
// queue is at its limit, or when its deadline has passed.
bool frameReadyRecovering(AVInfo& r, PacketQueue* q, uint64_t nowUs) {
    const bool joining = r.m_nVideoJoinHeld != 0;
    const uint32_t f =
        joining ? r.m_nVideoReadFrmNo
                : (r.m_bVideoOut != 0 ? r.m_nVideoLastOutFrmNo + 1 : r.m_nVideoReadFrmNo);
    const FrameView v = PacketQueue_ViewFrmNo(q, f);
    if (atReceiveLimit(v.charge)) return true;
    uint64_t need = 0;
    if (joining) {
        need = r.m_pFramePkts.size();
    } else if (v.own > 0) {
        const uint64_t joined = joinedSize(v.frmSize, static_cast<uint16_t>(v.frmInfoSize));
        if (joined == 0 || joined > lib().clientMaxBuf.load(std::memory_order_relaxed)) return true;
        need = framePacketCount(v.frmSize, static_cast<uint16_t>(v.frmInfoSize));
    }
    if (need > 0 && r.m_nVideoJoinHeld + static_cast<uint64_t>(v.own) >= need) return true;
    return recoveryGivenUp(r, f, nowUs);
}

}  // namespace

uint32_t eventsReady(AVInfo& r, uint32_t mask) {
    uint32_t ready = 0;
    if (r.isFree() || channelClosingCode(r) != 0) ready |= AV_EVENT_CLOSED;
    if ((mask & AV_EVENT_IOCTRL) != 0 && PacketQueue_Count(r.m_pIOCtrlQueue.get()) > 0) {
        ready |= AV_EVENT_IOCTRL;
    }
    // A server's frame queue holds what it sends, and it receives no audio.
    if (r.isServer()) return ready;
    if ((mask & AV_EVENT_AUDIO) != 0 &&
        audioCountWaiting(r, r.m_nAudioReadFrmNo.load(std::memory_order_acquire)) > 0) {
        ready |= AV_EVENT_AUDIO;
    }
    if ((mask & (AV_EVENT_FRAME | AV_EVENT_FRAME_BY_NUMBER)) != 0) {
        const std::shared_ptr<PacketQueue> q = r.m_pFrameQueue.get();
        if (recoveryActive(r)) {
            const uint64_t now = platform::nowUs();
            const uint32_t n = r.m_nVideoReadFrmNo2.load(std::memory_order_acquire);
            if ((mask & AV_EVENT_FRAME) != 0 && frameReadyRecovering(r, q.get(), now)) {
                ready |= AV_EVENT_FRAME;
            }
            if ((mask & AV_EVENT_FRAME_BY_NUMBER) != 0 &&
                frameByNumberReadyRecovering(r, PacketQueue_ViewFrmNo(q.get(), n), n, now)) {
                ready |= AV_EVENT_FRAME_BY_NUMBER;
            }
            return ready;
        }
        const FrameView s =
            PacketQueue_ViewFrmNo(q.get(), r.m_nVideoReadFrmNo2.load(std::memory_order_acquire));
        if ((mask & AV_EVENT_FRAME) != 0 && frameReady(r, s)) ready |= AV_EVENT_FRAME;
        if ((mask & AV_EVENT_FRAME_BY_NUMBER) != 0 && frameByNumberReady(s)) {
            ready |= AV_EVENT_FRAME_BY_NUMBER;
        }
    }
    return ready;
}

int waitEvents(int avIndex, uint32_t events, int timeoutMs) {
    if (events == 0 || (events & ~AV_EVENT_ALL) != 0) return AV_ER_INVALID_ARG;
    const AVInfoPtr rp = usedRecordAt(avIndex);
    if (!rp) return AV_ER_INVALID_ARG;
    AVInfo& r = *rp;
    platform::EventBits& bits = r.m_events.bits;
    const uint32_t mask = events | AV_EVENT_CLOSED;
    const uint64_t deadline =
        timeoutMs > 0 ? platform::nowMs() + static_cast<uint64_t>(timeoutMs) : 0;
    // Still ready when reported: the descriptor stays readable until a look finds nothing.
    const auto report = [&](uint32_t ready) {
        bits.raise(ready);
        bump(r.m_stats.waitsReady);
        return static_cast<int>(ready);
    };
    for (bool blocked = false;; blocked = true) {
        // Taken before looking: whatever changes after the look raises its bit anew.
        bits.take(mask);
        if (const uint32_t ready = eventsReady(r, mask); ready != 0) return report(ready);
        int64_t left = -1;
        if (timeoutMs >= 0) {
            const uint64_t now = platform::nowMs();
            left = timeoutMs == 0 || now >= deadline ? 0 : static_cast<int64_t>(deadline - now);
            if (left == 0) return AV_ER_WAIT_TIMEOUT;
        }
        if (!blocked) bump(r.m_stats.waitsBlocked);
        if (!bits.wait(mask, left)) {
            // Timed out (or skipped in virtual time), or the channel is being
            // released: one last look decides.
            bits.take(mask);
            if (const uint32_t late = eventsReady(r, mask); late != 0) return report(late);
            return left < 0 ? static_cast<int>(AV_EVENT_CLOSED) : AV_ER_WAIT_TIMEOUT;
        }
    }
}

int eventFd(int avIndex, uint32_t events) {
    if (events == 0 || (events & ~AV_EVENT_ALL) != 0) return AV_ER_INVALID_ARG;
    const AVInfoPtr rp = usedRecordAt(avIndex);
    if (!rp) return AV_ER_INVALID_ARG;
    const int fd = rp->m_events.bits.descriptor(events | AV_EVENT_CLOSED);
    return fd >= 0 ? fd : AV_ER_MEM_INSUFF;
}

}  // namespace vidlane
