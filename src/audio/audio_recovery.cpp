// Audio loss recovery: the client asks for the numbers missing between its read
// position and the highest frame received; the server answers from its slots.
#include <cstdint>

#include "audio/audio.hpp"
#include "base/trace.hpp"
#include "base/wire.hpp"
#include "core/session_io.hpp"

namespace vidlane {

namespace {
// Searches [first, end) and asks for whatever it lists.
void requestMissing(AVInfo& r, uint32_t first, uint32_t end) {
    uint32_t missing[AUDIO_SLOT_COUNT];
    const int n = __Audio_Find_Missing_FrmNo(r, first, end, missing);
    if (n > 0) __Audio_Send_Resend_Request(r, missing, n);
}
}  // namespace

void audioLossCheck(AVInfo& r, uint32_t frmNo) {
    __Audio_Update_Max_FrmNo(r, frmNo);
    const uint32_t count = r.m_nAudioRecvCount++;
    if (count % AUDIO_LOSS_CHECK_INTERVAL != 0) return;
    const uint32_t maxFrmNo = audioMaxFrmNo(r);
    const uint32_t readFrmNo = r.m_nAudioReadFrmNo.load(std::memory_order_acquire);
    if (maxFrmNo < readFrmNo) {
        TraceHook(0, "Rcv frame index overflow!!! ");
        requestMissing(r, readFrmNo, 0xFFFFFFFFu);
        requestMissing(r, 0, maxFrmNo);
    } else {
        requestMissing(r, readFrmNo, maxFrmNo);
    }
}

void __Audio_Send_Resend_Request(AVInfo& r, const uint32_t* frmNos, int count) {
    if (frmNos == nullptr || count <= 0) return;
    const size_t n = static_cast<size_t>(count) < kResendMaxEntries ? static_cast<size_t>(count)
                                                                    : kResendMaxEntries;
    uint8_t pkt[kMaxPacket] = {};
    const size_t len = encodeResendRequest(pkt, frmNos, n);
    // Fire and forget: a request the transport did not carry is repeated by the
    // next check while the frames are still missing.
    sessionWrite(r, pkt, len);
    bump(r.m_stats.audioResendRequested, n);
}

int audioOnResendRequest(AVInfo& r, const uint8_t* pkt, size_t len) {
    // Only a channel whose login was accepted gives its audio away.
    if (r.m_bLogin.load(std::memory_order_acquire) == 0) {
        bump(r.m_stats.droppedOther);
        return 0;
    }
    // A list promising more entries than arrived is not trusted at all.
    const size_t count = resendRequestCount(pkt, len);
    if (count == 0) {
        protoHead head;
        if (decodeHead(pkt, len, head) && head.payloadSize >= 4) bump(r.m_stats.droppedMalformed);
        return 0;
    }
    for (size_t i = 0; i < count; ++i) {
        const uint32_t frmNo = resendRequestEntry(pkt, i);
        const int slot = __Audio_Find_Slot(r, frmNo);
        if (slot < 0) continue;
        uint8_t data[AUDIO_RESEND_BUF_SIZE];
        uint8_t info[AUDIO_RESEND_BUF_SIZE];
        int infoSize = static_cast<int>(AUDIO_RESEND_BUF_SIZE);
        const int dataSize =
            __Audio_Retrive_Slot_Data(r, slot, data, static_cast<int>(AUDIO_RESEND_BUF_SIZE), info,
                                      &infoSize, AUDIO_READ_KEEP);
        if (dataSize < 0) {
            TraceHook(0, "__Audio_Retrive_Slot_Data error(%d)", dataSize);
            audioHandBackSlot(r, slot, AUDIO_SLOT_FOR_READ);
            continue;
        }
        const int written =
            __Audio_Send_Slot_Data(r, data, static_cast<uint16_t>(dataSize), info,
                                   static_cast<uint16_t>(infoSize), frmNo, OPCODE_AV_AUDIO_RESEND);
        if (written < 0) {
            TraceHook(0, "Resend audio data error(%d)", written);
            break;
        }
        bump(r.m_stats.audioFramesResent);
    }
    return 0;
}

}  // namespace vidlane
