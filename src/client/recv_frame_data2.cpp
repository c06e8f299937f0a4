// avRecvFrameData2, on the application's reading thread: frame by frame number,
// whatever arrived of it, copied chunk by chunk into the caller's buffer at its
// place in the frame, with the rest of the buffer cleared.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/frame.hpp"
#include "base/trace.hpp"
#include "client/client.hpp"
#include "core/channel_table.hpp"
#include "core/library.hpp"
#include "recovery/recovery.hpp"

namespace vidlane {

namespace {

constexpr int32_t kGiveUpQueued = 4;  // packets of other frames that end a wait for a lost one
constexpr int32_t kForeignLimit = 2;  // packets of unrelated frames tolerated while waiting

// Which chunk indexes of the frame have been copied: a repeated chunk must not
// count as a missing one.
class ChunkSet {
  public:
    explicit ChunkSet(uint64_t count) : words_((count + 63) / 64) { std::fill_n(bits_, words_, 0); }
    // True the first time idx is added.
    bool add(uint16_t idx) {
        uint64_t& w = bits_[idx / 64];
        const uint64_t bit = uint64_t{1} << (idx % 64);
        if ((w & bit) != 0) return false;
        w |= bit;
        return true;
    }
    bool has(uint16_t idx) const { return (bits_[idx / 64] >> (idx % 64) & 1u) != 0; }

  private:
    uint64_t bits_[kMaxFramePackets / 64];
    uint64_t words_;
};

// Whether to stop waiting for the missing packets of the frame v was taken for.
bool giveUpWaiting(const FrameView& v) {
    if (v.next2 > 0) return true;
    return v.count - v.own - v.next1 - v.next2 > kForeignLimit;
}

// Whether to wait for frame n, from the one view v of the queue: 0 to hand it out
// now (whole, or incomplete once the wait is over), else the call's result:
// AV_ER_NO_DATA_YET while it is waited for, AV_ER_FRAME_LOST when nothing of it
// came (the reader then moves past it).
int waitOrLose(AVInfo& r, const FrameView& v, uint32_t n, bool recovering) {
    // A queue at its limit drops every packet that arrives, so frame n can gain
    // nothing more: waiting for it would stall this reader for good. Otherwise,
    // with recovery a frame is waited for until its deadline, whatever else is
    // queued; without it, later packets decide.
    const bool full = atReceiveLimit(v.charge);
    const auto stopWaiting = [&] {
        return full || (recovering ? recoveryGivenUp(r, n, platform::nowUs()) : giveUpWaiting(v));
    };
    const int32_t c = v.own;
    if (c == 0) {
        if (!full && (recovering ? !stopWaiting() : v.count < kGiveUpQueued)) {
            return AV_ER_NO_DATA_YET;
        }
        r.m_nVideoReadFrmNo2.store(n + 1, std::memory_order_release);
        if (recovering) recoverySettle(r, n);
        bump(r.m_stats.videoFramesLost);
        return AV_ER_FRAME_LOST;
    }
    const uint64_t need = framePacketCount(v.frmSize, static_cast<uint16_t>(v.frmInfoSize));
    if (static_cast<uint64_t>(c) < need && !stopWaiting()) return AV_ER_NO_DATA_YET;
    return 0;
}

// What the copy of a frame's chunks into the caller's buffer found.
struct Copied {
    uint64_t distinct = 0;     // chunks copied, each once
    uint64_t delivered = 0;    // their bytes
    uint64_t infoArrived = 0;  // of those, bytes of the information block
    bool lastArrived = false;  // the last chunk came, and with it the information's end
};

// Takes every queued chunk of frame n and copies the exact slice its index names
// into out, once; a chunk that does not fit the frame, or repeats one, is dropped
// and counted. seen receives the indexes copied.
Copied copyChunks(AVInfo& r, PacketQueue* q, uint32_t n, uint32_t frmSize, uint32_t infoSize,
                  uint64_t need, uint8_t* out, ChunkSet& seen) {
    Copied c;
    while (NodePtr node = PacketQueue_TakeFrmNo(q, n)) {
        if (node->frmSize != frmSize || node->frmInfoSize != infoSize ||
            !chunkFitsFrame(frmSize, static_cast<uint16_t>(infoSize), node->pktIdx, node->length)) {
            bump(r.m_stats.droppedMalformed);
            continue;
        }
        if (!seen.add(node->pktIdx)) {
            bump(r.m_stats.droppedOther);
            continue;
        }
        const uint64_t off = static_cast<uint64_t>(node->pktIdx) * kChunkSize;
        std::memcpy(out + off, node->data.get(), node->length);
        ++c.distinct;
        c.delivered += node->length;
        const uint64_t end = off + node->length;
        if (end > frmSize) c.infoArrived += end - std::max<uint64_t>(off, frmSize);
        if (infoSize > 0 && node->pktIdx == need - 1) c.lastArrived = true;
    }
    return c;
}

// The caller's buffer of bufSize bytes holds the frame's chunks and zeros
// everywhere else: only what no chunk covered is cleared, not the whole buffer
// first.
void clearUncovered(uint8_t* out, uint64_t bufSize, const ChunkSet& seen, const Copied& c,
                    uint64_t need, uint64_t joined) {
    if (c.distinct < need) {
        for (uint64_t idx = 0; idx < need; ++idx) {
            if (seen.has(static_cast<uint16_t>(idx))) continue;
            const uint64_t off = idx * kChunkSize;
            std::memset(out + off, 0, static_cast<size_t>(std::min(joined - off, kChunkSize)));
        }
    }
    std::memset(out + joined, 0, static_cast<size_t>(bufSize - joined));
}

}  // namespace

int recvFrameData2(int avIndex, char* frameData, int inBufSize, int* pActualFrameSize,
                   uint32_t* pExpectedFrameSize, char* frmInfo, uint32_t FrmInfoMaxSize,
                   uint32_t* pActualFrmInfoSize, uint32_t* pFrmNo) {
    AVInfoPtr rp = ensureRecordAt(avIndex);
    if (!rp || frameData == nullptr || inBufSize <= 0 || pActualFrameSize == nullptr ||
        pExpectedFrameSize == nullptr || pActualFrmInfoSize == nullptr || pFrmNo == nullptr) {
        return AV_ER_INVALID_ARG;
    }
    AVInfo& r = *rp;
    if (const int code = _checkAVClientStoped(r); code != 0) {
        TraceHook(0, "avRecvFrameData2(.),[%d]=%d: _checkAVClientStoped(.)=%d", avIndex, code,
                  code);
        return code;
    }
    const std::shared_ptr<PacketQueue> qp = r.m_pFrameQueue.get();
    PacketQueue* q = qp.get();
    // With recovery, frame n may be given up by its deadline with nothing queued:
    // at the end of a stream nothing may ever come after it.
    const bool recovering = recoveryActive(r);
    if (!recovering && PacketQueue_Count(q) == 0) return AV_ER_NO_DATA_YET;

    const uint32_t n = r.m_nVideoReadFrmNo2.load(std::memory_order_relaxed);
    // Every decision below rests on this one view: a packet arriving meanwhile
    // waits for the next call instead of making the facts disagree.
    const FrameView v = PacketQueue_ViewFrmNo(q, n);
    if (!recovering && v.count == 0) return AV_ER_NO_DATA_YET;
    *pFrmNo = n;
    const uint32_t frmSize = v.frmSize;
    const uint32_t infoSize = v.frmInfoSize;
    const uint64_t joined = static_cast<uint64_t>(frmSize) + infoSize;
    if (joined > static_cast<uint64_t>(inBufSize) || infoSize > FrmInfoMaxSize) {
        TraceHook(0,
                  "avRecvFrameData2(.),[%d]=%d: nFrmNo=%d,AV_ER_BUFPARA_MAXSIZE_INSUFF, "
                  "nFrmSize=%d, inBufSize=%d",
                  avIndex, AV_ER_BUFPARA_MAXSIZE_INSUFF, static_cast<int>(n),
                  static_cast<int>(frmSize), inBufSize);
        return AV_ER_BUFPARA_MAXSIZE_INSUFF;
    }
    *pActualFrameSize = 0;
    *pExpectedFrameSize = frmSize;
    if (const int code = waitOrLose(r, v, n, recovering); code != 0) return code;

    const uint64_t need = framePacketCount(frmSize, static_cast<uint16_t>(infoSize));
    // Kept exactly as it is: the library's one fixed line on standard output,
    // printed when more packets of a frame are queued than its size implies (a
    // repeated chunk, or one that does not fit the frame). Applications and their
    // logs may watch for it, so it is neither removed nor made a trace point.
    if (static_cast<uint64_t>(v.own) > need)
        std::printf("...@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@....\n");

    auto* out = reinterpret_cast<uint8_t*>(frameData);
    *pActualFrmInfoSize = 0;
    ChunkSet seen(need);
    const Copied c = copyChunks(r, q, n, frmSize, infoSize, need, out, seen);
    if (c.lastArrived) *pActualFrmInfoSize = infoSize;
    clearUncovered(out, static_cast<uint64_t>(inBufSize), seen, c, need, joined);
    uint64_t delivered = c.delivered;
    if (c.lastArrived && frmInfo != nullptr) {
        delivered -= c.infoArrived;
        std::memcpy(frmInfo, out + frmSize, infoSize);
    }
    *pActualFrameSize = static_cast<int>(delivered);
    r.m_nVideoReadFrmNo2.store(n + 1, std::memory_order_release);
    if (recovering) recoverySettle(r, n);
    if (c.distinct < need) {
        TraceHook(0,
                  "avRecvFrameData2[%d] AV_ER_INCOMPLETE_FRAME nFrmNo[%ld] FrmSize[%u] "
                  "LostPacketCnt[%u]",
                  avIndex, static_cast<long>(n), frmSize, static_cast<unsigned>(need - c.distinct));
        bump(r.m_stats.videoFramesIncomplete);
        return AV_ER_INCOMPLETE_FRAME;
    }
    bump(r.m_stats.videoFramesDelivered);
    return static_cast<int>(delivered);
}

}  // namespace vidlane
