// The contenders of the comparison; each streams one cell through the relay.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "compare_live/frames.hpp"
#include "compare_live/relay.hpp"

namespace vidlane::bench {

struct Outcome {
    bool ok = false;
    std::string error;
    uint64_t refused = 0;  // frames the sending API refused
    std::string note;      // the contender's settings
    std::string detail;    // what its own counters say about this cell
    uint64_t resent = 0;   // packets the sender sent again
};

// Streams the cell's frames at 30 fps through send (returns false when the frame
// was refused), then waits until the receiver has accounted for every frame or
// makes no more progress.
void stream(const Cell& cell, FrameSource& src, Received& rx, Outcome& out,
            const std::function<bool(const uint8_t*, uint32_t)>& send);

// Our library over a UDP session; the relay sits between client and server.
// Variants: "vidlane" (tuned pacing and receive limit), "vidlane-defaults" (no
// setting changed), "vidlane-sendloss" (loss from vls_set_faults on the sending
// session instead of the relay), "vidlane-wait" and "vidlane-rate" (see there),
// "vidlane-recovery" (as "vidlane" with chunk recovery on). Only "vidlane-defaults"
// and "vidlane-recovery" use chunk recovery; the others keep to the original protocol.
void runLibrary(const Cell& cell, Relay& relay, FrameSource& src, Received& rx, Outcome& out,
                Mark& mark);

// Raw UDP datagrams of the same sizes and the same pacing. "udp-sendloss" drops
// before sendto with the relay's RNG instead of in the relay.
void runRawUdp(const Cell& cell, Relay& relay, FrameSource& src, Received& rx, Outcome& out,
               Mark& mark);

// SRT in live mode with its defaults (latency included), the message API, one
// 1036-byte message per chunk; its ARQ repairs what the relay drops. "srt-budget":
// its latency set to the budget our library picks for the cell's round trip. Built only
// when libsrt is found.
void runSrt(const Cell& cell, Relay& relay, FrameSource& src, Received& rx, Outcome& out,
            Mark& mark);

}  // namespace vidlane::bench
