#!/usr/bin/env python3
"""CPU of Python viewers against the C viewer tool on the same stream, side by side.

One camera (this process) serves 64 KB frames at 20 Mbit/s (the tools' frame
blocks, so vidlane-viewer records them) to three viewers at once, each a process
of its own: vidlane-viewer (the baseline), the PyAV example pyav_viewer.py
(receives, checks and writes Matroska, as the C viewer does) and bare_viewer.py
(receives and checks only). Each viewer's CPU (user + system, /proc/PID/stat) is
taken from the first frame to the last, so that start-up (imports, login) does
not count, and printed with its ratio to the C viewer's in the same run.

    viewer_cpu.py --viewer build/tools/vidlane-viewer [--seconds 10] [--runs 3]
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "examples"))
import tools_info as ti  # noqa: E402

import vidlane  # noqa: E402

FRAME = 64 * 1024
# A real H.264 configuration (avcC, 320x240), which the Matroska writers insist
# on; the frames themselves are random bytes, never decoded.
AVCC = bytes.fromhex(
    "01f4000dffe1001967f4000d919b28283f6022000003000200000300781e28532c01000668ebe3c44844fff8f800"
)
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def one_run(args, workdir: str) -> dict[str, tuple[float, str]]:
    pw = os.path.join(workdir, "pw")
    with open(pw, "w") as f:
        f.write("bench-pass-1\n")
    listener = vidlane.Listener("127.0.0.1", 0)
    port = str(listener.port)
    env = dict(os.environ)
    viewers = {
        "C vidlane-viewer": [args.viewer, "-p", port, "--password-file", pw, "-q",
                             "-o", os.path.join(workdir, "c.mkv")],
        "Python pyav_viewer.py": [sys.executable, os.path.join(os.path.dirname(HERE), "examples", "pyav_viewer.py"),
                                  "-p", port, "--password-file", pw, "-o", os.path.join(workdir, "py.mkv")],
        "Python bare_viewer.py": [sys.executable, os.path.join(HERE, "bare_viewer.py"), port, pw],
    }  # fmt: skip
    procs = {name: subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
             for name, cmd in viewers.items()}  # fmt: skip
    cameras = []
    try:
        for _ in viewers:
            cameras.append(vidlane.Camera.accept(listener, password="bench-pass-1", timeout=30, linger=5))
        listener.close()
        desc = ti.StreamDesc(video=1, width=320, height=240, video_extra=AVCC)
        for cam in cameras:
            # 1.5 times the stream's rate in wire bytes, as vidlane-camera paces a file.
            cam.set_send_rate(int(args.mbps * 1e6 / 8 * 1.5 * 1048 / 1024), 65536)
            cam.send_control(ti.CTRL_STREAM_DESC, ti.stream_desc_message(desc))
        payload = bytearray(os.urandom(FRAME))
        interval = FRAME * 8 / (args.mbps * 1e6)
        count = int(args.seconds / interval)
        cpu0 = {name: cpu_seconds(p.pid) for name, p in procs.items()}
        start = time.monotonic()
        for n in range(count):
            payload[:4] = n.to_bytes(4, "little")
            data = bytes(payload)
            info = ti.VideoInfo(1, True, FRAME, ti.crc32(data), n * 33_333, n * 33_333, ti.now_us(), desc).encode()
            for cam in cameras:
                cam.send_frame(data, info)
            delay = start + (n + 1) * interval - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        for cam in cameras:
            cam.drain(5)
        time.sleep(0.2)  # the last frames through the viewers
        cpu1 = {name: cpu_seconds(p.pid) for name, p in procs.items()}
        for cam in cameras:
            cam.send_control(ti.CTRL_END_OF_STREAM, ti.u32s(count, 0))
        outputs = {name: p.communicate(timeout=30)[0].strip().splitlines() for name, p in procs.items()}
    finally:
        for cam in cameras:
            cam.close()
        listener.close()
        for p in procs.values():
            if p.poll() is None:
                p.kill()
            p.wait()
    def summary(lines: list[str]) -> str:
        # The line that counts the frames (the C viewer's summary has several lines).
        counted = [line for line in lines if "frames" in line]
        return (counted or lines or ["?"])[0]

    return {name: (cpu1[name] - cpu0[name], summary(outputs[name])) for name in viewers}, count


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--viewer", required=True, help="the vidlane-viewer program")
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--mbps", type=float, default=20)
    args = p.parse_args()
    ratios: dict[str, list[float]] = {}
    for run in range(args.runs):
        with tempfile.TemporaryDirectory() as workdir:
            results, count = one_run(args, workdir)
        base = results["C vidlane-viewer"][0]
        print(f"run {run + 1}: {count} frames of {FRAME} bytes at {args.mbps:g} Mbit/s")
        for name, (cpu, line) in results.items():
            ratio = cpu / base if base > 0 else float("nan")
            if name != "C vidlane-viewer":
                ratios.setdefault(name, []).append(ratio)
            print(f"  {name:24} CPU {cpu:6.3f} s  x{ratio:5.2f}  | {line[:110]}")
    for name, values in ratios.items():
        print(f"{name} / C viewer CPU: min {min(values):.2f} median {statistics.median(values):.2f}"
              f" max {max(values):.2f} over {len(values)} runs")  # fmt: skip
    return 0


if __name__ == "__main__":
    sys.exit(main())
