// Acknowledged control messages in both directions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "record/av_info.hpp"

namespace vidlane {

// avSendIOCtrl: sends a control message and rewrites it until it is acknowledged.
int sendIOCtrl(int avIndex, uint32_t ioType, const char* ioCtrlBuf, int ioCtrlBufSize);
// avRecvIOCtrl: the next queued control message, waiting at most timeoutMs.
int recvIOCtrl(int avIndex, uint32_t* pioType, char* ioCtrlBuf, int bufMaxSize, uint32_t timeoutMs);
// avSendIOCtrlExit: makes an avSendIOCtrl in progress give up.
int sendIOCtrlExit(int avIndex);

// The user control message case (opcode 0x70) of both control handlers, for a
// packet of len (>= 24) bytes. Returns the acknowledgement's write result, or 0
// when the message was dropped unacknowledged.
int ioctrlOnUserMessage(AVInfo& r, const uint8_t* pkt, size_t len);
// The acknowledgement case (opcode 0x71) of both control handlers. Returns 0.
int ioctrlOnAck(AVInfo& r, const uint8_t* pkt, size_t len);
// Inner control message types (below 256) of a received control packet; only
// 0xFF on a server channel does anything (sets the pacing delay). Returns 0.
int _doIOTypeInner(const uint8_t* pkt, size_t len, AVInfo& r, uint32_t ioType);

}  // namespace vidlane
