"""What a camera and a viewer share: one AV channel over a transport session,
its control messages, statistics, recovery state and teardown."""

from __future__ import annotations

import asyncio
import ctypes
import math
import threading
import warnings
from typing import Optional, TypeVar, Union

from . import _errors, _events, _ffi, _library
from ._items import _END, _NOTHING, _STATS_PAIRS, ChannelStats, Control, RecoveryState
from ._session import Session
from ._stream import Stream

Buffer = Union[bytes, bytearray, memoryview]
WritableBuffer = Union[bytearray, memoryview]


def _login_seconds(timeout: Optional[float], unlimited: int) -> int:
    if timeout is None:
        return unlimited
    if timeout <= 0:
        raise ValueError("timeout must be None or > 0")
    return max(1, math.ceil(timeout))


def _text(value: str, what: str) -> bytes:
    raw = value.encode("utf-8")
    if b"\0" in raw:
        raise ValueError(f"the {what} cannot hold a NUL byte")
    if len(raw) > _ffi.ACCOUNT_MAX:
        raise ValueError(f"the {what} takes at most {_ffi.ACCOUNT_MAX} bytes")
    return raw


class _Sendable:
    """A bytes-like object as a pointer and a size for one call; keeps what it
    points into alive and exported until released."""

    __slots__ = ("ptr", "size", "_view", "_keep")

    def __init__(self, data: Optional[Buffer]) -> None:
        self._view: Optional[memoryview] = None
        self._keep: object = None
        if data is None:
            self.ptr, self.size = None, 0
        elif isinstance(data, bytes):
            self.ptr, self.size = data, len(data)
        else:
            view = memoryview(data)
            if not view.c_contiguous:
                raise ValueError("the data must be one contiguous buffer")
            view = view.cast("B") if view.format != "B" or view.ndim != 1 else view
            if view.readonly:
                self.ptr, self.size = view.tobytes(), view.nbytes
                view.release()
            else:
                self._view = view
                self._keep = (ctypes.c_char * view.nbytes).from_buffer(view) if view.nbytes else None
                self.ptr, self.size = self._keep, view.nbytes
        if self.size == 0:
            self.ptr = None

    def release(self) -> None:
        self._keep = None
        if self._view is not None:
            self._view.release()
            self._view = None


class _Channel:
    """What a camera and a viewer share: the AV index, the waiting, control
    messages, statistics and the teardown."""

    _is_camera = False

    def __init__(self) -> None:
        # Set before anything can fail, so that __del__ and close() see a consistent object.
        self._av = -1
        self._closed = True
        self._session: Optional[Session] = None
        self._owned: list = []

    def _opened(self, av_index: int, session: Session, owned: list) -> None:
        self._av = av_index
        self._session = session
        self._owned = owned
        self._events = _events.ChannelEvents(av_index)
        self._close_lock = threading.Lock()
        self._ctrl_read_lock = threading.Lock()
        self._ctrl_send_lock = threading.Lock()
        self._ctrl_buf = ctypes.create_string_buffer(_ffi.IOCTRL_DATA_MAX + 4)
        self._ctrl_type = ctypes.c_uint32(0)
        self._closed_by: Optional[_errors.Error] = None
        self._closed = False

    # --- state ----------------------------------------------------------------

    @property
    def av_index(self) -> int:
        """The library's index of the channel."""
        return self._av

    @property
    def session(self) -> Optional[Session]:
        return self._session

    @property
    def closed(self) -> bool:
        """True once `close` ran."""
        return self._closed

    @property
    def closed_by(self) -> Optional[_errors.Error]:
        """Why the peer's side ended (the error an iteration ended on), or None."""
        return self._closed_by

    def _ended(self, rc: int) -> object:
        """A receive call's closing code: remembered, and the iteration ends."""
        if self._closed_by is None:
            self._closed_by = _errors.error_for(rc)
        return _END

    # --- control messages -----------------------------------------------------

    def send_control(self, type: int, data: Buffer = b"") -> None:  # noqa: A002 - the C name
        """Sends one control message (at most 1020 bytes of data) and returns once
        the peer's library acknowledged it. Blocks with no time-out of its own:
        until then, until the channel closes (`ChannelClosedError`) or until
        `close` here calls it off (`AbortedError`). Callers from several threads
        take turns."""
        if not 0 <= type <= 0xFFFFFFFF:
            raise ValueError("the type is a 32-bit unsigned number")
        payload = _Sendable(data)
        try:
            with self._ctrl_send_lock:
                with self._events as av:
                    rc = _ffi.av.avSendIOCtrl(av, type, payload.ptr, payload.size)
        finally:
            payload.release()
        if rc < 0:
            if rc == _ffi.AV_ER_IOCTRL_ABORTED and self._events.closing:
                raise _errors.AbortedError(rc, "the channel was closed while the message waited")
            _errors.raise_for(rc)

    async def asend_control(self, type: int, data: Buffer = b"") -> None:  # noqa: A002
        """`send_control` for a coroutine: the wait for the acknowledgement runs in
        the loop's default executor; cancelling the coroutine calls the message off."""
        loop = asyncio.get_running_loop()
        payload = bytes(data)
        future = loop.run_in_executor(None, self.send_control, type, payload)
        try:
            await asyncio.shield(future)
        except asyncio.CancelledError:
            self.abort_control()
            try:
                await future
            except _errors.Error:
                pass
            raise

    def abort_control(self) -> None:
        """Makes a `send_control` in progress (or the next one) give up with `AbortedError`."""
        with self._events as av:
            _ffi.av.avSendIOCtrlExit(av)

    def recv_control(self) -> Optional[Control]:
        """The oldest control message received, or None when none is there (never waits).
        Raises `ChannelClosedError` once the channel is closed and none is left."""
        with self._ctrl_read_lock:
            item = self._step_control()
        if item is _NOTHING:
            return None
        if item is _END:
            raise self._closed_by or _errors.closed_here()
        return item  # type: ignore[return-value]

    def _step_control(self) -> object:
        with self._events as av:
            rc = _ffi.av.avRecvIOCtrl(
                av, ctypes.byref(self._ctrl_type), self._ctrl_buf, len(self._ctrl_buf), 0
            )
        if rc >= 0:
            return Control(self._ctrl_type.value, ctypes.string_at(self._ctrl_buf, rc))
        if rc == _ffi.AV_ER_NO_DATA_YET:
            return _NOTHING
        if rc in _errors.CLOSING_CODES:
            return self._ended(rc)
        _errors.raise_for(rc)

    def controls(self, timeout: Optional[float] = None) -> Stream[Control]:
        """Control messages as they arrive, each once: ``for`` or ``async for``."""
        return Stream(self, [(_ffi.AV_EVENT_IOCTRL, self._step_control)], [self._ctrl_read_lock], timeout)

    # --- statistics and recovery ----------------------------------------------

    def stats(self) -> ChannelStats:
        """A snapshot of the channel's counters."""
        out = _ffi.AVChannelStats()
        out.size = ctypes.sizeof(out)
        with self._events as av:
            _errors.check(_ffi.av.avGetChannelStats(av, ctypes.byref(out)))
        values = {py: getattr(out, c) for py, c in _STATS_PAIRS}
        return ChannelStats(version=out.version, **values)

    @property
    def recovery(self) -> RecoveryState:
        """Whether video chunk recovery is on here and agreed by the peer."""
        enabled, agreed = ctypes.c_int(0), ctypes.c_int(0)
        with self._events as av:
            _errors.check(_ffi.av.avGetChannelRecovery(av, ctypes.byref(enabled), ctypes.byref(agreed)))
        return RecoveryState(bool(enabled.value), bool(agreed.value))

    def set_recovery(self, enabled: bool) -> None:
        """Turns recovery of this channel off or on again (it runs only while it is on
        here and the peer agreed at login)."""
        with self._events as av:
            _errors.check(_ffi.av.avSetChannelRecovery(av, 1 if enabled else 0))

    # --- teardown -------------------------------------------------------------

    def _stop(self, av_index: int) -> None:
        raise NotImplementedError

    def _before_close(self) -> None:
        pass

    def close(self) -> None:
        """Stops the channel, then closes the session and the listener it was made
        with (if it made them). Waits that are in progress in other threads or
        coroutines end first (iterations end, a pending `send_control` raises
        `AbortedError`). Safe to call more than once."""
        if self._closed:
            return
        with self._close_lock:
            if self._closed:
                return
            self._before_close()
            av = self._av
            self._events.shutdown(lambda: _ffi.av.avSendIOCtrlExit(av))
            try:
                self._stop(av)
            finally:
                _library.release()
                self._events.close_pipe()
                self._closed = True
                for owned in self._owned:
                    owned.close()
                self._auth_callback = None

    async def aclose(self) -> None:
        """`close` for a coroutine: the blocking stop runs in the loop's default executor."""
        loop = asyncio.get_running_loop()
        if not self._closed:
            with self._events._lock:
                # Let go of the loop's descriptor here, on the loop's thread.
                self._events._stop_reading_locked()
        await loop.run_in_executor(None, self.close)

    def __enter__(self: "C") -> "C":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    async def __aenter__(self: "C") -> "C":
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.aclose()

    def __del__(self) -> None:
        if not getattr(self, "_closed", True):
            warnings.warn(f"unclosed {self!r}", ResourceWarning, stacklevel=2)
            try:
                self.close()
            except Exception:
                pass

    def __repr__(self) -> str:
        kind = "Camera" if self._is_camera else "Viewer"
        state = "closed" if self._closed else f"av={self._av}"
        return f"<vidlane.{kind} {state}>"


C = TypeVar("C", bound=_Channel)
