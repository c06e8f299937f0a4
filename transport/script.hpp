// Scripted sessions, as the C entry points make and drive them. Every call but
// script_create answers VLS_ER_INVALID_SID for a session that is not scripted
// (or null).
#pragma once

#include <cstdint>

#include "session.hpp"

namespace vls {

// Makes and registers a scripted session: its SID in *sid. Returns 0.
int script_create(int* sid);
// Queues len bytes on the channel as if the peer had sent them (dropped, as a
// peer's would be, while the channel is off or full).
int script_inject(const SessionPtr& s, uint8_t ch, const void* buf, int len);
// Queues a bare result on the channel, which the read that reaches it returns.
int script_inject_result(const SessionPtr& s, uint8_t ch, int result);
// Takes the oldest datagram written (its channel, up to cap bytes of it, its
// time in microseconds), waiting up to timeoutMs (negative: without end): the
// bytes copied, VLS_ER_TIMEOUT, or VLS_ER_INVALID_SID once the session is closed.
int script_take(const SessionPtr& s, unsigned char* ch, void* buf, int cap, uint64_t* t,
                int timeoutMs);
// How many datagrams written wait to be taken.
int script_count(const SessionPtr& s);
// What writes return from now on: 0 their length; a negative result, without
// sending; a positive one, after sending.
int script_set_write_result(const SessionPtr& s, int r);

}  // namespace vls
