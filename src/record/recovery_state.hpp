// The state of video chunk recovery a channel record composes: whether this end
// wants it and both ends agreed, the camera's store and cursor, the viewer's
// tracker; and the process-wide default and the choices made for channels not
// yet started. The protocol is in src/recovery/ (docs/recovery.md).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "record/recv_tracker.hpp"
#include "record/resend_store.hpp"

namespace vidlane {

// Whether channels started from now on offer (client) or agree to (server)
// recovery; on unless the application turned it off.
std::atomic<uint8_t>& recoveryDefault();

// Recovery chosen for the channel that the next start on session SID and channel
// number channel opens: 1 on, 0 off, -1 no choice (the default applies). False
// when too many choices are pending.
bool presetRecovery(int SID, uint8_t channel, int enable);
// Whether a channel being opened on SID and channel uses recovery: the choice made
// for it, which is used up, or else the default.
uint8_t takeRecoveryChoice(int SID, uint8_t channel);
// Forgets every pending choice (the library is deinitialised).
void clearRecoveryPresets();

// The recovery state a channel record composes.
struct ChannelRecovery {
    std::atomic<uint8_t> wanted{recoveryDefault().load(std::memory_order_relaxed)};
    std::atomic<uint8_t> agreed{0};   // both ends agreed at login
    std::atomic<uint8_t> offered{0};  // client: the login request offered it
    std::atomic<uint32_t> reqNo{0};   // client: number of the last request
    uint64_t lastTickUs = 0;          // client receive thread only
    uint64_t deadlineSeenUs = 0;      // client receive thread only: deadlines looked at up to here
    ResendStore store;                // server: the holder of the send turn only
    ResendCursor cursor;              // server: the holder of the send turn only
    ResendWants wants;
    RecvTracker tracker;

    bool active() const {
        return agreed.load(std::memory_order_acquire) != 0 &&
               wanted.load(std::memory_order_relaxed) != 0;
    }
};

}  // namespace vidlane
