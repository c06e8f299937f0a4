"""The frame-information blocks and control messages of Vidlane's own tools
(vidlane-camera, vidlane-viewer; docs/tools.md), so that the Python examples and
the tools work with one another. All little-endian."""

from __future__ import annotations

import struct
import time
import zlib
from dataclasses import dataclass, field
from typing import Optional

VERSION = 1
FLAG_KEY, FLAG_DESC = 1, 2

VIDEO_CODECS = {"h264": 1, "hevc": 2}
AUDIO_CODECS = {"aac": 1, "opus": 2, "pcm_s16le": 3}
VIDEO_NAMES = {v: k for k, v in VIDEO_CODECS.items()}
AUDIO_NAMES = {v: k for k, v in AUDIO_CODECS.items()}

CTRL_KEY_FRAME_REQUEST = 0x1000  # viewer to camera: u32 number of the frame lost
CTRL_END_OF_STREAM = 0x1001  # camera to viewer: u32 video frames, u32 audio frames sent
CTRL_BUSY = 0x1002  # camera to viewer: u32 viewers served
CTRL_STREAM_DESC = 0x1003  # camera to viewer: version byte and the description
CTRL_FRAME_SIZE = 0x1004  # camera to viewer: u32 size of the next, larger frame

AUDIO_INFO_SIZE = 24
AUDIO_DATA_MAX = 1280 - AUDIO_INFO_SIZE

_VIDEO_FIXED = struct.Struct("<BBBBIIIqqqHH")  # 44 bytes
_DESC_FIXED = struct.Struct("<BBHIIIBBHHH")  # 24 bytes
_AUDIO = struct.Struct("<BBHIqq")  # 24 bytes


def crc32(data) -> int:
    """CRC-32 (IEEE), as the tools compute it."""
    return zlib.crc32(data) & 0xFFFFFFFF


def now_us() -> int:
    return time.time_ns() // 1000


@dataclass
class StreamDesc:
    video: int = 0
    width: int = 0
    height: int = 0
    video_extra: bytes = b""
    audio: int = 0
    sample_rate: int = 0
    channels: int = 0
    initial_padding: int = 0
    audio_extra: bytes = b""

    def encode(self) -> bytes:
        return (
            _DESC_FIXED.pack(
                self.video, self.audio, 0, self.width, self.height, self.sample_rate,
                self.channels, 0, self.initial_padding, len(self.video_extra), len(self.audio_extra),
            )
            + self.video_extra
            + self.audio_extra
        )  # fmt: skip

    @classmethod
    def decode(cls, b: bytes) -> tuple["StreamDesc", int]:
        """The description at the start of b, and the bytes it took."""
        (video, audio, _, width, height, rate, channels, _, padding, vlen, alen) = _DESC_FIXED.unpack_from(b)
        end = _DESC_FIXED.size + vlen + alen
        if len(b) < end:
            raise ValueError("short stream description")
        vx = bytes(b[_DESC_FIXED.size : _DESC_FIXED.size + vlen])
        ax = bytes(b[_DESC_FIXED.size + vlen : end])
        return cls(video, width, height, vx, audio, rate, channels, padding, ax), end


@dataclass
class VideoInfo:
    codec: int
    key: bool
    data_size: int
    crc: int
    pts_us: int
    dts_us: int
    sent_us: int = 0
    desc: Optional[StreamDesc] = field(default=None, repr=False)

    def encode(self) -> bytes:
        desc = self.desc.encode() if self.desc else b""
        flags = (FLAG_KEY if self.key else 0) | (FLAG_DESC if self.desc else 0)
        fixed = _VIDEO_FIXED.pack(
            VERSION, self.codec, flags, 0, self.data_size, self.crc, 0,
            self.pts_us, self.dts_us, self.sent_us, len(desc), 0,
        )  # fmt: skip
        return fixed + desc

    @classmethod
    def decode(cls, b: bytes) -> Optional["VideoInfo"]:
        """None when b is no block of this version, or its lengths do not add up."""
        if len(b) < _VIDEO_FIXED.size or b[0] != VERSION:
            return None
        (_, codec, flags, _, size, crc, _, pts, dts, sent, desc_size, _) = _VIDEO_FIXED.unpack_from(b)
        rest = b[_VIDEO_FIXED.size :]
        if len(rest) != desc_size:
            return None
        desc = None
        if flags & FLAG_DESC:
            desc, used = StreamDesc.decode(rest)
            if used != len(rest):
                return None
        elif desc_size:
            return None
        return cls(codec, bool(flags & FLAG_KEY), size, crc, pts, dts, sent, desc)


@dataclass
class AudioInfo:
    codec: int
    data_size: int
    crc: int
    pts_us: int
    sent_us: int = 0

    def encode(self) -> bytes:
        return _AUDIO.pack(VERSION, self.codec, self.data_size, self.crc, self.pts_us, self.sent_us)

    @classmethod
    def decode(cls, b: bytes) -> Optional["AudioInfo"]:
        if len(b) < AUDIO_INFO_SIZE or b[0] != VERSION:
            return None
        _, codec, size, crc, pts, sent = _AUDIO.unpack_from(b)
        return cls(codec, size, crc, pts, sent)


def stream_desc_message(desc: StreamDesc) -> Optional[bytes]:
    """The 0x1003 message's data, or None when it does not fit a control message
    (the key frames carry the description anyway)."""
    data = bytes([VERSION]) + desc.encode()
    return data if len(data) <= 1020 else None


def decode_stream_desc_message(data: bytes) -> Optional[StreamDesc]:
    if not data or data[0] != VERSION:
        return None
    try:
        desc, used = StreamDesc.decode(data[1:])
    except (ValueError, struct.error):
        return None
    return desc if used == len(data) - 1 else None


def u32s(*values: int) -> bytes:
    return struct.pack(f"<{len(values)}I", *values)


def read_u32s(data: bytes, count: int) -> tuple[int, ...]:
    return struct.unpack_from(f"<{count}I", data)
