// The channel table: one AVInfo record per possible channel, and the record
// operations every side shares.
#pragma once

#include <cstdint>
#include <vector>

#include "record/av_info.hpp"

namespace vidlane {

// Creates the table with count records (count >= 1); if it exists already,
// returns its count unchanged. AV_ER_MEM_INSUFF when it cannot be allocated.
int tableCreate(int count);
// Closes every open channel the way avServStop / avClientStop would, then frees
// the table. 0, or AV_ER_NOT_INITIALIZED.
int tableDestroy();
bool tableInitialized();
int tableCount();

// The record at avIndex, allocated first when the slot holds none; null when the
// index is not valid (library not initialised, index < 0 or >= count) or memory
// ran out.
AVInfoPtr ensureRecordAt(int avIndex);
// As ensureRecordAt, and null as well when the record is free.
AVInfoPtr usedRecordAt(int avIndex);

// The lowest index whose record is free, or -1.
int _allocFreeAVIndex();
// Prepares a record for a new channel: zeroed, m_nSID and m_retResult -1, new
// frame and control queues, cleared audio slots.
void _resetAVInfo(AVInfo& r);
// Claims the lowest free record for (SID, channel): resets a fresh record, binds
// it and installs it, as one step against other claims. Returns the index and the
// record, or AV_ER_NOT_INITIALIZED / AV_ER_NO_FREE_CHANNEL.
int claimRecord(int SID, uint8_t channel, bool server, AVInfoPtr* out);
// Sets m_bExit and waits, bounded, for the channel's threads to end: server at most
// 80 x 40 ms for both threads, client at most 60 x 40 ms for the receive thread.
void _waitAVThreadExit(AVInfo& r);
// Sets m_bExit on every record first, then waits for all their threads together:
// 40 ms polls, each record at most its own bound (as _waitAVThreadExit).
void waitThreadsExit(const std::vector<AVInfo*>& records);
// Waits at most rounds x 40 ms for the receive thread alone.
void waitRecvThreadExit(AVInfo& r, int rounds);
// Frees the channel at avIndex: the slot lets go of r if it still holds it (and
// is free again). Threads still holding r keep it alive until they end.
void _releaseAVInfo(int avIndex, const AVInfoPtr& r);
// The code the channel is closing with: that of the first closing flag set
// (m_bExit, m_bRemoteTimeout, m_bInvalidSID, in that order), or 0 while none is.
int channelClosingCode(const AVInfo& r);
// 0 while the channel is usable, else its closing code; a closed channel's frame
// queue is dropped at once.
int _checkAVClientStoped(AVInfo& r);
// The lowest record bound to (SID, channel), or null.
AVInfoPtr findBySession(int SID, uint8_t channel);

// Stops the channel of r at avIndex: the bounded thread wait, then the release.
void stopChannel(int avIndex, const AVInfoPtr& r);

}  // namespace vidlane
