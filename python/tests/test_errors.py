"""Every negative result is raised as vidlane.Error, of the class its code belongs
to, with the code and the library's message, where the C call gives it."""

from __future__ import annotations

import builtins
import os
import re
import threading
import time

import pytest
from conftest import PASSWORD, start_camera

import vidlane
from vidlane import _ffi

SOURCE = os.environ.get("VIDLANE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def header(name: str) -> str:
    with open(os.path.join(SOURCE, "include", "vidlane", name), encoding="utf-8") as f:
        return f.read()


def test_result_codes_are_the_headers():
    table = re.findall(r'X\((AV_ER_\w+), (-\d+), "([^"]*)"\)', header("vidlane.h"))
    assert [(n, int(v), t) for n, v, t in table] == list(_ffi.RESULT_CODES)


def test_stats_fields_are_the_headers():
    block = header("vidlane_stats.h").split("#define VIDLANE_CHANNEL_STATS(C, G)")[1].split("\n\n")[0]
    names = re.findall(r"\b[CG]\((\w+)", block)
    assert tuple(names) == _ffi.CHANNEL_STATS_FIELDS
    snake = [re.sub(r"(?<!^)(?=[A-Z])", "_", n).lower() for n in names]
    assert [f for f in vidlane.ChannelStats.__dataclass_fields__][1:] == snake


@pytest.mark.parametrize(
    "code, cls",
    [
        (-20015, vidlane.ChannelClosedError),
        (-20016, vidlane.ChannelClosedError),
        (-20010, vidlane.ChannelClosedError),
        (-22, vidlane.ChannelClosedError),
        (-20011, vidlane.TimeoutError),
        (-13, vidlane.TimeoutError),
        (-20009, vidlane.LoginRefusedError),
        (-49, vidlane.LoginRefusedError),
        (-50, vidlane.LoginRefusedError),
        (-20001, vidlane.TooLargeError),
        (-20006, vidlane.TooLargeError),
        (-20022, vidlane.AbortedError),
        (-20000, vidlane.Error),
        (-48, vidlane.Error),
    ],
)
def test_code_classes(code, cls):
    err = vidlane._errors.error_for(code)
    assert type(err) is cls and isinstance(err, vidlane.Error)
    assert err.code == code
    assert err.message == vidlane.strerror(code) and err.message not in ("", "unknown result")
    assert err.name == vidlane.result_name(code) and err.name in str(err) and str(code) in str(err)


def test_timeout_is_also_the_builtin():
    with pytest.raises(builtins.TimeoutError):
        raise vidlane.TimeoutError(-20011)


@pytest.mark.parametrize("password", ["wrong", ""])
def test_wrong_password(pair, password):
    a, b = pair
    box, t = start_camera(a, password=PASSWORD, timeout=3)
    with pytest.raises(vidlane.LoginRefusedError) as info:
        vidlane.Viewer(b, password=password, timeout=2)
    assert info.value.code == -20009 and info.value.message == "login rejected"
    t.join(10)
    assert isinstance(box[0], vidlane.TimeoutError)  # the camera still waits for a good login


@pytest.mark.parametrize(
    "auth, accepted",
    [(lambda a, p: a == "cam" and p == "ok", True), (lambda a, p: False, False), (lambda a, p: 1 / 0, False)],
    ids=["accepts", "refuses", "raises"],
)
def test_login_callback(pair, auth, accepted):
    a, b = pair
    box, t = start_camera(a, auth=auth, timeout=3, linger=0)
    if accepted:
        with vidlane.Viewer(b, account="cam", password="ok"):
            t.join(10)
            with box[0]:
                pass
    else:
        with pytest.raises(vidlane.LoginRefusedError):
            vidlane.Viewer(b, account="cam", password="ok", timeout=2)
        t.join(10)
        assert isinstance(box[0], vidlane.TimeoutError)


def test_too_small_buffer_keeps_the_frame(channel_pair):
    camera, viewer = channel_pair
    camera.send_frame(b"x" * 5000, info=b"info")
    small = bytearray(4000)
    deadline = time.monotonic() + 10
    with pytest.raises(vidlane.TooLargeError) as info:
        while time.monotonic() < deadline:
            viewer.recv_frame(small)
    assert info.value.code == -20001
    # The frame stays for a buffer that holds it and its information block.
    frame = next(iter(viewer.frames(bytearray(5004), timeout=10)))
    assert (frame.number, bytes(frame.data), frame.info) == (0, b"x" * 5000, b"info")


@pytest.mark.parametrize(
    "send, code",
    [
        (lambda c: c.send_audio(b"a" * 1200, info=b"i" * 81), -20006),
        (lambda c: c.send_control(0x1000, b"c" * 1021), -20006),
    ],
    ids=["audio", "control"],
)
def test_too_large(channel_pair, send, code):
    camera, _ = channel_pair
    with pytest.raises(vidlane.TooLargeError) as info:
        send(camera)
    assert info.value.code == code


def test_queue_full(channel_pair):
    camera, _ = channel_pair
    camera.set_delay_interval(1, 500)  # a packet every half second: the queue fills
    limit = vidlane.set_send_queue_limit(64)
    try:
        with pytest.raises(vidlane.QueueFullError) as info:
            for _ in range(10):
                camera.send_frame(b"q" * 40_000)
        assert isinstance(info.value, vidlane.TooLargeError) and info.value.code == -20006
        assert camera.stats().video_frames_refused == 1
    finally:
        vidlane.set_send_queue_limit(2048)
    assert limit == 64 * 1024


CLOSED_CALLS = {
    "recv_frame": lambda v: v.recv_frame(),
    "recv_audio": lambda v: v.recv_audio(),
    "recv_control": lambda v: v.recv_control(),
    "send_control": lambda v: v.send_control(0x1000),
    "stats": lambda v: v.stats(),
    "recovery": lambda v: v.recovery,
    "latency_budget": lambda v: v.latency_budget_ms,
}


@pytest.mark.parametrize("call", CLOSED_CALLS.values(), ids=CLOSED_CALLS.keys())
def test_closed_channel(channel_pair, call):
    _, viewer = channel_pair
    viewer.close()
    with pytest.raises(vidlane.ChannelClosedError):
        call(viewer)
    assert list(viewer.frames()) == []  # an iteration of a closed channel is over at once


def test_close_ends_what_other_threads_wait_for(channel_pair):
    """close() from another thread: iterations end, a message waiting for its
    acknowledgement gives up, and the channel is stopped only after both left."""
    camera, viewer = channel_pair
    camera.set_delay_interval(0, 500)
    ended, errors = [], []

    def iterate():
        ended.append(list(camera.controls()))

    def send():
        try:
            # The viewer never acknowledges: its channel is stopped below first.
            camera.send_control(0x2000, b"waits")
        except vidlane.Error as exc:
            errors.append(exc)

    viewer.close()
    threads = [threading.Thread(target=iterate), threading.Thread(target=send)]
    for t in threads:
        t.start()
    time.sleep(0.3)
    camera.close()
    for t in threads:
        t.join(10)
        assert not t.is_alive()
    assert ended == [[]]
    assert len(errors) == 1 and isinstance(errors[0], (vidlane.AbortedError, vidlane.ChannelClosedError))
