"""`vartel replay`: the frames of a trace sent again with their original
timing, as canplayer sends a candump log."""
from __future__ import annotations

import argparse
import time
from typing import Any, Dict, Iterable, Iterator, Optional, TextIO, Tuple

from ..host import Host
from ..io.candump import LogFrame
from ..io.fit import Fit
from ..io.formats import FORMATS
from ..io.log_reader import LogReader
from ..wire import CAN_ERR_FLAG, CANFD_BRS, CANFD_ESI
from ._common import (BadArgument, CliError, add_live_options, command_parser, nonneg_int,
                      open_host, open_trace, positive_seconds, say)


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


def parse_mapping(text: str) -> Tuple[str, str]:
    """canplayer's interface assignment 'WRITE=LOG' -> (WRITE, LOG): the
    frames the log has on interface LOG are sent on WRITE."""
    write, sep, log = text.partition("=")
    if not sep or not write or not log or "=" in log:
        raise BadArgument("bad interface assignment %r (WRITE_IF=LOG_IF, as vcan0=can0)" % text)
    return write, log


def parse_loops(text: str) -> int:
    """--loop: a count of 1 or more, or 'i' (0: without end)."""
    if text == "i":
        return 0
    n = nonneg_int(text)
    if n < 1:
        raise BadArgument("must be 1 or more, or i: %r" % text)
    return n


def _targets(args: argparse.Namespace) -> Dict[str, str]:
    """Log interface -> the interface it is sent on (--map); {} without."""
    targets: Dict[str, str] = {}
    for write, log in args.map or ():
        if log in targets and targets[log] != write:
            raise CliError("log interface %s is assigned twice (%s, %s)"
                           % (log, targets[log], write))
        targets[log] = write
    return targets


def run(args: argparse.Namespace, out: TextIO) -> int:
    targets = _targets(args)
    if args.loop != 1 and args.file == "-":
        raise CliError("--loop reads the file again: not stdin")
    counts = {"sent": 0, "skipped": 0, "unmapped": 0, "dlc8": 0}
    fit = Fit("candump")  # what a socket takes: no remote CAN FD frame, names canN
    hosts: Dict[str, Host] = {}
    verdict = 0
    # The trace first: a file that does not open is said before the bus is.
    reader: Optional[LogReader] = open_trace(args.file, "replay", args.format)
    try:
        for channel in sorted(set(targets.values())) or [args.channel]:
            hosts[channel] = open_host(argparse.Namespace(**dict(vars(args), channel=channel)))
        default = None if targets else hosts[args.channel]
        loop = 0
        while args.loop == 0 or loop < args.loop:
            loop += 1
            if reader is None:
                reader = open_trace(args.file, "replay", args.format)
            played, frames = _play(reader, args.speed, targets, hosts, default, fit, counts)
            reader = None
            verdict |= played
            if not frames:
                break  # an empty trace: nothing to loop over
    finally:
        if reader is not None:
            reader.close()
        for host in hosts.values():
            host.close()
        say("replay: %d frames sent%s" % (counts["sent"], "".join(
            ", %d %s" % (counts[key], what) for key, what in (
                ("skipped", "error frames skipped"),
                ("unmapped", "frames of unassigned interfaces skipped"),
                ("dlc8", "classic frames with DLC 9-15 sent with DLC 8")) if counts[key])))
        for note in fit.notes():
            say("vartel replay: %s" % note)
    return verdict


def _play(reader: LogReader, speed: float, targets: Dict[str, str], hosts: Dict[str, Host],
          default: Optional[Host], fit: Fit, counts: Dict[str, int]) -> Tuple[int, int]:
    """One pass over the trace, closed at the end: (the reader's verdict,
    the frames read)."""
    frames = 0

    def sendable() -> Iterator[LogFrame]:
        nonlocal frames
        for f in reader:
            frames += 1
            if f.can_id & CAN_ERR_FLAG:
                counts["skipped"] += 1
            else:
                yield f

    try:
        t0 = None
        for at, f in replay_schedule(sendable(), speed):
            if t0 is None:
                # The clock starts with the first frame in hand: opening and
                # reading a trace (python-can's import) takes no frame's time.
                t0 = time.monotonic()
            f = fit.frame(f)
            host = default or hosts.get(targets.get(f.channel or "", ""))
            if host is None:
                counts["unmapped"] += 1
                continue
            wait = t0 + at - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            counts["dlc8"] += f.dlc is not None
            host.send_raw(f.can_id, f.data, fd=f.fd, brs=bool(f.flags & CANFD_BRS),
                          esi=bool(f.flags & CANFD_ESI))
            counts["sent"] += 1
    finally:
        reader.close()
    return reader.verdict(), frames


def add_parser(sub: Any) -> argparse.ArgumentParser:
    p = command_parser(sub, "replay", "send a log with its timing",
                       "Sends the frames of a trace with their original timing from its first "
                       "frame (like canplayer), BRS and ESI as recorded; error frames and "
                       "unreadable lines are skipped and reported. Without --map every frame "
                       "goes to --channel; with --map (canplayer's WRITE_IF=LOG_IF "
                       "assignments) each goes to its log interface's assignment, and frames "
                       "of an interface without one are skipped, as canplayer skips them.",
                       ["vartel replay run.log --speed 2",
                        "vartel replay bench.asc -m vcan0=can0 -m vcan1=can1 --loop i"])
    add_live_options(p)
    p.add_argument("file", help="trace file, or - for a candump log on stdin")
    p.add_argument("--format", choices=FORMATS,
                   help="trace format (default: from the file's suffix, else a candump log): "
                        + ", ".join(FORMATS))
    p.add_argument("--speed", type=positive_seconds, default=1.0,
                   help="time factor, 2 = twice as fast (default: 1)")
    p.add_argument("--map", "-m", action="append", type=parse_mapping, metavar="WRITE_IF=LOG_IF",
                   help="send the frames logged on LOG_IF on WRITE_IF (several allowed; "
                        "frames of other interfaces are skipped)")
    p.add_argument("--loop", "-l", type=parse_loops, default=1, metavar="N",
                   help="play the trace N times, 'i' without end (default: 1)")
    p.set_defaults(func=run)
    return p
