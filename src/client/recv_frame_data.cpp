// avRecvFrameData, on the application's reading thread: whole frames in order,
// joined across calls from the frame queue, with their skipped and incomplete
// ones reported; and avClientCleanBuf, which empties what the readers read.
#include <algorithm>
#include <cstring>
#include <new>

#include "base/frame.hpp"
#include "base/wire.hpp"
#include "client/client.hpp"
#include "core/channel_table.hpp"
#include "core/library.hpp"
#include "recovery/recovery.hpp"

namespace vidlane {

namespace {

// The next frame number avRecvFrameData expects: one past the last frame it
// settled (handed out, reported incomplete or lost), or its start position.
uint32_t expectedFrmNo(const AVInfo& r) {
    return r.m_bVideoOut != 0 ? r.m_nVideoLastOutFrmNo + 1 : r.m_nVideoReadFrmNo;
}

// Frame frmNo is done with: it and everything older are stale from now on.
void settle(AVInfo& r, uint32_t frmNo) {
    r.m_nVideoLastOutFrmNo = frmNo;
    r.m_nVideoReadFrmNo = frmNo;
    r.m_bVideoOut = 1;
    if (recoveryActive(r)) recoverySettle(r, frmNo);
}

// Frees the packets of the frame being joined.
void dropJoin(AVInfo& r) {
    r.m_pFramePkts.clear();
    r.m_nVideoJoinHeld = 0;
}

// Copies the joined frame held in the table out: data to frameData (capacity
// checked by the caller), information to frmInfo up to infoCap bytes.
void copyJoined(const AVInfo& r, uint8_t* frameData, uint8_t* frmInfo, uint32_t infoCap) {
    const uint64_t frmSize = r.m_nVideoJoinSize;
    const uint64_t infoEnd =
        frmSize + (frmInfo != nullptr ? std::min<uint64_t>(infoCap, r.m_nVideoJoinInfoSize) : 0);
    uint64_t off = 0;
    for (const NodePtr& p : r.m_pFramePkts) {
        const uint64_t end = off + p->length;
        if (off < frmSize) {
            std::memcpy(frameData + off, p->data.get(), std::min(end, frmSize) - off);
        }
        const uint64_t from = std::max(off, frmSize);
        const uint64_t to = std::min(end, infoEnd);
        if (from < to)
            std::memcpy(frmInfo + (from - frmSize), p->data.get() + (from - off), to - from);
        off = end;
    }
}

// Frame frmNo is given up: reported incomplete, with frameData cleared.
int reportIncomplete(AVInfo& r, uint32_t frmNo, uint8_t* frameData, int bufMaxSize) {
    settle(r, frmNo);
    bump(r.m_stats.videoFramesIncomplete);
    std::memset(frameData, 0, static_cast<size_t>(bufMaxSize));
    return AV_ER_INCOMPLETE_FRAME;
}

// Puts a chunk taken for the frame being joined in its place; one that does not
// fit the frame, or repeats a chunk already held, is dropped and counted.
void holdJoinChunk(AVInfo& r, NodePtr node) {
    if (node->frmSize != r.m_nVideoJoinSize || node->frmInfoSize != r.m_nVideoJoinInfoSize ||
        !chunkFitsFrame(node->frmSize, node->frmInfoSize, node->pktIdx, node->length)) {
        bump(r.m_stats.droppedMalformed);
        return;
    }
    NodePtr& slot = r.m_pFramePkts[node->pktIdx];
    if (slot) {
        bump(r.m_stats.droppedOther);
        return;
    }
    slot = std::move(node);
    ++r.m_nVideoJoinHeld;
}

// Hands the whole joined frame frmNo out: data to frameData (the rest of its
// bufMaxSize bytes cleared), information to frmInfo up to infoCap bytes.
int deliverJoined(AVInfo& r, uint32_t frmNo, uint8_t* frameData, int bufMaxSize, uint8_t* frmInfo,
                  uint32_t infoCap) {
    const uint32_t frmSize = r.m_nVideoJoinSize;
    copyJoined(r, frameData, frmInfo, infoCap);
    std::memset(frameData + frmSize, 0, static_cast<size_t>(bufMaxSize) - frmSize);
    dropJoin(r);
    settle(r, frmNo);
    bump(r.m_stats.videoFramesDelivered);
    return static_cast<int>(frmSize);
}

// Starts joining the frame at the head of the queue, after dropping stale packets
// and reporting skipped frame numbers. 0 once joining, else the call's result.
int startJoin(AVInfo& r, PacketQueue* q, int bufMaxSize, uint8_t* frameData, uint32_t* pFrmNo) {
    PacketNode* h = nullptr;
    for (;;) {
        h = PacketQueue_Head(q);
        if (h == nullptr) return AV_ER_NO_DATA_YET;
        if (!isOlder(h->frmNo, expectedFrmNo(r))) break;
        PacketNode_Free(PacketQueue_Pop(q));
        bump(r.m_stats.droppedStale);
    }
    const uint32_t frmNo = h->frmNo;
    *pFrmNo = frmNo;
    const uint32_t expected = expectedFrmNo(r);
    if (isOlder(expected, frmNo)) {
        bump(r.m_stats.videoFramesLost, frmNo - expected);
        settle(r, frmNo - 1);
        return AV_ER_FRAME_LOST;
    }
    r.m_nVideoReadFrmNo = frmNo;
    if (h->frmSize > static_cast<uint32_t>(bufMaxSize)) return AV_ER_BUFPARA_MAXSIZE_INSUFF;
    // A frame larger than the receive limit cannot be held within it, and an empty
    // one has nothing to join: give it up.
    const uint64_t joined = joinedSize(h->frmSize, h->frmInfoSize);
    if (joined == 0 || joined > lib().clientMaxBuf.load()) {
        while ((h = PacketQueue_Head(q)) != nullptr && h->frmNo == frmNo) {
            PacketNode_Free(PacketQueue_Pop(q));
        }
        return reportIncomplete(r, frmNo, frameData, bufMaxSize);
    }
    dropJoin(r);
    r.m_pFramePkts.resize(static_cast<size_t>(framePacketCount(h->frmSize, h->frmInfoSize)));
    r.m_nVideoJoinSize = h->frmSize;
    r.m_nVideoJoinInfoSize = h->frmInfoSize;
    return 0;
}

// Gives up the frame at the read position, which cannot be joined within the
// limits, and reports it incomplete.
int giveUpUnjoinable(AVInfo& r, PacketQueue* q, uint32_t frmNo, uint8_t* frameData,
                     int bufMaxSize) {
    while (NodePtr n = PacketQueue_TakeFrmNo(q, frmNo)) PacketNode_Free(std::move(n));
    return reportIncomplete(r, frmNo, frameData, bufMaxSize);
}

// avRecvFrameData while recovery is on: frames in number order, each handed out
// the moment it is whole, wherever its chunks stand in the queue, and given up
// when its deadline passes.
int recvRecovering(AVInfo& r, PacketQueue* q, int bufMaxSize, uint8_t* out, uint8_t* frmInfo,
                   uint32_t infoCap, uint32_t* pFrmNo) {
    const uint64_t now = platform::nowUs();
    if (r.m_nVideoJoinHeld == 0) {
        while (PacketNode* h = PacketQueue_Head(q)) {
            if (!isOlder(h->frmNo, expectedFrmNo(r))) break;
            PacketNode_Free(PacketQueue_Pop(q));
            bump(r.m_stats.droppedStale);
        }
        // Frames given up are reported although nothing is queued: at the end of
        // a stream nothing may ever come after them.
        const uint32_t from = expectedFrmNo(r);
        const uint32_t lost = recoveryLostRun(r, q, from, now);
        const uint32_t f = from + lost;
        *pFrmNo = f;
        if (lost > 0) {
            bump(r.m_stats.videoFramesLost, lost);
            settle(r, f - 1);
            return AV_ER_FRAME_LOST;
        }
        // Sizes and presence from one view: a first chunk arriving between two
        // looks would otherwise read as a frame of size 0.
        const FrameView fv = PacketQueue_ViewFrmNo(q, f);
        if (fv.own == 0) return AV_ER_NO_DATA_YET;
        const uint32_t frmSize = fv.frmSize;
        const uint32_t infoSize = fv.frmInfoSize;
        r.m_nVideoReadFrmNo = f;
        if (frmSize > static_cast<uint32_t>(bufMaxSize)) return AV_ER_BUFPARA_MAXSIZE_INSUFF;
        const uint64_t joined = joinedSize(frmSize, static_cast<uint16_t>(infoSize));
        if (joined == 0 || joined > lib().clientMaxBuf.load()) {
            return giveUpUnjoinable(r, q, f, out, bufMaxSize);
        }
        dropJoin(r);
        r.m_pFramePkts.resize(
            static_cast<size_t>(framePacketCount(frmSize, static_cast<uint16_t>(infoSize))));
        r.m_nVideoJoinSize = frmSize;
        r.m_nVideoJoinInfoSize = static_cast<uint16_t>(infoSize);
    } else {
        *pFrmNo = r.m_nVideoReadFrmNo;
        if (r.m_nVideoJoinSize > static_cast<uint32_t>(bufMaxSize)) {
            return AV_ER_BUFPARA_MAXSIZE_INSUFF;
        }
    }
    const uint32_t frmNo = r.m_nVideoReadFrmNo;
    const size_t need = r.m_pFramePkts.size();
    while (r.m_nVideoJoinHeld < need) {
        NodePtr node = PacketQueue_TakeFrmNo(q, frmNo);
        if (!node) break;
        if (channelClosingCode(r) != 0) {
            dropJoin(r);
            return AV_ER_SESSION_CLOSE_BY_REMOTE;
        }
        holdJoinChunk(r, std::move(node));
    }
    if (r.m_nVideoJoinHeld < need) {
        // A queue at its limit takes in nothing more: the frame cannot complete.
        const bool full = atReceiveLimit(PacketQueue_Charge(q));
        if (!full && !recoveryGivenUp(r, frmNo, now)) return AV_ER_NO_DATA_YET;
        dropJoin(r);
        return reportIncomplete(r, frmNo, out, bufMaxSize);
    }
    return deliverJoined(r, frmNo, out, bufMaxSize, frmInfo, infoCap);
}

}  // namespace

int recvFrameData(int avIndex, char* frameData, int bufMaxSize, char* frmInfo,
                  uint32_t FrmInfoMaxSize, uint32_t* pFrmNo) {
    AVInfoPtr rp = ensureRecordAt(avIndex);
    if (!rp || frameData == nullptr || bufMaxSize <= 0 || pFrmNo == nullptr) {
        return AV_ER_INVALID_ARG;
    }
    AVInfo& r = *rp;
    if (const int code = _checkAVClientStoped(r); code != 0) return code;
    const std::shared_ptr<PacketQueue> qp = r.m_pFrameQueue.get();
    PacketQueue* q = qp.get();
    auto* out = reinterpret_cast<uint8_t*>(frameData);
    if (recoveryActive(r)) {
        return recvRecovering(r, q, bufMaxSize, out, reinterpret_cast<uint8_t*>(frmInfo),
                              FrmInfoMaxSize, pFrmNo);
    }
    if (PacketQueue_Count(q) == 0 && r.m_nVideoJoinHeld == 0) return AV_ER_NO_DATA_YET;

    if (r.m_nVideoJoinHeld == 0) {
        if (const int code = startJoin(r, q, bufMaxSize, out, pFrmNo); code != 0) return code;
    } else {
        *pFrmNo = r.m_nVideoReadFrmNo;
        if (r.m_nVideoJoinSize > static_cast<uint32_t>(bufMaxSize)) {
            return AV_ER_BUFPARA_MAXSIZE_INSUFF;
        }
    }
    const uint32_t frmNo = r.m_nVideoReadFrmNo;
    const size_t need = r.m_pFramePkts.size();

    // Only what was queued when the call began is looked at, so a sender cannot
    // keep the call going.
    int32_t budget = PacketQueue_Count(q);
    bool newerMet = false;
    while (r.m_nVideoJoinHeld < need && budget-- > 0) {
        PacketNode* h = PacketQueue_Head(q);
        if (h == nullptr) break;
        if (h->frmNo != frmNo) {
            if (!isOlder(h->frmNo, frmNo)) {
                newerMet = true;
                break;
            }
            PacketNode_Free(PacketQueue_Pop(q));
            bump(r.m_stats.droppedStale);
            continue;
        }
        NodePtr node = PacketQueue_Pop(q);
        if (channelClosingCode(r) != 0) {
            dropJoin(r);
            return AV_ER_SESSION_CLOSE_BY_REMOTE;
        }
        holdJoinChunk(r, std::move(node));
    }
    if (r.m_nVideoJoinHeld < need) {
        if (!newerMet) return AV_ER_NO_DATA_YET;
        dropJoin(r);
        return reportIncomplete(r, frmNo, out, bufMaxSize);
    }
    return deliverJoined(r, frmNo, out, bufMaxSize, reinterpret_cast<uint8_t*>(frmInfo),
                         FrmInfoMaxSize);
}

int clientCleanBuf(int avIndex) {
    AVInfoPtr rp = usedRecordAt(avIndex);
    if (!rp) return AV_ER_INVALID_ARG;
    AVInfo& r = *rp;
    dropJoin(r);
    std::shared_ptr<PacketQueue> fresh;
    try {
        fresh = std::shared_ptr<PacketQueue>(PacketQueue_Create());
    } catch (const std::bad_alloc&) {
        fresh.reset();
    }
    if (fresh) {
        r.m_pFrameQueue.reset(std::move(fresh));
    } else if (const std::shared_ptr<PacketQueue> q = r.m_pFrameQueue.get()) {
        // No memory for a new queue: empty the old one instead, as far as it went.
        for (int32_t n = PacketQueue_Count(q.get()); n > 0; --n)
            PacketNode_Free(PacketQueue_Pop(q.get()));
    }
    recoveryForget(r);
    __Audio_Clear_Slots(r);
    return 0;
}

}  // namespace vidlane
