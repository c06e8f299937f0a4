// The exported waiting calls: one-line forwarders into the channel's events.
#include "api/c_boundary.hpp"
#include "vidlane/vidlane_wait.h"
#include "wait/wait.hpp"

extern "C" int avWaitEvents(int avIndex, unsigned int events, int timeoutMs) noexcept {
    return vidlane::guarded([&] { return vidlane::waitEvents(avIndex, events, timeoutMs); });
}

extern "C" int avGetEventFd(int avIndex, unsigned int events) noexcept {
    return vidlane::guarded([&] { return vidlane::eventFd(avIndex, events); });
}
