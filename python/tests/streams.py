"""The test streams: what a test camera sends, computed the same way by the
receiver, so that it can check every byte."""

from __future__ import annotations

import random

CONTROL_DONE = 0x7000  # viewer to camera: all received, you may stop
CONTROL_BASE = 0x1100
AUDIO_INFO_SIZE = 8
BIG_FRAME = 1_500_000  # above the viewer's first buffer (1 MiB): it must grow


def frame_size(n: int) -> int:
    if n == 7:
        return BIG_FRAME
    return 1 + (n * 7919) % 120_000


def frame(stream: int, n: int) -> bytes:
    return random.Random(stream * 1_000_003 + n).randbytes(frame_size(n))


def frame_info(stream: int, n: int) -> bytes:
    return b"s%d-frame-%d" % (stream, n) * (1 + n % 3)


def audio(stream: int, n: int) -> bytes:
    return random.Random(-(stream * 1_000_003 + n) - 1).randbytes(1 + (n * 37) % 1000)


def audio_info(stream: int, n: int) -> bytes:
    return (stream * 100_000 + n).to_bytes(AUDIO_INFO_SIZE, "little")


def control(stream: int, n: int, direction: str) -> tuple[int, bytes]:
    data = random.Random(f"{direction}{stream}-{n}").randbytes((n * 53) % 1021)
    return CONTROL_BASE + n, data
