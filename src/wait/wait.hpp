// The waiting calls: wait for a channel's events, and the descriptor that mirrors
// them. The events are raised by the channel's threads (record/wait_state.hpp).
#pragma once

#include <cstdint>

#include "record/av_info.hpp"

namespace vidlane {

// avWaitEvents: the ready events (non-zero), AV_ER_WAIT_TIMEOUT or AV_ER_INVALID_ARG.
int waitEvents(int avIndex, uint32_t events, int timeoutMs);
// avGetEventFd: the descriptor, AV_ER_INVALID_ARG or AV_ER_MEM_INSUFF.
int eventFd(int avIndex, uint32_t events);
// The events of mask ready on r now (AV_EVENT_CLOSED whenever r is closed),
// judged as the receive calls would judge them.
uint32_t eventsReady(AVInfo& r, uint32_t mask);

}  // namespace vidlane
