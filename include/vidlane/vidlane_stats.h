/* Vidlane channel statistics: counters of one AV channel, read as a snapshot.
 *
 * The struct is versioned by its size: the caller sets `size` to
 * sizeof(AVChannelStats) as it was compiled; the library fills only the fields
 * that fit in that many bytes and writes back how many it filled. A caller built
 * against an older, shorter struct keeps working with a newer library, and a
 * newer caller learns from `size` which fields an older library filled.
 * Fields are only ever appended. */
#ifndef VIDLANE_VIDLANE_STATS_H
#define VIDLANE_VIDLANE_STATS_H

#include <stdint.h>

#include "vidlane/vidlane.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Value of AVChannelStats.version filled by this library. */
#define VIDLANE_STATS_VERSION 3u

/* Every field after the two header fields, in order: C(name, group) for a counter,
 * G(name) for a gauge read at the time of the call. The group says which thread of
 * the library bumps the counter (send, recv, app); it only matters inside it. */
#define VIDLANE_CHANNEL_STATS(C, G)                                                    \
    /* video frames */                                                                 \
    C(videoFramesQueued, app)     /* server: accepted by avSendFrameData */            \
    C(videoFramesRefused, app)    /* server: refused by avSendFrameData */             \
    C(videoFramesSent, send)      /* server: last chunk written */                     \
    C(videoFramesDelivered, app)  /* client: handed out whole */                       \
    C(videoFramesLost, app)       /* client: reported AV_ER_FRAME_LOST */              \
    C(videoFramesIncomplete, app) /* client: reported AV_ER_INCOMPLETE_FRAME */        \
    /* packets and bytes */                                                            \
    C(packetsWritten, send)                                                            \
    C(writeFailures, send)                                                             \
    C(packetsReceived, recv)                                                           \
    C(droppedQueueFull, recv) /* receive queue at its limit */                         \
    C(droppedStale, recv)     /* older than what the reader still takes */             \
    C(droppedMalformed, recv) /* sizes reaching past the bytes received */             \
    C(droppedOther, recv)     /* no memory, unknown opcode, repeated chunk, ... */     \
    C(bytesSent, send)                                                                 \
    C(bytesReceived, recv)                                                             \
    /* audio frames */                                                                 \
    C(audioFramesSent, app)                                                            \
    C(audioFramesReceived, recv)  /* client: stored, first transmissions and resends */ \
    C(audioResendRequested, recv) /* client: frame numbers asked for again */          \
    C(audioFramesResent, recv)    /* server: sent again; client: resends stored */     \
    C(audioFramesHandedOut, app)                                                       \
    C(audioFramesLost, app)                                                            \
    /* control messages */                                                             \
    C(ioctrlSent, app)          /* first copies */                                     \
    C(ioctrlRetransmitted, app) /* further copies */                                   \
    C(ioctrlAcked, recv)                                                               \
    C(ioctrlReceived, recv) /* queued for the application */                           \
    C(ioctrlDuplicates, recv)                                                          \
    /* gauges */                                                                       \
    G(sendQueueBytes)   /* video bytes queued (server: to send, client: received) */   \
    G(ioctrlQueueBytes) /* received control messages not yet taken */                  \
    G(lastRttMs)        /* last round-trip estimate used, ms */                        \
    /* waiting and pacing by rate (vidlane_wait.h, vidlane_pacing.h) */                \
    C(waitsBlocked, app)  /* avWaitEvents calls that had to wait */                    \
    C(waitsReady, app)    /* avWaitEvents calls that reported events */                \
    C(ratePauses, send)   /* server: pauses of the rate pacer */                       \
    C(ratePausedUs, send) /* server: their total length, microseconds */               \
    /* video chunk recovery (vidlane_recovery.h) */                                    \
    C(chunksRequested, recv) /* client: chunks asked for again, each asking counted */ \
    C(chunksResent, send)    /* server: chunks sent again on request */                \
    C(chunksRecovered, recv) /* client: missing chunks that arrived once asked for */  \
    C(chunksTooLate, recv)   /* client: chunks that came after their frame was settled */ \
    C(framesRepaired, recv)  /* client: frames made whole by recovered chunks */       \
    C(requestsSent, recv)    /* client: request packets written */                     \
    G(recoveryRttUs)         /* client: round-trip estimate of recovery, us */          \
    /* version 3 */                                                                    \
    C(chunksNotResent, send) /* server: chunks asked for that the resend rules kept back */

#define VIDLANE_STATS_COUNTER_(name, group) uint64_t name;
#define VIDLANE_STATS_GAUGE_(name) uint64_t name;
typedef struct AVChannelStats {
    uint32_t size;    /* in: sizeof(AVChannelStats); out: bytes filled */
    uint32_t version; /* out: VIDLANE_STATS_VERSION */
    VIDLANE_CHANNEL_STATS(VIDLANE_STATS_COUNTER_, VIDLANE_STATS_GAUGE_)
} AVChannelStats;
#undef VIDLANE_STATS_COUNTER_
#undef VIDLANE_STATS_GAUGE_

/* Copies a snapshot of the channel's counters into *out as far as out->size reaches; never
 * blocks, any thread. 0, or AV_ER_INVALID_ARG when avIndex names no open channel, out is null
 * or out->size is smaller than the two header fields. */
VIDLANE_API int avGetChannelStats(int avIndex, AVChannelStats* out) VIDLANE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VIDLANE_VIDLANE_STATS_H */
