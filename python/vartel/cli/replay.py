"""`vartel replay`: the frames of a trace sent again with their original
timing, as canplayer sends a candump log."""
from __future__ import annotations

import argparse
import sys
import time
from typing import Any, Iterable, Iterator, TextIO, Tuple

from ..io.candump import LogFrame
from ..io.formats import FORMATS
from ..wire import CAN_ERR_FLAG, CANFD_BRS
from ._common import CliError, add_live_options, command_parser, open_host, open_trace, \
    positive_seconds


def replay_schedule(frames: Iterable[LogFrame], speed: float) -> Iterator[Tuple[float, LogFrame]]:
    """(delay_s before the frame, frame) pairs with canplayer's timing:
    each frame at its log time relative to the first, divided by `speed`;
    frames without a timestamp go at once. Lazy: frames are read as they
    are due."""
    if speed <= 0:
        raise CliError("--speed must be above 0")
    return _schedule(frames, speed)


def _schedule(frames: Iterable[LogFrame], speed: float) -> Iterator[Tuple[float, LogFrame]]:
    start = None
    last = 0.0
    for f in frames:
        if f.timestamp_ns is not None:
            if start is None:
                start = f.timestamp_ns
            last = (f.timestamp_ns - start) / 1e9 / speed
        yield last, f


def run(args: argparse.Namespace, out: TextIO) -> int:
    reader = open_trace(args.file, "replay", args.format)
    counts = {"sent": 0, "skipped": 0}

    def sendable() -> Iterator[LogFrame]:
        for f in reader:
            if f.can_id & CAN_ERR_FLAG:
                counts["skipped"] += 1
            else:
                yield f

    try:
        with open_host(args) as host:
            t0 = time.monotonic()
            for at, f in replay_schedule(sendable(), args.speed):
                wait = t0 + at - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                host.send_raw(f.can_id, f.data, fd=f.fd, brs=bool(f.flags & CANFD_BRS))
                counts["sent"] += 1
    finally:
        reader.close()
        print("replay: %d frames sent%s" % (counts["sent"], ", %d error frames skipped"
                                            % counts["skipped"] if counts["skipped"] else ""),
              file=sys.stderr)
    return reader.verdict()


def add_parser(sub: Any) -> argparse.ArgumentParser:
    p = command_parser(sub, "replay", "send a log with its timing",
                       "Sends the frames of a log with their original timing (like canplayer); "
                       "error frames and unreadable lines are skipped and reported.",
                       ["vartel replay run.log --speed 2"])
    add_live_options(p)
    p.add_argument("file", help="log file, or - for stdin")
    p.add_argument("--format", choices=FORMATS,
                   help="trace format (default: from the file's suffix, else a candump log): "
                        + ", ".join(FORMATS))
    p.add_argument("--speed", type=positive_seconds, default=1.0,
                   help="time factor, 2 = twice as fast (default: 1)")
    p.set_defaults(func=run)
    return p
