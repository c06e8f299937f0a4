/* vidlane_session: Vidlane's own session transport. Implements the functions of
 * session.h over in-process session pairs, UDP sessions between processes and
 * scripted sessions for tests, with seeded fault injection on any session.
 *
 * Session ids (SIDs) are small non-negative ints, never reused within a process.
 * Every function here returns 0 (or a count) on success and a negative VLS_ER_*
 * (or NEBU_ER_*) code on failure; bad input never crashes. All functions are
 * thread-safe: any number of threads may read and write the same session and
 * channel at once, and closing a session races safely with calls inside it.
 *
 * Reads: timeoutMs 0 polls, < 0 waits without limit. Buffered datagrams are
 * always handed out before -22 or -23. A remote time-out (-23) is final for the
 * session. Each channel buffers at most 8192 datagrams or 16 MiB; writes never
 * wait for the reader and arrivals beyond that are dropped (dropped_full). */
#ifndef VIDLANE_VIDLANE_SESSION_H
#define VIDLANE_VIDLANE_SESSION_H

#include <stdint.h>

#include "vidlane/session.h"

#if defined(__GNUC__)
#define VLS_API __attribute__((visibility("default")))
#else
#define VLS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define VLS_ER_TIMEOUT NEBU_ER_TIMEOUT
#define VLS_ER_INVALID_SID NEBU_ER_INVALID_SID
#define VLS_ER_CLOSED_BY_REMOTE NEBU_ER_CLOSED_BY_REMOTE
#define VLS_ER_REMOTE_TIMEOUT NEBU_ER_REMOTE_TIMEOUT
#define VLS_ER_INVALID_ARG (-46) /* null pointer, size <= 0, size above the limit, ... */
#define VLS_ER_SYSTEM (-47)      /* a socket or system call failed */
#define VLS_ER_HOST_NOT_FOUND (-48) /* the name has no address (or the resolver cannot be reached) */
#define VLS_ER_PASSPHRASE (-49)  /* the peer uses another passphrase */
#define VLS_ER_ENCRYPTION_MISMATCH (-50) /* one end encrypts, the other does not */
#define VLS_ER_BUSY (-51)        /* the listener has as many connections waiting as it keeps */
#define VLS_ER_KDF_PARAMS (-52)  /* the listener's key-derivation cost is below ours or above our limit */
#define VLS_ER_NO_ENCRYPTION (-53) /* a passphrase given to a transport built without encryption */

/* Every result of this library, its name and what it means, in one table. */
#define VLS_RESULTS(X)                                                                  \
    X(VLS_ER_TIMEOUT, "nothing arrived in time")                                        \
    X(VLS_ER_INVALID_SID, "unknown or closed session or listener")                      \
    X(VLS_ER_CLOSED_BY_REMOTE, "the peer closed the session")                           \
    X(VLS_ER_REMOTE_TIMEOUT, "the peer fell silent")                                    \
    X(VLS_ER_INVALID_ARG, "invalid argument")                                           \
    X(VLS_ER_SYSTEM, "a socket or system call failed")                                  \
    X(VLS_ER_HOST_NOT_FOUND, "host not found: check the name or the resolver")          \
    X(VLS_ER_PASSPHRASE, "wrong passphrase: both ends must use the same one")               \
    X(VLS_ER_ENCRYPTION_MISMATCH,                                                       \
      "one end encrypts and the other does not: give both a passphrase, or neither")    \
    X(VLS_ER_BUSY, "the listener is busy with connections waiting: try again later")    \
    X(VLS_ER_KDF_PARAMS,                                                                \
      "the listener's passphrase cost is below this end's kdf settings or above its limit "     \
      "(kdf_max_ops, kdf_max_mem_kib)")                                                  \
    X(VLS_ER_NO_ENCRYPTION,                                                             \
      "this transport is built without encryption (libsodium): it takes no passphrase")

/* Largest datagram a write accepts. */
#define VLS_MAX_DATAGRAM 1400

/* Making sessions. */

/* Two connected in-process sessions: what one writes on channel c, the other
 * reads on channel c. */
VLS_API int vls_pair_create(int* sidA, int* sidB);

/* A short text for a result of this library ("" for 0 and other values); never null. */
VLS_API const char* vls_strerror(int result);

/* UDP. A listener binds host:port (port 0 picks a free one, reported through
 * *boundPort) and accepts peers; each accepted peer is a session of its own.
 * host: null or "" binds every IPv4 address, "::" every IPv6 and IPv4 address,
 * "::1" or "127.0.0.1" loopback; a name binds its first IPv4 address, else its
 * first IPv6 one. vls_udp_connect takes a literal address of either family or a
 * name (it tries every address the name has, up to 8; "" and an any-address
 * mean loopback). Both return VLS_ER_HOST_NOT_FOUND when a name has no address
 * and VLS_ER_INVALID_ARG for what cannot be a name or address (or port 0 to
 * connect to).
 * vls_udp_accept waits at most timeoutMs (< 0: forever) for a peer to connect. */
VLS_API int vls_udp_listener_open(const char* host, unsigned short port, int* listener,
                                  unsigned short* boundPort);
VLS_API int vls_udp_accept(int listener, int timeoutMs, int* sid);
VLS_API int vls_udp_listener_close(int listener);
/* Connects to a listener; waits at most timeoutMs for its answer. */
VLS_API int vls_udp_connect(const char* host, unsigned short port, int timeoutMs, int* sid);

/* A listener keeps nothing for a peer until the peer has returned the cookie the
 * listener sent it (proof that it receives at its address). Sessions made then
 * wait for vls_udp_accept; a listener keeps at most max_pending of them (and
 * max_pending_per_address from one address), refuses further peers with
 * VLS_ER_BUSY, and closes a session nobody accepted within pending_timeout_ms
 * (its peer sees -22). vls_udp_options_init fills in the defaults; the plain
 * calls above use them. */
typedef struct vls_udp_options {
    unsigned int size;               /* sizeof(vls_udp_options), set by vls_udp_options_init */
    int max_pending;                 /* default 32 */
    int max_pending_per_address;     /* default 8 */
    int pending_timeout_ms;          /* default 10000 */
    /* Encryption (docs/encryption.md). With a passphrase every datagram of the
     * session is authenticated and encrypted with keys fresh for the session;
     * both ends need the same passphrase, or neither has one. The library
     * keeps no copy of it: it is used during the call only. */
    /* A transport built without libsodium refuses a passphrase with
     * VLS_ER_NO_ENCRYPTION; it never runs the session in the clear. */
    const char* passphrase;          /* null: no encryption; else 10 to 1024 bytes, NUL-terminated */
    /* Cost of the passphrase hash (Argon2id). The listener hashes once when it
     * opens and tells connectors its cost; a connector hashes once per connect
     * and refuses (VLS_ER_KDF_PARAMS) a listener whose cost is below its own
     * settings or above its limit (kdf_max_ops, kdf_max_mem_kib below).
     * Defaults: 2 passes, 64 MiB. */
    unsigned int kdf_ops;            /* passes, 1 to 10 (0: default) */
    unsigned int kdf_mem_kib;        /* memory in KiB, 8 to 1048576 (0: default) */
    /* Listener: vls_udp_accept also returns each refused handshake, as
     * VLS_ER_PASSPHRASE or VLS_ER_ENCRYPTION_MISMATCH (at most 16 wait; the
     * counters have them all). Default 0: refusals are only counted. */
    int report_refusals;
    /* Connector: the highest passphrase cost it hashes at. A listener that
     * announces more passes or more memory is refused with VLS_ER_KDF_PARAMS
     * before any hashing. The limit is never below kdf_ops and kdf_mem_kib
     * themselves. Defaults: 4 passes, 256 MiB. */
    unsigned int kdf_max_ops;        /* passes, 1 to 10 (0: default) */
    unsigned int kdf_max_mem_kib;    /* memory in KiB, 8 to 1048576 (0: default) */
} vls_udp_options;

/* Fills *options with the defaults, as far as a struct of size bytes reaches, and
 * sets options->size to the bytes filled. Call it through the macro, which passes
 * the size the caller was compiled with, so that a program built against an older,
 * shorter struct keeps working with a newer library. */
VLS_API void vls_udp_options_init_size(vls_udp_options* options, unsigned int size);
/* The entry point of programs built before the sized form: fills the struct as
 * long as it was then (up to report_refusals). */
VLS_API void(vls_udp_options_init)(vls_udp_options* options);
#define vls_udp_options_init(options) \
    vls_udp_options_init_size((options), (unsigned int)sizeof *(options))
/* As vls_udp_listener_open and vls_udp_connect; a null options uses the defaults. */
VLS_API int vls_udp_listener_open_opts(const char* host, unsigned short port,
                                       const vls_udp_options* options, int* listener,
                                       unsigned short* boundPort);
VLS_API int vls_udp_connect_opts(const char* host, unsigned short port, int timeoutMs,
                                 const vls_udp_options* options, int* sid);

typedef struct vls_listener_stats {
    uint64_t cookies_sent;        /* HELLOs answered with a cookie */
    uint64_t bad_cookies;         /* returned cookies that were wrong or too old */
    uint64_t ignored;             /* datagrams too short, of another kind or not ours */
    uint64_t sessions;            /* sessions made for a valid cookie */
    uint64_t accepted;            /* sessions handed out by vls_udp_accept */
    uint64_t expired;             /* sessions closed because nobody accepted them in time */
    uint64_t refused_busy;        /* peers refused with VLS_ER_BUSY */
    uint64_t refused_passphrase;  /* peers with another passphrase */
    uint64_t refused_mismatch;    /* peers encrypting when this listener does not, or not when it does */
    uint64_t pending;             /* sessions waiting to be accepted now */
    uint64_t limited_proofs;      /* HELLO_COOKIEs dropped unchecked: their address failed
                                     too many proofs lately (docs/encryption.md) */
} vls_listener_stats;

/* Copies the listener's counters into *out, as far as a struct of size bytes
 * reaches (fields are only ever appended). Call it through the macro, which passes
 * the size the caller was compiled with. */
VLS_API int vls_udp_listener_stats_size(int listener, vls_listener_stats* out, unsigned int size);
/* The entry point of programs built before the sized form (up to refused_mismatch
 * and pending). */
VLS_API int(vls_udp_listener_stats)(int listener, vls_listener_stats* out);
#define vls_udp_listener_stats(listener, out) \
    vls_udp_listener_stats_size((listener), (out), (unsigned int)sizeof *(out))

/* Keep-alive of a UDP session: a keep-alive is sent after intervalMs without
 * traffic; a peer silent for timeoutMs makes every read and write return -23.
 * Defaults: 250 ms and 5000 ms. */
VLS_API int vls_set_keepalive(int sid, int intervalMs, int timeoutMs);

/* Closes a session: its SID becomes unknown (-14 from then on, also for calls
 * blocked in a read on it) and the peer sees -22 once it has read what was sent
 * before the close. */
VLS_API int vls_close(int sid);

/* Scripted sessions (unit tests). */

/* A session whose peer is the test itself: reads return what the test injected
 * (or -13 after their time-out), writes are recorded with their time. */
VLS_API int vls_script_create(int* sid);
/* Queue a datagram for the next read on channel ch. */
VLS_API int vls_script_inject(int sid, unsigned char ch, const void* buf, int len);
/* Queue a bare result (for example -22) for the next read on channel ch. */
VLS_API int vls_script_inject_result(int sid, unsigned char ch, int result);
/* Takes the oldest datagram written on the session, waiting at most timeoutMs.
 * Returns its length (the datagram is cut to cap), or -13. ch and timeUs (steady
 * clock, microseconds) may be null. */
VLS_API int vls_script_take_written(int sid, unsigned char* ch, void* buf, int cap,
                                    uint64_t* timeUs, int timeoutMs);
/* Number of written datagrams not yet taken. */
VLS_API int vls_script_written_count(int sid);
/* Result the next writes return (0: the byte count, as normal). A negative
 * result records nothing; a positive one records the datagram as usual. */
VLS_API int vls_script_set_write_result(int sid, int result);

/* Fault injection (any session). */

typedef struct vls_faults {
    uint64_t seed;       /* the same seed gives the same decisions */
    double loss;         /* 0..1: fraction of written datagrams dropped */
    double duplicate;    /* 0..1: fraction delivered twice */
    double reorder;      /* 0..1: fraction held back behind the next datagram */
    int delay_ms;        /* added one-way delay */
    int jitter_ms;       /* uniform extra delay 0..jitter_ms (may reorder) */
} vls_faults;

/* Applies to datagrams written on sid from now on (a null f clears them). */
VLS_API int vls_set_faults(int sid, const vls_faults* f);

#define VLS_OP_READ 1
#define VLS_OP_WRITE 2
/* The next `count` calls of op (VLS_OP_READ or VLS_OP_WRITE) on sid, on channel
 * `channel` (-1: any channel), return `result` without doing anything else. */
VLS_API int vls_force_result(int sid, int op, int channel, int result, int count);
/* Every read on sid first blocks ms milliseconds, whatever its own time-out
 * (0 ends this). */
VLS_API int vls_set_read_stall(int sid, int ms);
/* A muted session sends nothing at all, keep-alives included, so that its peer
 * sees a remote time-out (for a pair: after the peer's keep-alive time-out). */
VLS_API int vls_set_mute(int sid, int mute);
/* Fixes what RT reports for sid (ms); -1 returns to the measured estimate
 * (UDP: smoothed ping round trip, at least 1 once measured; pair: the sum of
 * both sides' injected delay_ms; scripted: 0). */
VLS_API int vls_set_rt(int sid, int ms);

/* Statistics. */

typedef struct vls_stats {
    uint64_t written;         /* datagrams accepted by writes */
    uint64_t written_bytes;
    uint64_t delivered;       /* datagrams handed to reads */
    uint64_t delivered_bytes;
    uint64_t dropped_loss;    /* dropped by injected loss */
    uint64_t duplicated;      /* extra copies injected */
    uint64_t reordered;       /* datagrams held back by injected reordering */
    uint64_t dropped_full;    /* dropped because a receive queue was full */
    uint64_t lost_seen;       /* datagrams missing from the serial numbers seen by the reader */
} vls_stats;

/* Counters of sid (written: on this side; delivered: read on this side). */
VLS_API int vls_get_stats(int sid, vls_stats* out);

typedef struct vls_crypto_stats {
    int encrypted;                /* 1 when the session seals its datagrams */
    uint64_t sealed;              /* datagrams sealed and sent (data and control) */
    uint64_t opened;              /* datagrams authenticated and opened */
    uint64_t dropped_forged;      /* failed authentication: altered, forged or unsealed */
    uint64_t dropped_replayed;    /* a counter already accepted (checked before authentication) */
    uint64_t dropped_too_old;     /* a counter below the replay window (1024 datagrams) */
} vls_crypto_stats;

/* Encryption counters of sid (all 0 for a session that does not encrypt). */
VLS_API int vls_get_crypto_stats(int sid, vls_crypto_stats* out);

#ifdef __cplusplus
}
#endif

#endif /* VIDLANE_VIDLANE_SESSION_H */
