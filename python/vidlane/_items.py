"""What a channel hands out and reports: frames, audio frames, control
messages, statistics, and the markers the receive steps return."""

from __future__ import annotations

from dataclasses import dataclass, field, fields
from typing import NamedTuple, Union

from . import _ffi

@dataclass(slots=True)
class Frame:
    """A video frame handed out by a viewer.

    ``data`` is ``bytes``, or a ``memoryview`` into the caller's buffer when one was
    given (valid until that buffer is used again). A frame that was ``lost`` has no
    data; an ``incomplete`` one holds what arrived at its offsets, zeros elsewhere
    (both are handed out only when asked for, see `Viewer.frames`)."""

    number: int
    data: Union[bytes, memoryview] = field(repr=False)
    info: bytes = b""
    lost: bool = False
    incomplete: bool = False

    @property
    def complete(self) -> bool:
        return not (self.lost or self.incomplete)


@dataclass(slots=True)
class AudioFrame:
    """An audio frame handed out in number order. A ``lost`` one has no data."""

    number: int
    data: bytes = field(repr=False)
    info: bytes = b""
    lost: bool = False


class Control(NamedTuple):
    """A control message: its type (256 and up are the application's) and data."""

    type: int
    data: bytes


class RecoveryState(NamedTuple):
    """Video chunk recovery of a channel: on at this end, and agreed by the peer at login."""

    enabled: bool
    peer_agreed: bool


@dataclass(frozen=True)
class ChannelStats:
    """A snapshot of a channel's counters (avGetChannelStats); the fields of
    AVChannelStats in vidlane_stats.h, named in snake case. ``version`` is the
    library's VIDLANE_STATS_VERSION; a field a library does not fill stays 0."""

    version: int = 0
    video_frames_queued: int = 0
    video_frames_refused: int = 0
    video_frames_sent: int = 0
    video_frames_delivered: int = 0
    video_frames_lost: int = 0
    video_frames_incomplete: int = 0
    packets_written: int = 0
    write_failures: int = 0
    packets_received: int = 0
    dropped_queue_full: int = 0
    dropped_stale: int = 0
    dropped_malformed: int = 0
    dropped_other: int = 0
    bytes_sent: int = 0
    bytes_received: int = 0
    audio_frames_sent: int = 0
    audio_frames_received: int = 0
    audio_resend_requested: int = 0
    audio_frames_resent: int = 0
    audio_frames_handed_out: int = 0
    audio_frames_lost: int = 0
    ioctrl_sent: int = 0
    ioctrl_retransmitted: int = 0
    ioctrl_acked: int = 0
    ioctrl_received: int = 0
    ioctrl_duplicates: int = 0
    send_queue_bytes: int = 0
    ioctrl_queue_bytes: int = 0
    last_rtt_ms: int = 0
    waits_blocked: int = 0
    waits_ready: int = 0
    rate_pauses: int = 0
    rate_paused_us: int = 0
    chunks_requested: int = 0
    chunks_resent: int = 0
    chunks_recovered: int = 0
    chunks_too_late: int = 0
    frames_repaired: int = 0
    requests_sent: int = 0
    recovery_rtt_us: int = 0
    chunks_not_resent: int = 0


# The dataclass's fields after version, one for one with the C fields.
_STATS_PAIRS = tuple(zip([f.name for f in fields(ChannelStats)][1:], _ffi.CHANNEL_STATS_FIELDS))

_NOTHING = object()  # nothing to hand out yet: wait
_END = object()  # the channel is closed: the iteration ends
# A loss passed over: the step looks again at once, without waiting.
_NOTHING_AFTER_LOSS = object()
