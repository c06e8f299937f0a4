/* Vidlane send pacing by rate: a server channel's video leaves at a set rate,
 * spread evenly by a token bucket, instead of the default pauses (10 ms after
 * every 70 packets, or what avServSetDelayInterval sets).
 *
 * Off by default. A delay configured with avServSetDelayInterval or asked for by
 * the peer (control message type 0xFF) keeps its meaning: with a rate set, it
 * still applies on top of the rate; only the unconfigured 10 ms pause is
 * replaced. Nothing on the wire changes. */
#ifndef VIDLANE_VIDLANE_PACING_H
#define VIDLANE_VIDLANE_PACING_H

#include <stdint.h>

#include "vidlane/vidlane.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the send rate of the channel at avIndex in bytes per second, counting the
 * whole packets the library writes (24-byte header included); 0 switches rate
 * pacing off again. After an idle spell up to burstBytes beyond what the rate
 * allows may leave back to back; the burst is at least one packet (0 means one
 * packet). The new values take effect at the
 * channel's next packet and last until the channel closes; a channel starts with
 * rate pacing off. Result: 0, or AV_ER_INVALID_ARG when avIndex names no valid
 * record (as avServSetDelayInterval, the record need not be open). */
VIDLANE_API int avServSetSendRate(int avIndex, uint64_t bytesPerSecond, uint32_t burstBytes)
    VIDLANE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VIDLANE_VIDLANE_PACING_H */
