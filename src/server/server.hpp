// Server side: channel start and stop (server_start_stop.cpp), the receive thread
// and login (server_recv_thread.cpp); the queueing call avSendFrameData
// (send_frame_data.cpp), the send turn (send_turn.hpp) and the send thread
// (send_thread.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "record/av_info.hpp"
#include "server/send_turn.hpp"

namespace vidlane {

// avServStart: claims a record, starts the receive thread, waits for a login
// the credentials accept and starts the send thread; the index, or the code that
// ended the start.
int servStart(int SID, const char* account, const char* password, uint32_t timeoutSec,
              uint32_t servTag, uint8_t channel);
// avServStart2: as servStart, the login decided by pfnAuth.
int servStart2(int SID, AVLoginCallback pfnAuth, uint32_t timeoutSec, uint32_t servTag,
               uint8_t channel);
// avServStop: ends the channel's threads (bounded wait) and frees it.
void servStop(int avIndex);
// avServExit: makes a start on (SID, channel) in progress give up.
void servExit(int SID, uint8_t channel);

// The server receive thread: reads the channel until it closes, dispatching
// control packets to _doServAVCtrl. The thread's own copy of rp keeps the record.
void _AVthreadServRecv(const AVInfoPtr& rp);
// Handles one control packet of len (>= 24) bytes on a server channel. Returns the
// result of the transport write it made (login response, acknowledgement), else 0.
int _doServAVCtrl(AVInfo& r, const uint8_t* pkt, size_t len);

// avSendFrameData: cuts the frame into chunks and queues them for the send
// thread, writing the first ones from the call when the thread idles.
int sendFrameData(int avIndex, const char* frameData, int dataSize, const void* frmInfo,
                  int frmInfoSize);
// avServSetDelayInterval: sets the pause (nDelay ms) after every nDelayInterval packets.
int servSetDelayInterval(int avIndex, uint16_t nDelayInterval, uint16_t nDelay);
// Test hook: how long one of a call's writes may take before the call leaves the
// rest of its frame to the send thread (default 1000 us).
void setSlowWriteUs(uint64_t us);
// The video send thread: pops chunks, writes them, paces.
void _AVthreadServSendFrame(const AVInfoPtr& rp);

}  // namespace vidlane
