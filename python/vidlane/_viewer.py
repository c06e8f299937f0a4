"""The viewer (client) end of a channel."""

from __future__ import annotations

import asyncio
import ctypes
import threading
from typing import Callable, Optional, Union

from . import _errors, _ffi, _library
from ._channel import WritableBuffer, _Channel, _login_seconds, _text
from ._items import _END, _NOTHING, _NOTHING_AFTER_LOSS, AudioFrame, Control, Frame
from ._session import Passphrase, Session
from ._stream import Stream

_BUF_START = 1 << 20  # as the C viewer: doubled up to _BUF_MAX for larger frames
_BUF_MAX = 64 << 20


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
                with self._events as av:
                    rc = _ffi.av.avRecvFrameData2(
                        av, cbuf, size,
                        ctypes.byref(self._actual), ctypes.byref(self._expected),
                        self._info, _ffi.FRAME_INFO_MAX,
                        ctypes.byref(self._info_size), ctypes.byref(self._frm_no),
                    )  # fmt: skip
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
            with self._events as av:
                _errors.check(_ffi.av.avClientCleanBuf(av))

    # --- audio ----------------------------------------------------------------

    def _step_audio(self, info_size: int, lost: bool) -> object:
        if not 0 <= info_size <= _ffi.AUDIO_PACKET_MAX:
            raise ValueError(f"info_size is 0 to {_ffi.AUDIO_PACKET_MAX}")
        while True:
            with self._events as av:
                rc = _ffi.av.avRecvAudioData(
                    av, self._abuf, _ffi.AUDIO_PACKET_MAX,
                    self._ainfo if info_size else None, info_size,
                    ctypes.byref(self._afrm_no),
                )  # fmt: skip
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
        with self._events as av:
            return _errors.check(_ffi.av.avCheckAudioBuf(av))

    # --- recovery and pacing --------------------------------------------------

    @property
    def latency_budget_ms(self) -> int:
        """How long an incomplete frame is waited for with recovery, in ms (set 0 to
        derive it from the round trip; at most 2000)."""
        budget = ctypes.c_uint(0)
        with self._events as av:
            _errors.check(_ffi.av.avGetLatencyBudget(av, ctypes.byref(budget)))
        return budget.value

    @latency_budget_ms.setter
    def latency_budget_ms(self, value: int) -> None:
        if not 0 <= value <= 2000:
            raise ValueError("the latency budget is 0 to 2000 ms")
        with self._events as av:
            _errors.check(_ffi.av.avSetLatencyBudget(av, int(value)))

    def slow_down(self, delay_ms: int) -> None:
        """Asks the camera to pause ``delay_ms`` ms (0 to 500) after every video
        packet; 0 restores its own pace. Waits for the acknowledgement."""
        if not 0 <= delay_ms <= 500:
            raise ValueError("the delay is 0 to 500 ms")
        self.send_control(_ffi.IOTYPE_INNER_SND_DATA_DELAY, int(delay_ms).to_bytes(2, "little"))

    def _stop(self, av_index: int) -> None:
        _ffi.av.avClientStop(av_index)
