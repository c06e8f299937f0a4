#include <cstring>

#include "core/channel_table.hpp"
#include "core/library.hpp"
#include "core/trace.hpp"
#include "core/transport.hpp"
#include "core/wire.hpp"
#include "pacing/rate_pacer.hpp"
#include "server/server.hpp"

namespace vidlane {

namespace {

constexpr uint32_t kIdlePollMs = 35;
constexpr uint32_t kDefaultPauseEvery = 70;  // packets between the unconfigured 10 ms pauses
constexpr uint32_t kDefaultPauseMs = 10;
constexpr uint64_t kMaxChunks = 65536;  // pktIdx is 16 bits wide
constexpr int kMaxInfoSize = 65535;     // frmInfoSize is 16 bits wide
constexpr uint16_t kMaxPeerDelayMs = 500;

// A node holding bytes [off, off + len) of the joined frame data + info, which may
// straddle the two blocks; null when memory runs out.
NodePtr cutChunk(const uint8_t* data, size_t dataSize, const uint8_t* info, size_t off,
                 size_t len) {
    if (off + len <= dataSize) return PacketNode_New(data + off, static_cast<uint32_t>(len));
    if (off >= dataSize) return PacketNode_New(info + (off - dataSize), static_cast<uint32_t>(len));
    NodePtr node = PacketNode_New(nullptr, static_cast<uint32_t>(len));
    if (!node) return nullptr;
    const size_t head = dataSize - off;
    std::memcpy(node->data.get(), data + off, head);
    std::memcpy(node->data.get() + head, info, len - head);
    return node;
}

// The packet pacing of the send thread after a packet; counter is the packet
// counter already advanced past that packet.
void pace(AVInfo& r, uint64_t counter) {
    const uint16_t delay = r.m_nDelay.load(std::memory_order_relaxed);
    const uint16_t interval = r.m_nDelayInterval.load(std::memory_order_relaxed);
    if (delay > 0) {
        if (interval == 0 || counter % interval == 0) {
            platform::sleepMs(platform::SleepSite::SendPacing, delay);
        }
    } else if (counter % kDefaultPauseEvery == 0) {
        platform::sleepMs(platform::SleepSite::SendPacing, kDefaultPauseMs);
    }
}

}  // namespace

int sendFrameData(int avIndex, const char* frameData, int dataSize, const void* frmInfo,
                  int frmInfoSize) {
    if (frameData == nullptr || dataSize <= 0) return AV_ER_INVALID_ARG;
    AVInfoPtr rp = recordAt(avIndex);
    if (!rp) return AV_ER_INVALID_ARG;
    AVInfo& r = *rp;
    const auto refuse = [&r](int code) {
        bump(r.m_stats.videoFramesRefused);
        return code;
    };
    if (lib().serverStarted.load() == 0) return refuse(AV_ER_NO_SERVER_STARTED);
    if (const int code = closingFlagsCode(r); code != 0) return refuse(code);
    if (r.m_bLogin.load(std::memory_order_acquire) == 0) return refuse(AV_ER_NOT_LOGGED_IN);
    const uint32_t limit = lib().servMaxBuf.load();
    const std::shared_ptr<PacketQueue> q = r.m_pFrameQueue.get();
    if (PacketQueue_Bytes(q.get()) >= limit) return refuse(AV_ER_EXCEED_MAX_SIZE);

    const bool withInfo = frmInfo != nullptr && frmInfoSize >= 1;
    const size_t infoSize = withInfo ? static_cast<size_t>(frmInfoSize) : 0;
    const size_t joined = static_cast<size_t>(dataSize) + infoSize;
    // The 16-bit header fields could not describe such a frame, so none of it is sent.
    if (infoSize > static_cast<size_t>(kMaxInfoSize) ||
        (joined + kChunkSize - 1) / kChunkSize > kMaxChunks) {
        return refuse(AV_ER_EXCEED_MAX_SIZE);
    }
    // A closed channel's queue is gone: refuse before a frame number is used.
    if (!q) return refuse(AV_ER_SESSION_INVALID);

    const uint32_t frmNo = r.m_nVideoFrmNo.fetch_add(1, std::memory_order_relaxed);
    const auto* data = reinterpret_cast<const uint8_t*>(frameData);
    const auto* info = static_cast<const uint8_t*>(frmInfo);
    int result = 0;
    size_t pushed = 0;
    for (size_t off = 0; off < joined; off += kChunkSize) {
        const size_t len = joined - off < kChunkSize ? joined - off : kChunkSize;
        NodePtr node = cutChunk(data, static_cast<size_t>(dataSize), info, off, len);
        if (!node) {
            result = AV_ER_MEM_INSUFF;
            break;
        }
        node->frmNo = frmNo;
        node->frmSize = static_cast<uint32_t>(dataSize);
        node->pktIdx = static_cast<uint16_t>(off / kChunkSize);
        node->frmInfoSize = static_cast<uint16_t>(infoSize);
        if (PacketQueue_Push(q.get(), node) == 0) {
            result = AV_ER_SESSION_INVALID;
            break;
        }
        ++pushed;
    }
    if (pushed > 0) r.m_wakeSend.signal();
    if (result != 0) return result;
    bump(r.m_stats.videoFramesQueued);
    return PacketQueue_Bytes(q.get()) >= servAlarmThreshold(limit) ? AV_ER_EXCEED_MAX_ALARM : 0;
}

int servSetDelayInterval(int avIndex, uint16_t nDelayInterval, uint16_t nDelay) {
    AVInfoPtr r = recordAt(avIndex);
    if (!r) return AV_ER_INVALID_ARG;
    r->m_nDelayInterval.store(nDelayInterval, std::memory_order_relaxed);
    r->m_nDelay.store(nDelay, std::memory_order_relaxed);
    return 0;
}

void _AVthreadServSendFrame(const AVInfoPtr& rp) {
    AVInfo& r = *rp;
    TraceHook(0, "  [_AVthreadServSendFrame],SID=%d, nIndex=%d,Thread started!\n", r.m_nSID.load(),
              r.m_nAVIndex.load());
    uint8_t pkt[kHeadSize + kChunkSize];
    uint64_t counter = 1;
    do {
        NodePtr node;
        if (const std::shared_ptr<PacketQueue> q = r.m_pFrameQueue.get()) {
            node = PacketQueue_Pop(q.get());
        }
        if (!node) {
            if (AVInfo::isSet(r.m_bExit) || AVInfo::isSet(r.m_bRemoteTimeout)) break;
            platform::sleepMs(platform::SleepSite::SendIdle, kIdlePollMs, &r.m_wakeSend);
            counter = 1;
            continue;
        }
        const uint16_t len = static_cast<uint16_t>(node->length);
        const size_t n = encodeVideoChunk(pkt, node->frmNo, node->frmSize, node->pktIdx,
                                          node->frmInfoSize, node->data.get(), len);
        const uint64_t joined = static_cast<uint64_t>(node->frmSize) + node->frmInfoSize;
        const bool lastChunk = static_cast<uint64_t>(node->pktIdx) * kChunkSize + len >= joined;
        PacketNode_Free(std::move(node));
        const int written = sessionWrite(r, pkt, n);
        if (markClosing(r, written)) break;
        if (lastChunk) bump(r.m_stats.videoFramesSent);
        ++counter;
        // With a rate set, only a configured delay still pauses as it did before.
        if (!paceByRate(r, static_cast<uint32_t>(n)) ||
            r.m_nDelay.load(std::memory_order_relaxed) > 0)
            pace(r, counter);
    } while (!r.exiting());
    TraceHook(0, "[_AVthreadServSendFrame %d] exit\n", r.m_nAVIndex.load());
    r.m_bSendThreadExited.store(1, std::memory_order_release);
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
