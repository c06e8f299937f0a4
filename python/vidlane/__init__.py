"""Vidlane for Python: live video, audio and acknowledged control messages
between a camera and a viewer, over the C libraries libvidlane and
libvidlane_session.

    import vidlane

    with vidlane.Viewer.connect("127.0.0.1", 5600, password="s3cret") as viewer:
        for frame in viewer.frames():
            print(frame.number, len(frame.data))

See docs/python.md for the whole API.
"""

from __future__ import annotations

from . import _ffi
from ._camera import Camera
from ._items import AudioFrame, ChannelStats, Control, Frame, RecoveryState
from ._stream import Stream
from ._viewer import Viewer
from ._errors import (
    AbortedError,
    ChannelClosedError,
    Error,
    LoginRefusedError,
    QueueFullError,
    TimeoutError,
    TooLargeError,
    result_name,
    strerror,
)
from ._library import set_max_channels, set_recovery_default
from ._session import Listener, ListenerStats, Session, SessionStats


def api_version() -> int:
    """The library's VIDLANE_API_VERSION (0x01030100 for 1.3.1)."""
    return _ffi.av.avGetAVApiVer()


def _version_text(api: int) -> str:
    return f"{(api >> 24) & 0xFF}.{(api >> 16) & 0xFF}.{(api >> 8) & 0xFF}"


__version__ = _version_text(api_version())

IOTYPE_USER_MIN = _ffi.IOTYPE_USER_MIN
"""Control message types from here up are the application's."""


def set_send_queue_limit(kilobytes: int) -> int:
    """Limit of the video each camera channel may have queued (default 2048 KB);
    returns it in bytes."""
    return _ffi.av.avServSetMaxBufSize(int(kilobytes))


def set_receive_queue_limit(kilobytes: int) -> int:
    """Limit of the video each viewer channel may hold received (default 1024 KB;
    raise it for frames near or above 1 MB); returns it in bytes."""
    return _ffi.av.avClientSetMaxBufSize(int(kilobytes))


def library_paths() -> tuple[str, str]:
    """The files libvidlane and libvidlane_session were loaded from."""
    return _ffi.library_paths()


__all__ = [
    "AbortedError",
    "AudioFrame",
    "Camera",
    "ChannelClosedError",
    "ChannelStats",
    "Control",
    "Error",
    "Frame",
    "IOTYPE_USER_MIN",
    "Listener",
    "ListenerStats",
    "LoginRefusedError",
    "QueueFullError",
    "RecoveryState",
    "Session",
    "SessionStats",
    "Stream",
    "TimeoutError",
    "TooLargeError",
    "Viewer",
    "__version__",
    "api_version",
    "library_paths",
    "result_name",
    "set_max_channels",
    "set_receive_queue_limit",
    "set_recovery_default",
    "set_send_queue_limit",
    "strerror",
]
