"""Traces in any format the tools know: read and write them as frames.

A frame here is a `candump.LogFrame` (timestamp_ns, channel, can_id with
SocketCAN's flag bits, data, fd, CAN FD flags, lineno), whatever the file
it came from, so every tool that reads a candump log reads these too.

Formats (by name, or found from the file name's suffix: formats.py):

| name    | suffixes              | read                     | write                    |
|---------|-----------------------|--------------------------|--------------------------|
| candump | .log .txt .candump    | ours (candump.py)        | ours, as `candump -L`    |
| asc     | .asc                  | python-can ASCReader     | python-can ASCWriter     |
| blf     | .blf                  | python-can BLFReader     | python-can BLFWriter     |
| csv     | .csv                  | python-can CSVReader     | python-can CSVWriter     |
| sqlite  | .db .sqlite           | python-can SqliteReader  | python-can SqliteWriter  |
| trc     | .trc                  | python-can TRCReader     | python-can TRCWriter     |
| pcapng  | .pcapng               | ours (pcapng.py)         | ours (pcapng.py)         |

python-can (Debian's python3-can) is imported only when one of its formats
is used (python_can.py).

Units: timestamps are integers in ns since the epoch (the formats keep
microseconds or better; python-can's readers give float seconds, rounded
to the microsecond).
"""
from __future__ import annotations

import os
import sys
from typing import IO, Callable, Iterator, List, Optional

from . import candump, own_readers, python_can
from .candump import LogFrame
from .formats import (PathLike, TraceError, check_frame, format_of, format_or_candump,
                      open_input)
from .pcapng import BlockFile, PcapngWriter, read_pcapng


def read_trace(path: PathLike, fmt: Optional[str] = None, *,
               errors: Optional[List[candump.LogError]] = None) -> Iterator[LogFrame]:
    """The frames of the trace at `path` ('-': standard input, a candump
    log), streamed in file order. With `errors` a list, unreadable candump
    lines are appended to it and skipped (see candump.read_log)."""
    fmt = format_of(path, fmt)
    name = os.fspath(path)
    if fmt == "candump":
        if name == "-":
            yield from candump.read_log(sys.stdin, errors)
            return
        with open_input(name) as f:
            yield from candump.read_log(f, errors)
        return
    if not os.path.exists(name):
        raise TraceError("%s: no such file" % name)
    if fmt == "pcapng":
        with open_input(name, binary=True) as b:
            yield from read_pcapng(b, name)
        return
    yield from own_readers.read_foreign(name, fmt)


def load_frames(path: PathLike) -> List[LogFrame]:
    """Every frame of a trace in memory: a candump log (any name without
    another format's suffix) or any format above by its suffix. Raises
    candump.LogError for an unreadable candump line, TraceError and OSError
    otherwise."""
    return list(read_trace(path, format_or_candump(path)))


class TraceWriter:
    """Writes frames to a trace file of one format. `write(frame)`, then
    `close()` (or use it as a context manager). `count`: the frames taken;
    `written`: those in the file (after close; a candump log and pcapng
    know it exactly after a write error, python-can's writers buffer on
    their own: `count` there)."""

    def __init__(self, path: PathLike, fmt: Optional[str] = None,
                 channel: Optional[str] = None) -> None:
        self.format = fmt = format_of(path, fmt)
        self.path = name = os.fspath(path)
        self.count = 0
        self._channel = channel
        self._file: Optional[IO[str]] = None
        self._blocks: Optional[BlockFile] = None
        self._write: Callable[[LogFrame], None]
        self._close: Callable[[], None]
        if fmt == "candump":
            self._file = f = sys.stdout if name == "-" else open(name, "w", encoding="ascii",
                                                                buffering=1 << 16)

            def write_candump(frame: LogFrame) -> None:
                check_frame(frame)
                iface = frame.channel or channel or "can0"
                if not candump.printable_channel(iface):
                    raise TraceError("%s: frame %d: interface name %r cannot stand in a candump "
                                     "log (printable ASCII without blanks)"
                                     % (name, self.count + 1, iface))
                f.write(candump.format_log_line(frame.timestamp_ns or 0, iface, frame.can_id,
                                                frame.data, frame.fd, frame.flags) + "\n")
            self._write = write_candump
            self._close = f.flush if name == "-" else f.close
        elif fmt == "pcapng":
            self._blocks = BlockFile(name)
            self._write = PcapngWriter(self._blocks, channel).write
            self._close = self._blocks.close
        else:
            writer = python_can.Writer(name, fmt)
            self._write = writer.write
            self._close = writer.close

    def write(self, frame: LogFrame) -> None:
        self._write(frame)
        self.count += 1

    @property
    def written(self) -> int:
        return self.count if self._blocks is None else self._blocks.frames

    def flush(self) -> None:
        """Writes what is buffered here (candump, pcapng), as far as it can."""
        if self._blocks is not None:
            self._blocks.flush()
        elif self._file is not None:
            self._file.flush()

    def close(self) -> None:
        self._close()

    def __enter__(self) -> "TraceWriter":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def convert(src: PathLike, dst: PathLike, src_format: Optional[str] = None,
            dst_format: Optional[str] = None, *,
            errors: Optional[List[candump.LogError]] = None) -> int:
    """Copies every frame of `src` into a new trace `dst`; the frame count."""
    frames = read_trace(src, src_format, errors=errors)
    first = next(frames, None)
    with TraceWriter(dst, dst_format) as out:
        if first is not None:
            out.write(first)
            for frame in frames:
                out.write(frame)
        return out.count
