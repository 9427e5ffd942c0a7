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
| sqlite  | .db .sqlite           | python-can SqliteReader  | ours (sqlite_writer.py)  |
| trc     | .trc                  | python-can TRCReader     | python-can TRCWriter     |
| pcapng  | .pcapng               | ours (pcapng.py)         | ours (pcapng.py)         |

Written frames are fitted to the format (fit.py); ".gz", ".bz2" and ".xz"
after the suffix compress the output.

python-can (Debian's python3-can) is imported only when one of its formats
is used (python_can.py).

Units: timestamps are integers in ns since the epoch (the formats keep
microseconds or better; python-can's readers give float seconds, rounded
to the microsecond).
"""
from __future__ import annotations

import bz2
import gzip
import lzma
import os
import shutil
import stat
import sys
import tempfile
from typing import IO, BinaryIO, Callable, Iterator, List, Optional, cast

from . import candump, own_readers, python_can
from .candump import LogFrame
from .formats import (PathLike, TraceError, check_frame, format_of, format_or_candump,
                      open_input, split_compression)
from .fit import Fit
from .pcapng import BlockFile, PcapngWriter, read_pcapng
from .sqlite_writer import SqliteWriter
from .trc import TrcWriter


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




def _compressed_output(suffix: str, name: str) -> BinaryIO:
    """A file at `name` that compresses what is written to it, by `suffix`."""
    if suffix == ".gz":
        return cast(BinaryIO, gzip.open(name, "wb"))
    if suffix == ".bz2":
        return cast(BinaryIO, bz2.open(name, "wb"))
    return cast(BinaryIO, lzma.open(name, "wb"))


def output_format(path: PathLike, fmt: Optional[str] = None) -> str:
    """What the tools write at `path`: `fmt`, else the format of its suffix
    (under a compression suffix), a candump log without one."""
    return format_or_candump(split_compression(os.fspath(path))[0], fmt)


def _regular_or_new(name: str) -> bool:
    """True when `name` is a regular file (through links) or none yet: what
    a temporary file renamed at the end can stand in for (not /dev/null, a
    FIFO, a terminal)."""
    try:
        return stat.S_ISREG(os.stat(name).st_mode)
    except FileNotFoundError:
        return True
    except OSError:
        return True  # the temporary file's creation says what is wrong


def _new_file_mode(name: str) -> int:
    """The mode a new file at `name` gets: an existing file's, else 0o666
    less the umask."""
    try:
        return os.stat(name).st_mode & 0o7777
    except OSError:
        mask = os.umask(0)
        os.umask(mask)
        return 0o666 & ~mask


class TraceWriter:
    """Writes frames to a trace file of one format. `write(frame)`, then
    `close()` (or use it as a context manager: an exception aborts).

    Every frame goes through fit.Fit: one the format cannot hold as it is
    is written in its nearest faithful form and counted (`notes()`, one
    line per kind of change), or refused with TraceError. With `atomic`
    (the default) the frames go to a temporary file in the target's folder,
    renamed to `path` by a successful close(): a failure, or abort(),
    leaves the target as it was (a target that is no regular file, as
    /dev/null or a FIFO, is written in place; through a symbolic link, the
    file it names is replaced). A ".gz", ".bz2" or ".xz" suffix compresses
    the file (atomic only). `count`: the frames taken; `written`: those in
    the file (a candump log, pcapng and SQLite know it exactly after a
    write error; python-can's writers buffer on their own: `count` there)."""

    def __init__(self, path: PathLike, fmt: Optional[str] = None,
                 channel: Optional[str] = None, *, atomic: bool = True) -> None:
        self.path = name = os.fspath(path)
        inner, self._compress = split_compression(name)
        self.format = fmt = format_of(inner, fmt)
        self.fit = Fit(fmt)
        self.count = 0
        self._file: Optional[IO[str]] = None
        self._blocks: Optional[BlockFile] = None
        self._sqlite: Optional[SqliteWriter] = None
        self._trc: Optional[TrcWriter] = None
        self._write: Callable[[LogFrame], None]
        self._close: Callable[[], None]
        self._closed = False
        self._temp: Optional[str] = None
        self._final = name
        if name == "-":
            if fmt != "candump":
                raise TraceError("%s is written to a file, not stdout" % fmt)
        elif (atomic or self._compress) and _regular_or_new(name):
            if not atomic:
                raise TraceError("%s: a compressed trace is written whole at the end "
                                 "(write it, then compress it)" % name)
            # Through a symbolic link: the file it names is replaced.
            self._final = os.path.realpath(name)
            folder, base = os.path.split(self._final)
            handle, self._temp = tempfile.mkstemp(dir=folder or ".", prefix="." + base + ".",
                                                  suffix=".part")
            os.close(handle)
        target = self._temp or name
        try:
            self._open(fmt, target, channel)
        except BaseException:
            self._remove_temp()
            raise

    def _open(self, fmt: str, target: str, channel: Optional[str]) -> None:
        if fmt == "candump":
            self._file = f = sys.stdout if target == "-" else open(
                target, "w", encoding="ascii", buffering=1 << 16)

            def write_candump(frame: LogFrame) -> None:
                check_frame(frame)
                iface = frame.channel or channel or "can0"
                if not candump.printable_channel(iface):
                    raise TraceError("%s: frame %d: interface name %r cannot stand in a candump "
                                     "log (printable ASCII without blanks)"
                                     % (self.path, self.count + 1, iface))
                f.write(candump.format_log_line(frame.timestamp_ns or 0, iface, frame.can_id,
                                                frame.data, frame.fd, frame.flags,
                                                frame.dlc) + "\n")
            self._write = write_candump
            self._close = f.flush if target == "-" else f.close
        elif fmt == "pcapng":
            self._blocks = BlockFile(target)
            self._write = PcapngWriter(self._blocks, channel).write
            self._close = self._blocks.close
        elif fmt == "sqlite":
            self._sqlite = SqliteWriter(target)
            self._write = self._sqlite.write
            self._close = self._sqlite.close
        elif fmt == "trc":
            # ours, not python-can's: CAN FD, remote and error frames, DLC
            # 9-15, the first frame's start time and one bus per channel
            self._file = f = open(target, "w", encoding="ascii")
            self._trc = trc_writer = TrcWriter(f)
            self._write = trc_writer.write

            def close_trc() -> None:
                try:
                    trc_writer.close()
                finally:
                    f.close()
            self._close = close_trc
        else:
            writer = python_can.Writer(target, fmt)
            self._write = writer.write
            self._close = writer.close

    def write(self, frame: LogFrame) -> None:
        self._write(self.fit.frame(frame, self.count + 1))
        self.count += 1

    def notes(self) -> List[str]:
        """The counted changes made to fit the format (fit.Fit.notes, and
        those of the TRC writer)."""
        notes = self.fit.notes()
        if self._trc is not None:
            notes += ["%d %s" % (n, why) for why, n in self._trc.changed.items()]
        return notes

    @property
    def written(self) -> int:
        if self._blocks is not None:
            return self._blocks.frames
        if self._sqlite is not None:
            return self._sqlite.count
        return self.count

    def flush(self) -> None:
        """Writes what is buffered here (candump, pcapng, SQLite), as far as
        it can."""
        if self._blocks is not None:
            self._blocks.flush()
        elif self._sqlite is not None:
            self._sqlite.flush()
        elif self._file is not None:
            self._file.flush()

    def close(self) -> None:
        """Closes the file; an atomic one is then compressed (by its suffix)
        and renamed to the target. On a failure the target is as it was."""
        if self._closed:
            return
        self._closed = True
        try:
            self._close()
            if self._temp is not None:
                if self._compress is not None:
                    self._compress_temp(self._compress)
                os.chmod(self._temp, _new_file_mode(self._final))
                os.replace(self._temp, self._final)
                self._temp = None
        finally:
            self._remove_temp()

    def _compress_temp(self, suffix: str) -> None:
        assert self._temp is not None
        folder, base = os.path.split(self._final)
        handle, packed = tempfile.mkstemp(dir=folder or ".", prefix="." + base + ".",
                                          suffix=".part")
        os.close(handle)
        try:
            with open(self._temp, "rb") as src, _compressed_output(suffix, packed) as dst:
                shutil.copyfileobj(src, dst, 1 << 20)
        except BaseException:
            os.unlink(packed)
            raise
        os.unlink(self._temp)
        self._temp = packed

    def abort(self) -> None:
        """Closes the file quietly and, when atomic, removes it: the target
        stays as it was."""
        if not self._closed:
            self._closed = True
            try:
                self._close()
            except Exception:  # noqa: BLE001  (the output is given up: only the cleanup counts)
                pass
        self._remove_temp()

    def _remove_temp(self) -> None:
        if self._temp is not None:
            try:
                os.unlink(self._temp)
            except OSError:
                pass
            self._temp = None

    def __enter__(self) -> "TraceWriter":
        return self

    def __exit__(self, exc_type: object, *exc: object) -> None:
        if exc_type is None:
            self.close()
        else:
            self.abort()


def convert(src: PathLike, dst: PathLike, src_format: Optional[str] = None,
            dst_format: Optional[str] = None, *,
            errors: Optional[List[candump.LogError]] = None,
            notes: Optional[List[str]] = None) -> int:
    """Copies every frame of `src` into a new trace `dst` (written whole or
    not at all: TraceWriter); the frame count. With `notes` a list, the
    counted changes of frames that `dst`'s format holds only in another
    form are appended to it."""
    with TraceWriter(dst, dst_format) as out:
        for frame in read_trace(src, src_format, errors=errors):
            out.write(frame)
    if notes is not None:
        notes.extend(out.notes())
    return out.count
