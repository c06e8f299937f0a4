// Client side: channel start, login and stop (client_start_stop.cpp); the receive
// thread and its dispatch (client_recv_thread.cpp); the readers avRecvFrameData
// (recv_frame_data.cpp) and avRecvFrameData2 (recv_frame_data2.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "record/av_info.hpp"

namespace vidlane {

// avClientStart: claims a record, starts the receive thread and logs in; the
// channel's index, or the code that ended the start.
int clientStart(int SID, const char* account, const char* password, uint32_t timeoutSec,
                uint32_t* pServTag, uint8_t channel);
// avClientStop: ends the channel's receive thread (bounded wait) and frees it.
void clientStop(int avIndex);
// avClientExit: makes a start on (SID, channel) in progress give up.
void clientExit(int SID, uint8_t channel);
// Login retry interval (ms) for a round-trip estimate rtt, and the attempt limit.
uint32_t loginRetryInterval(uint32_t rtt);
uint32_t loginAttemptLimit(uint32_t timeoutSec, uint32_t interval);

// The client receive thread: reads the channel until it closes, dispatching
// control packets to _doClientAVCtrl and media packets to _doClientAVTrans.
void _AVthreadClientRecv(const AVInfoPtr& rp);
// Handles one control packet of len (>= 24) bytes. Returns the acknowledgement's
// write result for a user control message, else 0.
int _doClientAVCtrl(AVInfo& r, const uint8_t* pkt, size_t len);
// Handles one media packet of len (>= 24) bytes: video to the frame queue, audio
// to the slot table. Returns 0 (the audio branch may give -1).
int _doClientAVTrans(AVInfo& r, const uint8_t* pkt, size_t len);

// avRecvFrameData: the next whole frame in order, or the code of what was
// settled instead (skipped, incomplete, no data yet).
int recvFrameData(int avIndex, char* frameData, int bufMaxSize, char* frmInfo,
                  uint32_t FrmInfoMaxSize, uint32_t* pFrmNo);
// avClientCleanBuf: drops every received frame and audio frame of the channel.
int clientCleanBuf(int avIndex);
// avRecvFrameData2: frame by frame number, whatever arrived of it, once waiting
// for the rest is over.
int recvFrameData2(int avIndex, char* frameData, int inBufSize, int* pActualFrameSize,
                   uint32_t* pExpectedFrameSize, char* frmInfo, uint32_t FrmInfoMaxSize,
                   uint32_t* pActualFrmInfoSize, uint32_t* pFrmNo);

}  // namespace vidlane
