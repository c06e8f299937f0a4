// Acknowledged control messages in both directions: the sending call with its
// retransmissions, the receive-thread cases for messages and acknowledgements,
// and the application's take.
#include "ioctrl/ioctrl.hpp"

#include <cstring>

#include "base/trace.hpp"
#include "base/wire.hpp"
#include "core/channel_table.hpp"
#include "core/library.hpp"
#include "core/session_io.hpp"
#include "recovery/recovery.hpp"

namespace vidlane {

namespace {

constexpr uint32_t kRecvPollMs = 40;
constexpr uint16_t kMaxPeerDelayMs = 500;

// Retransmission interval for a round-trip estimate (0: none).
uint32_t resendInterval(uint32_t rtt) {
    if (rtt == 0) return 200;
    if (rtt <= 20) return 20;
    if (rtt <= 480) return rtt + 20;
    return 500;
}

bool acknowledged(const AVInfo& r) {
    const uint64_t state = r.m_nIOCtrlWaitFrmNo.load(std::memory_order_acquire);
    return static_cast<uint32_t>(state >> 32) == kAckDone;
}

// Clears the busy flag on every return after it was taken.
struct SendingGuard {
    AVInfo& r;
    ~SendingGuard() { r.m_bIOCtrlSending.store(0, std::memory_order_release); }
};

// The oldest queued message. Nodes too short to hold a type are never queued;
// should one appear anyway it is dropped rather than read.
NodePtr popMessage(AVInfo& r) {
    for (;;) {
        NodePtr node = PacketQueue_Pop(r.m_pIOCtrlQueue.get());
        if (!node || node->length >= 4) return node;
        bump(r.m_stats.droppedMalformed);
    }
}

int writeAck(AVInfo& r, const uint8_t* pkt, uint32_t frmNo) {
    uint8_t ack[kHeadSize];
    encodeIOCtrlAck(pkt, ack);
    if (r.isServer()) {
        TraceHook(0,
                  "_doServAVCtrl(.),OPCODE_AV_IOCTRL_USER,protoHead.frmNo=%d, "
                  "pAVInfo->m_frmNoIOCtrlRcv=%d\n",
                  static_cast<int>(frmNo), static_cast<int>(r.m_frmNoIOCtrlRcv));
    }
    return sessionWrite(r, ack, sizeof ack);
}

// Accepting a message moves the receive state up to its number, so every later
// copy of anything accepted so far is recognised, even after a sender gave up a
// message that never arrived.
void accept(AVInfo& r, uint32_t frmNo) {
    if (frmNo > r.m_frmNoIOCtrlRcv) r.m_frmNoIOCtrlRcv = frmNo;
}

}  // namespace

int sendIOCtrl(int avIndex, uint32_t ioType, const char* ioCtrlBuf, int ioCtrlBufSize) {
    const AVInfoPtr rp = ensureRecordAt(avIndex);
    if (!rp) return AV_ER_INVALID_ARG;
    AVInfo& r = *rp;
    if (ioCtrlBufSize < 0 || ioCtrlBufSize > static_cast<int>(kIOCtrlMaxData)) {
        return AV_ER_EXCEED_MAX_SIZE;
    }
    if (r.m_bIOCtrlSending.exchange(1, std::memory_order_acq_rel) != 0) return AV_ER_IOCTRL_BUSY;
    const SendingGuard guard{r};
    // A viewer that slows its camera down expects pauses that long within a frame
    // (the camera takes at most kMaxPeerDelayMs).
    if (ioType == IOTYPE_INNER_SND_DATA_DELAY && !r.isServer() && ioCtrlBuf != nullptr &&
        ioCtrlBufSize >= 2) {
        const uint16_t wanted = getU16(reinterpret_cast<const uint8_t*>(ioCtrlBuf));
        recoveryOnDelayAsked(r, wanted > kMaxPeerDelayMs ? kMaxPeerDelayMs : wanted);
    }

    const uint32_t frmNo = r.m_nIOCtrlFrmNo.fetch_add(1, std::memory_order_relaxed) + 1;
    uint8_t msg[kHeadSize + 4 + kIOCtrlMaxData];
    const size_t len = encodeIOCtrl(msg, frmNo, ioType, reinterpret_cast<const uint8_t*>(ioCtrlBuf),
                                    static_cast<size_t>(ioCtrlBufSize));
    r.m_nIOCtrlWaitFrmNo.store(packAck(frmNo, kAckWaiting), std::memory_order_release);
    // A signal left over from an earlier message must not cut this one's first wait.
    r.m_wakeIOCtrlAck.reset();

    const uint32_t rtt = sessionRT(r.m_nSID.load(std::memory_order_relaxed));
    r.m_stats.lastRttMs.store(rtt, std::memory_order_relaxed);
    const uint32_t interval = resendInterval(rtt);

    for (bool first = true;; first = false) {
        const int written = sessionWrite(r, msg, len);
        if (markClosing(r, written)) return transportClosingCode(written);
        bump(first ? r.m_stats.ioctrlSent : r.m_stats.ioctrlRetransmitted);
        if (r.exiting()) return AV_ER_SESSION_INVALID;
        if (r.m_bIOCtrlSendExit.exchange(0, std::memory_order_acq_rel) != 0) {
            return AV_ER_IOCTRL_ABORTED;
        }
        platform::sleepMs(platform::SleepSite::IOCtrlResend, interval, &r.m_wakeIOCtrlAck);
        if (acknowledged(r)) {
            TraceHook(0, "avSendIOCtrl(.ioType=0x%X,), ok", ioType);
            return 0;
        }
    }
}

int recvIOCtrl(int avIndex, uint32_t* pioType, char* ioCtrlBuf, int bufMaxSize,
               uint32_t timeoutMs) {
    const AVInfoPtr rp = ensureRecordAt(avIndex);
    if (!rp) return AV_ER_INVALID_ARG;
    if (pioType == nullptr && ioCtrlBuf == nullptr) return AV_ER_INVALID_ARG;
    AVInfo& r = *rp;

    // Forgotten before the first look: a message queued after it signals anew.
    r.m_wakeIOCtrlRecv.reset();
    NodePtr node = popMessage(r);
    for (uint32_t waits = 0; !node; node = popMessage(r)) {
        if (const int code = channelClosingCode(r); code != 0) return code;
        if (timeoutMs == 0) return AV_ER_NO_DATA_YET;
        if (waits > timeoutMs / kRecvPollMs) return AV_ER_WAIT_TIMEOUT;
        platform::sleepMs(platform::SleepSite::IOCtrlRecvWait, kRecvPollMs, &r.m_wakeIOCtrlRecv);
        ++waits;
    }

    const uint32_t dataSize = node->length - 4;
    if (bufMaxSize < 0 || dataSize > static_cast<uint32_t>(bufMaxSize)) {
        return AV_ER_BUFPARA_MAXSIZE_INSUFF;
    }
    if (pioType != nullptr) *pioType = getU32(node->data.get());
    int result = 0;
    if (ioCtrlBuf != nullptr && dataSize > 0) {
        std::memcpy(ioCtrlBuf, node->data.get() + 4, dataSize);
        result = static_cast<int>(dataSize);
    }
    PacketNode_Free(std::move(node));
    return result;
}

int sendIOCtrlExit(int avIndex) {
    const AVInfoPtr rp = ensureRecordAt(avIndex);
    if (!rp) return AV_ER_INVALID_ARG;
    rp->m_bIOCtrlSendExit.store(1, std::memory_order_release);
    // Ends a pending send's wait now; it writes its next copy and sees the flag.
    rp->m_wakeIOCtrlAck.signal();
    return 0;
}

int ioctrlOnUserMessage(AVInfo& r, const uint8_t* pkt, size_t len) {
    IOCtrlMessage m;
    if (!decodeIOCtrl(pkt, len, m)) {
        bump(r.m_stats.droppedMalformed);
        return 0;
    }
    const bool server = r.isServer();
    // A server takes control messages only from a peer whose login it accepted.
    if (server && !AVInfo::isSet(r.m_bLogin)) {
        bump(r.m_stats.droppedOther);
        return 0;
    }
    const uint32_t frmNo = m.head.frmNo;
    const bool numberNew = frmNo > r.m_frmNoIOCtrlRcv || (server && frmNo == 0);
    PacketQueue* q = r.m_pIOCtrlQueue.get();
    if (q == nullptr) {
        bump(r.m_stats.droppedOther);
        return 0;
    }
    // The counter moves only once the message is really taken (accept).
    uint32_t probe = r.m_frmNoIOCtrlRcv;
    if (!numberNew || PacketQueue_IsSeen(q, frmNo, &probe) != 0) {
        bump(r.m_stats.ioctrlDuplicates);
        return writeAck(r, pkt, frmNo);
    }

    if (server) {
        TraceHook(0, "_doServAVCtrl(.), ioType=0x%X\n", m.ioType);
    } else {
        TraceHook(0, "_doClientAVCtrl(.), ioType=0x%X\n", m.ioType);
    }
    // Inner types take no room in the queue, so a full queue does not hold them up.
    if (m.ioType < VIDLANE_IOTYPE_USER_MIN) {
        _doIOTypeInner(pkt, len, r, m.ioType);
        accept(r, frmNo);
        return writeAck(r, pkt, frmNo);
    }

    // Dropped unacknowledged: the sender's next copies deliver it once there is room.
    if (atReceiveLimit(PacketQueue_Charge(q))) {
        bump(r.m_stats.droppedQueueFull);
        return 0;
    }
    NodePtr node = PacketNode_New(m.payload, m.head.payloadSize);
    if (!node) {
        bump(r.m_stats.droppedOther);
        return 0;
    }
    node->frmNo = frmNo;
    node->frmSize = m.head.frmSize;
    node->pktIdx = m.head.pktIdx;
    if (PacketQueue_Push(q, node) == 0) {
        bump(r.m_stats.droppedOther);
        return 0;
    }
    accept(r, frmNo);
    bump(r.m_stats.ioctrlReceived);
    r.m_wakeIOCtrlRecv.signal();
    eventsOnIOCtrlQueued(r.m_events);
    return writeAck(r, pkt, frmNo);
}

int ioctrlOnAck(AVInfo& r, const uint8_t* pkt, size_t len) {
    protoHead head;
    if (!decodeHead(pkt, len, head)) {
        bump(r.m_stats.droppedMalformed);
        return 0;
    }
    // Completes only the message still awaited under this number; the next send
    // replaces the whole word, so an old acknowledgement cannot complete it.
    uint64_t expected = packAck(head.frmNo, kAckWaiting);
    if (r.m_nIOCtrlWaitFrmNo.compare_exchange_strong(expected, packAck(head.frmNo, kAckDone),
                                                     std::memory_order_acq_rel,
                                                     std::memory_order_acquire)) {
        bump(r.m_stats.ioctrlAcked);
        r.m_wakeIOCtrlAck.signal();
    } else {
        bump(r.m_stats.droppedStale);
    }
    return 0;
}

int _doIOTypeInner(const uint8_t* pkt, size_t len, AVInfo& r, uint32_t ioType) {
    if (ioType != IOTYPE_INNER_SND_DATA_DELAY || !r.isServer()) return 0;
    IOCtrlMessage msg;
    if (!decodeIOCtrl(pkt, len, msg) || msg.head.payloadSize < 6) return 0;
    const uint16_t wanted = getU16(msg.payload + 4);
    const uint16_t delay = wanted > kMaxPeerDelayMs ? kMaxPeerDelayMs : wanted;
    r.m_nDelay.store(delay, std::memory_order_relaxed);
    TraceHook(0, "IOTYPE_INNER_SND_DATA_DELAY: _doIOTypeInner(.), pAVInfo->m_nDelay=%d, nDelay=%d",
              delay, wanted);
    return 0;
}

}  // namespace vidlane
