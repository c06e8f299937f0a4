"""The PyAV examples round-trip a file byte-identical (every packet of every
stream hashes the same as in the source), between themselves, with the C tools,
and through the asyncio viewer from three cameras at once."""

from __future__ import annotations

import hashlib
import os
import shutil
import subprocess
import sys
import time

import pytest
from conftest import _read_line, tool

av = pytest.importorskip("av")

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")


@pytest.fixture(scope="module")
def clip(tmp_path_factory):
    ffmpeg = shutil.which("ffmpeg")
    if ffmpeg is None:
        pytest.skip("ffmpeg not found")
    path = tmp_path_factory.mktemp("clip") / "clip.mp4"
    subprocess.run(
        [ffmpeg, "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30", "-f", "lavfi",
         "-i", "sine=frequency=440:sample_rate=48000", "-t", "3", "-c:v", "libx264", "-g", "30", "-bf", "2",
         "-c:a", "aac", "-shortest", str(path)],
        check=True, timeout=60,
    )  # fmt: skip
    return str(path)


def packet_hashes(path: str) -> dict[str, list[str]]:
    out: dict[str, list[str]] = {}
    with av.open(path) as container:
        for packet in container.demux():
            if packet.size:
                out.setdefault(packet.stream.type, []).append(hashlib.md5(bytes(packet)).hexdigest())
    return out


def python_example(name: str, *args: str) -> list[str]:
    return [sys.executable, os.path.join(EXAMPLES, name), *args]


class Procs:
    def __init__(self) -> None:
        self.started: list[subprocess.Popen] = []

    def start(self, cmd: list[str]) -> subprocess.Popen:
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
        self.started.append(proc)
        return proc


@pytest.fixture
def procs():
    p = Procs()
    yield p
    for proc in p.started:
        if proc.poll() is None:
            proc.kill()
        proc.wait(10)
        proc.stdout.close()


def start_py_camera(procs, clip, secrets, sealed=False) -> tuple[subprocess.Popen, int]:
    pw, pp = secrets
    args = [clip, "-p", "0", "--password-file", str(pw), "--speed", "3"]
    if sealed:
        args += ["--passphrase-file", str(pp)]
    proc = procs.start(python_example("pyav_camera.py", *args))
    line = _read_line(proc, 30)
    assert line.startswith("camera: listening on "), line
    return proc, int(line.rsplit(":", 1)[1])


def run_py_viewer(port, out, secrets, sealed=False) -> str:
    pw, pp = secrets
    args = ["-p", str(port), "--password-file", str(pw), "-o", str(out)]
    if sealed:
        args += ["--passphrase-file", str(pp)]
    done = subprocess.run(python_example("pyav_viewer.py", *args), capture_output=True, text=True, timeout=90)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.parametrize("sealed", [False, True], ids=["plain", "passphrase"])
def test_pyav_round_trip(procs, clip, secrets, tmp_path, sealed):
    camera, port = start_py_camera(procs, clip, secrets, sealed)
    out = tmp_path / "received.mkv"
    summary = run_py_viewer(port, out, secrets, sealed)
    assert "0 lost, 0 corrupt" in summary, summary
    assert camera.wait(30) == 0
    source, received = packet_hashes(clip), packet_hashes(str(out))
    assert set(source) == {"video", "audio"}
    assert received == source


def test_python_camera_to_c_viewer(procs, clip, secrets, tmp_path):
    viewer = tool("vidlane-viewer")
    if viewer is None:
        pytest.skip("the tools are not built")
    camera, port = start_py_camera(procs, clip, secrets)
    out = tmp_path / "c.mkv"
    done = subprocess.run([viewer, "-p", str(port), "--password-file", str(secrets[0]), "-o", str(out), "-q"],
                          capture_output=True, text=True, timeout=90)  # fmt: skip
    assert done.returncode == 0, done.stderr
    assert camera.wait(30) == 0
    assert packet_hashes(str(out)) == packet_hashes(clip)


def test_c_camera_to_python_viewer(procs, clip, secrets, tmp_path):
    camera = tool("vidlane-camera")
    if camera is None:
        pytest.skip("the tools are not built")
    port_file = tmp_path / "port"
    proc = procs.start([camera, "-f", clip, "-p", "0", "--port-file", str(port_file), "--password-file",
                        str(secrets[0]), "--once"])  # fmt: skip
    deadline = time.monotonic() + 30
    while not (port_file.exists() and port_file.read_text().strip()):
        assert proc.poll() is None and time.monotonic() < deadline, "vidlane-camera wrote no port"
        time.sleep(0.05)
    port = int(port_file.read_text())
    out = tmp_path / "py.mkv"
    run_py_viewer(port, out, secrets)
    assert proc.wait(30) == 0
    assert packet_hashes(str(out)) == packet_hashes(clip)


def test_asyncio_viewer_three_cameras(procs, clip, secrets, tmp_path):
    ports = [start_py_camera(procs, clip, secrets)[1] for _ in range(3)]
    done = subprocess.run(
        python_example("asyncio_viewer.py", *(f"127.0.0.1:{p}" for p in ports), "--password-file",
                       str(secrets[0]), "-o", str(tmp_path)),
        capture_output=True, text=True, timeout=120,
    )  # fmt: skip
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.strip().splitlines()
    assert len(lines) == 3 and all("0 failed the check, 0 lost" in line for line in lines), lines
    source = packet_hashes(clip)
    for p in ports:
        assert packet_hashes(str(tmp_path / f"127.0.0.1_{p}.mkv")) == source
