// The client's media handler (video chunks, audio frames and resent audio) fed
// arbitrary packets on a channel with frames and audio queued, then the reading
// calls that join frames and hand out audio.
#include "client/client.hpp"
#include "base/wire.hpp"
#include "fuzz_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return vidlane::fuzz::runHandlerInput(false, vidlane::_doClientAVTrans,
                                          vidlane::AV_PACKET_TRANS, data, size);
}
