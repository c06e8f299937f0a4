/* Vidlane video chunk recovery: a viewer asks the camera again for the video
 * chunks that did not arrive, within a latency budget, and every frame is settled
 * by its deadline. It runs only on a channel whose two ends both agreed to it at
 * login; with a peer that does not know it, the channel behaves exactly as
 * before. On by default. See docs/recovery.md. */
#ifndef VIDLANE_VIDLANE_RECOVERY_H
#define VIDLANE_VIDLANE_RECOVERY_H

#include "vidlane/vidlane.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Whether channels started from now on offer (avClientStart) or agree to
 * (avServStart, avServStart2) recovery: 1 on (the default), 0 off. Channels
 * already open keep theirs. Always 0. */
VIDLANE_API int avSetRecoveryDefault(int enable) VIDLANE_NOEXCEPT;

/* Chooses recovery for the one channel that the next avClientStart, avServStart
 * or avServStart2 on session SID and channel number channel opens, before its login: 1
 * on, 0 off, -1 no choice (avSetRecoveryDefault's applies). That start takes the
 * choice once it has claimed its channel, whatever the login's result; a later
 * start there takes the default again. A camera channel started with recovery
 * off does not agree to it, so its viewer reports the peer not agreed.
 * avDeInitialize forgets pending choices. 0; AV_ER_INVALID_ARG when SID is
 * negative or enable is not -1, 0 or 1; AV_ER_MEM_INSUFF when 1024 choices are
 * pending. */
VIDLANE_API int avPresetChannelRecovery(int SID, uint8_t channel, int enable) VIDLANE_NOEXCEPT;

/* Turns recovery of an open channel off (0) or on again (1). It runs only while
 * it is on at this end and the peer agreed at login. 0, or AV_ER_INVALID_ARG when
 * avIndex names no open channel or enable is neither 0 nor 1. */
VIDLANE_API int avSetChannelRecovery(int avIndex, int enable) VIDLANE_NOEXCEPT;

/* Reports whether recovery is on at this end (*pEnabled) and whether the peer
 * agreed to it at login (*pPeerAgreed); either pointer may be null. 0, or
 * AV_ER_INVALID_ARG when avIndex names no open channel. */
VIDLANE_API int avGetChannelRecovery(int avIndex, int* pEnabled, int* pPeerAgreed) VIDLANE_NOEXCEPT;

/* Sets a client channel's latency budget: how long after its transmission ended
 * an incomplete frame is waited for before it is given up. 0 (the default)
 * derives it from the measured round trip. At most 2000 ms. 0, or
 * AV_ER_INVALID_ARG for no open channel or a budget above 2000. */
VIDLANE_API int avSetLatencyBudget(int avIndex, unsigned int budgetMs) VIDLANE_NOEXCEPT;

/* The budget in force on a client channel, in ms (the setting, or the one derived
 * from the round trip). 0, or AV_ER_INVALID_ARG for no open channel or a null
 * pointer. */
VIDLANE_API int avGetLatencyBudget(int avIndex, unsigned int* pBudgetMs) VIDLANE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VIDLANE_VIDLANE_RECOVERY_H */
