"""Every negative result as an exception: vidlane.Error, and a subclass per class of
code, each carrying the code, its name and the library's message."""

from __future__ import annotations

import builtins
from typing import NoReturn, Optional

from . import _ffi

_AV_NAMES = {value: name for name, value, _ in _ffi.RESULT_CODES}
_AV_TEXTS = {value: text for _, value, text in _ffi.RESULT_CODES}

_VLS_NAMES = {
    _ffi.VLS_ER_TIMEOUT: "VLS_ER_TIMEOUT",
    _ffi.VLS_ER_INVALID_SID: "VLS_ER_INVALID_SID",
    _ffi.VLS_ER_CLOSED_BY_REMOTE: "VLS_ER_CLOSED_BY_REMOTE",
    _ffi.VLS_ER_REMOTE_TIMEOUT: "VLS_ER_REMOTE_TIMEOUT",
    _ffi.VLS_ER_INVALID_ARG: "VLS_ER_INVALID_ARG",
    _ffi.VLS_ER_SYSTEM: "VLS_ER_SYSTEM",
    _ffi.VLS_ER_HOST_NOT_FOUND: "VLS_ER_HOST_NOT_FOUND",
    _ffi.VLS_ER_PASSPHRASE: "VLS_ER_PASSPHRASE",
    _ffi.VLS_ER_ENCRYPTION_MISMATCH: "VLS_ER_ENCRYPTION_MISMATCH",
    _ffi.VLS_ER_BUSY: "VLS_ER_BUSY",
    _ffi.VLS_ER_KDF_PARAMS: "VLS_ER_KDF_PARAMS",
    _ffi.VLS_ER_NO_ENCRYPTION: "VLS_ER_NO_ENCRYPTION",
}


def result_name(code: int) -> str:
    """The C name of a result code ("AV_ER_FRAME_LOST", "VLS_ER_PASSPHRASE"); "" if unknown."""
    return _AV_NAMES.get(code) or _VLS_NAMES.get(code, "")


def strerror(code: int) -> str:
    """The library's message for a result code of either library."""
    if code in _AV_TEXTS:
        return _AV_TEXTS[code]
    if code == 0:
        return "success"
    text = _ffi.session.vls_strerror(code)
    return text.decode("utf-8", "replace") if text else "unknown result"


class Error(Exception):
    """A negative result of Vidlane or its transport.

    ``code`` is the C result (``AV_ER_*`` from -20000 down, or a transport result
    such as -49), ``name`` its C name and ``message`` the library's text for it."""

    def __init__(self, code: int, message: Optional[str] = None) -> None:
        self.code = code
        self.name = result_name(code)
        self.message = message if message is not None else strerror(code)
        super().__init__(code, self.message)

    def __str__(self) -> str:
        name = f" ({self.name})" if self.name else ""
        return f"{self.message}{name} [{self.code}]"


class ChannelClosedError(Error):
    """The channel is gone: the peer closed it or fell silent, its session is
    invalid, or it was closed here."""


class TimeoutError(Error, builtins.TimeoutError):  # noqa: A001 - vidlane.TimeoutError on purpose
    """A bounded wait ran out (also caught by ``except TimeoutError``)."""


class LoginRefusedError(Error):
    """The peer refused to let us in: the account or password (``AV_ER_LOGIN_REJECTED``),
    an answer that is no login result, or, at the transport, the passphrase or the
    encryption settings."""


class TooLargeError(Error):
    """Something does not fit: a receive buffer smaller than the frame or message
    (``needed`` then says how many bytes it takes, when known), or data above a
    size limit."""

    def __init__(self, code: int, message: Optional[str] = None, needed: Optional[int] = None):
        super().__init__(code, message)
        self.needed = needed


class QueueFullError(TooLargeError):
    """The camera's send queue is at its limit: the frame was not queued. Wait for
    the queue to drain (``stats().sendQueueBytes``) or raise the limit."""


class AbortedError(Error):
    """A start or a control message was called off from another thread."""


_CLASSES: dict[int, type] = {
    _ffi.AV_ER_SESSION_CLOSE_BY_REMOTE: ChannelClosedError,
    _ffi.AV_ER_REMOTE_TIMEOUT: ChannelClosedError,
    _ffi.AV_ER_SESSION_INVALID: ChannelClosedError,
    _ffi.VLS_ER_CLOSED_BY_REMOTE: ChannelClosedError,
    _ffi.VLS_ER_REMOTE_TIMEOUT: ChannelClosedError,
    _ffi.VLS_ER_INVALID_SID: ChannelClosedError,
    _ffi.AV_ER_WAIT_TIMEOUT: TimeoutError,
    _ffi.VLS_ER_TIMEOUT: TimeoutError,
    _ffi.AV_ER_LOGIN_REJECTED: LoginRefusedError,
    _ffi.AV_ER_NO_LOGIN_RESPONSE: LoginRefusedError,
    _ffi.VLS_ER_PASSPHRASE: LoginRefusedError,
    _ffi.VLS_ER_ENCRYPTION_MISMATCH: LoginRefusedError,
    _ffi.VLS_ER_KDF_PARAMS: LoginRefusedError,
    _ffi.AV_ER_BUFPARA_MAXSIZE_INSUFF: TooLargeError,
    _ffi.AV_ER_EXCEED_MAX_SIZE: TooLargeError,
    -20017: AbortedError,  # AV_ER_SERVER_ABORTED
    -20018: AbortedError,  # AV_ER_CLIENT_ABORTED
    _ffi.AV_ER_IOCTRL_ABORTED: AbortedError,
}

CLOSING_CODES = frozenset(code for code, cls in _CLASSES.items() if cls is ChannelClosedError)


def error_for(code: int, message: Optional[str] = None) -> Error:
    """The exception for a negative result."""
    return _CLASSES.get(code, Error)(code, message)


def raise_for(code: int, message: Optional[str] = None) -> NoReturn:
    raise error_for(code, message)


def check(code: int) -> int:
    """Returns a non-negative result, raises for a negative one."""
    if code < 0:
        raise error_for(code)
    return code


def closed_here() -> ChannelClosedError:
    return ChannelClosedError(_ffi.AV_ER_SESSION_INVALID, "the channel is closed")
