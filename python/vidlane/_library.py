"""The library's channel table: made when the first channel starts, freed when the
last one is released, so that an idle process holds nothing of Vidlane.

avInitialize and avDeInitialize must run while no other call of the library does;
every start goes through `claim`, every release through `release`, and both
change the table only under one lock while no channel exists.
"""

from __future__ import annotations

import threading
from typing import Optional

from . import _ffi

_lock = threading.Lock()
_channels = 0  # channels started or starting
_max_channels = 64
_recovery_default: Optional[bool] = None  # None: the library's own (on)


def claim() -> None:
    """Counts a channel about to start, making the table first if need be."""
    global _channels
    with _lock:
        if _channels == 0:
            _ffi.av.avInitialize(_max_channels)
            if _recovery_default is not None:
                _ffi.av.avSetRecoveryDefault(1 if _recovery_default else 0)
        _channels += 1


def release() -> None:
    """Counts a channel gone (stopped, or its start failed); frees the table after the last."""
    global _channels
    with _lock:
        _channels -= 1
        if _channels == 0:
            _ffi.av.avDeInitialize()


def set_max_channels(count: int) -> None:
    """How many channels (camera and viewer together) this process may have open at
    once; takes effect when none is open. Default 64."""
    global _max_channels
    if count < 1:
        raise ValueError("at least one channel")
    with _lock:
        _max_channels = int(count)


def set_recovery_default(enable: bool) -> None:
    """Whether channels started from now on offer (viewers) or agree to (cameras)
    video chunk recovery; on unless switched off here."""
    global _recovery_default
    with _lock:
        _recovery_default = bool(enable)
        _ffi.av.avSetRecoveryDefault(1 if enable else 0)


def open_channels() -> int:
    with _lock:
        return _channels


def abort_start(sid: int, channel: int) -> None:
    """Calls off a camera's or viewer's start on (sid, channel) in progress; only while
    the table exists, so never alongside avInitialize or avDeInitialize."""
    with _lock:
        if _channels > 0:
            _ffi.av.avServExit(sid, channel)
            _ffi.av.avClientExit(sid, channel)
