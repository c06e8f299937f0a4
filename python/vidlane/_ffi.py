"""The C libraries, their prototypes and their tables, loaded once per process.

Everything that knows a C name or a C layout lives here; the rest of the package
calls these functions only. ctypes releases the GIL around every foreign call, so
a call that blocks (a login, a stop, a control message waiting for its
acknowledgement) lets other Python threads run.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
from ctypes import (
    CFUNCTYPE,
    POINTER,
    Structure,
    c_char_p,
    c_double,
    c_int,
    c_uint,
    c_uint8,
    c_uint16,
    c_uint32,
    c_uint64,
    c_ushort,
    c_void_p,
)

# The result codes of vidlane.h (VIDLANE_RESULT_CODES): name, value, message. A
# test reads the header and compares, so the two cannot drift apart.
RESULT_CODES: tuple[tuple[str, int, str], ...] = (
    ("AV_ER_INVALID_ARG", -20000, "invalid argument"),
    ("AV_ER_BUFPARA_MAXSIZE_INSUFF", -20001, "buffer too small"),
    ("AV_ER_NO_FREE_CHANNEL", -20002, "no free channel"),
    ("AV_ER_MEM_INSUFF", -20003, "out of memory"),
    ("AV_ER_THREAD_CREATE_FAILED", -20004, "thread creation failed"),
    ("AV_ER_EXCEED_MAX_ALARM", -20005, "send queue above alarm threshold"),
    ("AV_ER_EXCEED_MAX_SIZE", -20006, "size limit exceeded"),
    ("AV_ER_NO_LOGIN_RESPONSE", -20007, "unexpected login response"),
    ("AV_ER_NOT_LOGGED_IN", -20008, "not logged in"),
    ("AV_ER_LOGIN_REJECTED", -20009, "login rejected"),
    ("AV_ER_SESSION_INVALID", -20010, "session invalid"),
    ("AV_ER_WAIT_TIMEOUT", -20011, "wait timed out"),
    ("AV_ER_NO_DATA_YET", -20012, "no data yet"),
    ("AV_ER_INCOMPLETE_FRAME", -20013, "incomplete frame"),
    ("AV_ER_FRAME_LOST", -20014, "frame lost"),
    ("AV_ER_SESSION_CLOSE_BY_REMOTE", -20015, "session closed by remote"),
    ("AV_ER_REMOTE_TIMEOUT", -20016, "remote timed out"),
    ("AV_ER_SERVER_ABORTED", -20017, "server start aborted"),
    ("AV_ER_CLIENT_ABORTED", -20018, "client start aborted"),
    ("AV_ER_NOT_INITIALIZED", -20019, "library not initialised"),
    ("AV_ER_NO_SERVER_STARTED", -20020, "no server channel started"),
    ("AV_ER_IOCTRL_BUSY", -20021, "control message already in progress"),
    ("AV_ER_IOCTRL_ABORTED", -20022, "control message aborted"),
)

AV_ER_INVALID_ARG = -20000
AV_ER_BUFPARA_MAXSIZE_INSUFF = -20001
AV_ER_EXCEED_MAX_ALARM = -20005
AV_ER_EXCEED_MAX_SIZE = -20006
AV_ER_NO_LOGIN_RESPONSE = -20007
AV_ER_LOGIN_REJECTED = -20009
AV_ER_SESSION_INVALID = -20010
AV_ER_WAIT_TIMEOUT = -20011
AV_ER_NO_DATA_YET = -20012
AV_ER_INCOMPLETE_FRAME = -20013
AV_ER_FRAME_LOST = -20014
AV_ER_SESSION_CLOSE_BY_REMOTE = -20015
AV_ER_REMOTE_TIMEOUT = -20016
AV_ER_IOCTRL_ABORTED = -20022

# The transport's results (session.h, vidlane_session.h); vls_strerror has their texts.
VLS_ER_TIMEOUT = -13
VLS_ER_INVALID_SID = -14
VLS_ER_CLOSED_BY_REMOTE = -22
VLS_ER_REMOTE_TIMEOUT = -23
VLS_ER_INVALID_ARG = -46
VLS_ER_SYSTEM = -47
VLS_ER_HOST_NOT_FOUND = -48
VLS_ER_PASSPHRASE = -49
VLS_ER_ENCRYPTION_MISMATCH = -50
VLS_ER_BUSY = -51
VLS_ER_KDF_PARAMS = -52
VLS_ER_NO_ENCRYPTION = -53

AV_EVENT_FRAME = 0x01
AV_EVENT_FRAME_BY_NUMBER = 0x02
AV_EVENT_AUDIO = 0x04
AV_EVENT_IOCTRL = 0x08
AV_EVENT_CLOSED = 0x10

IOTYPE_USER_MIN = 256
IOTYPE_INNER_SND_DATA_DELAY = 0xFF
# Limits of the calls, from docs/api.md.
AUDIO_PACKET_MAX = 1280
IOCTRL_DATA_MAX = 1020
FRAME_INFO_MAX = 65535
ACCOUNT_MAX = 15

# The fields of AVChannelStats after size and version, in order (vidlane_stats.h,
# VIDLANE_CHANNEL_STATS); all uint64_t. Only ever appended to, as in the header; a
# test compares the two.
CHANNEL_STATS_FIELDS: tuple[str, ...] = (
    "videoFramesQueued",
    "videoFramesRefused",
    "videoFramesSent",
    "videoFramesDelivered",
    "videoFramesLost",
    "videoFramesIncomplete",
    "packetsWritten",
    "writeFailures",
    "packetsReceived",
    "droppedQueueFull",
    "droppedStale",
    "droppedMalformed",
    "droppedOther",
    "bytesSent",
    "bytesReceived",
    "audioFramesSent",
    "audioFramesReceived",
    "audioResendRequested",
    "audioFramesResent",
    "audioFramesHandedOut",
    "audioFramesLost",
    "ioctrlSent",
    "ioctrlRetransmitted",
    "ioctrlAcked",
    "ioctrlReceived",
    "ioctrlDuplicates",
    "sendQueueBytes",
    "ioctrlQueueBytes",
    "lastRttMs",
    "waitsBlocked",
    "waitsReady",
    "ratePauses",
    "ratePausedUs",
    "chunksRequested",
    "chunksResent",
    "chunksRecovered",
    "chunksTooLate",
    "framesRepaired",
    "requestsSent",
    "recoveryRttUs",
    "chunksNotResent",
)


class AVChannelStats(Structure):
    _fields_ = [("size", c_uint32), ("version", c_uint32)] + [
        (name, c_uint64) for name in CHANNEL_STATS_FIELDS
    ]


class VlsUdpOptions(Structure):
    _fields_ = [
        ("size", c_uint),
        ("max_pending", c_int),
        ("max_pending_per_address", c_int),
        ("pending_timeout_ms", c_int),
        ("passphrase", c_char_p),
        ("kdf_ops", c_uint),
        ("kdf_mem_kib", c_uint),
        ("report_refusals", c_int),
        ("kdf_max_ops", c_uint),
        ("kdf_max_mem_kib", c_uint),
    ]


LISTENER_STATS_FIELDS: tuple[str, ...] = (
    "cookies_sent",
    "bad_cookies",
    "ignored",
    "sessions",
    "accepted",
    "expired",
    "refused_busy",
    "refused_passphrase",
    "refused_mismatch",
    "pending",
    "limited_proofs",
)


class VlsListenerStats(Structure):
    _fields_ = [(name, c_uint64) for name in LISTENER_STATS_FIELDS]


SESSION_STATS_FIELDS: tuple[str, ...] = (
    "written",
    "written_bytes",
    "delivered",
    "delivered_bytes",
    "dropped_loss",
    "duplicated",
    "reordered",
    "dropped_full",
    "lost_seen",
)


class VlsStats(Structure):
    _fields_ = [(name, c_uint64) for name in SESSION_STATS_FIELDS]


class VlsFaults(Structure):
    _fields_ = [
        ("seed", c_uint64),
        ("loss", c_double),
        ("duplicate", c_double),
        ("reorder", c_double),
        ("delay_ms", c_int),
        ("jitter_ms", c_int),
    ]


AVLoginCallback = CFUNCTYPE(c_uint8, c_char_p, c_char_p)

_u32p = POINTER(c_uint32)
_ip = POINTER(c_int)
_uip = POINTER(c_uint)

# name: (result type, argument types). ctypes checks the count and the types of
# every argument against these, so a wrong call fails in Python, not in C.
_AV_PROTOTYPES = {
    "avInitialize": (c_int, [c_int]),
    "avDeInitialize": (c_int, []),
    "avGetAVApiVer": (c_int, []),
    "avServSetMaxBufSize": (c_int, [c_int]),
    "avClientSetMaxBufSize": (c_int, [c_int]),
    "avServStart": (c_int, [c_int, c_char_p, c_char_p, c_uint32, c_uint32, c_uint8]),
    "avServStart2": (c_int, [c_int, AVLoginCallback, c_uint32, c_uint32, c_uint8]),
    "avServStop": (None, [c_int]),
    "avServExit": (None, [c_int, c_uint8]),
    "avSendFrameData": (c_int, [c_int, c_void_p, c_int, c_void_p, c_int]),
    "avServSetDelayInterval": (c_int, [c_int, c_uint16, c_uint16]),
    "avSendAudioData": (c_int, [c_int, c_void_p, c_int, c_void_p, c_int]),
    "avClientStart": (c_int, [c_int, c_char_p, c_char_p, c_uint32, _u32p, c_uint8]),
    "avClientStop": (None, [c_int]),
    "avClientExit": (None, [c_int, c_uint8]),
    "avRecvFrameData": (c_int, [c_int, c_void_p, c_int, c_void_p, c_uint32, _u32p]),
    "avClientCleanBuf": (c_int, [c_int]),
    "avRecvFrameData2": (
        c_int,
        [c_int, c_void_p, c_int, _ip, _u32p, c_void_p, c_uint32, _u32p, _u32p],
    ),
    "avRecvAudioData": (c_int, [c_int, c_void_p, c_int, c_void_p, c_int, _u32p]),
    "avCheckAudioBuf": (c_int, [c_int]),
    "avSendIOCtrl": (c_int, [c_int, c_uint32, c_void_p, c_int]),
    "avRecvIOCtrl": (c_int, [c_int, _u32p, c_void_p, c_int, c_uint32]),
    "avSendIOCtrlExit": (c_int, [c_int]),
    "avGetChannelStats": (c_int, [c_int, POINTER(AVChannelStats)]),
    "avWaitEvents": (c_int, [c_int, c_uint, c_int]),
    "avGetEventFd": (c_int, [c_int, c_uint]),
    "avServSetSendRate": (c_int, [c_int, c_uint64, c_uint32]),
    "avSetRecoveryDefault": (c_int, [c_int]),
    "avPresetChannelRecovery": (c_int, [c_int, c_uint8, c_int]),
    "avSetChannelRecovery": (c_int, [c_int, c_int]),
    "avGetChannelRecovery": (c_int, [c_int, _ip, _ip]),
    "avSetLatencyBudget": (c_int, [c_int, c_uint]),
    "avGetLatencyBudget": (c_int, [c_int, _uip]),
    # Congestion control (another header, once the library has it): its calls are
    # declared here, and wrapped in Camera / Viewer beside the pacing calls.
}

_VLS_PROTOTYPES = {
    "vls_pair_create": (c_int, [_ip, _ip]),
    "vls_strerror": (c_char_p, [c_int]),
    "vls_udp_options_init_size": (None, [POINTER(VlsUdpOptions), c_uint]),
    "vls_udp_listener_open_opts": (
        c_int,
        [c_char_p, c_ushort, POINTER(VlsUdpOptions), _ip, POINTER(c_ushort)],
    ),
    "vls_udp_accept": (c_int, [c_int, c_int, _ip]),
    "vls_udp_listener_close": (c_int, [c_int]),
    "vls_udp_connect_opts": (
        c_int,
        [c_char_p, c_ushort, c_int, POINTER(VlsUdpOptions), _ip],
    ),
    "vls_udp_listener_stats_size": (c_int, [c_int, POINTER(VlsListenerStats), c_uint]),
    "vls_set_keepalive": (c_int, [c_int, c_int, c_int]),
    "vls_close": (c_int, [c_int]),
    "vls_set_faults": (c_int, [c_int, POINTER(VlsFaults)]),
    "vls_set_mute": (c_int, [c_int, c_int]),
    "vls_get_stats": (c_int, [c_int, POINTER(VlsStats)]),
}


def _candidates(stem: str, soname: str) -> list[str]:
    """Where to look for a library first: the directories VIDLANE_LIBRARY_DIR names
    (the build tree's, for the tests), then the loader's own search by SONAME."""
    found = []
    libdir = os.environ.get("VIDLANE_LIBRARY_DIR")
    if libdir:
        for d in libdir.split(os.pathsep):
            for name in (soname, f"lib{stem}.so"):
                path = os.path.join(d, name)
                if os.path.exists(path):
                    found.append(path)
    found.append(soname)
    return found


def _load(stem: str, soname: str, mode: int) -> ctypes.CDLL:
    errors = []
    for candidate in _candidates(stem, soname):
        try:
            return ctypes.CDLL(candidate, mode=mode)
        except OSError as exc:
            errors.append(f"{candidate}: {exc}")
    # Last, what ctypes finds by name (it runs ldconfig and the compiler: slow).
    located = ctypes.util.find_library(stem)
    if located:
        try:
            return ctypes.CDLL(located, mode=mode)
        except OSError as exc:
            errors.append(f"{located}: {exc}")
    raise ImportError(
        f"vidlane: cannot load {soname} (install Vidlane, or point VIDLANE_LIBRARY_DIR "
        f"at the directory that holds it): " + "; ".join(errors)
    )


def _bind(lib: ctypes.CDLL, prototypes: dict) -> None:
    for name, (restype, argtypes) in prototypes.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes


# The transport first and global: libvidlane leaves its six transport functions to
# whatever the process has loaded, and takes them from it.
session = _load("vidlane_session", "libvidlane_session.so.1", ctypes.RTLD_GLOBAL)
av = _load("vidlane", "libvidlane.so.1", ctypes.DEFAULT_MODE)
_bind(session, _VLS_PROTOTYPES)
_bind(av, _AV_PROTOTYPES)


def library_paths() -> tuple[str, str]:
    """The files the two libraries were loaded from."""
    return (_path_of(av), _path_of(session))


def _path_of(lib: ctypes.CDLL) -> str:
    with open("/proc/self/maps", encoding="ascii", errors="replace") as maps:
        base = os.path.basename(lib._name)
        for line in maps:
            path = line.rstrip("\n").split(" ", 5)[-1].strip()
            if path and os.path.basename(path).startswith(base.split(".so")[0] + ".so"):
                return os.path.realpath(path)
    return lib._name
