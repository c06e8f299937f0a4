// Pacing a server channel's video by pauses: after every so many packets a pause,
// as avServSetDelayInterval (or the delay control message) set it, or else the
// default pauses that spare a viewer's buffer. The send thread makes them, and a
// caller writing a frame's first chunks itself stops where one is due.
#pragma once

#include <cstdint>

#include "record/av_info.hpp"

namespace vidlane {

// Packets between the default pauses, when no delay is set, and their length.
constexpr uint32_t kDefaultPauseEvery = 70;
constexpr uint32_t kDefaultPauseMs = 10;

// The pause due after a packet, in ms (0: none); counter is the packet counter
// already advanced past that packet.
uint32_t pauseAfter(const AVInfo& r, uint64_t counter);
// Makes the pause due after a packet, if any (the send thread only).
void pace(AVInfo& r, uint64_t counter);
// The longest pause (ms) a pacing may put between two packets: the pause of a
// delay pacing (delayMs) and the time a full packet takes at a rate (bytes per
// second; 0: none).
uint16_t longestPauseMs(uint16_t delayMs, uint64_t rateBytesPerSec);
// The longest pause the channel's pacing may put between two packets (ms).
uint16_t pacingPauseMs(const AVInfo& r);

}  // namespace vidlane
