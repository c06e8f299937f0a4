#include "congestion/cc_hook.hpp"

#include <algorithm>

namespace vidlane::bench::cc {

// TODO(congestion): the library has no congestion control yet. Once it has:
// - ccBeforeStart: the calls that make the next avServStart on servSid and
//   avClientStart on cliSid offer and agree to it (as avPresetChannelRecovery
//   does for recovery), with range as the application's minimum, maximum and
//   start;
// - ccAfterStart: read back whether the camera's channel runs it;
// - ccTargetBps: the channel's target bit rate;
// - ccDetail: its counters (estimate, feedback received, queuing delay, frames
//   dropped at the camera for congestion) from avGetChannelStats.
// Nothing else in the benchmark needs to change.
bool ccBeforeStart(int /*servSid*/, int /*cliSid*/, const CcRange& /*range*/, std::string& why) {
    why = "needs the congestion calls (bench/congestion/cc_hook.cpp)";
    return false;
}

bool ccAfterStart(int /*serv*/, int /*cli*/, const CcRange& /*range*/, std::string& why) {
    why = "needs the congestion calls (bench/congestion/cc_hook.cpp)";
    return false;
}

uint64_t ccTargetBps(int /*serv*/) {
    return 0;
}

// The target covers audio (48 kbit/s here) and every header the library adds
// (24 bytes per 1024-byte chunk); the encoder gets the rest, within what the
// application asked for.
uint64_t ccVideoBpsFor(uint64_t targetBps, uint64_t askedBps) {
    constexpr uint64_t kAudioWireBps = 60000;
    constexpr uint64_t kFloorBps = 150000;
    const uint64_t forVideo = targetBps > kAudioWireBps ? targetBps - kAudioWireBps : 0;
    return std::min(std::max(forVideo * 1024 / 1048, kFloorBps), std::max(askedBps, kFloorBps));
}

std::string ccDetail(int /*serv*/, int /*cli*/) {
    return "";
}

}  // namespace vidlane::bench::cc
