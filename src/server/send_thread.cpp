// The video send thread of a server channel: pops queued chunks, writes them,
// paces, and sends chunks asked for again ahead of new ones.
#include "base/frame.hpp"
#include "base/trace.hpp"
#include "base/wire.hpp"
#include "core/session_io.hpp"
#include "pacing/pause_pacer.hpp"
#include "pacing/rate_pacer.hpp"
#include "recovery/recovery.hpp"
#include "server/send_turn.hpp"
#include "server/server.hpp"

namespace vidlane {

namespace {

// Every event an idle send thread must see (a frame queued, a resend asked for,
// a closing) wakes it; the time-out only bounds a wake-up that went missing.
constexpr uint32_t kIdleWaitMs = 1000;

}  // namespace

void _AVthreadServSendFrame(const AVInfoPtr& rp) {
    AVInfo& r = *rp;
    TraceHook(0, "  [_AVthreadServSendFrame],SID=%d, nIndex=%d,Thread started!\n", r.m_nSID.load(),
              r.m_nAVIndex.load());
    uint64_t counter = 1;
    r.m_nSendTurn.store(kTurnThread);
    do {
        if (r.m_nHandedCounter != 0) {
            counter = r.m_nHandedCounter;
            r.m_nHandedCounter = 0;
            if (r.m_bPauseDue) {
                // The pause runs from the caller's last packet, not from this wake-up.
                r.m_bPauseDue = false;
                const uint64_t nowUs = platform::nowUs();
                platform::sleepUs(platform::SleepSite::SendPacing,
                                  r.m_nPauseEndUs > nowUs ? r.m_nPauseEndUs - nowUs : 0);
                continue;
            }
        }
        // Chunks asked for again go ahead of new ones; within the resend credit they
        // pass the pacing, beyond it they are paced like any packet, and beyond a
        // burst they take at most their share of a configured pacing.
        const ResendStep resend = recoveryResendStep(r);
        if (resend.sent) {
            if (markClosing(r, resend.written)) break;
            if (resend.paced) {
                ++counter;
                const uint32_t wire = resend.written > 0 ? static_cast<uint32_t>(resend.written)
                                                         : kHeadSize + kChunkSize;
                if (!paceByRate(r, wire) || r.m_nDelay.load(std::memory_order_relaxed) > 0)
                    pace(r, counter);
            }
            continue;
        }
        NodePtr node;
        if (const std::shared_ptr<PacketQueue> q = r.m_pFrameQueue.get()) {
            node = PacketQueue_Pop(q.get());
        }
        if (!node) {
            if (AVInfo::isSet(r.m_bExit) || AVInfo::isSet(r.m_bRemoteTimeout)) break;
            if (resend.heldUs > 0) {
                // Resends wait for their share; a new frame or request wakes the thread.
                platform::sleepUs(platform::SleepSite::ResendShare, resend.heldUs, &r.m_wakeSend);
                continue;
            }
            counter = 1;
            r.m_nSendTurn.store(kTurnIdle);
            do {
                platform::sleepMs(platform::SleepSite::SendIdle, kIdleWaitMs, &r.m_wakeSend);
            } while (!takeTurnBack(r));
            continue;
        }
        const bool lastChunk =
            lastChunkOfFrame(node->frmSize, node->frmInfoSize, node->pktIdx, node->length);
        const auto wire = static_cast<uint32_t>(kHeadSize + node->length);
        const int written = writeChunk(r, *node);
        if (recoveryActive(r)) {
            recoveryKeepSent(r, std::move(node));
        } else {
            PacketNode_Free(std::move(node));
        }
        if (markClosing(r, written)) break;
        if (lastChunk) bump(r.m_stats.videoFramesSent);
        ++counter;
        // With a rate set, only a configured delay still pauses as it did before.
        if (!paceByRate(r, wire) || r.m_nDelay.load(std::memory_order_relaxed) > 0)
            pace(r, counter);
    } while (!r.exiting());
    r.m_nSendTurn.store(kTurnClosed);
    TraceHook(0, "[_AVthreadServSendFrame %d] exit\n", r.m_nAVIndex.load());
    r.m_bSendThreadExited.store(1, std::memory_order_release);
}

}  // namespace vidlane
