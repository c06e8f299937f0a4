"""Transport sessions: UDP listeners and connections (optionally sealed with a
passphrase) and in-process pairs, from libvidlane_session."""

from __future__ import annotations

import ctypes
import threading
from dataclasses import dataclass
from typing import Optional, Union

from . import _errors, _ffi, _library

Passphrase = Union[str, bytes, bytearray, None]


def _ms(timeout: Optional[float]) -> int:
    """Seconds (None: no limit) as the transport's milliseconds (negative: no limit)."""
    if timeout is None:
        return -1
    if timeout < 0:
        raise ValueError("timeout must be None or >= 0")
    return min(int(timeout * 1000 + 0.999), 2**31 - 1)


def _host(host: Optional[str]) -> Optional[bytes]:
    return None if host is None else host.encode("utf-8")


class _Options:
    """vls_udp_options filled for one call. The passphrase lives in a buffer of our
    own that is wiped when the call is over: the binding keeps no copy of it."""

    def __init__(self, passphrase: Passphrase, **fields: int) -> None:
        self.struct = _ffi.VlsUdpOptions()
        _ffi.session.vls_udp_options_init_size(
            ctypes.byref(self.struct), ctypes.sizeof(self.struct)
        )
        for name, value in fields.items():
            if value is not None:
                setattr(self.struct, name, value)
        self._secret = None
        if passphrase is not None:
            raw = passphrase.encode("utf-8") if isinstance(passphrase, str) else bytes(passphrase)
            if b"\0" in raw:
                raise ValueError("a passphrase cannot hold a NUL byte")
            self._secret = ctypes.create_string_buffer(raw, len(raw) + 1)
            del raw
            self.struct.passphrase = ctypes.cast(self._secret, ctypes.c_char_p)

    def wipe(self) -> None:
        if self._secret is not None:
            ctypes.memset(self._secret, 0, ctypes.sizeof(self._secret))
            self.struct.passphrase = None
            self._secret = None

    def __enter__(self) -> "_Options":
        return self

    def __exit__(self, *exc: object) -> None:
        self.wipe()


@dataclass(frozen=True)
class SessionStats:
    """Counters of a transport session (vls_get_stats)."""

    written: int
    written_bytes: int
    delivered: int
    delivered_bytes: int
    dropped_loss: int
    duplicated: int
    reordered: int
    dropped_full: int
    lost_seen: int


@dataclass(frozen=True)
class ListenerStats:
    """Counters of a UDP listener (vls_udp_listener_stats)."""

    cookies_sent: int
    bad_cookies: int
    ignored: int
    sessions: int
    accepted: int
    expired: int
    refused_busy: int
    refused_passphrase: int
    refused_mismatch: int
    pending: int
    limited_proofs: int


class Session:
    """One transport session: what a camera and a viewer talk over.

    Made by `Session.connect` (UDP), `Listener.accept` or `Session.pair`
    (in-process). A channel started on it does not own it unless the channel was
    made by `Viewer.connect` / `Camera.listen`; close it after the channels on it."""

    def __init__(self, sid: int) -> None:
        self._sid = sid
        self._lock = threading.Lock()
        self._closed = False

    @property
    def sid(self) -> int:
        return self._sid

    @property
    def closed(self) -> bool:
        return self._closed

    @classmethod
    def connect(
        cls,
        host: str,
        port: int,
        *,
        passphrase: Passphrase = None,
        timeout: Optional[float] = 5.0,
        kdf_ops: Optional[int] = None,
        kdf_mem_kib: Optional[int] = None,
    ) -> "Session":
        """Connects to a listener over UDP. With a passphrase the session is sealed;
        the listener must use the same one (else `LoginRefusedError`,
        ``VLS_ER_PASSPHRASE`` or ``VLS_ER_ENCRYPTION_MISMATCH``)."""
        sid = ctypes.c_int(-1)
        with _Options(passphrase, kdf_ops=kdf_ops, kdf_mem_kib=kdf_mem_kib) as opts:
            rc = _ffi.session.vls_udp_connect_opts(
                _host(host), int(port), _ms(timeout), ctypes.byref(opts.struct), ctypes.byref(sid)
            )
        _errors.check(rc)
        return cls(sid.value)

    @classmethod
    def pair(cls) -> tuple["Session", "Session"]:
        """Two connected in-process sessions (tests, one-process pipelines)."""
        a, b = ctypes.c_int(-1), ctypes.c_int(-1)
        _errors.check(_ffi.session.vls_pair_create(ctypes.byref(a), ctypes.byref(b)))
        return cls(a.value), cls(b.value)

    def set_keepalive(self, interval: float, timeout: float) -> None:
        """Keep-alive after `interval` s without traffic; a peer silent for
        `timeout` s counts as gone. Defaults of the transport: 0.25 s and 5 s."""
        _errors.check(_ffi.session.vls_set_keepalive(self._sid, _ms(interval), _ms(timeout)))

    def set_faults(
        self,
        *,
        loss: float = 0.0,
        duplicate: float = 0.0,
        reorder: float = 0.0,
        delay_ms: int = 0,
        jitter_ms: int = 0,
        seed: int = 1,
    ) -> None:
        """Injects faults into what this end writes from now on (test rigs): a
        fraction of datagrams lost, doubled or held back, and a delay. All zero
        switches them off; the same seed makes the same decisions."""
        faults = _ffi.VlsFaults(seed, loss, duplicate, reorder, delay_ms, jitter_ms)
        _errors.check(_ffi.session.vls_set_faults(self._sid, ctypes.byref(faults)))

    def abort_login(self, channel: int = 0) -> None:
        """Makes a camera or viewer login waiting on this session and channel (in
        another thread) give up with `AbortedError`."""
        _library.abort_start(self._sid, channel)

    def stats(self) -> SessionStats:
        out = _ffi.VlsStats()
        _errors.check(_ffi.session.vls_get_stats(self._sid, ctypes.byref(out)))
        return SessionStats(*(getattr(out, f) for f in _ffi.SESSION_STATS_FIELDS))

    def close(self) -> None:
        """Closes the session (once; later calls do nothing). The peer sees its
        channel closed once it has read what was sent before."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
        _ffi.session.vls_close(self._sid)

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<vidlane.Session sid={self._sid}{' closed' if self._closed else ''}>"


class Listener:
    """A UDP listener that accepts sessions from viewers.

    ``host`` is where to listen: "127.0.0.1" (the default) or "::1" for this
    machine only, "0.0.0.0" / "" for every IPv4 address, "::" for IPv6 and IPv4.
    ``port`` 0 picks a free one (see `port`). With a passphrase every session is
    sealed and only peers with the same passphrase get in."""

    def __init__(
        self,
        host: Optional[str] = "127.0.0.1",
        port: int = 0,
        *,
        passphrase: Passphrase = None,
        max_pending: Optional[int] = None,
        max_pending_per_address: Optional[int] = None,
        pending_timeout: Optional[float] = None,
        report_refusals: bool = False,
        kdf_ops: Optional[int] = None,
        kdf_mem_kib: Optional[int] = None,
    ) -> None:
        self._closed = True
        handle = ctypes.c_int(-1)
        bound = ctypes.c_ushort(0)
        with _Options(
            passphrase,
            max_pending=max_pending,
            max_pending_per_address=max_pending_per_address,
            pending_timeout_ms=None if pending_timeout is None else _ms(pending_timeout),
            report_refusals=1 if report_refusals else 0,
            kdf_ops=kdf_ops,
            kdf_mem_kib=kdf_mem_kib,
        ) as opts:
            rc = _ffi.session.vls_udp_listener_open_opts(
                _host(host), int(port), ctypes.byref(opts.struct), ctypes.byref(handle), ctypes.byref(bound)
            )
        _errors.check(rc)
        self._handle = handle.value
        self._host = host
        self._port = bound.value
        self._lock = threading.Lock()
        self._closed = False

    @property
    def port(self) -> int:
        """The UDP port listened on."""
        return self._port

    @property
    def host(self) -> Optional[str]:
        return self._host

    @property
    def closed(self) -> bool:
        return self._closed

    def accept(self, timeout: Optional[float] = None) -> Session:
        """Waits for a peer to connect (at most `timeout` s; None: no limit) and
        returns its session. `TimeoutError` when none came; with
        ``report_refusals`` a refused handshake raises `LoginRefusedError`."""
        if self._closed:
            raise _errors.ChannelClosedError(_ffi.VLS_ER_INVALID_SID, "the listener is closed")
        sid = ctypes.c_int(-1)
        _errors.check(_ffi.session.vls_udp_accept(self._handle, _ms(timeout), ctypes.byref(sid)))
        return Session(sid.value)

    def stats(self) -> ListenerStats:
        out = _ffi.VlsListenerStats()
        _errors.check(
            _ffi.session.vls_udp_listener_stats_size(
                self._handle, ctypes.byref(out), ctypes.sizeof(out)
            )
        )
        return ListenerStats(*(getattr(out, f) for f in _ffi.LISTENER_STATS_FIELDS))

    def close(self) -> None:
        """Stops listening (sessions accepted already go on). Ends a pending accept."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
        _ffi.session.vls_udp_listener_close(self._handle)

    def __enter__(self) -> "Listener":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = " closed" if self._closed else ""
        return f"<vidlane.Listener {self._host}:{self._port}{state}>"
