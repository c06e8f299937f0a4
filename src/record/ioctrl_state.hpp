// A channel's control messages: the message being sent and the acknowledgement
// it waits for, and the received messages queued for avRecvIOCtrl.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/platform.hpp"
#include "queue/packet_queue.hpp"

namespace vidlane {

// Acknowledgement state of the control message being sent: its frame number
// (low 32 bits) and the result (high 32 bits) in one word, so that matching an
// acknowledgement and completing the message is one step against the next send.
constexpr uint32_t kAckWaiting = 0xFFFFFFFFu;  // -1: waiting
constexpr uint32_t kAckDone = 0;               // acknowledged
inline uint64_t packAck(uint32_t frmNo, uint32_t state) {
    return (static_cast<uint64_t>(state) << 32) | frmNo;
}

// Owned by the receive thread: no other thread touches it.
struct IOCtrlReceiveThreadState {
    uint32_t m_frmNoIOCtrlRcv = 0;  // accepted-message state
};

struct IOCtrlState : IOCtrlReceiveThreadState {
    std::unique_ptr<PacketQueue> m_pIOCtrlQueue;  // received control messages
    std::atomic<uint32_t> m_nIOCtrlFrmNo{0};      // last control message sent
    std::atomic<uint8_t> m_bIOCtrlSending{0};     // an avSendIOCtrl is running
    std::atomic<uint8_t> m_bIOCtrlSendExit{0};    // avSendIOCtrlExit asked it to give up
    std::atomic<uint64_t> m_nIOCtrlWaitFrmNo{packAck(0, kAckDone)};  // see packAck
    platform::Wake m_wakeIOCtrlAck;   // acknowledgement arrived / closing
    platform::Wake m_wakeIOCtrlRecv;  // control message queued / closing
};

}  // namespace vidlane
