#!/usr/bin/env python3
"""One thread, one event loop, several cameras at once: each camera's video,
audio and control messages are read with ``async for`` (through the channel's
descriptor and loop.add_reader), checked against the tools' information blocks,
and, with --output-dir, recorded into a Matroska file per camera with PyAV.

    asyncio_viewer.py 127.0.0.1:5600 127.0.0.1:5601 --password-file cam.pw [-o DIR]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import sys
import time
from dataclasses import dataclass
from typing import Optional

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tools_info as ti  # noqa: E402
from pyav_viewer import Recorder, read_secret  # noqa: E402

import vidlane  # noqa: E402


@dataclass
class Tally:
    name: str
    video: int = 0
    video_bytes: int = 0
    video_bad: int = 0
    lost: int = 0
    audio: int = 0
    audio_bad: int = 0
    controls: int = 0
    end: Optional[tuple[int, int]] = None
    error: str = ""

    def done(self) -> bool:
        return self.end is not None and self.video + self.lost >= self.end[0] and self.audio >= self.end[1]

    def line(self) -> str:
        end = f"{self.end[0]}/{self.end[1]} announced" if self.end else "no end announced"
        text = (
            f"{self.name}: {self.video} video frames ({self.video_bytes} bytes, {self.video_bad} failed the"
            f" check, {self.lost} lost), {self.audio} audio frames ({self.audio_bad} failed the check),"
            f" {self.controls} control messages; {end}"
        )
        return text + (f"; {self.error}" if self.error else "")


async def video(viewer: vidlane.Viewer, tally: Tally, recorder: Optional[Recorder], finished: asyncio.Event):
    async for frame in viewer.frames(lost=True):
        if not frame.complete:
            tally.lost += 1
        else:
            info = ti.VideoInfo.decode(frame.info)
            tally.video += 1
            tally.video_bytes += len(frame.data)
            if info is not None and (info.data_size != len(frame.data) or info.crc != ti.crc32(frame.data)):
                tally.video_bad += 1
            elif recorder is not None:
                recorder.write_video(frame)
        if tally.done():
            break
    finished.set()


async def audio(viewer: vidlane.Viewer, tally: Tally, recorder: Optional[Recorder], finished: asyncio.Event):
    async for frame in viewer.audio(info_size=ti.AUDIO_INFO_SIZE):
        info = ti.AudioInfo.decode(frame.info)
        tally.audio += 1
        if info is not None and (info.data_size != len(frame.data) or info.crc != ti.crc32(frame.data)):
            tally.audio_bad += 1
        elif recorder is not None and info is not None:
            recorder.write_audio(frame.data, info.pts_us)
        if tally.done():
            break
    finished.set()


async def controls(viewer: vidlane.Viewer, tally: Tally, recorder: Optional[Recorder], finished: asyncio.Event):
    async for message in viewer.controls():
        tally.controls += 1
        if message.type == ti.CTRL_END_OF_STREAM:
            tally.end = ti.read_u32s(message.data, 2)
            if tally.done():
                break
        elif message.type == ti.CTRL_STREAM_DESC and recorder is not None:
            desc = ti.decode_stream_desc_message(message.data)
            if desc is not None:
                recorder.open(desc)
    finished.set()


async def watch(address: str, args: argparse.Namespace, password: str, passphrase: Optional[str]) -> Tally:
    host, _, port = address.rpartition(":")
    tally = Tally(address)
    recorder = None
    if args.output_dir:
        recorder = Recorder(os.path.join(args.output_dir, address.replace(":", "_").strip("[]") + ".mkv"))
    try:
        viewer = await vidlane.Viewer.aconnect(host.strip("[]"), int(port), password=password, passphrase=passphrase)
    except vidlane.Error as exc:
        tally.error = f"not reached: {exc.message}"
        return tally
    async with viewer:
        finished = asyncio.Event()
        tasks = [asyncio.create_task(part(viewer, tally, recorder, finished)) for part in (video, audio, controls)]
        # Done when the camera's announced frames are all in, or one part ended
        # because the channel closed.
        deadline = None if not args.duration else time.monotonic() + args.duration
        while not tally.done() and not all(t.done() for t in tasks):
            try:
                timeout = None if deadline is None else max(0.0, deadline - time.monotonic())
                await asyncio.wait_for(finished.wait(), timeout)
            except asyncio.TimeoutError:
                break
            finished.clear()
            if viewer.closed_by is not None:
                break
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
    if recorder is not None:
        recorder.close()
    return tally


async def main_async(args: argparse.Namespace) -> list[Tally]:
    password = read_secret(args.password_file)
    passphrase = read_secret(args.passphrase_file) if args.passphrase_file else None
    return await asyncio.gather(*(watch(a, args, password, passphrase) for a in args.cameras))


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("cameras", nargs="+", metavar="HOST:PORT")
    p.add_argument("--password-file", required=True)
    p.add_argument("--passphrase-file")
    p.add_argument("-o", "--output-dir", help="record each camera into DIR/HOST_PORT.mkv")
    p.add_argument("-t", "--duration", type=float, default=0, help="stop after S seconds (0: at the end)")
    args = p.parse_args()
    vidlane.set_receive_queue_limit(4096)
    tallies = asyncio.run(main_async(args))
    for t in tallies:
        print(t.line(), flush=True)
    ok = all(t.video and not t.video_bad and not t.audio_bad and not t.error for t in tallies)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
