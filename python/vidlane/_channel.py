"""Camera and Viewer: one AV channel each, over a transport session."""

from __future__ import annotations

import asyncio
import ctypes
import math
import threading
import time
import warnings
from dataclasses import dataclass, field, fields
from typing import (
    AsyncIterator,
    Callable,
    Generic,
    Iterator,
    NamedTuple,
    Optional,
    TypeVar,
    Union,
)

from . import _errors, _events, _ffi, _library
from ._session import Listener, Passphrase, Session

Buffer = Union[bytes, bytearray, memoryview]
WritableBuffer = Union[bytearray, memoryview]
AuthCallback = Callable[[str, str], bool]

_BUF_START = 1 << 20  # as the C viewer: doubled up to _BUF_MAX for larger frames
_BUF_MAX = 64 << 20


@dataclass(slots=True)
class Frame:
    """A video frame handed out by a viewer.

    ``data`` is ``bytes``, or a ``memoryview`` into the caller's buffer when one was
    given (valid until that buffer is used again). A frame that was ``lost`` has no
    data; an ``incomplete`` one holds what arrived at its offsets, zeros elsewhere
    (both are handed out only when asked for, see `Viewer.frames`)."""

    number: int
    data: Union[bytes, memoryview] = field(repr=False)
    info: bytes = b""
    lost: bool = False
    incomplete: bool = False

    @property
    def complete(self) -> bool:
        return not (self.lost or self.incomplete)


@dataclass(slots=True)
class AudioFrame:
    """An audio frame handed out in number order. A ``lost`` one has no data."""

    number: int
    data: bytes = field(repr=False)
    info: bytes = b""
    lost: bool = False


class Control(NamedTuple):
    """A control message: its type (256 and up are the application's) and data."""

    type: int
    data: bytes


class RecoveryState(NamedTuple):
    """Video chunk recovery of a channel: on at this end, and agreed by the peer at login."""

    enabled: bool
    peer_agreed: bool


@dataclass(frozen=True)
class ChannelStats:
    """A snapshot of a channel's counters (avGetChannelStats); the fields of
    AVChannelStats in vidlane_stats.h, named in snake case. ``version`` is the
    library's VIDLANE_STATS_VERSION; a field a library does not fill stays 0."""

    version: int = 0
    video_frames_queued: int = 0
    video_frames_refused: int = 0
    video_frames_sent: int = 0
    video_frames_delivered: int = 0
    video_frames_lost: int = 0
    video_frames_incomplete: int = 0
    packets_written: int = 0
    write_failures: int = 0
    packets_received: int = 0
    dropped_queue_full: int = 0
    dropped_stale: int = 0
    dropped_malformed: int = 0
    dropped_other: int = 0
    bytes_sent: int = 0
    bytes_received: int = 0
    audio_frames_sent: int = 0
    audio_frames_received: int = 0
    audio_resend_requested: int = 0
    audio_frames_resent: int = 0
    audio_frames_handed_out: int = 0
    audio_frames_lost: int = 0
    ioctrl_sent: int = 0
    ioctrl_retransmitted: int = 0
    ioctrl_acked: int = 0
    ioctrl_received: int = 0
    ioctrl_duplicates: int = 0
    send_queue_bytes: int = 0
    ioctrl_queue_bytes: int = 0
    last_rtt_ms: int = 0
    waits_blocked: int = 0
    waits_ready: int = 0
    rate_pauses: int = 0
    rate_paused_us: int = 0
    chunks_requested: int = 0
    chunks_resent: int = 0
    chunks_recovered: int = 0
    chunks_too_late: int = 0
    frames_repaired: int = 0
    requests_sent: int = 0
    recovery_rtt_us: int = 0


# The dataclass's fields after version, one for one with the C fields.
_STATS_PAIRS = tuple(zip([f.name for f in fields(ChannelStats)][1:], _ffi.CHANNEL_STATS_FIELDS))

T = TypeVar("T")
_NOTHING = object()  # nothing to hand out yet: wait
_END = object()  # the channel is closed: the iteration ends


class Stream(Generic[T]):
    """What `frames()`, `audio()`, `controls()` and `receive()` return: an iterator
    for ``for`` and an asynchronous one for ``async for``. Each step waits for the
    channel (no polling) at most ``timeout`` seconds when one was given (then
    `vidlane.TimeoutError`), and the iteration ends when the channel closes."""

    def __init__(
        self,
        channel: "_Channel",
        parts: list[tuple[int, Callable[[], object]]],
        locks: list[threading.Lock],
        timeout: Optional[float],
    ) -> None:
        self._channel = channel
        self._parts = parts  # (event, step) in the order they are taken
        self._locks = locks  # in the channel's one order, so that streams never deadlock
        self._timeout = timeout
        self._try = -1  # the events whose step may have something
        self._ended = False

    def _poll(self) -> object:
        """Runs the steps that may have something: an item, _NOTHING or _END."""
        for part in list(self._parts):
            kind, step = part
            if not self._try & kind:
                continue
            try:
                item = step()
            except _errors.ChannelClosedError:
                # Closed here, from another thread or coroutine: the iteration ends.
                if self._channel._events.closing:
                    return _END
                raise
            if item is _NOTHING:
                self._try &= ~kind
            elif item is _END:
                self._parts.remove(part)
            else:
                return item
        return _END if not self._parts else _NOTHING

    def _mask(self) -> int:
        mask = 0
        for kind, _ in self._parts:
            mask |= kind
        return mask

    def _woken(self, claimed: int) -> None:
        if not claimed:
            raise _errors.TimeoutError(_ffi.AV_ER_WAIT_TIMEOUT)
        self._try = -1 if claimed & _events.CLOSED else claimed

    def __iter__(self) -> Iterator[T]:
        return self

    def __next__(self) -> T:
        if self._ended:
            raise StopIteration
        events = self._channel._events
        for lock in self._locks:
            lock.acquire()
        try:
            while True:
                item = self._poll()
                if item is _END or (item is _NOTHING and events.closing):
                    self._ended = True
                    raise StopIteration
                if item is not _NOTHING:
                    return item  # type: ignore[return-value]
                try:
                    claimed = events.wait(self._mask(), self._timeout)
                except _errors.ChannelClosedError:
                    self._ended = True
                    raise StopIteration from None
                self._woken(claimed)
        finally:
            for lock in reversed(self._locks):
                lock.release()

    def __aiter__(self) -> AsyncIterator[T]:
        return self

    async def __anext__(self) -> T:
        if self._ended:
            raise StopAsyncIteration
        events = self._channel._events
        taken = []
        try:
            for lock in self._locks:
                if not lock.acquire(blocking=False):
                    raise RuntimeError("these events of the channel are being read elsewhere")
                taken.append(lock)
            while True:
                item = self._poll()
                if item is _END or (item is _NOTHING and events.closing):
                    self._ended = True
                    raise StopAsyncIteration
                if item is not _NOTHING:
                    return item  # type: ignore[return-value]
                try:
                    claimed = await events.wait_async(self._mask(), self._timeout)
                except _errors.ChannelClosedError:
                    self._ended = True
                    raise StopAsyncIteration from None
                self._woken(claimed)
        finally:
            for lock in reversed(taken):
                lock.release()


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
                av = self._events.enter()
                try:
                    rc = _ffi.av.avSendIOCtrl(av, type, payload.ptr, payload.size)
                finally:
                    self._events.leave()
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
        av = self._events.enter()
        try:
            _ffi.av.avSendIOCtrlExit(av)
        finally:
            self._events.leave()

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
        av = self._events.enter()
        try:
            rc = _ffi.av.avRecvIOCtrl(
                av, ctypes.byref(self._ctrl_type), self._ctrl_buf, len(self._ctrl_buf), 0
            )
        finally:
            self._events.leave()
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
        av = self._events.enter()
        try:
            _errors.check(_ffi.av.avGetChannelStats(av, ctypes.byref(out)))
        finally:
            self._events.leave()
        values = {py: getattr(out, c) for py, c in _STATS_PAIRS}
        return ChannelStats(version=out.version, **values)

    @property
    def recovery(self) -> RecoveryState:
        """Whether video chunk recovery is on here and agreed by the peer."""
        enabled, agreed = ctypes.c_int(0), ctypes.c_int(0)
        av = self._events.enter()
        try:
            _errors.check(_ffi.av.avGetChannelRecovery(av, ctypes.byref(enabled), ctypes.byref(agreed)))
        finally:
            self._events.leave()
        return RecoveryState(bool(enabled.value), bool(agreed.value))

    def set_recovery(self, enabled: bool) -> None:
        """Turns recovery of this channel off or on again (it runs only while it is on
        here and the peer agreed at login)."""
        av = self._events.enter()
        try:
            _errors.check(_ffi.av.avSetChannelRecovery(av, 1 if enabled else 0))
        finally:
            self._events.leave()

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


class Camera(_Channel):
    """The camera (server) end of a channel: sends video, audio and control
    messages to one viewer, and receives the viewer's control messages.

    ``Camera(session, password=...)`` waits on an established session until the
    viewer logs in with this account and password (or until ``auth(account,
    password)`` accepts it) and at most ``timeout`` seconds (None: no limit).
    `Camera.listen` and `Camera.accept` take the UDP part too."""

    _is_camera = True

    def __init__(
        self,
        session: Session,
        *,
        account: str = "admin",
        password: Optional[str] = None,
        auth: Optional[AuthCallback] = None,
        timeout: Optional[float] = 30.0,
        serv_tag: int = 0,
        channel: int = 0,
        recovery: Optional[bool] = None,
        linger: float = 2.0,
        _owned: Optional[list] = None,
    ) -> None:
        super().__init__()
        if (password is None) == (auth is None):
            raise ValueError("give the password a viewer must log in with, or an auth callback")
        seconds = _login_seconds(timeout, 0)
        self._auth_callback = None
        self._linger = linger
        owned = _owned or []
        if auth is not None:
            self._auth_callback = _ffi.AVLoginCallback(_auth_trampoline(auth))
        else:
            account_raw, password_raw = _text(account, "account"), _text(password or "", "password")
        _library.claim()
        try:
            if recovery is not None:
                _errors.check(_ffi.av.avPresetChannelRecovery(session.sid, channel, 1 if recovery else 0))
            if self._auth_callback is not None:
                rc = _ffi.av.avServStart2(session.sid, self._auth_callback, seconds, serv_tag, channel)
            else:
                rc = _ffi.av.avServStart(session.sid, account_raw, password_raw, seconds, serv_tag, channel)
            _errors.check(rc)
        except BaseException:
            _library.release()
            self._auth_callback = None
            raise
        self._opened(rc, session, owned)
        self._video_send_lock = threading.Lock()
        self._audio_send_lock = threading.Lock()
        self._frames_queued = 0
        self._audio_sent = 0
        self.queue_alarm = False

    @classmethod
    def accept(
        cls,
        listener: Listener,
        *,
        timeout: Optional[float] = 30.0,
        **options: object,
    ) -> "Camera":
        """Accepts the next viewer that connects to `listener` and waits for its
        login; both waits together take at most ``timeout`` s. The camera owns the
        session (closed with it); the listener stays open for more viewers.
        ``options`` are those of `Camera`."""
        deadline = None if timeout is None else time.monotonic() + timeout
        session = listener.accept(timeout)
        try:
            left = None if deadline is None else max(1.0, deadline - time.monotonic())
            return cls(session, timeout=left, _owned=[session], **options)  # type: ignore[arg-type]
        except BaseException:
            session.close()
            raise

    @classmethod
    def listen(
        cls,
        host: Optional[str] = "127.0.0.1",
        port: int = 0,
        *,
        passphrase: Passphrase = None,
        timeout: Optional[float] = 30.0,
        **options: object,
    ) -> "Camera":
        """Listens on host:port, serves the first viewer that connects and logs in,
        and stops listening. ``passphrase`` seals the session (the viewer needs the
        same one). ``options`` are those of `Camera`."""
        with Listener(host, port, passphrase=passphrase) as listener:
            return cls.accept(listener, timeout=timeout, **options)

    # --- sending --------------------------------------------------------------

    def send_frame(self, data: Buffer, info: Optional[Buffer] = b"") -> int:
        """Queues one video frame (and its information block, at most 65535 bytes)
        without waiting, and returns its number (0, 1, 2, ...). Raises
        `QueueFullError` when the send queue is at its limit (nothing queued);
        `queue_alarm` is True after a frame that was queued past the alarm level."""
        payload, block = _Sendable(data), _Sendable(info)
        try:
            with self._video_send_lock:
                av = self._events.enter()
                try:
                    rc = _ffi.av.avSendFrameData(av, payload.ptr, payload.size, block.ptr, block.size)
                finally:
                    self._events.leave()
                if rc == 0 or rc == _ffi.AV_ER_EXCEED_MAX_ALARM:
                    self.queue_alarm = rc != 0
                    number = self._frames_queued
                    self._frames_queued += 1
                    return number
        finally:
            payload.release()
            block.release()
        if rc == _ffi.AV_ER_EXCEED_MAX_SIZE:
            raise _errors.QueueFullError(rc, "the send queue is full: the frame was not queued")
        _errors.raise_for(rc)

    def send_audio(self, data: Buffer, info: Optional[Buffer] = b"") -> int:
        """Sends one audio frame at once (data and information block together at
        most 1280 bytes, else `TooLargeError`) and returns its number."""
        payload, block = _Sendable(data), _Sendable(info)
        try:
            if payload.size + block.size > _ffi.AUDIO_PACKET_MAX:
                raise _errors.TooLargeError(
                    _ffi.AV_ER_EXCEED_MAX_SIZE,
                    f"audio data and information take at most {_ffi.AUDIO_PACKET_MAX} bytes",
                    needed=payload.size + block.size,
                )
            with self._audio_send_lock:
                av = self._events.enter()
                try:
                    rc = _ffi.av.avSendAudioData(av, payload.ptr, payload.size, block.ptr, block.size)
                finally:
                    self._events.leave()
                if rc == 0:
                    number = self._audio_sent
                    self._audio_sent += 1
                    return number
        finally:
            payload.release()
            block.release()
        _errors.raise_for(rc)

    def drain(self, timeout: Optional[float] = None) -> bool:
        """Waits until the video queued has left (True), at most ``timeout`` s, or
        until the channel closes (False)."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            try:
                if self.stats().send_queue_bytes == 0:
                    return True
            except _errors.Error:
                return False
            if self._events.peer_closed:
                return False
            if deadline is not None and time.monotonic() >= deadline:
                return False
            # The library signals no event for an empty send queue: look again soon.
            time.sleep(0.005)

    # --- pacing ---------------------------------------------------------------

    def set_send_rate(self, bytes_per_second: int, burst: int = 0) -> None:
        """Paces the video by rate (whole packets, headers included); 0 switches back
        to the default pauses. ``burst`` bytes may leave back to back after an idle
        spell (0: one packet)."""
        av = self._events.enter()
        try:
            _errors.check(_ffi.av.avServSetSendRate(av, int(bytes_per_second), int(burst)))
        finally:
            self._events.leave()

    def set_delay_interval(self, packets: int, delay_ms: int) -> None:
        """Pauses ``delay_ms`` ms after every ``packets`` video packets (0: after each)."""
        av = self._events.enter()
        try:
            _errors.check(_ffi.av.avServSetDelayInterval(av, int(packets), int(delay_ms)))
        finally:
            self._events.leave()

    # Congestion control: its target (once the library has the calls) is set and
    # read here, beside the pacing calls.

    # --- teardown -------------------------------------------------------------

    def _before_close(self) -> None:
        # Queued frames are dropped by the stop: give them up to `linger` s to leave.
        if self._linger and self._linger > 0 and not self._events.peer_closed:
            self.drain(self._linger)

    def _stop(self, av_index: int) -> None:
        _ffi.av.avServStop(av_index)


def _auth_trampoline(auth: AuthCallback) -> Callable[[bytes, bytes], int]:
    def call(account: bytes, password: bytes) -> int:
        try:
            ok = auth(account.decode("utf-8", "replace"), password.decode("utf-8", "replace"))
        except BaseException:  # an exception must not cross into the library's thread
            return 0
        return 1 if ok else 0

    return call


class Viewer(_Channel):
    """The viewer (client) end of a channel: receives video, audio and control
    messages from one camera, and sends it control messages.

    ``Viewer(session, password=...)`` logs in on an established session, trying
    for about ``timeout`` seconds. `Viewer.connect` takes the UDP part too."""

    def __init__(
        self,
        session: Session,
        *,
        account: str = "admin",
        password: str,
        timeout: Optional[float] = 10.0,
        channel: int = 0,
        recovery: Optional[bool] = None,
        latency_budget_ms: Optional[int] = None,
        _owned: Optional[list] = None,
    ) -> None:
        super().__init__()
        account_raw, password_raw = _text(account, "account"), _text(password, "password")
        seconds = _login_seconds(timeout, 0x7FFFFFFF)
        tag = ctypes.c_uint32(0)
        _library.claim()
        try:
            if recovery is not None:
                _errors.check(_ffi.av.avPresetChannelRecovery(session.sid, channel, 1 if recovery else 0))
            rc = _ffi.av.avClientStart(
                session.sid, account_raw, password_raw, seconds, ctypes.byref(tag), channel
            )
            _errors.check(rc)
        except BaseException:
            _library.release()
            raise
        self._opened(rc, session, _owned or [])
        self._serv_tag = tag.value
        self._video_lock = threading.Lock()
        self._audio_lock = threading.Lock()
        self._buf = bytearray(_BUF_START)
        self._cbuf = (ctypes.c_char * len(self._buf)).from_buffer(self._buf)
        self._info = ctypes.create_string_buffer(_ffi.FRAME_INFO_MAX)
        self._actual = ctypes.c_int(0)
        self._expected = ctypes.c_uint32(0)
        self._info_size = ctypes.c_uint32(0)
        self._frm_no = ctypes.c_uint32(0)
        self._abuf = ctypes.create_string_buffer(_ffi.AUDIO_PACKET_MAX)
        self._ainfo = ctypes.create_string_buffer(_ffi.AUDIO_PACKET_MAX)
        self._afrm_no = ctypes.c_uint32(0)
        if latency_budget_ms is not None:
            self.latency_budget_ms = latency_budget_ms

    @classmethod
    def connect(
        cls,
        host: str,
        port: int,
        *,
        passphrase: Passphrase = None,
        connect_timeout: Optional[float] = 5.0,
        **options: object,
    ) -> "Viewer":
        """Connects to a camera over UDP and logs in. ``passphrase`` seals the
        session (the camera needs the same one). The viewer owns the session and
        closes it after its channel. ``options`` are those of `Viewer`."""
        session = Session.connect(host, port, passphrase=passphrase, timeout=connect_timeout)
        try:
            return cls(session, _owned=[session], **options)  # type: ignore[arg-type]
        except BaseException:
            session.close()
            raise

    @classmethod
    async def aconnect(cls, host: str, port: int, **options: object) -> "Viewer":
        """`connect` for a coroutine: connection and login run in the loop's default executor."""
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(None, lambda: cls.connect(host, port, **options))  # type: ignore[arg-type]

    @property
    def serv_tag(self) -> int:
        """The value the camera announced at login."""
        return self._serv_tag

    # --- video ----------------------------------------------------------------

    def _step_frame(self, buffer: Optional[WritableBuffer], lost: bool) -> object:
        view = None
        if buffer is None:
            cbuf, size = self._cbuf, len(self._buf)
        else:
            view = memoryview(buffer)
            if view.readonly or not view.c_contiguous:
                raise ValueError("the buffer must be writable and contiguous")
            view = view.cast("B") if view.format != "B" or view.ndim != 1 else view
            size = view.nbytes
            if size == 0:
                raise ValueError("the buffer is empty")
            cbuf = (ctypes.c_char * size).from_buffer(view)
        try:
            while True:
                av = self._events.enter()
                try:
                    rc = _ffi.av.avRecvFrameData2(
                        av, cbuf, size,
                        ctypes.byref(self._actual), ctypes.byref(self._expected),
                        self._info, _ffi.FRAME_INFO_MAX,
                        ctypes.byref(self._info_size), ctypes.byref(self._frm_no),
                    )  # fmt: skip
                finally:
                    self._events.leave()
                if rc != _ffi.AV_ER_BUFPARA_MAXSIZE_INSUFF or buffer is not None or size >= _BUF_MAX:
                    break
                self._cbuf = None
                self._buf = bytearray(size * 2)
                self._cbuf = (ctypes.c_char * len(self._buf)).from_buffer(self._buf)
                cbuf, size = self._cbuf, len(self._buf)
        finally:
            del cbuf
        number = self._frm_no.value
        if rc >= 0:
            info = ctypes.string_at(self._info, self._info_size.value) if self._info_size.value else b""
            data = ctypes.string_at(self._cbuf, rc) if view is None else view[:rc]
            return Frame(number, data, info)
        if rc == _ffi.AV_ER_NO_DATA_YET:
            return _NOTHING
        if rc == _ffi.AV_ER_FRAME_LOST:
            return Frame(number, b"", b"", lost=True) if lost else _NOTHING_AFTER_LOSS
        if rc == _ffi.AV_ER_INCOMPLETE_FRAME:
            if not lost:
                return _NOTHING_AFTER_LOSS
            expected = min(self._expected.value, size)
            info = ctypes.string_at(self._info, self._info_size.value) if self._info_size.value else b""
            data = ctypes.string_at(self._cbuf, expected) if view is None else view[:expected]
            return Frame(number, data, info, incomplete=True)
        if rc in _errors.CLOSING_CODES:
            return self._ended(rc)
        if rc == _ffi.AV_ER_BUFPARA_MAXSIZE_INSUFF:
            raise _errors.TooLargeError(
                rc,
                f"frame {number} and its information block do not fit the buffer of {size} bytes",
            )
        _errors.raise_for(rc)

    def recv_frame(
        self, buffer: Optional[WritableBuffer] = None, *, lost: bool = False
    ) -> Optional[Frame]:
        """The next video frame by number, or None when it is not there yet (never
        waits). With ``buffer`` (a writable bytearray, memoryview, ...) the library
        writes the frame straight into it and ``Frame.data`` is a view of it; the
        buffer must hold the frame and its information block (else
        `TooLargeError`). Lost and incomplete frames are passed over unless
        ``lost`` is true. Raises `ChannelClosedError` once the channel is closed."""
        with self._video_lock:
            while True:
                item = self._step_frame(buffer, lost)
                if item is not _NOTHING_AFTER_LOSS:
                    break
        if item is _NOTHING:
            return None
        if item is _END:
            raise self._closed_by or _errors.closed_here()
        return item  # type: ignore[return-value]

    def frames(
        self,
        buffer: Optional[WritableBuffer] = None,
        *,
        timeout: Optional[float] = None,
        lost: bool = False,
    ) -> Stream[Frame]:
        """Video frames in number order, as they become whole: ``for`` or ``async
        for``. Waits (``timeout`` s at most, when given, for each frame; then
        `TimeoutError`) and ends when the channel closes. ``buffer`` and ``lost``
        as in `recv_frame`."""

        def step() -> object:
            while True:
                item = self._step_frame(buffer, lost)
                if item is not _NOTHING_AFTER_LOSS:
                    return item

        return Stream(self, [(_ffi.AV_EVENT_FRAME_BY_NUMBER, step)], [self._video_lock], timeout)

    def clean_buffer(self) -> None:
        """Drops the video and audio the channel holds (read positions stay)."""
        with self._video_lock:
            av = self._events.enter()
            try:
                _errors.check(_ffi.av.avClientCleanBuf(av))
            finally:
                self._events.leave()

    # --- audio ----------------------------------------------------------------

    def _step_audio(self, info_size: int, lost: bool) -> object:
        if not 0 <= info_size <= _ffi.AUDIO_PACKET_MAX:
            raise ValueError(f"info_size is 0 to {_ffi.AUDIO_PACKET_MAX}")
        while True:
            av = self._events.enter()
            try:
                rc = _ffi.av.avRecvAudioData(
                    av, self._abuf, _ffi.AUDIO_PACKET_MAX,
                    self._ainfo if info_size else None, info_size,
                    ctypes.byref(self._afrm_no),
                )  # fmt: skip
            finally:
                self._events.leave()
            number = self._afrm_no.value
            if rc >= 0:
                info = ctypes.string_at(self._ainfo, info_size) if info_size else b""
                return AudioFrame(number, ctypes.string_at(self._abuf, rc), info)
            if rc == _ffi.AV_ER_NO_DATA_YET:
                return _NOTHING
            if rc == _ffi.AV_ER_FRAME_LOST:
                if lost:
                    return AudioFrame(number, b"", b"", lost=True)
                continue
            if rc in _errors.CLOSING_CODES:
                return self._ended(rc)
            _errors.raise_for(rc)

    def recv_audio(self, *, info_size: int = 0, lost: bool = False) -> Optional[AudioFrame]:
        """The next audio frame in number order, or None when none is there (never
        waits). The library does not say how large an audio frame's information
        block is: ``info_size`` is the size the camera sends (fixed per stream).
        Lost frames are passed over unless ``lost`` is true."""
        with self._audio_lock:
            item = self._step_audio(info_size, lost)
        if item is _NOTHING:
            return None
        if item is _END:
            raise self._closed_by or _errors.closed_here()
        return item  # type: ignore[return-value]

    def audio(
        self, *, info_size: int = 0, timeout: Optional[float] = None, lost: bool = False
    ) -> Stream[AudioFrame]:
        """Audio frames in number order: ``for`` or ``async for``; as `frames`."""
        return Stream(
            self, [(_ffi.AV_EVENT_AUDIO, lambda: self._step_audio(info_size, lost))], [self._audio_lock], timeout
        )

    def receive(
        self,
        *,
        frames: bool = True,
        audio: bool = True,
        controls: bool = True,
        buffer: Optional[WritableBuffer] = None,
        audio_info_size: int = 0,
        lost: bool = False,
        timeout: Optional[float] = None,
    ) -> Stream[Union[Frame, AudioFrame, Control]]:
        """Everything the camera sends, from one thread or coroutine: `Control`,
        `AudioFrame` and `Frame` items as they arrive (control messages and audio
        first when several are there), through one wait on the channel. The
        cheapest way to take more than one kind; options as in `frames` and
        `audio`. Ends when the channel closes."""
        parts: list[tuple[int, Callable[[], object]]] = []
        locks = []
        if controls:
            parts.append((_ffi.AV_EVENT_IOCTRL, self._step_control))
        if audio:
            parts.append((_ffi.AV_EVENT_AUDIO, lambda: self._step_audio(audio_info_size, lost)))
        if frames:

            def step() -> object:
                while True:
                    item = self._step_frame(buffer, lost)
                    if item is not _NOTHING_AFTER_LOSS:
                        return item

            parts.append((_ffi.AV_EVENT_FRAME_BY_NUMBER, step))
        if not parts:
            raise ValueError("nothing to receive")
        # Always in this order: video, audio, control messages.
        if frames:
            locks.append(self._video_lock)
        if audio:
            locks.append(self._audio_lock)
        if controls:
            locks.append(self._ctrl_read_lock)
        return Stream(self, parts, locks, timeout)

    @property
    def audio_buffered(self) -> int:
        """Audio frames the channel holds (0 to 256)."""
        av = self._events.enter()
        try:
            return _errors.check(_ffi.av.avCheckAudioBuf(av))
        finally:
            self._events.leave()

    # --- recovery and pacing --------------------------------------------------

    @property
    def latency_budget_ms(self) -> int:
        """How long an incomplete frame is waited for with recovery, in ms (set 0 to
        derive it from the round trip; at most 2000)."""
        budget = ctypes.c_uint(0)
        av = self._events.enter()
        try:
            _errors.check(_ffi.av.avGetLatencyBudget(av, ctypes.byref(budget)))
        finally:
            self._events.leave()
        return budget.value

    @latency_budget_ms.setter
    def latency_budget_ms(self, value: int) -> None:
        if not 0 <= value <= 2000:
            raise ValueError("the latency budget is 0 to 2000 ms")
        av = self._events.enter()
        try:
            _errors.check(_ffi.av.avSetLatencyBudget(av, int(value)))
        finally:
            self._events.leave()

    def slow_down(self, delay_ms: int) -> None:
        """Asks the camera to pause ``delay_ms`` ms (0 to 500) after every video
        packet; 0 restores its own pace. Waits for the acknowledgement."""
        if not 0 <= delay_ms <= 500:
            raise ValueError("the delay is 0 to 500 ms")
        self.send_control(_ffi.IOTYPE_INNER_SND_DATA_DELAY, int(delay_ms).to_bytes(2, "little"))

    def _stop(self, av_index: int) -> None:
        _ffi.av.avClientStop(av_index)


# A loss passed over: the step looks again at once, without waiting.
_NOTHING_AFTER_LOSS = object()
