// The camera's part of recovery: a chunk request taken in on the server's receive
// thread, and answered on the send thread (or by the caller holding the send
// turn), from the packets it sent lately and kept, within the resend bounds and
// the share of the pacing resends may take.
#include <algorithm>

#include "base/frame.hpp"
#include "core/session_io.hpp"
#include "pacing/pause_pacer.hpp"
#include "recovery/recovery.hpp"

namespace vidlane {

namespace {

enum class Resend { None, Sent, Held };

// Opens the next range asked for: only what is kept of its frame is looked at
// (a range reaching past its chunks, or a frame not kept at all, costs no lookup
// per index), under its frame's resend window. False when none is pending.
bool openWant(AVInfo& r, uint64_t nowUs) {
    ChannelRecovery& rec = r.m_recovery;
    ResendCursor& cur = rec.cursor;
    for (;;) {
        if (rec.wants.empty() || !rec.wants.pop(cur.want)) {
            cur.end = 0;
            return false;
        }
        const ChunkRange& range = cur.want.range;
        const PacketNode* kept = rec.store.firstKept(range.frmNo);
        if (kept == nullptr) continue;
        const auto chunks =
            static_cast<uint32_t>(framePacketCount(kept->frmSize, kept->frmInfoSize));
        // Count 0 asks for the whole frame.
        cur.next = std::max<uint32_t>(range.count == 0 ? 0 : range.first, kept->pktIdx);
        cur.end = range.count == 0 ? chunks
                                   : static_cast<uint32_t>(std::min<uint64_t>(
                                         uint64_t{range.first} + range.count, chunks));
        if (cur.next >= cur.end) continue;
        const uint32_t rttMs = sessionRT(r.m_nSID.load(std::memory_order_relaxed));
        cur.spacingUs = resendSpacingUs(rttMs);
        cur.closesUs = 0;
        if (ResendStore::Window* w = rec.store.window(range.frmNo)) {
            // The first request for a frame sent whole opens its window.
            if (w->closesUs == 0 && w->sentUs != 0 && w->sentUs <= cur.want.recvUs) {
                w->closesUs =
                    cur.want.recvUs +
                    uint64_t{resendWindowMs(cur.want.toldMs, rttMs, pacingPauseMs(r))} * 1000;
            }
            cur.closesUs = w->closesUs;
        }
        if (cur.closesUs != 0 && nowUs > cur.closesUs) {
            // Too late for the viewer: the whole range is let go at once.
            bump(r.m_stats.chunksNotResent, cur.end - cur.next);
            cur.next = cur.end;
            continue;
        }
        return true;
    }
}

// Sends the next chunk asked for again that the resend rules let go, if any is
// kept. Held when resends wait for their share of the pacing (*waitUs receives
// how long); *written receives the write's result when one was sent.
Resend resendOne(AVInfo& r, int* written, uint64_t* waitUs) {
    ChannelRecovery& rec = r.m_recovery;
    ResendCursor& cur = rec.cursor;
    const uint64_t nowUs = platform::nowUs();
    const uint64_t cost = resendCostUs(r.m_nDelay.load(std::memory_order_relaxed),
                                       r.m_nDelayInterval.load(std::memory_order_relaxed),
                                       r.m_pacer.m_nRate.load(std::memory_order_relaxed));
    if (cost != 0 && (cur.next < cur.end || !rec.wants.empty())) {
        if (const uint64_t wait = cur.shareWaitUs(nowUs, cost); wait > 0) {
            *waitUs = wait;
            return Resend::Held;
        }
    }
    for (;;) {
        if (cur.next >= cur.end && !openWant(r, nowUs)) return Resend::None;
        ResendStore::Kept* k =
            rec.store.findKept(cur.want.range.frmNo, static_cast<uint16_t>(cur.next));
        ++cur.next;
        if (k == nullptr) continue;
        if (!cur.admit(*k, nowUs)) {
            bump(r.m_stats.chunksNotResent);
            continue;
        }
        uint8_t* pkt = k->node->data.get();
        markResent(pkt, cur.want.reqNo);
        *written = sessionWrite(r, pkt, kHeadSize + k->node->length);
        bump(r.m_stats.chunksResent);
        if (cost != 0) cur.chargeShare(nowUs, cost);
        return Resend::Sent;
    }
}

}  // namespace

void recoveryOnChunkRequest(AVInfo& r, const uint8_t* pkt, size_t len) {
    if (!r.m_recovery.active()) {
        bump(r.m_stats.droppedOther);
        return;
    }
    const size_t n = chunkRequestCount(pkt, len);
    if (n == 0) {
        bump(r.m_stats.droppedMalformed);
        return;
    }
    const uint32_t reqNo = getU32(pkt + 4);
    const uint64_t nowUs = platform::nowUs();
    const uint16_t toldMs = chunkRequestBudget(pkt, len);
    for (size_t i = 0; i < n; ++i) {
        if (!r.m_recovery.wants.push(ResendWant{chunkRequestEntry(pkt, i), reqNo, nowUs, toldMs})) {
            bump(r.m_stats.droppedQueueFull);
            break;
        }
    }
    r.m_wakeSend.signal();
}

void recoveryMarkFirstSend(const AVInfo& r, uint8_t* pkt) {
    if (r.m_recovery.agreed.load(std::memory_order_acquire) != 0) markPacing(pkt, pacingPauseMs(r));
}

void recoveryKeepSent(AVInfo& r, NodePtr node) {
    r.m_recovery.store.keep(std::move(node));
    r.m_recovery.cursor.earn();
}

bool recoveryResendPending(const AVInfo& r) {
    const ChannelRecovery& rec = r.m_recovery;
    return rec.active() && (!rec.wants.empty() || rec.cursor.next < rec.cursor.end);
}

ResendStep recoveryResendStep(AVInfo& r) {
    ResendStep step;
    if (!r.m_recovery.active()) return step;
    if (resendOne(r, &step.written, &step.heldUs) != Resend::Sent) return step;
    step.sent = true;
    // Within the resend credit a resend passes the pacing; beyond it, it is paced
    // like a new packet.
    step.paced = !r.m_recovery.cursor.spend();
    return step;
}

}  // namespace vidlane
