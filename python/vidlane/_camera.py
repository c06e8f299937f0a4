"""The camera (server) end of a channel."""

from __future__ import annotations

import threading
import time
from typing import Callable, Optional

from . import _errors, _ffi, _library
from ._channel import Buffer, _Channel, _login_seconds, _Sendable, _text
from ._session import Listener, Passphrase, Session

AuthCallback = Callable[[str, str], bool]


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
                with self._events as av:
                    rc = _ffi.av.avSendFrameData(av, payload.ptr, payload.size, block.ptr, block.size)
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
                with self._events as av:
                    rc = _ffi.av.avSendAudioData(av, payload.ptr, payload.size, block.ptr, block.size)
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
        with self._events as av:
            _errors.check(_ffi.av.avServSetSendRate(av, int(bytes_per_second), int(burst)))

    def set_delay_interval(self, packets: int, delay_ms: int) -> None:
        """Pauses ``delay_ms`` ms after every ``packets`` video packets (0: after each)."""
        with self._events as av:
            _errors.check(_ffi.av.avServSetDelayInterval(av, int(packets), int(delay_ms)))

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
