// The UDP connector, as the C entry points call it.
#pragma once

#include "vidlane/vidlane_session.h"

namespace vls {

// Runs the connector's side of the handshake with the listener at host:port,
// within timeoutMs (negative: without end), and registers the session: its SID
// in *sid. Returns 0 or the result that ended the attempt.
int udp_connect(const char* host, unsigned short port, int timeoutMs,
                const vls_udp_options* options, int* sid);

}  // namespace vls
