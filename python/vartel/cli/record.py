"""`vartel record`: the traffic of an interface into a candump -L log (or
another trace format), every frame taken on disk at the end."""
from __future__ import annotations

import argparse
import time
from typing import Any, Dict, Optional, Protocol, Sequence, TextIO

from ..io.candump import LogFrame, is_fd
from ..io.formats import FORMATS, TraceError
from ..io.log_writer import LogWriter, WriteFailed
from ..io.formats import split_compression
from ..io.traces import TraceWriter, output_format
from ._common import (CliError, StopOnSignal, add_bounded_options, add_live_options,
                      command_parser, open_host, say)

# record: the socket's receive buffer and its own queue, both large so that
# a burst the disk cannot take at once waits in memory instead of being lost.
RECORD_RCVBUF_BYTES = 64 << 20
RECORD_QUEUE_FRAMES = 1 << 20
RECORD_BATCH_FRAMES = 4096
IDLE_S = 0.2  # a receive wait this long without frames: flush the output
FLUSH_S = 1.0  # and at least this often while frames keep coming


class _Target(Protocol):
    """The output of record: a candump log (io.log_writer.LogWriter) or a
    _TraceTarget. A write error is WriteFailed."""

    @property
    def lines(self) -> int: ...

    def write_frames(self, batch: Sequence[Any], channel: str) -> None: ...

    def flush(self) -> None: ...

    def close(self) -> None: ...


class _TraceTarget:
    """The output of record in another tool's format (io.traces.TraceWriter);
    the same calls as LogWriter."""

    def __init__(self, path: str, fmt: str) -> None:
        if path == "-":
            raise CliError("record --format %s writes a file, not stdout" % fmt)
        try:
            self.writer = TraceWriter(path, fmt, atomic=False)  # on disk as it comes
        except OSError as e:
            raise CliError("cannot write %s: %s" % (path, e.strerror or e)) from None
        self.failed = False

    @property
    def lines(self) -> int:
        """Frames in the file (exact for pcapng; python-can's writers buffer
        on their own: there the frames handed to them)."""
        return self.writer.written

    def write_frames(self, batch: Sequence[Any], channel: str) -> None:
        try:
            for f in batch:
                self.writer.write(LogFrame(f.timestamp_ns, channel, f.can_id, f.data, is_fd(f),
                                           f.flags, 0))
        except OSError as e:
            self.failed = True
            raise WriteFailed(e) from None
        except TraceError:  # a frame this format cannot hold (a FAILURE for main)
            self.failed = True
            raise

    def flush(self) -> None:
        try:
            self.writer.flush()
        except OSError as e:
            self.failed = True
            raise WriteFailed(e) from None

    def close(self) -> None:
        try:
            self.writer.close()
        except OSError as e:
            if not self.failed:
                raise WriteFailed(e) from None
        for note in self.writer.notes():
            say("vartel record: %s" % note)


def run(args: argparse.Namespace, out: TextIO) -> int:
    # The interface first: a bad --channel must not truncate the output file.
    host = open_host(args, rcvbuf_bytes=RECORD_RCVBUF_BYTES, queue_size=1, reconnect=True)
    counts = {"frames": 0, "kernel": 0, "queue": 0}
    failure: Optional[OSError] = None
    target: Optional[_Target] = None
    try:
        fmt = output_format(args.output, args.format)
        if split_compression(args.output)[1] is not None:
            raise CliError("record writes %s uncompressed, as it comes (compress it after, or "
                           "`vartel convert` it to a compressed name)" % args.output)
        target = LogWriter(args.output, out) if fmt == "candump" else \
            _TraceTarget(args.output, fmt)
        try:
            with StopOnSignal() as stop, \
                    host.subscribe(raw=True, queue_size=RECORD_QUEUE_FRAMES) as sub:
                say("record: recording %s to %s" % (args.channel, args.output))
                try:
                    _record_loop(args, sub, target, stop, counts)
                finally:
                    counts["queue"] = sub.dropped
                    counts["kernel"] = host.stats.dropped_kernel
        except WriteFailed as e:
            failure = e.error
        finally:
            try:
                target.close()
            except WriteFailed as e:
                failure = failure or e.error
    finally:
        host.close()
        dropped = counts["kernel"] + counts["queue"]
        # The frames in the file, not those taken: after a write error the
        # rest never reached it.
        written = counts["frames"] if target is None else target.lines
        say("record: %d frames, %d dropped (kernel %d, queue %d)"
            % (written, dropped, counts["kernel"], counts["queue"]))
    if failure is not None:
        raise CliError("cannot write %s: %s; the log ends early"
                       % (args.output, failure.strerror or failure))
    if dropped and not args.allow_drops:
        raise CliError("%d frames were lost (--allow-drops to accept that)" % dropped)
    return 0


def _record_loop(args: argparse.Namespace, sub: Any, target: _Target, stop: StopOnSignal,
                 counts: Dict[str, int]) -> None:
    """Takes frames in batches and writes them until --count, --seconds or a
    signal; then writes what the queue still holds (up to --count) and
    flushes. `counts["frames"]` is the number of frames handed to `target`
    (`target.lines`: of those, the ones in the file)."""
    deadline = time.monotonic() + args.seconds if args.seconds else None
    channel = args.channel

    def left() -> int:
        if args.count is None:
            return RECORD_BATCH_FRAMES
        return min(RECORD_BATCH_FRAMES, int(args.count) - counts["frames"])

    flushed = time.monotonic()
    while stop.signum is None and left() > 0:
        wait = IDLE_S
        now = time.monotonic()
        if deadline is not None:
            wait = min(wait, deadline - now)
            if wait <= 0:
                break
        batch = sub.receive_batch(left(), wait)
        if batch:
            target.write_frames(batch, channel)
            counts["frames"] += len(batch)
        # On disk within FLUSH_S under a trickle too, not only when idle.
        if not batch or now - flushed > FLUSH_S:
            target.flush()
            flushed = now
    # Frames already taken from the bus are written, not lost, at the stop.
    while left() > 0:
        batch = sub.receive_batch(left(), 0)
        if not batch:
            break
        target.write_frames(batch, channel)
        counts["frames"] += len(batch)
    target.flush()


def add_parser(sub: Any) -> argparse.ArgumentParser:
    p = command_parser(sub, "record", "write a candump -L log",
                       "Writes every frame on the interface as candump -L writes it (canplayer "
                       "and decode read it) until --count, --seconds, or SIGINT/SIGTERM/SIGHUP; "
                       "every frame taken is on disk at the end. Ends with 'record: N frames, M "
                       "dropped (kernel K, queue Q)' on stderr and exits 1 when frames were lost.",
                       ["vartel record -o run.log --seconds 60",
                        "vartel record -c can1 -o - | vartel decode -"])
    add_live_options(p)
    add_bounded_options(p)
    p.add_argument("-o", "--output", required=True, help="log file ('-' for stdout)")
    p.add_argument("--format", choices=FORMATS,
                   help="file format (default: from the file's suffix, else candump); "
                        "pcapng opens in Wireshark and tshark")
    p.add_argument("--allow-drops", action="store_true",
                   help="exit 0 even when the kernel or the queue dropped frames")
    p.set_defaults(func=run)
    return p
