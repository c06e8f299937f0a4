// In-process session pairs, as the C entry points make and mute them.
#pragma once

#include "session.hpp"

namespace vls {

// Makes two sessions, each the other's peer, and registers them: their SIDs in
// *a and *b. Returns 0.
int pair_create(int* a, int* b);
// Mutes or unmutes one end of a pair, so that its peer sees it fall silent as a
// UDP peer would; 1 when s is not a pair (nothing done).
int pair_set_mute(Session& s, bool m);

}  // namespace vls
