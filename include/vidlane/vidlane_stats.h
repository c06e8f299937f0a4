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
#define VIDLANE_STATS_VERSION 1u

typedef struct AVChannelStats {
    uint32_t size;    /* in: sizeof(AVChannelStats); out: bytes filled */
    uint32_t version; /* out: VIDLANE_STATS_VERSION */

    /* video frames */
    uint64_t videoFramesQueued;     /* server: accepted by avSendFrameData */
    uint64_t videoFramesRefused;    /* server: refused by avSendFrameData */
    uint64_t videoFramesSent;       /* server: last chunk written */
    uint64_t videoFramesDelivered;  /* client: handed out whole */
    uint64_t videoFramesLost;       /* client: reported AV_ER_FRAME_LOST */
    uint64_t videoFramesIncomplete; /* client: reported AV_ER_INCOMPLETE_FRAME */

    /* packets and bytes */
    uint64_t packetsWritten;
    uint64_t writeFailures;
    uint64_t packetsReceived;
    uint64_t droppedQueueFull; /* receive queue at its limit */
    uint64_t droppedStale;     /* older than what the reader still takes */
    uint64_t droppedMalformed; /* sizes reaching past the bytes received */
    uint64_t droppedOther;     /* no memory, unknown opcode, repeated chunk, ... */
    uint64_t bytesSent;
    uint64_t bytesReceived;

    /* audio frames */
    uint64_t audioFramesSent;
    uint64_t audioFramesReceived;  /* client: stored, first transmissions and resends */
    uint64_t audioResendRequested; /* client: frame numbers asked for again */
    uint64_t audioFramesResent;    /* server: sent again; client: resends stored */
    uint64_t audioFramesHandedOut;
    uint64_t audioFramesLost;

    /* control messages */
    uint64_t ioctrlSent;          /* first copies */
    uint64_t ioctrlRetransmitted; /* further copies */
    uint64_t ioctrlAcked;
    uint64_t ioctrlReceived;      /* queued for the application */
    uint64_t ioctrlDuplicates;

    /* gauges, read at the time of the call */
    uint64_t sendQueueBytes;   /* video bytes queued (server: to send, client: received) */
    uint64_t ioctrlQueueBytes; /* received control messages not yet taken */
    uint64_t lastRttMs;        /* last round-trip estimate used, ms */

    /* waiting and pacing by rate (vidlane_wait.h, vidlane_pacing.h) */
    uint64_t waitsBlocked;  /* avWaitEvents calls that had to wait */
    uint64_t waitsReady;    /* avWaitEvents calls that reported events */
    uint64_t ratePauses;    /* server: pauses of the rate pacer */
    uint64_t ratePausedUs;  /* server: their total length, microseconds */
} AVChannelStats;

/* Copies a snapshot of the channel's counters into *out as far as out->size reaches; never
 * blocks, any thread. 0, or AV_ER_INVALID_ARG when avIndex names no open channel, out is null
 * or out->size is smaller than the two header fields. */
VIDLANE_API int avGetChannelStats(int avIndex, AVChannelStats* out) VIDLANE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VIDLANE_VIDLANE_STATS_H */
