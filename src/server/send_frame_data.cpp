// avSendFrameData, on the caller's thread: a frame cut into chunks and queued for
// the send thread, its first chunks written from the call itself when the send
// thread idles (the caller then holds the send turn). And avServSetDelayInterval.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/frame.hpp"
#include "base/wire.hpp"
#include "core/channel_table.hpp"
#include "core/library.hpp"
#include "core/session_io.hpp"
#include "pacing/pause_pacer.hpp"
#include "recovery/recovery.hpp"
#include "server/send_turn.hpp"
#include "server/server.hpp"

namespace vidlane {

namespace {

// A write that took this long found the send buffer full: the caller leaves the
// rest of its frame to the send thread rather than wait again.
constexpr uint64_t kSlowWriteUs = 1000;
std::atomic<uint64_t> g_slowWriteUs{kSlowWriteUs};

// Copies bytes [off, off + len) of the joined frame data + info, which may
// straddle the two blocks.
void copyJoined(uint8_t* out, const uint8_t* data, size_t dataSize, const uint8_t* info, size_t off,
                size_t len) {
    if (off + len <= dataSize) {
        std::memcpy(out, data + off, len);
    } else if (off >= dataSize) {
        std::memcpy(out, info + (off - dataSize), len);
    } else {
        const size_t head = dataSize - off;
        std::memcpy(out, data + off, head);
        std::memcpy(out + head, info, len - head);
    }
}

// A node holding bytes [off, off + len) of the joined frame data + info behind
// room for the packet header; null when memory runs out.
NodePtr cutChunk(const uint8_t* data, size_t dataSize, const uint8_t* info, size_t off,
                 size_t len) {
    NodePtr node = PacketNode_NewWithRoom(kHeadSize, static_cast<uint32_t>(len));
    if (!node) return nullptr;
    copyJoined(node->payload(), data, dataSize, info, off, len);
    return node;
}

// One frame's chunks, cut from the caller's blocks.
struct FrameCut {
    const uint8_t* data;
    size_t dataSize;
    const uint8_t* info;
    size_t infoSize;
    uint32_t frmNo;
    size_t joined() const { return dataSize + infoSize; }
    size_t lenAt(size_t off) const { return std::min(joined() - off, kChunkSize); }
    NodePtr node(size_t off) const {
        NodePtr n = cutChunk(data, dataSize, info, off, lenAt(off));
        if (!n) return nullptr;
        n->frmNo = frmNo;
        n->frmSize = static_cast<uint32_t>(dataSize);
        n->pktIdx = static_cast<uint16_t>(off / kChunkSize);
        n->frmInfoSize = static_cast<uint16_t>(infoSize);
        return n;
    }
};

// Takes the send turn for the caller when its frame may leave from the call: the
// send thread idles and nothing else waits to go (no pause left to make, queue
// empty, no resend pending, no rate set). A small frame then leaves without
// waking the thread, which costs more than writing the frame.
bool takeTurnToSend(AVInfo& r, const PacketQueue& q) {
    if (r.m_pacer.m_nRate.load(std::memory_order_relaxed) != 0) return false;
    if (!tryTakeSendTurn(r)) return false;
    if (r.m_nHandedCounter != 0 || r.exiting() || PacketQueue_Bytes(&q) != 0 ||
        recoveryResendPending(r)) {
        giveSendTurn(r);
        return false;
    }
    return true;
}

// Writes the frame's first chunks from the caller's thread, holding the send
// turn, up to the first pacing pause, which the send thread then makes. Returns
// the offset of the first chunk left for the queue; the thread counts the rest
// on from where the call stopped, so the pauses fall as if it had sent them all.
size_t sendInline(AVInfo& r, const FrameCut& f) {
    const bool recovery = recoveryActive(r);
    const uint64_t slowUs = g_slowWriteUs.load(std::memory_order_relaxed);
    uint8_t pkt[kHeadSize + kChunkSize];
    uint64_t counter = 1;  // an idle send thread counts from 1 again
    size_t off = 0;
    uint64_t lastUs = platform::nowUs();
    while (off < f.joined()) {
        const size_t len = f.lenAt(off);
        int written = 0;
        if (recovery) {
            NodePtr node = f.node(off);
            if (!node) break;  // the queue's path reports it
            written = writeChunk(r, *node);
            recoveryKeepSent(r, std::move(node));
        } else {
            copyJoined(pkt + kHeadSize, f.data, f.dataSize, f.info, off, len);
            encodeFirstSendHead(r, pkt, f.frmNo, static_cast<uint32_t>(f.dataSize),
                                static_cast<uint16_t>(off / kChunkSize),
                                static_cast<uint16_t>(f.infoSize), static_cast<uint16_t>(len));
            written = sessionWrite(r, pkt, kHeadSize + len);
        }
        off += len;
        if (markClosing(r, written)) {
            off = f.joined();  // the send thread would drop the rest with the channel
            break;
        }
        if (off == f.joined()) bump(r.m_stats.videoFramesSent);
        ++counter;
        const uint64_t nowUs = platform::nowUs();
        if (const uint32_t ms = pauseAfter(r, counter); ms > 0) {
            r.m_bPauseDue = true;
            r.m_nPauseEndUs = nowUs + uint64_t{ms} * 1000u;
            break;
        }
        if (nowUs - lastUs >= slowUs) break;
        lastUs = nowUs;
    }
    if (r.m_bPauseDue || off < f.joined()) r.m_nHandedCounter = counter;
    return off;
}

}  // namespace

void setSlowWriteUs(uint64_t us) {
    g_slowWriteUs.store(us, std::memory_order_relaxed);
}

int sendFrameData(int avIndex, const char* frameData, int dataSize, const void* frmInfo,
                  int frmInfoSize) {
    if (frameData == nullptr || dataSize <= 0) return AV_ER_INVALID_ARG;
    AVInfoPtr rp = ensureRecordAt(avIndex);
    if (!rp) return AV_ER_INVALID_ARG;
    AVInfo& r = *rp;
    const auto refuse = [&r](int code) {
        bump(r.m_stats.videoFramesRefused);
        return code;
    };
    if (lib().serverStarted.load() == 0) return refuse(AV_ER_NO_SERVER_STARTED);
    if (const int code = channelClosingCode(r); code != 0) return refuse(code);
    if (r.m_bLogin.load(std::memory_order_acquire) == 0) return refuse(AV_ER_NOT_LOGGED_IN);
    const uint32_t limit = lib().servMaxBuf.load();
    const std::shared_ptr<PacketQueue> q = r.m_pFrameQueue.get();
    if (PacketQueue_Bytes(q.get()) >= limit) return refuse(AV_ER_EXCEED_MAX_SIZE);

    const bool withInfo = frmInfo != nullptr && frmInfoSize >= 1;
    const size_t infoSize = withInfo ? static_cast<size_t>(frmInfoSize) : 0;
    const size_t joined = static_cast<size_t>(dataSize) + infoSize;
    // The 16-bit header fields could not describe such a frame, so none of it is sent.
    if (infoSize > kMaxFrameInfoSize ||
        framePacketCount(static_cast<uint32_t>(dataSize), static_cast<uint16_t>(infoSize)) >
            kMaxFramePackets) {
        return refuse(AV_ER_EXCEED_MAX_SIZE);
    }
    // A closed channel's queue is gone: refuse before a frame number is used.
    if (!q) return refuse(AV_ER_SESSION_INVALID);

    const FrameCut f{reinterpret_cast<const uint8_t*>(frameData), static_cast<size_t>(dataSize),
                     static_cast<const uint8_t*>(frmInfo), infoSize,
                     r.m_nVideoFrmNo.fetch_add(1, std::memory_order_relaxed)};
    int result = 0;
    size_t pushed = 0;
    // The rest is queued before the turn goes back, so that the send thread finds
    // it behind the pause it was left.
    const bool turn = takeTurnToSend(r, *q);
    for (size_t off = turn ? sendInline(r, f) : 0; off < joined; off += kChunkSize) {
        NodePtr node = f.node(off);
        if (!node) {
            result = AV_ER_MEM_INSUFF;
            break;
        }
        if (PacketQueue_Push(q.get(), node) == 0) {
            result = AV_ER_SESSION_INVALID;
            break;
        }
        ++pushed;
    }
    if (turn) giveSendTurn(r);
    if (pushed > 0) r.m_wakeSend.signal();
    if (result != 0) return result;
    bump(r.m_stats.videoFramesQueued);
    return PacketQueue_Bytes(q.get()) >= servAlarmThreshold(limit) ? AV_ER_EXCEED_MAX_ALARM : 0;
}

int servSetDelayInterval(int avIndex, uint16_t nDelayInterval, uint16_t nDelay) {
    AVInfoPtr r = ensureRecordAt(avIndex);
    if (!r) return AV_ER_INVALID_ARG;
    r->m_nDelayInterval.store(nDelayInterval, std::memory_order_relaxed);
    r->m_nDelay.store(nDelay, std::memory_order_relaxed);
    return 0;
}

}  // namespace vidlane
