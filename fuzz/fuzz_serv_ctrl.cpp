// The server's control-packet handler (login, resend requests, control messages
// and acknowledgements) fed arbitrary packets, then the server's reading calls.
#include "base/wire.hpp"
#include "fuzz_harness.hpp"
#include "server/server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return vidlane::fuzz::runHandlerInput(true, vidlane::_doServAVCtrl, vidlane::AV_PACKET_CTRL,
                                          data, size);
}
