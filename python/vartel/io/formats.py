"""Trace formats by name and by file suffix, and the error of a trace that
cannot be read or written.

| name    | suffixes              | read and written by                       |
|---------|-----------------------|-------------------------------------------|
| candump | .log .txt .candump    | candump.py (as `candump -L` writes it)    |
| asc     | .asc                  | python-can (python_can.py)                |
| blf     | .blf                  | python-can                                |
| csv     | .csv                  | python-can                                |
| sqlite  | .db .sqlite           | python-can                                |
| trc     | .trc                  | python-can                                |
| pcapng  | .pcapng               | pcapng.py                                 |
"""
from __future__ import annotations

import os
from typing import Optional, Union

from .candump import MAX_TIMESTAMP_NS, LogFrame

FORMATS = ("candump", "asc", "blf", "csv", "sqlite", "trc", "pcapng")
_SUFFIXES = {
    ".log": "candump", ".txt": "candump", ".candump": "candump",
    ".asc": "asc", ".blf": "blf", ".csv": "csv", ".db": "sqlite", ".sqlite": "sqlite",
    ".trc": "trc", ".pcapng": "pcapng",
}

PathLike = Union[str, "os.PathLike[str]"]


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
    suffix = os.path.splitext(name)[1].lower()
    try:
        return _SUFFIXES[suffix]
    except KeyError:
        raise TraceError("%s: cannot tell the format from the suffix %r; give one of: %s"
                         % (name, suffix, ", ".join(FORMATS))) from None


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
