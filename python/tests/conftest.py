"""Fixtures of the Python tests: in-process session pairs, test cameras in
processes of their own, and the secrets they share, in files."""

from __future__ import annotations

import os
import selectors
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from typing import Iterator, Optional

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import vidlane  # noqa: E402

PASSWORD = "pw-Tq7wz3"
PASSPHRASE = "correct horse battery staple 9c1e"


@pytest.fixture
def room_for_the_big_frame():
    """streams.BIG_FRAME is above the default receive limit (1 MiB)."""
    vidlane.set_receive_queue_limit(8192)
    yield
    vidlane.set_receive_queue_limit(1024)


@pytest.fixture
def pair() -> Iterator[tuple[vidlane.Session, vidlane.Session]]:
    """Two connected in-process sessions: (camera's, viewer's)."""
    a, b = vidlane.Session.pair()
    yield a, b
    a.close()
    b.close()


def start_camera(session: vidlane.Session, **options) -> tuple[list, threading.Thread]:
    """A camera logging in on `session` in a thread; the list gets it (or the error)."""
    box: list = []

    def run() -> None:
        try:
            box.append(vidlane.Camera(session, **options))
        except BaseException as exc:  # handed to the test
            box.append(exc)

    t = threading.Thread(target=run)
    t.start()
    return box, t


@pytest.fixture
def channel_pair(pair):
    """A logged-in camera and viewer over an in-process pair."""
    a, b = pair
    box, t = start_camera(a, password=PASSWORD, linger=0)
    viewer = vidlane.Viewer(b, password=PASSWORD)
    t.join(10)
    camera = box[0]
    assert isinstance(camera, vidlane.Camera), camera
    yield camera, viewer
    viewer.close()
    camera.close()


@dataclass
class CameraProcess:
    proc: subprocess.Popen
    port: int

    def wait(self, timeout: float = 60) -> int:
        return self.proc.wait(timeout)

    def read_line(self, timeout: float = 30) -> str:
        return _read_line(self.proc, timeout)


def _read_line(proc: subprocess.Popen, timeout: float) -> str:
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    deadline = time.monotonic() + timeout
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not sel.select(left):
                raise AssertionError("the test camera said nothing in time")
            line = proc.stdout.readline()
            if not line:
                raise AssertionError(f"the test camera ended (code {proc.poll()})")
            return line.strip()
    finally:
        sel.close()


@pytest.fixture
def secrets(tmp_path):
    """Files holding the password and the passphrase (as the tools take them)."""
    pw = tmp_path / "password"
    pw.write_text(PASSWORD + "\n")
    pp = tmp_path / "passphrase"
    pp.write_text(PASSPHRASE + "\n")
    os.chmod(pw, 0o600)
    os.chmod(pp, 0o600)
    return pw, pp


@pytest.fixture
def camera_process(secrets):
    """Starts test cameras (tests/peers/camera.py) in processes of their own; ends them
    at teardown."""
    started: list[subprocess.Popen] = []
    pw, pp = secrets

    def start(*args: str, passphrase: bool = False, stream: int = 0, **kw: object) -> CameraProcess:
        cmd = [sys.executable, os.path.join(HERE, "peers", "camera.py"), "--stream", str(stream),
               "--password-file", str(pw)]
        if passphrase:
            cmd += ["--passphrase-file", str(pp)]
        for key, value in kw.items():
            cmd += [f"--{key.replace('_', '-')}", str(value)]
        cmd += list(args)
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
        started.append(proc)
        line = _read_line(proc, 30)
        assert line.startswith("PORT "), line
        return CameraProcess(proc, int(line.split()[1]))

    yield start
    for proc in started:
        if proc.poll() is None:
            proc.kill()
        proc.wait(10)
        if proc.stdout:
            proc.stdout.close()


def resources() -> tuple[int, set[str]]:
    """Threads and open descriptors of this process."""
    threads = len(os.listdir("/proc/self/task"))
    fds = set(os.listdir("/proc/self/fd"))
    return threads, fds


def settle_resources(before: tuple[int, set[str]], timeout: float = 5.0) -> tuple[int, set[str]]:
    """Resources now, once they are back to `before` or `timeout` passed (a thread of
    the library that was told to end may need a moment to be gone)."""
    deadline = time.monotonic() + timeout
    while True:
        now = resources()
        if (now[0] <= before[0] and now[1] <= before[1]) or time.monotonic() > deadline:
            return now
        time.sleep(0.02)


def tool(name: str) -> Optional[str]:
    d = os.environ.get("VIDLANE_TOOLS_DIR")
    path = os.path.join(d, name) if d else None
    return path if path and os.access(path, os.X_OK) else None
