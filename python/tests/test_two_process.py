"""A camera and a viewer in two processes over UDP on loopback: every frame, audio
frame and control message arrives byte-exact, sealed with a passphrase and not;
and what a viewer sees when the camera refuses it or goes away."""

from __future__ import annotations

import threading

import pytest
import streams
from conftest import PASSPHRASE, PASSWORD

import vidlane

FRAMES, AUDIO, CONTROLS = 300, 500, 20


pytestmark = pytest.mark.usefixtures("room_for_the_big_frame")


def collect(stream, limit, into, errors):
    """Iterates a stream in a thread of its own until `limit` items arrived."""

    def run():
        try:
            for item in stream:
                into.append(item)
                if len(into) == limit:
                    return
        except BaseException as exc:
            errors.append(exc)

    t = threading.Thread(target=run)
    t.start()
    return t


def take_in_threads(viewer):
    """One thread per kind, as an application might: they share the channel's descriptor."""
    frames, audio, controls, errors = [], [], [], []
    threads = [
        collect(viewer.frames(timeout=30), FRAMES, frames, errors),
        collect(viewer.audio(info_size=streams.AUDIO_INFO_SIZE, timeout=30), AUDIO, audio, errors),
        collect(viewer.controls(timeout=30), CONTROLS, controls, errors),
    ]
    for t in threads:
        t.join(90)
    assert not errors, errors
    return frames, audio, controls


def take_in_one_loop(viewer):
    """Everything from one thread, through one wait."""
    got = {vidlane.Frame: [], vidlane.AudioFrame: [], vidlane.Control: []}
    for item in viewer.receive(audio_info_size=streams.AUDIO_INFO_SIZE, timeout=30):
        got[type(item)].append(item)
        if [len(v) for v in got.values()] == [FRAMES, AUDIO, CONTROLS]:
            break
    return got[vidlane.Frame], got[vidlane.AudioFrame], got[vidlane.Control]


@pytest.mark.parametrize("take", [take_in_threads, take_in_one_loop], ids=["threads", "receive"])
@pytest.mark.parametrize("sealed", [False, True], ids=["plain", "passphrase"])
def test_every_byte_arrives(camera_process, sealed, take):
    cam = camera_process(passphrase=sealed)
    with vidlane.Viewer.connect(
        "127.0.0.1", cam.port, password=PASSWORD, passphrase=PASSPHRASE if sealed else None
    ) as viewer:
        frames, audio, controls = take(viewer)
        for n in range(CONTROLS):
            viewer.send_control(*streams.control(0, n, "up"))
        viewer.send_control(streams.CONTROL_DONE)
        stats = viewer.stats()
    assert cam.wait(30) == 0, "the camera did not get the viewer's messages intact"

    assert [f.number for f in frames] == list(range(FRAMES))
    for f in frames:
        assert f.data == streams.frame(0, f.number), f"frame {f.number} differs"
        assert f.info == streams.frame_info(0, f.number)
    assert [a.number for a in audio] == list(range(AUDIO))
    for a in audio:
        assert (a.data, a.info) == (streams.audio(0, a.number), streams.audio_info(0, a.number))
    assert [tuple(c) for c in controls] == [streams.control(0, n, "down") for n in range(CONTROLS)]
    assert stats.video_frames_delivered == FRAMES
    assert stats.video_frames_lost == stats.video_frames_incomplete == 0


@pytest.mark.parametrize(
    "password, passphrase, code",
    [
        ("wrong-pw", None, -20009),  # AV_ER_LOGIN_REJECTED
        (PASSWORD, "another passphrase 123", -49),  # VLS_ER_PASSPHRASE
        (PASSWORD, None, -50),  # VLS_ER_ENCRYPTION_MISMATCH: the camera seals, we do not
    ],
    ids=["password", "passphrase", "no-passphrase"],
)
def test_refused(camera_process, password, passphrase, code):
    cam = camera_process(passphrase=True) if code != -20009 else camera_process()
    with pytest.raises(vidlane.LoginRefusedError) as info:
        vidlane.Viewer.connect("127.0.0.1", cam.port, password=password, passphrase=passphrase, timeout=3)
    assert info.value.code == code
    assert info.value.message == vidlane.strerror(code)


@pytest.mark.parametrize(
    "mode, code",
    [("leave", -20015), ("vanish", -20016)],  # closed by remote; remote timed out
    ids=["closes", "vanishes"],
)
def test_camera_gone(camera_process, mode, code):
    cam = camera_process(mode=mode)
    session = vidlane.Session.connect("127.0.0.1", cam.port)
    session.set_keepalive(0.1, 1.0)  # a silent camera counts as gone after 1 s
    with session, vidlane.Viewer(session, password=PASSWORD) as viewer:
        assert cam.read_line() == "LOGGED IN"
        # The iteration ends when the channel closes, and says why.
        assert list(viewer.frames(timeout=20)) == []
        assert viewer.closed_by is not None and viewer.closed_by.code == code
        with pytest.raises(vidlane.ChannelClosedError) as info:
            viewer.send_control(0x1234, b"anyone?")
        assert info.value.code in (code, -20010)  # a send sees the session as gone too
        with pytest.raises(vidlane.ChannelClosedError):
            viewer.recv_frame()
    cam.wait(10)
