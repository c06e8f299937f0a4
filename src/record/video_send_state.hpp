// A server channel's video sending: the next frame number, the send thread, and
// how it paces (every so many packets a pause, or by rate).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.hpp"
#include "record/pacing_state.hpp"

namespace vidlane {

// The states of VideoSendState::m_nSendTurn.
enum SendTurn : uint8_t {
    kTurnClosed = 0,  // no send thread runs
    kTurnIdle = 1,    // the send thread idles: a caller may take the turn
    kTurnThread = 2,  // the send thread has it
    kTurnCaller = 3,  // a caller of avSendFrameData has it
};

struct VideoSendState {
    std::atomic<uint32_t> m_nVideoFrmNo{0};       // number of the next video frame
    std::atomic<uint16_t> m_nDelay{0};            // pacing delay, ms
    std::atomic<uint16_t> m_nDelayInterval{0};    // packets between pauses
    std::atomic<uint32_t> m_nSendThreadId{0};     // send thread id; 0 = none
    std::atomic<uint8_t> m_bSendThreadExited{0};  // send thread ended or none started
    platform::Wake m_wakeSend;                    // video frame queued / closing
    RatePacer m_pacer;                            // send rate, when set

    // Who writes the channel's video (SendTurn): the send thread while it has work,
    // through its pacing pauses; while it idles, avSendFrameData's caller may take
    // the turn and write a frame's first chunks itself. Nobody waits on the turn,
    // so nobody holds a lock across a write or a pause: a send thread that finds
    // it taken sleeps until it is given back. Only the turn's holder uses the two
    // members below and the recovery store and resend cursor; taking and giving
    // the turn orders their use.
    std::atomic<uint8_t> m_nSendTurn{0};
    std::atomic<uint8_t> m_bTurnWanted{0};  // the send thread found the turn taken
    // A caller that stopped before the end of its frame or at a pacing pause hands
    // the send thread its packet count (0: nothing handed) and, with m_bPauseDue,
    // the pause to make, until m_nPauseEndUs, before the next packet.
    uint64_t m_nHandedCounter = 0;
    bool m_bPauseDue = false;
    uint64_t m_nPauseEndUs = 0;
};

}  // namespace vidlane
