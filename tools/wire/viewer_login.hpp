// A viewer's session before the hub takes it: its login, and the refusal of one
// over the limit.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vidtools {

// Logs a viewer in on session sid (avServStart); quit makes it give up at once.
int startViewerChannel(int sid, const std::string& account, const std::string& password,
                       uint32_t timeoutSec, const std::atomic<bool>& quit);
// Tells a logged-in viewer over the limit why it is sent away ("camera busy").
void refuseBusy(int avIndex, size_t maxViewers);

}  // namespace vidtools
