// Audio: the slot table (audio_slots.cpp), transmission (audio_trans.cpp) and loss
// recovery (audio_recovery.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "record/av_info.hpp"

namespace vidlane {

enum : int { AUDIO_READ_KEEP = 0, AUDIO_READ_REMOVE = 1 };
constexpr uint32_t AUDIO_LOSS_CHECK_INTERVAL = 6;
constexpr size_t AUDIO_RESEND_BUF_SIZE = 1400;

// Slot table operations; each holds m_csAudio for its whole access to the table.
int __Audio_Get_Empty_Slot(AudioState& r);
int __Audio_Fill_Slot_Data(AVInfo& r, int slotIdx, const uint8_t* audioData, uint16_t dataSize,
                           const uint8_t* frmInfo, uint16_t frmInfoSize, uint32_t frmNo);
int __Audio_Find_Slot(AudioState& r, uint32_t frmNo);
int __Audio_Retrive_Slot_Data(AVInfo& r, int slotIdx, uint8_t* audioData, int dataMaxSize,
                              uint8_t* frmInfo, int* FrmInfoMaxSize, int mode);
int __Audio_Count_Filled_Slots(AudioState& r);
int __Audio_Find_Missing_FrmNo(AudioState& r, uint32_t first, uint32_t end, uint32_t* out);
void __Audio_Update_Max_FrmNo(AudioState& r, uint32_t frmNo);

// m_nAudioMaxFrmNo, read under the lock.
uint32_t audioMaxFrmNo(AudioState& r);
// Hands a slot that a failed store or read-out left claimed back to the table,
// empty; a slot no longer in claimedState (the table was cleared) is left alone.
void audioHandBackSlot(AudioState& r, int slotIdx, uint8_t claimedState);
// Whether a filled slot holds frmNo; claims nothing, so a reader never finds the
// frame hidden by this test.
bool audioHoldsFrame(AudioState& r, uint32_t frmNo);
// The reader's lookup in one step: claims the filled slot holding frmNo for
// reading and returns its index; else -1, with *newer = the filled slots holding
// frames newer than frmNo (the evidence that frmNo is lost).
int audioFindNext(AudioState& r, uint32_t frmNo, int* newer);
// Filled slots whose frames are not older than readFrmNo: the frames still to come.
int audioCountWaiting(AudioState& r, uint32_t readFrmNo);

// avSendAudioData: keeps the frame in a slot for resend requests and writes it.
int sendAudioData(int avIndex, const char* audioData, int dataSize, const void* frmInfo,
                  int frmInfoSize);
// avRecvAudioData: the next audio frame in number order, or why there is none.
int recvAudioData(int avIndex, char* audioData, int dataMaxSize, char* frmInfo, int FrmInfoMaxSize,
                  uint32_t* pFrmNo);
// avCheckAudioBuf: how many received audio frames wait to be read.
int checkAudioBuf(int avIndex);
// Writes one audio packet (opcode 4 or 5). 0, or the transport's -22, -23 or -14
// (whose closing flag is then set).
int __Audio_Send_Slot_Data(AVInfo& r, const uint8_t* audioData, uint16_t dataSize,
                           const uint8_t* frmInfo, uint16_t frmInfoSize, uint32_t frmNo,
                           uint8_t opcode);
// The audio branch of _doClientAVTrans (media opcodes 4 and 5).
int audioOnClientPacket(AVInfo& r, const uint8_t* pkt, size_t len);

// Client loss check after a first transmission numbered frmNo was stored.
void audioLossCheck(AVInfo& r, uint32_t frmNo);
void __Audio_Send_Resend_Request(AVInfo& r, const uint32_t* frmNos, int count);
// The server's answer to a resend request (control opcode 5). Returns 0.
int audioOnResendRequest(AVInfo& r, const uint8_t* pkt, size_t len);

}  // namespace vidlane
