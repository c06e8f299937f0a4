#!/usr/bin/env python3
"""The least a Python viewer does: takes every frame into one buffer of its own
and checks it against the tools' information block; ends at the camera's
end-of-stream message. Prints "frames N bad M"."""

from __future__ import annotations

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples"))
import tools_info as ti  # noqa: E402

import vidlane  # noqa: E402


def main() -> int:
    port, password = int(sys.argv[1]), open(sys.argv[2]).read().strip()
    vidlane.set_receive_queue_limit(4096)
    frames = bad = 0
    end = None
    with vidlane.Viewer.connect("127.0.0.1", port, password=password) as viewer:
        buf = bytearray(1 << 20)
        for item in viewer.receive(buffer=buf, audio=False):
            if isinstance(item, vidlane.Frame):
                info = ti.VideoInfo.decode(item.info)
                frames += 1
                if info is None or info.crc != ti.crc32(item.data):
                    bad += 1
                item.data.release()
            elif item.type == ti.CTRL_END_OF_STREAM:
                end = ti.read_u32s(item.data, 2)[0]
            if end is not None and frames >= end:
                break
    print(f"frames {frames} bad {bad}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
