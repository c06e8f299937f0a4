"""Waiting for a channel's events, for any number of threads and for asyncio.

The library gives each channel one descriptor (avGetEventFd) that shows the
events of the latest mask set on it, and avWaitEvents(…, 0) to look at them. Every
wait here goes through that descriptor, never through a blocking avWaitEvents: a
blocking call could not be taken back once the channel is stopped, and a thread
about to enter it could find its index handed to another channel. With our own
wake-up pipe beside the descriptor, `shutdown` gets every waiter out first, and
the channel is stopped only once none is left.

One thread at a time (the leader) sleeps in select() on the descriptor for the
union of the kinds waited for; the others sleep on a condition. A look reports
what is ready; a kind reported ready is taken off the descriptor's mask until
its waiter has claimed it, so that the descriptor does not stay readable for an
event already handed on.
"""

from __future__ import annotations

import asyncio
import os
import select
import threading
import time
from typing import Callable, Optional

from . import _errors, _ffi

CLOSED = _ffi.AV_EVENT_CLOSED
KINDS = (_ffi.AV_EVENT_FRAME, _ffi.AV_EVENT_FRAME_BY_NUMBER, _ffi.AV_EVENT_AUDIO, _ffi.AV_EVENT_IOCTRL)


class ChannelEvents:
    def __init__(self, av_index: int) -> None:
        self._av = av_index
        self._lock = threading.Lock()
        self._cv = threading.Condition(self._lock)  # for close(): a call or a wait ended
        self._waiters: list[tuple[int, threading.Condition]] = []  # threads in wait()
        self._closing = False
        self._peer_closed = False  # AV_EVENT_CLOSED seen
        self._busy = 0  # threads inside a library call on the channel
        self._leader = False  # a thread sleeps in select()
        self._want = {k: 0 for k in KINDS}  # waiters per kind, threads and coroutines
        self._ready = 0  # kinds reported ready and not claimed yet
        self._fd = -1
        self._fd_mask = 0
        self._wake_r, self._wake_w = os.pipe()
        os.set_blocking(self._wake_r, False)
        os.set_blocking(self._wake_w, False)
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._reading = False  # the loop watches the descriptor
        self._futures: dict[int, asyncio.Future] = {}

    # --- calls on the channel -------------------------------------------------

    def enter(self) -> int:
        """Counts a library call about to run on the channel; raises once it is closing."""
        with self._lock:
            if self._closing:
                raise _errors.closed_here()
            self._busy += 1
        return self._av

    def leave(self) -> None:
        with self._lock:
            self._busy -= 1
            if self._closing and self._busy == 0:
                self._cv.notify_all()

    # ``with events as av:`` around one library call on the channel.
    __enter__ = enter

    def __exit__(self, *exc: object) -> None:
        self.leave()

    @property
    def closing(self) -> bool:
        return self._closing

    @property
    def peer_closed(self) -> bool:
        return self._peer_closed

    # --- the descriptor -------------------------------------------------------

    def _mask_locked(self) -> int:
        mask = 0
        for kind, count in self._want.items():
            if count:
                mask |= kind
        return mask

    def _show_locked(self) -> None:
        """Makes the descriptor show the kinds waited for and not yet reported ready."""
        mask = (self._mask_locked() & ~self._ready) | CLOSED
        if mask == self._fd_mask and self._fd >= 0:
            return
        fd = _ffi.av.avGetEventFd(self._av, mask)
        if fd < 0:
            raise _errors.error_for(fd)
        self._fd, self._fd_mask = fd, mask

    def _look_locked(self) -> None:
        """One look at the kinds waited for (never blocks); hands on what is ready."""
        mask = self._mask_locked() | CLOSED
        rc = _ffi.av.avWaitEvents(self._av, mask, 0)
        if rc == _ffi.AV_ER_WAIT_TIMEOUT:
            return
        if rc < 0:
            rc = CLOSED  # the index names no open channel any more: as good as closed
        if rc & CLOSED:
            self._peer_closed = True
        fresh = (rc & ~CLOSED & ~self._ready) | (rc & CLOSED)
        self._ready |= rc & ~CLOSED
        for waiter_mask, cv in self._waiters:
            if waiter_mask & fresh:
                cv.notify()
        self._hand_to_futures_locked(rc)
        # Whoever else watches the descriptor must not be woken again by what was
        # just handed on.
        if fresh & self._fd_mask & ~CLOSED and not self._peer_closed:
            self._show_locked()

    def _add_locked(self, mask: int) -> None:
        for kind in KINDS:
            if mask & kind:
                self._want[kind] += 1
        if mask & ~self._fd_mask or self._fd < 0:
            self._show_locked()

    def _remove_locked(self, mask: int) -> None:
        # The descriptor may go on showing a kind for a while: at most one wake of
        # a leader too many, against a call on every frame.
        for kind in KINDS:
            if mask & kind:
                self._want[kind] -= 1

    # --- threads --------------------------------------------------------------

    def _claim_locked(self, mask: int) -> int:
        """The kinds of mask reported ready, taken (mask and CLOSED once the channel is
        closed); 0 for none. Raises once the channel is closing here."""
        if self._closing:
            raise _errors.closed_here()
        if self._peer_closed:
            return mask | CLOSED
        claimed = self._ready & mask
        self._ready &= ~claimed
        return claimed

    def wait(self, mask: int, timeout: Optional[float]) -> int:
        """Waits until a kind of `mask` may be ready, or the channel closed, or
        `timeout` s passed. Returns the kinds claimed (with CLOSED once the channel
        is closed), 0 when the time ran out. Raises once it is closing here."""
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._lock:
            me = (mask, threading.Condition(self._lock))
            self._claim_locked(mask)
            self._add_locked(mask)
            self._waiters.append(me)
            try:
                while True:
                    claimed = self._claim_locked(mask)
                    if claimed:
                        return claimed
                    left = None if deadline is None else deadline - time.monotonic()
                    if left is not None and left <= 0:
                        return 0
                    if self._leader:
                        # Woken when a kind of ours is ready, when the leader leaves, or on closing.
                        me[1].wait(left)
                        continue
                    self._lead_locked(left)
            finally:
                self._waiters.remove(me)
                self._remove_locked(mask)
                if self._closing:
                    self._cv.notify_all()
                elif not self._leader:
                    self._hand_lead_locked()

    def _lead_locked(self, left: Optional[float]) -> None:
        """Sleeps in select() on the descriptor for every thread that waits, then looks."""
        self._leader = True
        try:
            mask = (self._mask_locked() & ~self._ready) | CLOSED
            if mask != self._fd_mask:
                self._show_locked()
            fd = self._fd
            self._lock.release()
            try:
                select.select([fd, self._wake_r], [], [], left)
            finally:
                self._lock.acquire()
            if not self._closing:
                self._look_locked()
        finally:
            self._leader = False

    def _hand_lead_locked(self) -> None:
        """A thread leaves while others wait with no leader: wakes one of them to lead."""
        for waiter_mask, cv in self._waiters:
            if not self._ready & waiter_mask:
                cv.notify()
                return

    # --- asyncio --------------------------------------------------------------

    async def wait_async(self, mask: int, timeout: Optional[float]) -> int:
        """As `wait`, for a coroutine on the running loop, through loop.add_reader."""
        loop = asyncio.get_running_loop()
        with self._lock:
            claimed = self._claim_locked(mask)
            if claimed:
                return claimed
            if self._loop is not None and self._loop is not loop:
                raise RuntimeError("this channel is waited on by another event loop")
            if any(m & mask for m in self._futures):
                raise RuntimeError("another coroutine waits for the same events of this channel")
            self._loop = loop
            future = loop.create_future()
            self._futures[mask] = future
            self._add_locked(mask)
            try:
                self._look_locked()
                if not future.done() and not self._reading:
                    loop.add_reader(self._fd, self._on_readable)
                    self._reading = True
            except BaseException:
                self._futures.pop(mask, None)
                self._remove_locked(mask)
                raise
        got = False
        try:
            if timeout is None:
                await future
            else:
                await asyncio.wait_for(asyncio.shield(future), timeout)
            got = True
        except asyncio.TimeoutError:
            pass
        finally:
            with self._lock:
                if self._futures.get(mask) is future:
                    del self._futures[mask]
                self._remove_locked(mask)
                if not self._futures:
                    self._stop_reading_locked()
                if self._closing:
                    self._cv.notify_all()
                claimed = self._ready & mask
                self._ready &= ~claimed
        if not got:
            return 0
        return (claimed | (CLOSED if self._peer_closed else 0)) or mask

    def _on_readable(self) -> None:
        with self._lock:
            if self._closing:
                return
            self._look_locked()
            # The descriptor shows only what a coroutine still waits for, or the loop
            # would call back at once for a kind nobody takes.
            wanted = (self._mask_locked() & ~self._ready) | CLOSED
            if wanted != self._fd_mask and not self._peer_closed:
                self._show_locked()

    def _hand_to_futures_locked(self, ready: int) -> None:
        if not self._futures:
            return
        for mask, future in list(self._futures.items()):
            if ready & (mask | CLOSED):
                self._settle(future, None)

    def _settle(self, future: asyncio.Future, exc: Optional[BaseException]) -> None:
        def settle() -> None:
            if future.done():
                return
            if exc is None:
                future.set_result(True)
            else:
                future.set_exception(exc)

        loop = future.get_loop()
        if _on_loop_thread(loop):
            settle()
        else:
            loop.call_soon_threadsafe(settle)

    def _stop_reading_locked(self) -> None:
        if self._reading and self._loop is not None:
            loop, fd = self._loop, self._fd
            self._reading = False
            self._call_on_loop(loop, lambda: loop.remove_reader(fd))
        self._loop = None

    def _call_on_loop(self, loop: asyncio.AbstractEventLoop, fn: Callable[[], object]) -> None:
        """Runs fn on the loop's thread and waits for it (bounded): the loop must let go of
        the descriptor before the library closes it."""
        if _on_loop_thread(loop) or loop.is_closed() or not loop.is_running():
            fn()
            return
        done = threading.Event()

        def run() -> None:
            try:
                fn()
            finally:
                done.set()

        loop.call_soon_threadsafe(run)
        # The lock is ours here; the loop's callbacks that need it wait for it, so
        # let it go while the loop runs fn.
        self._lock.release()
        try:
            done.wait(5.0)
        finally:
            self._lock.acquire()

    # --- closing --------------------------------------------------------------

    def shutdown(self, on_closing: Callable[[], None]) -> bool:
        """Makes every wait and every new call end, runs on_closing (to call off a
        blocking call in progress), and returns once no thread or coroutine is left
        in a call or a wait on the channel. False when it was closing already."""
        with self._lock:
            if self._closing:
                return False
            self._closing = True
            try:
                os.write(self._wake_w, b"x")
            except BlockingIOError:
                pass
            self._cv.notify_all()
            for _, cv in self._waiters:
                cv.notify()
            for future in list(self._futures.values()):
                self._settle(future, _errors.closed_here())
            self._stop_reading_locked()
        on_closing()
        # Coroutines still waiting were handed an exception; they touch nothing of
        # the library on their way out, so they need not have left (and cannot,
        # when this runs on their loop's thread).
        with self._lock:
            while self._busy > 0 or self._leader or self._waiters:
                self._cv.wait()
        return True

    def close_pipe(self) -> None:
        for fd in (self._wake_r, self._wake_w):
            try:
                os.close(fd)
            except OSError:
                pass
        self._wake_r = self._wake_w = -1


def _on_loop_thread(loop: asyncio.AbstractEventLoop) -> bool:
    try:
        return asyncio.get_running_loop() is loop
    except RuntimeError:
        return False
