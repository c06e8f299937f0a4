// The registry of live sessions: it keeps a session alive while a call is inside
// it. SIDs come from one counter and are never reused.
#pragma once

#include "session.hpp"

namespace vls {

// Gives the session a fresh SID and registers it; returns the SID.
int register_session(const SessionPtr& s);
// The live session of the SID, or null.
SessionPtr find_session(int sid);
// Removes the session of the SID and hands it back; null when none is registered.
SessionPtr unregister_session(int sid);
// A fresh number from the counter SIDs come from (listeners take theirs from it too).
int next_id();

}  // namespace vls
