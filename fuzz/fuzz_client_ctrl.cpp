// The client's control-packet handler (login response, control messages and
// acknowledgements) fed arbitrary packets, then the client's reading calls.
#include "client/client.hpp"
#include "base/wire.hpp"
#include "fuzz_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return vidlane::fuzz::runHandlerInput(false, vidlane::_doClientAVCtrl,
                                          vidlane::AV_PACKET_CTRL, data, size);
}
