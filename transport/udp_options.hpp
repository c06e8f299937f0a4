// The options of UDP listeners and connectors, as read from the caller's
// vls_udp_options at open or connect.
#pragma once

#include <cstddef>

#include "crypto.hpp"
#include "vidlane/vidlane_session.h"

namespace vls::udp {

constexpr std::size_t kMinPassphrase = 10;
constexpr std::size_t kMaxPassphrase = 1024;

struct Options {
    int max_pending = 32;
    int max_pending_per_address = 8;
    int pending_timeout_ms = 10000;
    const char* passphrase = nullptr;  // the caller's, during the call only
    std::size_t passphrase_len = 0;
    KdfParams kdf;                         // listener: its cost; connector: the least it accepts
    KdfParams kdf_max = kKdfDefaultLimit;  // connector: the most it accepts
    bool report_refusals = false;
};

// Reads the fields the caller's struct has (by its size); the rest keep their
// defaults. VLS_ER_INVALID_ARG for a value out of range.
int read_options(const vls_udp_options* o, Options* out);

}  // namespace vls::udp
