// A server channel's video sending: the next frame number, the send thread, and
// how it paces (every so many packets a pause, or by rate).
#pragma once

#include <atomic>
#include <cstdint>

#include "pacing/pacing_state.hpp"
#include "platform/platform.hpp"

namespace vidlane {

struct VideoSendState {
    std::atomic<uint32_t> m_nVideoFrmNo{0};       // number of the next video frame
    std::atomic<uint16_t> m_nDelay{0};            // pacing delay, ms
    std::atomic<uint16_t> m_nDelayInterval{0};    // packets between pauses
    std::atomic<uint32_t> m_nSendThreadId{0};     // send thread id; 0 = none
    std::atomic<uint8_t> m_bSendThreadExited{0};  // send thread ended or none started
    platform::Wake m_wakeSend;                    // video frame queued / closing
    RatePacer m_pacer;                            // send rate, when set
};

}  // namespace vidlane
