"""The iterators of a channel, for ``for`` and for ``async for``."""

from __future__ import annotations

import threading
from typing import TYPE_CHECKING, AsyncIterator, Callable, Generic, Iterator, Optional, TypeVar

from . import _errors, _events, _ffi
from ._items import _END, _NOTHING

if TYPE_CHECKING:
    from ._channel import _Channel

T = TypeVar("T")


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
