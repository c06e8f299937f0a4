"""The context managers leave nothing behind: after a camera and a viewer have
run and closed, this process has the threads and descriptors it had before
(counted in /proc/self), whichever way they were used and ended."""

from __future__ import annotations

import asyncio
import threading
from itertools import islice

import pytest
from conftest import PASSPHRASE, PASSWORD, resources, settle_resources

import vidlane


def camera_in_thread(listener, frames=5, **options):
    box = []

    def run():
        try:
            cam = None
            while cam is None:
                try:
                    cam = vidlane.Camera.accept(listener, password=PASSWORD, timeout=10, **options)
                except vidlane.ChannelClosedError:
                    continue  # a viewer that was refused and left: wait for the next
            with cam:
                for n in range(frames):
                    cam.send_frame(bytes([n]) * 30_000)
                    cam.send_audio(b"a" * 200)
                cam.send_control(0x1000, b"bye")
                for _ in cam.controls(timeout=10):
                    break
        except vidlane.Error as exc:
            box.append(exc)

    t = threading.Thread(target=run)
    t.start()
    return t, box


def sync_use(passphrase):
    with vidlane.Listener("127.0.0.1", 0, passphrase=passphrase) as listener:
        t, _ = camera_in_thread(listener)
        with vidlane.Viewer.connect("127.0.0.1", listener.port, password=PASSWORD, passphrase=passphrase) as v:
            got = {}
            threads = [
                threading.Thread(target=lambda: got.setdefault("f", list(islice(v.frames(timeout=10), 5)))),
                threading.Thread(target=lambda: got.setdefault("a", list(islice(v.audio(timeout=10), 5)))),
            ]
            for th in threads:
                th.start()
            assert next(iter(v.controls(timeout=10))).data == b"bye"
            for th in threads:
                th.join(20)
            v.send_control(0x1001)
            assert len(got["f"]) == len(got["a"]) == 5
        t.join(20)


def async_use(passphrase):
    async def main():
        with vidlane.Listener("127.0.0.1", 0, passphrase=passphrase) as listener:
            t, _ = camera_in_thread(listener)
            viewer = await vidlane.Viewer.aconnect(
                "127.0.0.1", listener.port, password=PASSWORD, passphrase=passphrase
            )
            async with viewer:
                frames = []
                async for f in viewer.frames(timeout=10):
                    frames.append(f)
                    if len(frames) == 5:
                        break
                async for c in viewer.controls(timeout=10):
                    break
                await viewer.asend_control(0x1001)
            await asyncio.get_running_loop().run_in_executor(None, t.join, 20)

    asyncio.run(main())


def refused_use(passphrase):
    with vidlane.Listener("127.0.0.1", 0, passphrase=passphrase) as listener:
        t, box = camera_in_thread(listener)
        with pytest.raises(vidlane.LoginRefusedError):
            vidlane.Viewer.connect("127.0.0.1", listener.port, password="wrong", passphrase=passphrase, timeout=1)
        with pytest.raises(vidlane.LoginRefusedError):  # and a wrong passphrase, or none
            vidlane.Viewer.connect("127.0.0.1", listener.port, password=PASSWORD,
                                   passphrase=None if passphrase else PASSPHRASE, timeout=1)
        # The camera still waits for a good login: give it one and let it end.
        with vidlane.Viewer.connect("127.0.0.1", listener.port, password=PASSWORD, passphrase=passphrase) as v:
            list(islice(v.frames(timeout=10), 5))
            next(iter(v.controls(timeout=10)))
            v.send_control(0x1001)
        t.join(20)


def closed_from_another_thread(passphrase):
    with vidlane.Listener("127.0.0.1", 0, passphrase=passphrase) as listener:
        t, _ = camera_in_thread(listener, frames=0)
        v = vidlane.Viewer.connect("127.0.0.1", listener.port, password=PASSWORD, passphrase=passphrase)
        with v:
            ended = []
            waiters = [
                threading.Thread(target=lambda s=s: ended.append(list(s)))
                for s in (v.frames(), v.audio())
            ]
            for w in waiters:
                w.start()
            assert next(iter(v.controls(timeout=10))).data == b"bye"
            v.send_control(0x1001)
        for w in waiters:
            w.join(10)
        assert ended == [[], []]
        t.join(20)


USES = {"sync": sync_use, "async": async_use, "refused": refused_use, "closed-elsewhere": closed_from_another_thread}


@pytest.fixture(scope="module")
def warmed_up():
    # What stays for good after a first use (the sealing library's set-up, ...) is
    # not a leak of the context managers.
    sync_use(PASSPHRASE)


@pytest.mark.parametrize("passphrase", [None, PASSPHRASE], ids=["plain", "sealed"])
@pytest.mark.parametrize("use", USES.values(), ids=USES.keys())
def test_nothing_left_behind(warmed_up, use, passphrase):
    before = resources()
    use(passphrase)
    threads, fds = settle_resources(before)
    assert threads == before[0], "threads left behind"
    assert fds == before[1], f"descriptors left behind: {sorted(fds - before[1])}"
    assert vidlane._library.open_channels() == 0
