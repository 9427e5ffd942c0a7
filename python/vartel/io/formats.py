"""Trace formats by name and by file suffix, and the error of a trace that
cannot be read or written.

| name    | suffixes              | read by                 | written by              |
|---------|-----------------------|-------------------------|-------------------------|
| candump | .log .txt .candump    | candump.py              | candump.py (candump -L) |
| asc     | .asc                  | asc.py                  | python-can              |
| blf     | .blf                  | blf.py                  | python-can              |
| csv     | .csv                  | python-can              | python-can              |
| sqlite  | .db .sqlite           | python-can              | python-can              |
| trc     | .trc                  | trc.py                  | python-can              |
| pcapng  | .pcapng               | pcapng.py               | pcapng.py               |

A compressed file is named by the format's suffix and the compression's
after it (`run.asc.gz`, `run.log.xz`): gzip `.gz`, bzip2 `.bz2`, xz/LZMA
`.xz`, as Python's standard library reads them (open_input).
"""
from __future__ import annotations

import bz2
import gzip
import io
import lzma
import os
import zlib
from typing import IO, Any, Callable, Dict, Optional, Tuple, Union

from .candump import MAX_TIMESTAMP_NS, LogFrame

FORMATS = ("candump", "asc", "blf", "csv", "sqlite", "trc", "pcapng")
_SUFFIXES = {
    ".log": "candump", ".txt": "candump", ".candump": "candump",
    ".asc": "asc", ".blf": "blf", ".csv": "csv", ".db": "sqlite", ".sqlite": "sqlite",
    ".trc": "trc", ".pcapng": "pcapng",
}

PathLike = Union[str, "os.PathLike[str]"]

# Compression by the last suffix: the opener of each (gzip.open and its
# kin: binary with mode "rb"/"wb", text with "rt"/"wt").
COMPRESSIONS: Dict[str, Callable[..., IO[Any]]] = {
    ".gz": gzip.open, ".bz2": bz2.open, ".xz": lzma.open}


class TraceError(ValueError):
    """A trace that cannot be read or written; the message says why."""


def format_of(path: PathLike, fmt: Optional[str] = None) -> str:
    """The format name for `path`: `fmt` when given (checked), else from the
    suffix; '-' (standard input or output) is a candump log."""
    if fmt is not None:
        if fmt not in FORMATS:
            raise TraceError("unknown trace format %r (known: %s)" % (fmt, ", ".join(FORMATS)))
        return fmt
    name = os.fspath(path)
    if name == "-":
        return "candump"
    suffix = os.path.splitext(split_compression(name)[0])[1].lower()
    try:
        return _SUFFIXES[suffix]
    except KeyError:
        raise TraceError("%s: cannot tell the format from the suffix %r; give one of: %s"
                         % (name, suffix, ", ".join(FORMATS))) from None


def split_compression(name: str) -> Tuple[str, Optional[str]]:
    """(`name` without its compression suffix, that suffix or None):
    ("run.asc", ".gz") for "run.asc.gz"."""
    base, suffix = os.path.splitext(name)
    if suffix.lower() in COMPRESSIONS and base:
        return base, suffix.lower()
    return name, None


def open_input(name: str, binary: bool = False) -> IO[Any]:
    """The file `name` opened to read, decompressed by its suffix (.gz,
    .bz2, .xz); text (binary=False) with universal newlines and bytes that
    are not UTF-8 replaced. A compressed file that is damaged fails on
    reading with OSError (gzip, bz2) or lzma.LZMAError, EOFError for one cut
    short: read_trace says so as TraceError."""
    compression = split_compression(name)[1]
    if compression is None:
        if binary:
            return open(name, "rb")
        return open(name, "r", encoding="utf-8", errors="replace", newline=None)
    raw = _Decompressed(COMPRESSIONS[compression](name, "rb"), name)
    stream = io.BufferedReader(raw, 1 << 16)
    if binary:
        return stream
    return io.TextIOWrapper(stream, encoding="utf-8", errors="replace", newline=None)


class _Decompressed(io.RawIOBase):
    """A decompressing stream whose every failure is an OSError naming the
    file: a damaged stream (BadGzipFile, LZMAError, a bzip2 error) or one
    cut short (EOFError), so that the readers' handling of unreadable
    files covers compressed ones too."""

    def __init__(self, inner: IO[bytes], name: str) -> None:
        super().__init__()
        self._inner, self.name = inner, name

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        try:
            data = self._inner.read(len(buffer))
        except (OSError, EOFError, lzma.LZMAError, zlib.error) as e:
            raise OSError("damaged %s data (%s)"
                          % (split_compression(self.name)[1], e)) from None
        buffer[:len(data)] = data
        return len(data)

    def fileno(self) -> int:
        return self._inner.fileno()

    def close(self) -> None:
        self._inner.close()
        super().close()


def format_or_candump(path: PathLike, fmt: Optional[str] = None) -> str:
    """What the tools read or write at `path`: `fmt` when given, else the
    format of the file's suffix; a name without a known suffix (and '-')
    is a candump log."""
    if fmt is not None:
        return fmt
    try:
        return format_of(path)
    except TraceError:
        return "candump"


def check_frame(frame: LogFrame) -> None:
    """TraceError for a frame that no CAN frame is (data beyond 8 or, CAN
    FD, 64 bytes; a time beyond a signed 64-bit count of ns)."""
    most = 64 if frame.fd else 8
    if len(frame.data) > most:
        raise TraceError("a frame of %d data bytes (%s holds %d)"
                         % (len(frame.data), "CAN FD" if frame.fd else "CAN", most))
    if not 0 <= (frame.timestamp_ns or 0) <= MAX_TIMESTAMP_NS:
        raise TraceError("a frame stamped %d ns (0 to 2**63 - 1)" % (frame.timestamp_ns or 0))
