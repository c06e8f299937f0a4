// A client channel's receive thread: reads the channel until it closes and
// dispatches each packet: control packets (the login response, control messages
// and their acknowledgements), video chunks into the frame queue, audio into the
// slot table; after every read, recovery's request tick.
#include "audio/audio.hpp"
#include "base/frame.hpp"
#include "base/trace.hpp"
#include "base/wire.hpp"
#include "client/client.hpp"
#include "core/library.hpp"
#include "core/session_io.hpp"
#include "ioctrl/ioctrl.hpp"
#include "recovery/recovery.hpp"

namespace vidlane {

namespace {

// The video branch of _doClientAVTrans: one chunk into the frame queue, or counted
// as dropped.
void videoOnClientPacket(AVInfo& r, const uint8_t* pkt, size_t len) {
    VideoChunk c;
    // A chunk that is not exactly its slice of its frame could only be joined by
    // writing past the frame, or leave a hole that looks filled.
    if (!decodeVideoChunk(pkt, len, c) ||
        !chunkFitsFrame(c.head.frmSize, c.head.frmInfoSize, c.head.pktIdx, c.head.payloadSize)) {
        bump(r.m_stats.droppedMalformed);
        return;
    }
    const std::shared_ptr<PacketQueue> q = r.m_pFrameQueue.get();
    if (!q) {
        bump(r.m_stats.droppedOther);
        return;
    }
    const ChunkSeen seen = recoverySeeChunk(r, pkt, len);
    if (atReceiveLimit(PacketQueue_Charge(q.get()))) {
        TraceHook(0, "_doClientAVTrans(.), AV_ER_EXCEED_MAX_SIZE");
        bump(r.m_stats.droppedQueueFull);
        // Still seen: the frame is asked for once there is room, and settled by its
        // deadline should nothing come after it.
        if (c.head.frmNo >= r.m_nVideoReadFrmNo2.load(std::memory_order_acquire)) {
            recoveryOnChunkDropped(r, seen, c.head);
        }
        return;
    }
    if (c.head.frmNo < r.m_nVideoReadFrmNo2.load(std::memory_order_acquire)) {
        bump(r.m_stats.droppedStale);
        recoveryOnStaleChunk(r, seen);
        return;
    }
    switch (recoveryOnChunk(r, seen, c.head)) {
        case RecvTracker::Verdict::Keep:
            break;
        case RecvTracker::Verdict::Duplicate:
            bump(r.m_stats.droppedOther);
            return;
        case RecvTracker::Verdict::TooLate:
            bump(r.m_stats.droppedStale);
            return;
    }
    NodePtr node = PacketNode_New(c.payload, c.head.payloadSize);
    if (!node) {
        recoveryUnmarkChunk(r, seen, c.head);
        bump(r.m_stats.droppedOther);
        return;
    }
    node->frmNo = c.head.frmNo;
    node->frmSize = c.head.frmSize;
    node->pktIdx = c.head.pktIdx;
    node->frmInfoSize = c.head.frmInfoSize;
    // The queue is there (checked above), so the node is queued whatever its size.
    PacketQueue_Push(q.get(), node);
    eventsOnVideoQueued(r.m_events, c.head.frmNo,
                        framePacketCount(c.head.frmSize, c.head.frmInfoSize),
                        atReceiveLimit(PacketQueue_Charge(q.get())));
}

}  // namespace

void _AVthreadClientRecv(const AVInfoPtr& rp) {
    AVInfo& r = *rp;
    int packetSN = 0;
    unsigned char lost = 0;
    TraceHook(0, "  [_AVthreadClientRecv %d], SID[%d] CH[%d] Thread started!\n",
              r.m_nAVIndex.load(), r.m_nSID.load(), r.m_nChannel.load());
    uint8_t buf[kMaxPacket];
    do {
        // While recovery has work open the thread must wake to ask in time.
        const int timeoutMs = recoveryReadTimeoutMs(r);
        const int n =
            sessionReadCheckLost(r, buf, static_cast<int>(sizeof buf), timeoutMs, &packetSN, &lost);
        if (lost == 1) {
            lost = 0;
            TraceHook(0, "\tLOSED:Client,_AVthreadClientRecv,[%d]=%d: PacketSN=% 4d",
                      r.m_nAVIndex.load(), n, packetSN & 0xFFFF);
        }
        const ReadOutcome outcome = classifyRead(r, n);
        if (outcome == ReadOutcome::Stop) break;
        if (outcome != ReadOutcome::Again) {
            const size_t len = static_cast<size_t>(n);
            switch (buf[0]) {
                case AV_PACKET_CTRL:
                    _doClientAVCtrl(r, buf, len);
                    break;
                case AV_PACKET_TRANS:
                    _doClientAVTrans(r, buf, len);
                    break;
                default:
                    TraceHook(0, "Unknowned! pAVPacket type (%d)\n", buf[0]);
                    bump(r.m_stats.droppedOther);
                    break;
            }
        }
        // After the packet read is counted in, so that a thread woken late does
        // not take the silence before that packet for a lost tail.
        recoveryRequestTick(r);
    } while (!r.exiting());
    TraceHook(0, "[_AVthreadClientRecv, %d] exit\n", r.m_nAVIndex.load());
    r.m_bSureExitThread.store(1, std::memory_order_release);
}

int _doClientAVCtrl(AVInfo& r, const uint8_t* pkt, size_t len) {
    switch (pkt[1]) {
        case OPCODE_AV_LOGIN_RESP: {
            uint32_t servTag = 0;
            uint8_t result = 0;
            if (!decodeLoginResponse(pkt, len, servTag, result)) {
                bump(r.m_stats.droppedMalformed);
                return 0;
            }
            recoveryTakeAnswer(r, pkt, len);
            // The announced value is published before the result that announces it.
            r.m_nServTag.store(servTag, std::memory_order_relaxed);
            r.m_retResult.store(result, std::memory_order_release);
            r.m_wakeLogin.signal();
            return 0;
        }
        case OPCODE_AV_IOCTRL_USER:
            return ioctrlOnUserMessage(r, pkt, len);
        case OPCODE_AV_IOCTRL_ACK:
            return ioctrlOnAck(r, pkt, len);
        default:
            bump(r.m_stats.droppedOther);
            return 0;
    }
}

int _doClientAVTrans(AVInfo& r, const uint8_t* pkt, size_t len) {
    switch (pkt[1]) {
        case OPCODE_AV_VIDEO_DATA:
            videoOnClientPacket(r, pkt, len);
            return 0;
        case OPCODE_AV_AUDIO_DATA:
        case OPCODE_AV_AUDIO_RESEND:
            return audioOnClientPacket(r, pkt, len);
        default:
            bump(r.m_stats.droppedOther);
            return 0;
    }
}

}  // namespace vidlane
