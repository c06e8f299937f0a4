"""The binding's own behaviour over in-process pairs: versions, buffers without an
extra copy, losses, statistics, recovery and pacing settings."""

from __future__ import annotations

import os
import re
import time
from itertools import islice

import pytest
from conftest import PASSWORD, start_camera

import vidlane

SOURCE = os.environ.get("VIDLANE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def test_versions_agree():
    with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as f:
        cmake = re.search(r"project\(Vidlane VERSION ([\d.]+)", f.read()).group(1)
    with open(os.path.join(SOURCE, "python", "pyproject.toml"), encoding="utf-8") as f:
        pyproject = re.search(r'^version = "([\d.]+)"', f.read(), re.M).group(1)
    assert vidlane.__version__ == cmake == pyproject
    assert vidlane.api_version() == 0x01030100


def test_libraries_come_from_the_build_tree():
    wanted = os.environ.get("VIDLANE_LIBRARY_DIR")
    if not wanted:
        pytest.skip("not run from the build tree")
    dirs = [os.path.realpath(d) for d in wanted.split(os.pathsep)]
    for path in vidlane.library_paths():
        assert os.path.dirname(path) in dirs, path


def wait_frame(viewer, **kw):
    return next(iter(viewer.frames(timeout=10, **kw)))


@pytest.mark.parametrize(
    "make",
    [
        lambda n: bytearray(n),
        lambda n: memoryview(bytearray(n + 100))[100:],  # a view into the middle of a buffer
        lambda n: memoryview(bytearray(n)).cast("I", (n // 4,)),  # another format, other item size
    ],
    ids=["bytearray", "slice", "cast"],
)
def test_frames_into_the_callers_buffer(channel_pair, make):
    camera, viewer = channel_pair
    buf = make(80_000)
    target = memoryview(buf).cast("B") if not isinstance(buf, bytearray) else memoryview(buf)
    for n in range(3):
        camera.send_frame(bytes([n + 1]) * 70_000, info=b"n%d" % n)
    for n, frame in zip(range(3), viewer.frames(buf, timeout=10)):
        assert isinstance(frame.data, memoryview)
        # The library wrote straight into the caller's memory, and data is a view of it.
        assert frame.data.tobytes() == bytes([n + 1]) * 70_000
        assert target[:70_000].tobytes() == frame.data.tobytes()
        assert frame.info == b"n%d" % n
        frame.data.release()


def test_frames_as_bytes_grow_the_buffer(channel_pair):
    camera, viewer = channel_pair
    vidlane.set_receive_queue_limit(8192)
    try:
        big = os.urandom(3 << 20)  # above the first internal buffer, twice over
        camera.send_frame(big, info=b"big")
        frame = wait_frame(viewer)
        assert type(frame.data) is bytes and frame.data == big and frame.info == b"big"
    finally:
        vidlane.set_receive_queue_limit(1024)


def test_readonly_buffer_refused_for_receiving(channel_pair):
    _, viewer = channel_pair
    with pytest.raises(ValueError):
        viewer.recv_frame(memoryview(b"read only"))


@pytest.mark.parametrize(
    "data",
    [b"bytes" * 1000, bytearray(b"ba" * 2000), memoryview(b"mv-readonly" * 300), memoryview(bytearray(3000))[7:]],
    ids=["bytes", "bytearray", "readonly-view", "writable-view"],
)
def test_send_any_bytes_like(channel_pair, data):
    camera, viewer = channel_pair
    assert camera.send_frame(data, info=memoryview(b"info")) == 0
    assert camera.send_frame(data) == 1
    frames = list(islice(viewer.frames(timeout=10), 2))
    assert [bytes(f.data) for f in frames] == [bytes(data)] * 2
    assert [f.info for f in frames] == [b"info", b""]


def test_lost_frames_reported_when_asked(pair):
    a, b = pair
    box, t = start_camera(a, password=PASSWORD, recovery=False, linger=0)
    with vidlane.Viewer(b, password=PASSWORD, recovery=False) as viewer:
        t.join(10)
        with box[0] as camera:
            a.set_faults(loss=0.2, seed=7)
            for n in range(40):
                camera.send_frame(bytes([n]) * 20_000)
                time.sleep(0.002)
            a.set_faults()
            for n in range(40, 45):  # clean frames behind them settle the last lossy ones
                camera.send_frame(bytes([n]) * 20_000)
            seen = []
            for frame in viewer.frames(timeout=10, lost=True):
                seen.append(frame)
                if frame.number == 44:
                    break
            stats = viewer.stats()
    assert [f.number for f in seen] == list(range(45))
    bad = [f for f in seen if not f.complete]
    assert bad, "20 % loss spared every frame"
    for f in seen:
        if f.complete:
            assert f.data == bytes([f.number]) * 20_000
        elif f.lost:
            assert f.data == b""
        else:
            assert len(f.data) == 20_000  # what arrived, zeros where chunks are missing
    assert stats.video_frames_lost + stats.video_frames_incomplete == len(bad)


def test_stats(channel_pair):
    camera, viewer = channel_pair
    for n in range(5):
        camera.send_frame(b"s" * 3000)
        camera.send_audio(b"a" * 100)
    camera.send_control(0x1000, b"ctl")
    frames = list(islice(viewer.frames(timeout=10), 5))
    audio = list(islice(viewer.audio(timeout=10), 5))
    assert len(frames) == len(audio) == 5
    s = viewer.stats()
    assert isinstance(s, vidlane.ChannelStats) and s.version >= 2
    assert (s.video_frames_delivered, s.audio_frames_handed_out, s.ioctrl_received) == (5, 5, 1)
    c = camera.stats()
    assert (c.video_frames_queued, c.audio_frames_sent, c.ioctrl_acked) == (5, 5, 1)


@pytest.mark.parametrize(
    "camera_wants, viewer_wants, agreed",
    [(None, None, True), (False, None, False), (None, False, False), (True, True, True)],
)
def test_recovery_agreement(pair, camera_wants, viewer_wants, agreed):
    a, b = pair
    box, t = start_camera(a, password=PASSWORD, recovery=camera_wants, linger=0)
    with vidlane.Viewer(b, password=PASSWORD, recovery=viewer_wants) as viewer:
        t.join(10)
        with box[0] as camera:
            assert viewer.recovery == (viewer_wants is not False, agreed)
            assert camera.recovery.enabled == (camera_wants is not False)
            viewer.set_recovery(False)
            assert viewer.recovery.enabled is False


def test_latency_budget(pair):
    a, b = pair
    box, t = start_camera(a, password=PASSWORD, linger=0)
    with vidlane.Viewer(b, password=PASSWORD, latency_budget_ms=150) as viewer:
        t.join(10)
        with box[0]:
            assert viewer.latency_budget_ms == 150
            viewer.latency_budget_ms = 0  # from the round trip again
            with pytest.raises(ValueError):
                viewer.latency_budget_ms = 2001


def test_send_rate_paces(channel_pair):
    camera, viewer = channel_pair
    camera.set_send_rate(200_000, burst=0)  # about 190 packets a second
    for n in range(4):
        camera.send_frame(b"r" * 20_000)
    got = list(islice(viewer.frames(timeout=10), 4))
    assert len(got) == 4
    stats = camera.stats()
    assert stats.rate_pauses > 0 and stats.rate_paused_us > 0


def test_slow_down_reaches_the_camera(channel_pair):
    camera, viewer = channel_pair
    viewer.slow_down(0)  # the library's own message: acknowledged, never handed to the camera
    assert camera.recv_control() is None
    with pytest.raises(ValueError):
        viewer.slow_down(501)


def test_abort_login(pair):
    a, _ = pair
    box, t = start_camera(a, password=PASSWORD, timeout=None)
    time.sleep(0.2)
    a.abort_login()
    t.join(10)
    assert isinstance(box[0], vidlane.AbortedError) and box[0].code == -20017
