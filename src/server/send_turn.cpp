#include "server/send_turn.hpp"

#include "base/wire.hpp"
#include "core/session_io.hpp"
#include "recovery/recovery.hpp"

namespace vidlane {

bool tryTakeSendTurn(AVInfo& r) {
    uint8_t idle = kTurnIdle;
    return r.m_nSendTurn.compare_exchange_strong(idle, kTurnCaller);
}

void giveSendTurn(AVInfo& r) {
    const bool handed = r.m_nHandedCounter != 0;
    r.m_nSendTurn.store(kTurnIdle);
    // The send thread sleeps until the turn is back if it found it taken; what a
    // caller handed it (a count, a pause) comes before anything else is sent.
    if (r.m_bTurnWanted.exchange(0) != 0 || handed) r.m_wakeSend.signal();
}

bool takeTurnBack(AVInfo& r) {
    uint8_t idle = kTurnIdle;
    if (r.m_nSendTurn.compare_exchange_strong(idle, kTurnThread)) return true;
    r.m_bTurnWanted.store(1);
    idle = kTurnIdle;
    return r.m_nSendTurn.compare_exchange_strong(idle, kTurnThread);
}

void encodeFirstSendHead(const AVInfo& r, uint8_t* pkt, uint32_t frmNo, uint32_t frmSize,
                         uint16_t pktIdx, uint16_t frmInfoSize, uint16_t chunkLen) {
    encodeVideoChunkHead(pkt, frmNo, frmSize, pktIdx, frmInfoSize, chunkLen);
    recoveryMarkFirstSend(r, pkt);
}

int writeChunk(AVInfo& r, PacketNode& node) {
    uint8_t* pkt = node.data.get();
    encodeFirstSendHead(r, pkt, node.frmNo, node.frmSize, node.pktIdx, node.frmInfoSize,
                        static_cast<uint16_t>(node.length));
    return sessionWrite(r, pkt, kHeadSize + node.length);
}

}  // namespace vidlane
