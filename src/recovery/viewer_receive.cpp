// The viewer's part of recovery on the client's receive thread: each video chunk
// taken in is marked in the tracker, and after every read the tick asks for what
// is missing and due.
#include "core/library.hpp"
#include "core/session_io.hpp"
#include "recovery/recovery.hpp"

namespace vidlane {

int recoveryReadTimeoutMs(AVInfo& r) {
    if (!r.m_recovery.active()) return kRecvTimeoutMs;
    return static_cast<int>(r.m_recovery.tracker.idleMs(platform::nowUs()));
}

ChunkSeen recoverySeeChunk(AVInfo& r, const uint8_t* pkt, size_t len) {
    ChunkSeen s;
    s.tracked = r.m_recovery.active();
    if (!s.tracked) return s;
    // A chunk sent the first time tells the camera's pacing.
    if (uint16_t ms = 0; pacingMark(pkt, len, &ms)) r.m_recovery.tracker.setToldPauseMs(ms);
    s.resent = resentMark(pkt, len, &s.reqNo);
    return s;
}

void recoveryOnChunkDropped(AVInfo& r, const ChunkSeen& s, const protoHead& h) {
    if (!s.tracked) return;
    r.m_recovery.tracker.onDropped(h.frmNo, h.frmSize, h.frmInfoSize, platform::nowUs());
}

void recoveryOnStaleChunk(AVInfo& r, const ChunkSeen& s) {
    if (s.resent) bump(r.m_stats.chunksTooLate);
}

RecvTracker::Verdict recoveryOnChunk(AVInfo& r, const ChunkSeen& s, const protoHead& h) {
    if (!s.tracked) return RecvTracker::Verdict::Keep;
    return r.m_recovery.tracker.onChunk(h.frmNo, h.frmSize, h.frmInfoSize, h.pktIdx, s.resent,
                                        s.reqNo, platform::nowUs(), r.m_stats);
}

void recoveryUnmarkChunk(AVInfo& r, const ChunkSeen& s, const protoHead& h) {
    if (s.tracked) r.m_recovery.tracker.unmark(h.frmNo, h.pktIdx);
}

void recoveryRequestTick(AVInfo& r) {
    ChannelRecovery& rec = r.m_recovery;
    if (!rec.active()) return;
    const uint64_t now = platform::nowUs();
    // A frame given up by its deadline is settled by no arriving packet: its
    // waiters are woken here.
    if (rec.tracker.deadlinePassed(rec.deadlineSeenUs, now)) eventsOnVideoDeadline(r.m_events);
    rec.deadlineSeenUs = now;
    if (now - rec.lastTickUs < 1000) return;
    rec.lastTickUs = now;
    // While the queue is at its limit the answers would be dropped like the chunks
    // they replace: what it dropped is asked for once there is room.
    if (const std::shared_ptr<PacketQueue> q = r.m_pFrameQueue.get();
        q && atReceiveLimit(PacketQueue_Charge(q.get()))) {
        return;
    }
    ChunkRange ranges[kChunkReqMaxEntries];
    uint8_t pkt[kMaxPacket];
    // A few packets at most per tick; what is left is asked for at the next.
    for (int round = 0; round < 4; ++round) {
        const uint32_t reqNo = rec.reqNo.load(std::memory_order_relaxed) + 1;
        const size_t n = rec.tracker.collect(now, reqNo, ranges, kChunkReqMaxEntries, r.m_stats);
        if (n == 0) break;
        rec.reqNo.store(reqNo, std::memory_order_relaxed);
        const size_t len = encodeChunkRequest(pkt, reqNo, ranges, n, rec.tracker.toldBudgetMs());
        rec.tracker.onRequestSent(reqNo, now);
        if (markClosing(r, sessionWrite(r, pkt, len))) return;
        bump(r.m_stats.requestsSent);
        if (n < kChunkReqMaxEntries) break;
    }
}

}  // namespace vidlane
