"""A test camera in a process of its own: listens on loopback, prints its port,
serves one viewer the test streams and checks the control messages it gets back.

Exit code 0 when everything the viewer sent arrived intact; 1 otherwise. The
password and the passphrase come in files, never on the command line."""

from __future__ import annotations

import argparse
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import streams  # noqa: E402

import vidlane  # noqa: E402


def read_secret(path):
    if not path:
        return None
    with open(path, encoding="utf-8") as f:
        return f.read().rstrip("\n")


def send_frame(cam, data, info):
    # The queue holds 2 MB: wait for room rather than lose a frame.
    while True:
        try:
            return cam.send_frame(data, info)
        except vidlane.QueueFullError:
            time.sleep(0.002)


def main() -> int:
    p = argparse.ArgumentParser()
    p.add_argument("--stream", type=int, default=0)
    p.add_argument("--password-file", required=True)
    p.add_argument("--passphrase-file")
    p.add_argument("--frames", type=int, default=300)
    p.add_argument("--audio", type=int, default=500)
    p.add_argument("--controls", type=int, default=20)
    p.add_argument("--frame-interval", type=float, default=0.003)
    p.add_argument("--mode", choices=["serve", "vanish", "leave", "idle"], default="serve")
    a = p.parse_args()

    listener = vidlane.Listener("127.0.0.1", 0, passphrase=read_secret(a.passphrase_file))
    print(f"PORT {listener.port}", flush=True)
    with listener:
        cam = vidlane.Camera.accept(listener, password=read_secret(a.password_file), timeout=30)
    with cam:
        print("LOGGED IN", flush=True)
        if a.mode == "vanish":
            os._exit(0)  # gone without closing anything: the viewer sees silence
        if a.mode == "leave":
            return 0  # closes the channel and the session at once
        if a.mode == "idle":
            for _ in cam.controls(timeout=60):
                return 0
            return 0

        def send_controls():
            for n in range(a.controls):
                cam.send_control(*streams.control(a.stream, n, "down"))

        sender = threading.Thread(target=send_controls)
        sender.start()
        audio_next = 0
        for n in range(a.frames):
            send_frame(cam, streams.frame(a.stream, n), streams.frame_info(a.stream, n))
            # Audio interleaved with the video, spread over the same time.
            while audio_next < a.audio and audio_next * a.frames <= n * a.audio:
                cam.send_audio(streams.audio(a.stream, audio_next), streams.audio_info(a.stream, audio_next))
                audio_next += 1
            time.sleep(a.frame_interval)
        while audio_next < a.audio:
            cam.send_audio(streams.audio(a.stream, audio_next), streams.audio_info(a.stream, audio_next))
            audio_next += 1
        sender.join()

        got = []
        for message in cam.controls(timeout=60):
            if message.type == streams.CONTROL_DONE:
                break
            got.append(message)
        expected = [streams.control(a.stream, n, "up") for n in range(a.controls)]
        if [tuple(m) for m in got] != expected:
            print(f"controls from the viewer: {len(got)} of {len(expected)} or altered", file=sys.stderr)
            return 1
        return 0


if __name__ == "__main__":
    sys.exit(main())
