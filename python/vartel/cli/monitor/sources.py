"""Where the monitor's frames come from: a live bus (`LiveSource`, one raw
subscription of a `vartel.Host`) or a trace replayed at its recorded pace
(`ReplaySource`). Both give batches of frames (`take`), the time the screen
counts ages from (`now_ns`), the bus line and, once they can go on no
longer, a `failure` reason.

Threads: a source belongs to the thread that calls `take` (the monitor's
main thread); a LiveSource's `host` is also used by command threads, which
only send through it (Host is thread-safe).
"""
from __future__ import annotations

import argparse
import errno
import os
import stat
import time
from typing import Any, Callable, Iterator, List, Optional, Protocol

from ...io import candump
from ...errors import BusError
from ...protocol import message_from_fields
from ...io.formats import TraceError, format_of
from ...io.traces import read_trace
from ...wire import BROADCAST_NODE, CANFD_FDF
from .model import Fleet, Frame

class Source(Protocol):
    """What the screen needs of a source."""

    failure: Optional[str]  # why it can go on no longer; None while it can

    @property
    def host(self) -> Any: ...  # a vartel.Host to send on, or None

    def take(self, wait_s: float) -> List[Frame]: ...

    def now_ns(self) -> int: ...

    def bus_line(self, fleet: Fleet) -> str: ...

    def close(self) -> None: ...


BATCH_FRAMES = 8192     # frames taken from the subscription per call
QUEUE_FRAMES = 1 << 18  # the monitor's subscription queue (about 25 s at 10 k/s)
STATE_READ_S = 1.0      # the link state is read again at most this often


class LiveSource:
    """Frames of an interface through one raw subscription of a Host."""

    def __init__(self, args: argparse.Namespace,
                 open_host: Callable[..., Any], scan: bool = True) -> None:
        """`args`: the command line's channel and interface (a python-can
        interface, or None for SocketCAN through the native engine);
        `open_host(args, **host_options)` opens the Host (CliError with the
        reason when it cannot). `scan`: a heartbeat to every node first."""
        self.channel: str = args.channel
        # Nothing here reads the host's backlog: one frame of room is enough
        # (its drops go to host.stats.dropped_queue; the bus line shows the
        # drops of the monitor's own queue).
        self.host = open_host(args, queue_size=1, reconnect=True)
        self.sub = self.host.subscribe(raw=True, queue_size=QUEUE_FRAMES)
        self.failure: Optional[str] = None
        self._state = "?"
        self._state_t = 0.0
        if scan:
            self.host.send(message_from_fields("HEARTBEAT"), BROADCAST_NODE)

    def take(self, wait_s: float) -> List[Frame]:
        """A batch of frames (maybe empty), waiting up to `wait_s` for the
        first."""
        try:
            batch: List[Frame] = self.sub.receive_batch(BATCH_FRAMES, wait_s)
        except BusError as e:
            if e.errno == errno.ENETDOWN and not self.host.failure:
                # The link is down: reading resumes when it comes up.
                time.sleep(wait_s)
                return []
            code: int = self.host.failure or e.errno or 0
            self.failure = "%s: %s" % (self.channel, os.strerror(code))
            return []
        if self.host.failure:
            self.failure = "%s: %s" % (self.channel, os.strerror(self.host.failure))
        return batch

    def now_ns(self) -> int:
        return time.time_ns()

    def bus_line(self, fleet: Fleet) -> str:
        s = self.host.stats
        now = time.monotonic()
        if self.host.bus is not None:
            self._state = "(python-can)"  # no netdev state to read
        elif now - self._state_t > STATE_READ_S:
            self._state_t = now
            try:
                with open("/sys/class/net/%s/flags" % self.channel) as fh:
                    self._state = "up" if int(fh.read(), 16) & 1 else "down"  # IFF_UP
            except (OSError, ValueError):
                self._state = "gone"
        return ("%s %s  rx %d  tx %d  kernel drops %d  queue drops %d  error frames %d  shown %d"
                % (self.channel, self._state, s.received, s.sent, s.dropped_kernel,
                   self.sub.dropped, fleet.error_frames, fleet.frames))

    def close(self) -> None:
        self.host.close()


def read_error(path: str, e: Exception) -> str:
    """The one line that says why the trace at `path` did not read."""
    if isinstance(e, OSError):
        return "cannot read %s: %s" % (path, e.strerror or e)
    if isinstance(e, candump.LogError):
        return "%s line %d: %s" % (path, e.lineno, e.reason)
    return str(e)  # traces.TraceError: names the file itself


class ReplaySource:
    """Frames of a trace, at their recorded pace times `speed`. A regular
    file is read twice, streamed both times: once before the screen opens
    (a damaged file is refused there with its reason, and the frames are
    counted), then as they are due. Anything else (a pipe) is read once,
    into memory. Lines are bounded either way (candump.lines_of): a source
    without line ends (/dev/zero) is refused.

    The constructor raises OSError or ValueError (a candump.LogError, a
    traces.TraceError) for a trace that does not read; `read_error` says
    why in one line."""

    host = None  # nothing to send on

    def __init__(self, path: str, speed: float = 1.0) -> None:
        if speed <= 0:
            raise ValueError("--speed must be above 0")
        try:
            fmt = format_of(path)
        except TraceError:
            fmt = "candump"

        def read() -> Iterator[Frame]:
            return read_trace(path, fmt)

        self.path, self.speed = path, speed
        self.failure: Optional[str] = None
        self.pos = 0
        try:
            regular = stat.S_ISREG(os.stat(path).st_mode)
        except OSError:
            regular = False
        t0_ns: Optional[int] = None
        self._frames: Iterator[Frame]
        if regular:
            self.total = 0
            for f in read():
                self.total += 1
                if t0_ns is None and f.timestamp_ns is not None:
                    t0_ns = f.timestamp_ns
            self._frames = read()
        else:
            frames = list(read())
            self.total = len(frames)
            t0_ns = next((f.timestamp_ns for f in frames if f.timestamp_ns is not None), None)
            self._frames = iter(frames)
        self.t0_ns = 0 if t0_ns is None else t0_ns
        self._next: Optional[Frame] = None  # the frame read but not yet due
        self.start = time.monotonic()

    def trace_ns(self) -> int:
        """The trace's time now: its first stamp plus the time since the
        start, times `speed`."""
        return self.t0_ns + int((time.monotonic() - self.start) * self.speed * 1e9)

    def take(self, wait_s: float) -> List[Frame]:
        batch: List[Frame] = []
        now = self.trace_ns()
        try:
            while self.pos + len(batch) < self.total and len(batch) < BATCH_FRAMES:
                f = self._next if self._next is not None else next(self._frames)
                self._next = None
                ts = f.timestamp_ns
                if ts is not None and ts > now:
                    self._next = f
                    break
                if getattr(f, "fd", False) and not f.flags & CANFD_FDF:
                    f = f._replace(flags=f.flags | CANFD_FDF)  # type: ignore[attr-defined]
                batch.append(f)
        except StopIteration:  # the file shrank since it was counted
            self.total = self.pos + len(batch)
        except (OSError, ValueError) as e:  # changed since, or unreadable now
            self.failure = read_error(self.path, e)
        self.pos += len(batch)
        if not batch:
            time.sleep(wait_s)
        return batch

    def now_ns(self) -> int:
        return self.trace_ns()

    def bus_line(self, fleet: Fleet) -> str:
        done = " (end)" if self.pos >= self.total else ""
        return ("replay %s x%g  frames %d/%d%s  error frames %d  shown %d"
                % (os.path.basename(self.path), self.speed, self.pos, self.total, done,
                   fleet.error_frames, fleet.frames))

    def close(self) -> None:
        close = getattr(self._frames, "close", None)
        if close is not None:
            close()
