// The calls the contender "vidlane-cc" makes into the library's congestion
// control. They are the only place that knows those calls: until the library
// has them, ccBeforeStart says so and the contender is skipped.
#pragma once

#include <cstdint>
#include <string>

namespace vidlane::bench::cc {

// With congestion control the channel's own pacer follows its estimate, so the
// contender sets no send rate of its own (the others pace as vidlane-camera does).
constexpr bool kCcPacesItself = true;

// What the application allows the estimate, in bit/s of everything the
// channel sends.
struct CcRange {
    uint64_t minBps;
    uint64_t maxBps;
    uint64_t startBps;
};

// Before a flow's two channels start (on the camera's session servSid and the
// viewer's session cliSid, channel 0): whatever makes both ends offer and
// agree to congestion control at login. False, with why, when it cannot run.
bool ccBeforeStart(int servSid, int cliSid, const CcRange& range, std::string& why);
// Once both channels have started: false, with why, when the camera's channel
// does not run congestion control (the peer did not agree, say).
bool ccAfterStart(int serv, int cli, const CcRange& range, std::string& why);
// The camera channel's current target, read before every frame; 0 when unknown.
uint64_t ccTargetBps(int serv);
// The encoder's rate for a target that covers everything the channel sends.
uint64_t ccVideoBpsFor(uint64_t targetBps, uint64_t askedBps);
// What the channels' own counters say about congestion control, for the report.
std::string ccDetail(int serv, int cli);

}  // namespace vidlane::bench::cc
