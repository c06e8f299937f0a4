// The send turn of a server channel (record/video_send_state.hpp: SendTurn): who
// writes the channel's video, the send thread or a caller of avSendFrameData, and
// the write of a chunk sent the first time, which either holder makes.
#pragma once

#include <cstdint>

#include "queue/packet_queue.hpp"
#include "record/av_info.hpp"

namespace vidlane {

// A caller's use of the send turn: taken only from an idle send thread; giving it
// back wakes the thread if it has work.
bool tryTakeSendTurn(AVInfo& r);
void giveSendTurn(AVInfo& r);
// The send thread takes its turn back after idling; false when a caller has it,
// who wakes the thread when giving it back.
bool takeTurnBack(AVInfo& r);

// Fills in the header of a chunk sent the first time: an agreed viewer is told
// the pacing in it, any other sees the original header.
void encodeFirstSendHead(const AVInfo& r, uint8_t* pkt, uint32_t frmNo, uint32_t frmSize,
                         uint16_t pktIdx, uint16_t frmInfoSize, uint16_t chunkLen);
// Writes the packet of a node that holds room for its header before the chunk,
// the header filled in place. The transport's result.
int writeChunk(AVInfo& r, PacketNode& node);

}  // namespace vidlane
