/* Vidlane channel events: wait until a channel has something for the caller
 * instead of polling the receive calls, in a blocking call or through a
 * descriptor for poll, epoll and event loops.
 *
 * The events (bits of an unsigned int):
 *   AV_EVENT_FRAME           avRecvFrameData has a frame to settle: a whole frame,
 *                            or one it reports incomplete or lost
 *   AV_EVENT_FRAME_BY_NUMBER avRecvFrameData2's next frame is settled: whole,
 *                            incomplete or lost
 *   AV_EVENT_AUDIO           avRecvAudioData has a frame to hand out (or to report lost)
 *   AV_EVENT_IOCTRL          avRecvIOCtrl has a control message
 *   AV_EVENT_CLOSED          the channel is closed: stopped, closed by the peer, timed
 *                            out, its session invalid, or the library deinitialised
 *
 * A reported event means the matching receive call will not answer
 * AV_ER_NO_DATA_YET, except rarely (a repeated chunk counted as a missing one, a
 * frame given up by the reader meanwhile): treat the report as a hint and call
 * until the receive call says AV_ER_NO_DATA_YET. Nothing here changes what the
 * receive calls do or what travels on the wire. */
#ifndef VIDLANE_VIDLANE_WAIT_H
#define VIDLANE_VIDLANE_WAIT_H

#include "vidlane/vidlane.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AV_EVENT_FRAME 0x01u
#define AV_EVENT_FRAME_BY_NUMBER 0x02u
#define AV_EVENT_AUDIO 0x04u
#define AV_EVENT_IOCTRL 0x08u
#define AV_EVENT_CLOSED 0x10u
#define AV_EVENT_ALL 0x1Fu

/* Waits until one of events is ready on the channel at avIndex, or timeoutMs
 * milliseconds pass (0: just look; negative: no limit). AV_EVENT_CLOSED is always
 * waited for, asked or not, so a wait ends when the channel is stopped (from any
 * thread) or the library is deinitialised.
 *
 * Result: the events ready, a non-zero mask (AV_EVENT_CLOSED included when the
 * channel is closed); AV_ER_WAIT_TIMEOUT when none became ready in time; or
 * AV_ER_INVALID_ARG (avIndex names no open channel, events is 0 or has unknown
 * bits). Several threads may wait on one channel at once, for instance one per
 * kind of event; a wait returns for the events it asked for only. A wait for
 * AV_EVENT_FRAME or AV_EVENT_FRAME_BY_NUMBER counts as a video read, one for
 * AV_EVENT_AUDIO as an audio read: like the receive calls, one thread at a time
 * per channel. Each call also re-arms the descriptor (avGetEventFd). */
VIDLANE_API int avWaitEvents(int avIndex, unsigned int events, int timeoutMs) VIDLANE_NOEXCEPT;

/* A descriptor of the channel at avIndex for poll, select or epoll (level
 * triggered) that shows events (AV_EVENT_CLOSED always included): readable once
 * one of them may have become ready, and readable until a call of avWaitEvents
 * that asks for them finds none ready. The rule for an event loop: when it is
 * readable, call avWaitEvents(avIndex, events, 0) with the same events, take what
 * it reports with the receive calls until they answer AV_ER_NO_DATA_YET, and poll
 * again. Never read it yourself.
 *
 * The same descriptor is returned on every call; a later call changes the events
 * it shows. It belongs to the library: it
 * stays valid until the channel is released (avServStop, avClientStop or
 * avDeInitialize), which closes it; take it out of your poll set before that.
 * Result: the descriptor (0 or more), or AV_ER_INVALID_ARG (no open channel at
 * avIndex, events 0 or with unknown bits), or AV_ER_MEM_INSUFF (the system gave no
 * descriptor). */
VIDLANE_API int avGetEventFd(int avIndex, unsigned int events) VIDLANE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VIDLANE_VIDLANE_WAIT_H */
