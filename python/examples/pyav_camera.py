#!/usr/bin/env python3
"""A camera that serves a media file to one viewer, frame by frame in real time.

PyAV reads the file's packets (H.264 or H.265 video, AAC, Opus or PCM audio);
each is sent unchanged with the tools' information block beside it, when its
decode time comes, so that vidlane-viewer and pyav_viewer.py can record it.

    pyav_camera.py clip.mp4 --port 5600 --password-file cam.pw [--passphrase-file cam.key]
"""

from __future__ import annotations

import argparse
import os
import sys
import threading
import time
from fractions import Fraction

import av

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tools_info as ti  # noqa: E402

import vidlane  # noqa: E402


def read_secret(path: str) -> str:
    with open(path, encoding="utf-8") as f:
        return f.read().removesuffix("\n").removesuffix("\r")


def us(value, time_base: Fraction) -> int:
    return int(round(value * time_base * 1_000_000))


def describe(video, audio) -> ti.StreamDesc:
    desc = ti.StreamDesc()
    if video is not None:
        desc.video = ti.VIDEO_CODECS[video.codec_context.name]
        desc.width, desc.height = video.codec_context.width, video.codec_context.height
        desc.video_extra = bytes(video.codec_context.extradata or b"")
    if audio is not None:
        desc.audio = ti.AUDIO_CODECS[audio.codec_context.name]
        desc.sample_rate = audio.codec_context.sample_rate
        desc.channels = audio.codec_context.channels
        desc.audio_extra = bytes(audio.codec_context.extradata or b"")
    return desc


class Served:
    """What was sent, for the closing line and the end-of-stream message."""

    def __init__(self) -> None:
        self.video = self.audio = self.skipped = self.key_requests = 0
        self.listener: threading.Thread | None = None


def listen_for_requests(camera: vidlane.Camera, served: Served) -> threading.Thread:
    # A file is never re-encoded: a key-frame request is counted, the viewer waits
    # for the file's next key frame.
    def run() -> None:
        for message in camera.controls():
            if message.type == ti.CTRL_KEY_FRAME_REQUEST:
                served.key_requests += 1

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def send_frame(camera: vidlane.Camera, data: bytes, info: bytes, served: Served) -> None:
    # The send queue is full for a moment at most (a large key frame): retry briefly.
    deadline = time.monotonic() + 0.5
    while True:
        try:
            camera.send_frame(data, info)
            served.video += 1
            return
        except vidlane.QueueFullError:
            if time.monotonic() > deadline:
                served.skipped += 1
                return
            time.sleep(0.002)


def serve(camera: vidlane.Camera, path: str, speed: float) -> Served:
    served = Served()
    served.listener = listen_for_requests(camera, served)
    with av.open(path) as source:
        video = source.streams.video[0] if source.streams.video else None
        audio = source.streams.audio[0] if source.streams.audio else None
        desc = describe(video, audio)
        message = ti.stream_desc_message(desc)
        if message is not None:
            camera.send_control(ti.CTRL_STREAM_DESC, message)
        largest = 0
        start_wall = None
        start_media = 0
        for packet in source.demux([s for s in (video, audio) if s is not None]):
            if packet.size == 0 or packet.dts is None:
                continue
            tb = packet.time_base
            dts_us = us(packet.dts, tb)
            pts_us = us(packet.pts if packet.pts is not None else packet.dts, tb)
            # Our own timing: each packet leaves when its decode time comes.
            if start_wall is None:
                start_wall, start_media = time.monotonic(), dts_us
            due = start_wall + (dts_us - start_media) / 1e6 / speed
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            data = bytes(packet)
            if packet.stream is video:
                info = ti.VideoInfo(
                    desc.video, packet.is_keyframe, len(data), ti.crc32(data), pts_us, dts_us, ti.now_us(),
                    desc if packet.is_keyframe else None,
                ).encode()  # fmt: skip
                if len(data) + len(info) >= 512 * 1024 and len(data) + len(info) > largest:
                    largest = len(data) + len(info)  # the viewer makes room for it first
                    camera.send_control(ti.CTRL_FRAME_SIZE, ti.u32s(largest))
                send_frame(camera, data, info, served)
            elif len(data) <= ti.AUDIO_DATA_MAX:
                info = ti.AudioInfo(desc.audio, len(data), ti.crc32(data), pts_us, ti.now_us()).encode()
                camera.send_audio(data, info)
                served.audio += 1
            else:
                served.skipped += 1
    camera.send_control(ti.CTRL_END_OF_STREAM, ti.u32s(served.video, served.audio))
    return served


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("file")
    p.add_argument("--listen", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("-p", "--port", type=int, default=0, help="UDP port; 0 picks one, printed")
    p.add_argument("-a", "--account", default="admin")
    p.add_argument("--password-file", required=True)
    p.add_argument("--passphrase-file", help="seal the session with the passphrase in this file")
    p.add_argument("--speed", type=float, default=1.0, help="play faster (2) or slower (0.5)")
    p.add_argument("--login-timeout", type=float, default=30.0)
    a = p.parse_args()

    passphrase = read_secret(a.passphrase_file) if a.passphrase_file else None
    with vidlane.Listener(a.listen, a.port, passphrase=passphrase) as listener:
        del passphrase
        print(f"camera: listening on {a.listen}:{listener.port}", flush=True)
        camera = vidlane.Camera.accept(
            listener, account=a.account, password=read_secret(a.password_file),
            timeout=a.login_timeout, linger=5.0,
        )  # fmt: skip
    with camera:
        print("camera: a viewer logged in", flush=True)
        try:
            served = serve(camera, a.file, a.speed)
        except vidlane.ChannelClosedError as exc:
            print(f"camera: the viewer left ({exc.message})", file=sys.stderr)
            return 0
        # Leave when the viewer has all of it: it closes (and the requests end), or 5 s pass.
        served.listener.join(5)
    print(
        f"camera: sent {served.video} video and {served.audio} audio frames"
        f" ({served.skipped} skipped, {served.key_requests} key-frame requests)",
        flush=True,
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
