#!/usr/bin/env python3
"""A viewer that records what a camera sends into a Matroska file with PyAV.

Each video frame is checked against its information block (size and CRC-32)
and written unchanged, from the first key frame on; audio from its first frame.
Works with vidlane-camera and pyav_camera.py.

    pyav_viewer.py --port 5600 --password-file cam.pw -o received.mkv [--passphrase-file cam.key]
"""

from __future__ import annotations

import argparse
import io
import os
import struct
import sys
import threading
import time
from fractions import Fraction
from typing import Optional

import av
import av.logging

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tools_info as ti  # noqa: E402

import vidlane  # noqa: E402

MICROS = Fraction(1, 1_000_000)


def read_secret(path: str) -> str:
    with open(path, encoding="utf-8") as f:
        return f.read().removesuffix("\n").removesuffix("\r")


# PyAV (10, Debian 12) cannot give an output stream codec parameters of its own
# (the codec configuration of a stream it does not encode), but it copies them
# from the stream of an input. So the description becomes the header of a small
# Matroska file in memory, whose streams are the templates of the output's.
def _ebml(element_id: int, payload: bytes) -> bytes:
    id_bytes = element_id.to_bytes((element_id.bit_length() + 7) // 8, "big")
    return id_bytes + b"\x01" + len(payload).to_bytes(7, "big") + payload


def _uint(element_id: int, value: int) -> bytes:
    return _ebml(element_id, value.to_bytes(8, "big"))


def _text(element_id: int, value: str) -> bytes:
    return _ebml(element_id, value.encode("ascii"))


_MKV_CODECS = {"h264": "V_MPEG4/ISO/AVC", "hevc": "V_MPEGH/ISO/HEVC", "aac": "A_AAC",
               "opus": "A_OPUS", "pcm_s16le": "A_PCM/INT/LIT"}  # fmt: skip


def template_container(desc: ti.StreamDesc) -> av.container.InputContainer:
    tracks = b""
    number = 1
    if desc.video:
        entry = _uint(0xD7, number) + _uint(0x73C5, number) + _uint(0x83, 1)
        entry += _text(0x86, _MKV_CODECS[ti.VIDEO_NAMES[desc.video]])
        if desc.video_extra:
            entry += _ebml(0x63A2, desc.video_extra)
        entry += _ebml(0xE0, _uint(0xB0, desc.width) + _uint(0xBA, desc.height))
        tracks += _ebml(0xAE, entry)
        number += 1
    if desc.audio:
        entry = _uint(0xD7, number) + _uint(0x73C5, number) + _uint(0x83, 2)
        entry += _text(0x86, _MKV_CODECS[ti.AUDIO_NAMES[desc.audio]])
        if desc.audio_extra:
            entry += _ebml(0x63A2, desc.audio_extra)
        audio = _ebml(0xB5, struct.pack(">d", float(desc.sample_rate))) + _uint(0x9F, max(1, desc.channels))
        if ti.AUDIO_NAMES[desc.audio] == "pcm_s16le":
            audio += _uint(0x6264, 16)
        entry += _ebml(0xE1, audio)
        tracks += _ebml(0xAE, entry)
    header = _ebml(0x1A45DFA3, _uint(0x4286, 1) + _uint(0x42F7, 1) + _uint(0x42F2, 4) + _uint(0x42F3, 8)
                   + _text(0x4282, "matroska") + _uint(0x4287, 4) + _uint(0x4285, 2))  # fmt: skip
    info = _ebml(0x1549A966, _uint(0x2AD7B1, 1_000_000))
    # An empty cluster: the demuxer reads the header up to the first one.
    segment = _ebml(0x18538067, info + _ebml(0x1654AE6B, tracks) + _ebml(0x1F43B675, _uint(0xE7, 0)))
    # Its streams have no frames to probe: the demuxer's warning about that is no news.
    level = av.logging.get_level()
    av.logging.set_level(av.logging.ERROR)
    try:
        return av.open(io.BytesIO(header + segment), format="matroska")
    finally:
        av.logging.set_level(level)


class Recorder:
    """The output file: opened once the stream description is known; video from the
    first key frame. One lock, for callers that write from several threads."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.lock = threading.Lock()
        self.out: Optional[av.container.OutputContainer] = None
        self.video = self.audio = None
        self.pending_audio: list[tuple[bytes, int]] = []
        self.waiting_key = True
        self.written_video = self.written_audio = 0
        self.corrupt = self.skipped = 0

    def open(self, desc: ti.StreamDesc) -> None:
        with self.lock:
            if self.out is not None:
                return
            templates = template_container(desc)
            self.out = av.open(self.path, "w", format="matroska")
            for stream in templates.streams:
                made = self.out.add_stream(template=stream)
                if stream.type == "video":
                    self.video = made
                else:
                    self.audio = made
            templates.close()
            pending, self.pending_audio = self.pending_audio, []
        for data, pts in pending:
            self.write_audio(data, pts)

    def _mux(self, stream, data: bytes, pts: int, dts: int, key: bool) -> None:
        packet = av.Packet(data)
        packet.pts, packet.dts, packet.time_base = pts, dts, MICROS
        try:
            packet.is_keyframe = key  # a newer PyAV can mark it; 10 cannot
        except AttributeError:
            pass
        packet.stream = stream
        self.out.mux(packet)

    def write_video(self, frame: vidlane.Frame) -> bool:
        info = ti.VideoInfo.decode(frame.info)
        data = frame.data
        if info is None or info.data_size != len(data) or info.crc != ti.crc32(data):
            self.corrupt += 1
            self.waiting_key = True
            return False
        if info.desc is not None:
            self.open(info.desc)
        with self.lock:
            if self.out is None or self.video is None or (self.waiting_key and not info.key):
                self.skipped += 1
                return False
            self.waiting_key = False
            self._mux(self.video, bytes(data), info.pts_us, info.dts_us, info.key)
            self.written_video += 1
        return True

    def write_audio(self, data: bytes, pts_us: int) -> None:
        with self.lock:
            if self.out is None:
                self.pending_audio.append((data, pts_us))
                return
            if self.audio is not None:
                self._mux(self.audio, data, pts_us, pts_us, True)
                self.written_audio += 1

    def close(self) -> None:
        with self.lock:
            if self.out is not None:
                self.out.close()
                self.out = None


def record(viewer: vidlane.Viewer, recorder: Recorder, duration: Optional[float]) -> dict:
    """Takes everything from one thread, through one wait on the channel; ends when
    the camera's announced frames are all in, the channel closes or the duration
    is over."""
    state = {"end": None, "video": 0, "audio": 0, "lost": 0, "audio_lost": 0}
    start = time.monotonic()
    items = viewer.receive(audio_info_size=ti.AUDIO_INFO_SIZE, lost=True, timeout=0.25)
    while True:
        if duration and time.monotonic() - start > duration:
            break
        end = state["end"]
        if end and state["video"] + state["lost"] >= end[0] and state["audio"] + state["audio_lost"] >= end[1]:
            break
        try:
            item = next(items)
        except vidlane.TimeoutError:
            continue
        except StopIteration:
            break
        if isinstance(item, vidlane.Frame):
            if item.complete:
                state["video"] += 1
                recorder.write_video(item)
                continue
            state["lost"] += 1
            recorder.waiting_key = True
            try:  # a camera may resend from a key frame; a file camera sends the next one
                viewer.send_control(ti.CTRL_KEY_FRAME_REQUEST, ti.u32s(item.number))
            except vidlane.Error:
                pass
        elif isinstance(item, vidlane.AudioFrame):
            if item.lost:
                state["audio_lost"] += 1
                continue
            state["audio"] += 1
            info = ti.AudioInfo.decode(item.info)
            if info is not None and info.data_size == len(item.data) and info.crc == ti.crc32(item.data):
                recorder.write_audio(item.data, info.pts_us)
        elif item.type == ti.CTRL_STREAM_DESC:
            desc = ti.decode_stream_desc_message(item.data)
            if desc is not None:
                recorder.open(desc)
        elif item.type == ti.CTRL_FRAME_SIZE:
            (size,) = ti.read_u32s(item.data, 1)
            vidlane.set_receive_queue_limit(min(256 << 10, (2 * size + (256 << 10)) // 1024))
        elif item.type == ti.CTRL_END_OF_STREAM:
            state["end"] = ti.read_u32s(item.data, 2)
        elif item.type == ti.CTRL_BUSY:
            print("viewer: the camera is busy", file=sys.stderr)
            break
    return state


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("-p", "--port", type=int, required=True)
    p.add_argument("-a", "--account", default="admin")
    p.add_argument("--password-file", required=True)
    p.add_argument("--passphrase-file")
    p.add_argument("-o", "--output", default="received.mkv")
    p.add_argument("-t", "--duration", type=float, default=0, help="stop after S seconds (0: at the end)")
    a = p.parse_args()

    vidlane.set_receive_queue_limit(4096)
    recorder = Recorder(a.output)
    passphrase = read_secret(a.passphrase_file) if a.passphrase_file else None
    try:
        viewer = vidlane.Viewer.connect(
            a.host, a.port, account=a.account, password=read_secret(a.password_file), passphrase=passphrase,
        )  # fmt: skip
    except vidlane.LoginRefusedError as exc:
        print(f"viewer: refused: {exc.message}", file=sys.stderr)
        return 4
    except vidlane.Error as exc:
        print(f"viewer: cannot reach the camera at {a.host}:{a.port}: {exc.message}", file=sys.stderr)
        return 3
    del passphrase
    with viewer:
        state = record(viewer, recorder, a.duration)
        stats = viewer.stats()
    recorder.close()
    print(
        f"viewer: {state['video']} video frames ({recorder.written_video} written, {state['lost']} lost,"
        f" {recorder.corrupt} corrupt), {state['audio']} audio frames ({recorder.written_audio} written);"
        f" library: {stats.video_frames_delivered} delivered",
        flush=True,
    )
    return 0 if recorder.written_video or recorder.written_audio else 1


if __name__ == "__main__":
    sys.exit(main())
