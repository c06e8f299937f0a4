// Audio transmission: the server writes each frame at once and keeps a copy for
// resending; the client stores what arrives and hands it out in number order.
#include <cstdint>

#include "audio/audio.hpp"
#include "base/trace.hpp"
#include "base/wire.hpp"
#include "core/channel_table.hpp"
#include "core/library.hpp"
#include "core/session_io.hpp"

namespace vidlane {

// The frame is stored in a slot before it goes out, so a resend request that follows the packet
// closely can already find the copy. Its number is read here but advanced only at the very end.
int sendAudioData(int avIndex, const char* audioData, int dataSize, const void* frmInfo,
                  int frmInfoSize) {
    if (audioData == nullptr || dataSize <= 0 || frmInfoSize < 0) return AV_ER_INVALID_ARG;
    // Widened to 64 bits because two large ints could overflow when added. The limit covers both
    // parts together: 1000 bytes of data leave room for 280 of information. It also keeps the
    // casts to uint16_t below lossless.
    if (static_cast<int64_t>(dataSize) + frmInfoSize > static_cast<int64_t>(kAudioMaxFrame)) {
        return AV_ER_EXCEED_MAX_SIZE;
    }
    AVInfoPtr rp = ensureRecordAt(avIndex);
    if (!rp) return AV_ER_INVALID_ARG;
    if (lib().serverStarted.load() == 0) return AV_ER_NO_SERVER_STARTED;
    AVInfo& r = *rp;
    if (r.m_bLogin.load(std::memory_order_acquire) == 0) return AV_ER_NOT_LOGGED_IN;
    const int stopped = _checkAVClientStoped(r);
    if (stopped < 0) {
        TraceHook(0, "avSendAudioData(.),[%d]=%d: _checkAVClientStoped(.)=%d", avIndex, stopped,
                  stopped);
        return stopped;
    }
    // Refused before the claim, so a bad call never evicts a stored frame.
    if (frmInfoSize > 0 && frmInfo == nullptr) return AV_ER_INVALID_ARG;

    const auto* data = reinterpret_cast<const uint8_t*>(audioData);
    const auto* info = static_cast<const uint8_t*>(frmInfo);
    const auto dSize = static_cast<uint16_t>(dataSize);
    const auto iSize = static_cast<uint16_t>(frmInfoSize);
    const uint32_t frmNo = r.m_nAudioSendFrmNo.load(std::memory_order_relaxed);

    const int slot = __Audio_Get_Empty_Slot(r);
    if (slot < 0) {
        TraceHook(0, "Send __Audio_Get_Empty_Slot error(avIndex = %d)!!!", avIndex);
        return AV_ER_BUFPARA_MAXSIZE_INSUFF;
    }
    const int stored = __Audio_Fill_Slot_Data(r, slot, data, dSize, info, iSize, frmNo);
    // The claim has to be undone here, naming the state it was taken for, because nothing later in
    // this call gives the slot back.
    if (stored < 0) {
        audioHandBackSlot(r, slot, AUDIO_SLOT_FOR_WRITE);
        return stored;
    }
    const int written =
        __Audio_Send_Slot_Data(r, data, dSize, info, iSize, frmNo, OPCODE_AV_AUDIO_DATA);
    if (written < 0) {
        TraceHook(0, "Send __Audio_Get_Empty_Slot error(avIndex = %d)!!!", avIndex);
        return written;
    }
    // Reached only when the send returned no error; after an error the next call uses the same
    // number again. Past 0xFFFFFFFF the number wraps to 0.
    r.m_nAudioSendFrmNo.store(frmNo + 1, std::memory_order_relaxed);
    bump(r.m_stats.audioFramesSent);
    return 0;
}

// Serves first transmissions and resends alike; the opcode tells them apart on the wire. Only a
// result that markClosing accepts is returned as an error. Any other outcome of sessionWrite gives
// 0, and the stored copy can still answer a resend request.
int __Audio_Send_Slot_Data(AVInfo& r, const uint8_t* audioData, uint16_t dataSize,
                           const uint8_t* frmInfo, uint16_t frmInfoSize, uint32_t frmNo,
                           uint8_t opcode) {
    // encodeAudioFrame does not check its output buffer. The 24 header bytes plus at most 1280
    // make 1304, exactly the size of pkt.
    if (static_cast<size_t>(dataSize) + frmInfoSize > kAudioMaxFrame) return AV_ER_INVALID_ARG;
    uint8_t pkt[kMaxPacket];
    const size_t len =
        encodeAudioFrame(pkt, opcode, frmNo, frmInfo, frmInfoSize, audioData, dataSize);
    const int result = sessionWrite(r, pkt, len);
    if (markClosing(r, result)) {
        TraceHook(0, "__Audio_Send_Slot_Data error(%d)", result);
        return result;
    }
    return 0;
}

int audioOnClientPacket(AVInfo& r, const uint8_t* pkt, size_t len) {
    AudioFrame f;
    if (!decodeAudioFrame(pkt, len, f) || f.head.frmSize > kAudioMaxFrame ||
        static_cast<size_t>(f.head.frmInfoSize) + f.head.payloadSize > kAudioMaxFrame) {
        TraceHook(0, "protoHead.payload size error (%d)\n", static_cast<int>(f.head.frmSize));
        bump(r.m_stats.droppedMalformed);
        return 0;
    }
    const uint32_t frmNo = f.head.frmNo;
    const bool firstTransmission = f.head.opcode == OPCODE_AV_AUDIO_DATA;
    // A frame the reader has passed can never be handed out: storing it would
    // only take a slot and pass for a frame still to come.
    if (isOlder(frmNo, r.m_nAudioReadFrmNo.load(std::memory_order_acquire))) {
        // With the reader at 10, frame 9 is dropped and frame 10 goes on. With the reader just
        // wrapped to 0, frame 0xFFFFFFFF is dropped as well, since the signed difference is -1.
        bump(r.m_stats.droppedStale);
        return 0;
    }
    // An original that was merely late and its resend can both arrive. The second must not take
    // another slot, and it returns before the loss check, so it does not count towards the check
    // interval.
    if (audioHoldsFrame(r, frmNo)) {
        bump(r.m_stats.droppedOther);
        return 0;
    }
    const int slot = __Audio_Get_Empty_Slot(r);
    if (slot < 0) {
        TraceHook(0, "Rcv __Audio_Get_Empty_Slot error!!! ");
        bump(r.m_stats.droppedOther);
        return -1;
    }
    if (__Audio_Fill_Slot_Data(r, slot, f.data, f.head.payloadSize, f.info, f.head.frmInfoSize,
                               frmNo) < 0) {
        audioHandBackSlot(r, slot, AUDIO_SLOT_FOR_WRITE);
        bump(r.m_stats.droppedOther);
    } else {
        bump(r.m_stats.audioFramesReceived);
        if (!firstTransmission) bump(r.m_stats.audioFramesResent);
        eventsOnAudioStored(r.m_events);
    }
    if (frmNo == 0) r.m_bAudioFrm0Seen = 1;
    // Resent frames stay out of the loss check, so the answers to one request do not themselves
    // set off the next.
    if (firstTransmission) audioLossCheck(r, frmNo);
    return 0;
}

// Moves the read position by at most one number per call. With the position at 5 and only frame 6
// stored, the call reports 5 as lost and moves to 6; the next call looks for 6. With nothing newer
// stored, the position stays at 5.
int recvAudioData(int avIndex, char* audioData, int dataMaxSize, char* frmInfo, int FrmInfoMaxSize,
                  uint32_t* pFrmNo) {
    AVInfoPtr rp = usedRecordAt(avIndex);
    if (!rp || audioData == nullptr || dataMaxSize <= 0 || pFrmNo == nullptr) {
        return AV_ER_INVALID_ARG;
    }
    AVInfo& r = *rp;
    const int stopped = _checkAVClientStoped(r);
    if (stopped < 0) {
        TraceHook(0, "avRecvAudioData(.),[%d]=%d: _checkAVClientStoped(.)=%d", avIndex, stopped,
                  stopped);
        return stopped;
    }
    const uint32_t readFrmNo = r.m_nAudioReadFrmNo.load(std::memory_order_acquire);
    int newer = 0;
    const int slot = audioFindNext(r, readFrmNo, &newer);
    if (slot < 0) {
        // Lost only when a later frame is here already; otherwise it may still come.
        if (newer == 0) return AV_ER_NO_DATA_YET;
        *pFrmNo = readFrmNo;
        r.m_nAudioReadFrmNo.store(readFrmNo + 1, std::memory_order_release);
        bump(r.m_stats.audioFramesLost);
        return AV_ER_FRAME_LOST;
    }
    *pFrmNo = readFrmNo;
    // The position moves before the slot is emptied. In the other order, a duplicate arriving in
    // between would be neither stale nor held, and would be stored again. It also means that a
    // frame whose copying fails is not offered a second time.
    r.m_nAudioReadFrmNo.store(readFrmNo + 1, std::memory_order_release);
    int infoMax = FrmInfoMaxSize;
    const int result =
        __Audio_Retrive_Slot_Data(r, slot, reinterpret_cast<uint8_t*>(audioData), dataMaxSize,
                                  reinterpret_cast<uint8_t*>(frmInfo), &infoMax, AUDIO_READ_REMOVE);
    if (result < 0) {
        audioHandBackSlot(r, slot, AUDIO_SLOT_FOR_READ);
        return result;
    }
    bump(r.m_stats.audioFramesHandedOut);
    return result;
}

int checkAudioBuf(int avIndex) {
    AVInfoPtr rp = usedRecordAt(avIndex);
    if (!rp) return AV_ER_INVALID_ARG;
    AVInfo& r = *rp;
    const int stopped = _checkAVClientStoped(r);
    if (stopped < 0) {
        TraceHook(0, "avCheckAudioBuf(.),[%d]=%d: _checkAVClientStoped(.)=%d", avIndex, stopped,
                  stopped);
        return stopped;
    }
    return audioCountWaiting(r, r.m_nAudioReadFrmNo.load(std::memory_order_acquire));
}

}  // namespace vidlane
