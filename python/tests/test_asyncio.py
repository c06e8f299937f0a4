"""asyncio: one event loop serves three cameras at once through each channel's
descriptor; time-outs, cancellation and closing from a coroutine."""

from __future__ import annotations

import asyncio
import threading
import time

import pytest
import streams
from conftest import PASSWORD

import vidlane

FRAMES, AUDIO, CONTROLS = 120, 200, 10
pytestmark = pytest.mark.usefixtures("room_for_the_big_frame")


async def take(stream, count):
    items = []
    async for item in stream:
        items.append(item)
        if len(items) == count:
            break
    return items


async def serve_one(port, stream, loop_thread):
    async with await vidlane.Viewer.aconnect("127.0.0.1", port, password=PASSWORD) as viewer:
        if stream < 2:  # a coroutine per kind
            frames, audio, controls = await asyncio.gather(
                take(viewer.frames(timeout=30), FRAMES),
                take(viewer.audio(info_size=streams.AUDIO_INFO_SIZE, timeout=30), AUDIO),
                take(viewer.controls(timeout=30), CONTROLS),
            )
        else:  # one coroutine for everything
            got = {vidlane.Frame: [], vidlane.AudioFrame: [], vidlane.Control: []}
            async for item in viewer.receive(audio_info_size=streams.AUDIO_INFO_SIZE, timeout=30):
                got[type(item)].append(item)
                if [len(v) for v in got.values()] == [FRAMES, AUDIO, CONTROLS]:
                    break
            frames, audio, controls = got.values()
        assert threading.get_ident() == loop_thread
        for n in range(CONTROLS):
            await viewer.asend_control(*streams.control(stream, n, "up"))
        await viewer.asend_control(streams.CONTROL_DONE)
    return frames, audio, controls


def test_three_cameras_one_loop(camera_process):
    cams = [
        camera_process(stream=s, frames=FRAMES, audio=AUDIO, controls=CONTROLS, frame_interval=0.005)
        for s in range(3)
    ]

    async def main():
        me = threading.get_ident()
        return await asyncio.gather(*(serve_one(c.port, s, me) for s, c in enumerate(cams)))

    results = asyncio.run(asyncio.wait_for(main(), 120))
    for s, (frames, audio, controls) in enumerate(results):
        assert [f.number for f in frames] == list(range(FRAMES))
        assert all(f.data == streams.frame(s, f.number) for f in frames), f"camera {s}: video differs"
        assert all(f.info == streams.frame_info(s, f.number) for f in frames)
        assert [(a.data, a.info) for a in audio] == [
            (streams.audio(s, n), streams.audio_info(s, n)) for n in range(AUDIO)
        ]
        assert [tuple(c) for c in controls] == [streams.control(s, n, "down") for n in range(CONTROLS)]
    for c in cams:
        assert c.wait(30) == 0


def test_timeout_and_cancel(camera_process):
    cam = camera_process(mode="idle")

    async def main():
        async with await vidlane.Viewer.aconnect("127.0.0.1", cam.port, password=PASSWORD) as viewer:
            start = time.monotonic()
            with pytest.raises(vidlane.TimeoutError):
                await take(viewer.frames(timeout=0.3), 1)
            assert 0.25 < time.monotonic() - start < 10
            # Cancelled from outside while it waits: the channel stays usable.
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(take(viewer.controls(), 1), 0.2)
            await viewer.asend_control(0x1200, b"still here")  # the idle camera ends on it
            assert list(await take(viewer.frames(), 1)) == []  # ... and the iteration ends with it
            assert viewer.closed_by.code == -20015

    asyncio.run(asyncio.wait_for(main(), 60))
    assert cam.wait(10) == 0


def test_aclose_ends_the_iterations(pair):
    a, b = pair
    from conftest import start_camera

    box, t = start_camera(a, password=PASSWORD, linger=0)
    viewer = vidlane.Viewer(b, password=PASSWORD)
    t.join(10)

    async def main():
        tasks = [asyncio.create_task(take(s, 1)) for s in (viewer.frames(), viewer.audio(), viewer.controls())]
        await asyncio.sleep(0.2)
        await viewer.aclose()
        return await asyncio.wait_for(asyncio.gather(*tasks), 10)

    try:
        assert asyncio.run(main()) == [[], [], []]
    finally:
        box[0].close()
