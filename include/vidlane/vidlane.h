/* Vidlane: live video, live audio and acknowledged control messages over an
 * established transport session. Plain C interface, usable from C and C++.
 *
 * A server (camera) opens a channel with avServStart / avServStart2, a client
 * (viewer) with avClientStart; both return an AV index that names the channel in
 * every later call. Failures are negative AV_ER_* codes. */
#ifndef VIDLANE_VIDLANE_H
#define VIDLANE_VIDLANE_H

#include <stdint.h>

#if defined(_WIN32)
#define VIDLANE_API __declspec(dllexport)
#elif defined(__GNUC__)
#define VIDLANE_API __attribute__((visibility("default")))
#else
#define VIDLANE_API
#endif

#ifdef __cplusplus
#define VIDLANE_NOEXCEPT noexcept
extern "C" {
#else
#define VIDLANE_NOEXCEPT
#endif

/* One table of every result code the library's calls return: name, value, message.
 * X rows are the library's own codes, defined here; TRANSPORT rows are the
 * transport's results the library hands on unchanged (avSendAudioData returns a
 * failed write's -22, -23 or -14), named as session.h names them. Everything
 * derived from it (the constants, vidlane_strerror, vidlane_result_name) is
 * generated, so they cannot drift apart. */
#define VIDLANE_RESULT_TABLE(X, TRANSPORT)                                          \
    X(AV_ER_INVALID_ARG, -20000, "invalid argument")                                \
    X(AV_ER_BUFPARA_MAXSIZE_INSUFF, -20001, "buffer too small")                     \
    X(AV_ER_NO_FREE_CHANNEL, -20002, "no free channel")                             \
    X(AV_ER_MEM_INSUFF, -20003, "out of memory")                                    \
    X(AV_ER_THREAD_CREATE_FAILED, -20004, "thread creation failed")                 \
    X(AV_ER_EXCEED_MAX_ALARM, -20005, "send queue above alarm threshold")           \
    X(AV_ER_EXCEED_MAX_SIZE, -20006, "size limit exceeded")                         \
    X(AV_ER_NO_LOGIN_RESPONSE, -20007, "unexpected login response")                 \
    X(AV_ER_NOT_LOGGED_IN, -20008, "not logged in")                                 \
    X(AV_ER_LOGIN_REJECTED, -20009, "login rejected")                               \
    X(AV_ER_SESSION_INVALID, -20010, "session invalid")                             \
    X(AV_ER_WAIT_TIMEOUT, -20011, "wait timed out")                                 \
    X(AV_ER_NO_DATA_YET, -20012, "no data yet")                                     \
    X(AV_ER_INCOMPLETE_FRAME, -20013, "incomplete frame")                           \
    X(AV_ER_FRAME_LOST, -20014, "frame lost")                                       \
    X(AV_ER_SESSION_CLOSE_BY_REMOTE, -20015, "session closed by remote")            \
    X(AV_ER_REMOTE_TIMEOUT, -20016, "remote timed out")                             \
    X(AV_ER_SERVER_ABORTED, -20017, "server start aborted")                         \
    X(AV_ER_CLIENT_ABORTED, -20018, "client start aborted")                         \
    X(AV_ER_NOT_INITIALIZED, -20019, "library not initialised")                     \
    X(AV_ER_NO_SERVER_STARTED, -20020, "no server channel started")                 \
    X(AV_ER_IOCTRL_BUSY, -20021, "control message already in progress")             \
    X(AV_ER_IOCTRL_ABORTED, -20022, "control message aborted")                      \
    TRANSPORT(NEBU_ER_TIMEOUT, -13, "transport: nothing arrived in time")           \
    TRANSPORT(NEBU_ER_INVALID_SID, -14, "transport: session invalid")               \
    TRANSPORT(NEBU_ER_CLOSED_BY_REMOTE, -22, "transport: session closed by remote") \
    TRANSPORT(NEBU_ER_REMOTE_TIMEOUT, -23, "transport: remote timed out")

#define VIDLANE_RESULT_SKIP_(name, value, text)
/* The library's own codes alone (the AV_ER_* constants), as X(name, value, text). */
#define VIDLANE_RESULT_CODES(X) VIDLANE_RESULT_TABLE(X, VIDLANE_RESULT_SKIP_)

#define VIDLANE_RESULT_ENUM_(name, value, text) name = (value),
enum { VIDLANE_RESULT_CODES(VIDLANE_RESULT_ENUM_) AV_ER_NONE_ = 0 };
#undef VIDLANE_RESULT_ENUM_

/* Message text of any result a library call returns; "unknown result" for anything else. */
static inline const char* vidlane_strerror(int code) {
    switch (code) {
#define VIDLANE_RESULT_CASE_(name, value, text) \
    case (value):                               \
        return text;
        VIDLANE_RESULT_TABLE(VIDLANE_RESULT_CASE_, VIDLANE_RESULT_CASE_)
#undef VIDLANE_RESULT_CASE_
        case 0:
            return "success";
        default:
            return "unknown result";
    }
}

/* Name of a result code ("AV_ER_FRAME_LOST", "NEBU_ER_CLOSED_BY_REMOTE"); "" for anything else. */
static inline const char* vidlane_result_name(int code) {
    switch (code) {
#define VIDLANE_RESULT_NAME_(name, value, text) \
    case (value):                               \
        return #name;
        VIDLANE_RESULT_TABLE(VIDLANE_RESULT_NAME_, VIDLANE_RESULT_NAME_)
#undef VIDLANE_RESULT_NAME_
        default:
            return "";
    }
}

/* 1 when a result says the channel is over, whatever call returned it: the session was
 * closed by the remote side, timed out or became invalid, reported by the library or
 * handed on from the transport (-22, -23, -14). Every later call on the channel says so
 * again: stop it. 0 for anything else. */
static inline int vidlane_ends_channel(int code) {
    switch (code) {
        case AV_ER_SESSION_CLOSE_BY_REMOTE:
        case AV_ER_REMOTE_TIMEOUT:
        case AV_ER_SESSION_INVALID:
        case -22: /* NEBU_ER_CLOSED_BY_REMOTE */
        case -23: /* NEBU_ER_REMOTE_TIMEOUT */
        case -14: /* NEBU_ER_INVALID_SID */
            return 1;
        default:
            return 0;
    }
}

/* Value returned by avGetAVApiVer. */
#define VIDLANE_API_VERSION 0x01030100

/* Control message types below this value are the library's own. */
#define VIDLANE_IOTYPE_USER_MIN 256u
/* Inner control type: a client asks a server to pace its video (2 data bytes,
 * little-endian delay in milliseconds). */
#define IOTYPE_INNER_SND_DATA_DELAY 0xFFu

/* Login decision callback of avServStart2: receives the account and password a
 * client presented (NUL-terminated, at most 15 characters each, valid only during
 * the call). 1 accepts and ends further login handling, 0 refuses; any other
 * non-zero value accepts but lets the next request be decided again. */
typedef uint8_t (*AVLoginCallback)(const char* account, const char* password);

/* Contracts in one line each; docs/api.md gives each call's results, how long it
 * may block and which threads may call it at the same time. */

/* Library lifecycle and settings */
/* Creates the table of nMaxChannelNum channels (1 if <= 0); returns the count. Runs alone. */
VIDLANE_API int avInitialize(int nMaxChannelNum) VIDLANE_NOEXCEPT;
/* Stops any channel still open and frees the table; 0 or AV_ER_NOT_INITIALIZED. Runs alone. */
VIDLANE_API int avDeInitialize(void) VIDLANE_NOEXCEPT;
/* Returns VIDLANE_API_VERSION; any time, any thread. */
VIDLANE_API int avGetAVApiVer(void) VIDLANE_NOEXCEPT;
/* Sets the per-channel send-queue limit (default 2048 KB); returns it in bytes. Never blocks. */
VIDLANE_API int avServSetMaxBufSize(int kilobytes) VIDLANE_NOEXCEPT;
/* Sets the per-channel receive-queue limit (default 1024 KB); returns it in bytes. Never blocks. */
VIDLANE_API int avClientSetMaxBufSize(int kilobytes) VIDLANE_NOEXCEPT;

/* Server side */
/* Opens a server channel, blocking until a login is accepted, timeoutSec or avServExit. */
VIDLANE_API int avServStart(int SID, const char* account, const char* password,
                            uint32_t timeoutSec, uint32_t servTag, uint8_t channel) VIDLANE_NOEXCEPT;
/* As avServStart, with pfnAuth (run on the channel's receive thread) deciding each login. */
VIDLANE_API int avServStart2(int SID, AVLoginCallback pfnAuth, uint32_t timeoutSec,
                             uint32_t servTag, uint8_t channel) VIDLANE_NOEXCEPT;
/* Closes the channel and frees its index, blocking up to 3.2 s; no other call on it may run. */
VIDLANE_API void avServStop(int avIndex) VIDLANE_NOEXCEPT;
/* Makes a pending avServStart* on (SID, channel) return AV_ER_SERVER_ABORTED. Never blocks. */
VIDLANE_API void avServExit(int SID, uint8_t channel) VIDLANE_NOEXCEPT;
/* Queues one frame without blocking: 0, AV_ER_EXCEED_MAX_ALARM (queued too) or nothing queued. */
VIDLANE_API int avSendFrameData(int avIndex, const char* frameData, int dataSize,
                                const void* frmInfo, int frmInfoSize) VIDLANE_NOEXCEPT;
/* Paces the channel's video: nDelay ms after every nDelayInterval packets (0: after each). */
VIDLANE_API int avServSetDelayInterval(int avIndex, uint16_t nDelayInterval, uint16_t nDelay) VIDLANE_NOEXCEPT;
/* Sends one audio frame (<= 1280 bytes with frmInfo) in one write and keeps it for resends. */
VIDLANE_API int avSendAudioData(int avIndex, const char* audioData, int dataSize,
                                const void* frmInfo, int frmInfoSize) VIDLANE_NOEXCEPT;

/* Client side */
/* Opens a client channel and logs in, blocking about timeoutSec at most; returns the AV index. */
VIDLANE_API int avClientStart(int SID, const char* account, const char* password,
                              uint32_t timeoutSec, uint32_t* pServTag, uint8_t channel) VIDLANE_NOEXCEPT;
/* Closes the channel and frees its index, blocking up to 2.4 s; no other call on it may run. */
VIDLANE_API void avClientStop(int avIndex) VIDLANE_NOEXCEPT;
/* Makes a pending avClientStart on (SID, channel) return AV_ER_CLIENT_ABORTED. Never blocks. */
VIDLANE_API void avClientExit(int SID, uint8_t channel) VIDLANE_NOEXCEPT;
/* Hands out the next complete frame without waiting: its size, AV_ER_NO_DATA_YET or a loss. */
VIDLANE_API int avRecvFrameData(int avIndex, char* frameData, int bufMaxSize, char* frmInfo,
                                uint32_t FrmInfoMaxSize, uint32_t* pFrmNo) VIDLANE_NOEXCEPT;
/* Drops the channel's buffered video and audio; 0 or AV_ER_INVALID_ARG. Not during a read. */
VIDLANE_API int avClientCleanBuf(int avIndex) VIDLANE_NOEXCEPT;
/* Hands out frames by number, partial ones too, without waiting: bytes delivered or a loss. */
VIDLANE_API int avRecvFrameData2(int avIndex, char* frameData, int inBufSize,
                                 int* pActualFrameSize, uint32_t* pExpectedFrameSize,
                                 char* frmInfo, uint32_t FrmInfoMaxSize,
                                 uint32_t* pActualFrmInfoSize, uint32_t* pFrmNo) VIDLANE_NOEXCEPT;
/* Hands out the next audio frame in number order without waiting: its size or a loss. */
VIDLANE_API int avRecvAudioData(int avIndex, char* audioData, int dataMaxSize, char* frmInfo,
                                int FrmInfoMaxSize, uint32_t* pFrmNo) VIDLANE_NOEXCEPT;
/* Returns the number of audio frames the channel holds (0 to 256), or a failure. Never blocks. */
VIDLANE_API int avCheckAudioBuf(int avIndex) VIDLANE_NOEXCEPT;

/* Both sides: acknowledged control messages */
/* Sends one message and blocks, with no time-out, until acknowledged (0) or given up. */
VIDLANE_API int avSendIOCtrl(int avIndex, uint32_t ioType, const char* ioCtrlBuf,
                             int ioCtrlBufSize) VIDLANE_NOEXCEPT;
/* Takes the oldest received message, waiting up to about timeoutMs: its data size. */
VIDLANE_API int avRecvIOCtrl(int avIndex, uint32_t* pioType, char* ioCtrlBuf, int bufMaxSize,
                             uint32_t timeoutMs) VIDLANE_NOEXCEPT;
/* Makes the channel's pending (or next) avSendIOCtrl return AV_ER_IOCTRL_ABORTED. Never blocks. */
VIDLANE_API int avSendIOCtrlExit(int avIndex) VIDLANE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VIDLANE_VIDLANE_H */
