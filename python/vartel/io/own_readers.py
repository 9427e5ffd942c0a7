"""The readers of other tools' formats, chosen per format: ours where the
python-can release that may be installed (Debian 12's 4.1 and newer) does
not read a file whole or as it was (TRC: trc.py, ASC: asc.py, BLF:
blf.py), python-can's where it does (CSV, SQLite: python_can.py).

Input is decompressed by its suffix (`run.asc.gz`: formats.open_input);
text lines are bounded (candump.lines_of): a line beyond MAX_LINE_CHARS
ends the reading with TraceError naming it, as does a damaged file.
What a reader reads other than as the file has it (a standard identifier
above 0x7FF, kept as an extended one; an ASC DLC that does not match its
data length; TRC status lines, which are no frames) is counted and
logged at the end of the file, one warning line per reason (logger
"vartel": `vartel.io.own_readers: run.trc: 2 standard identifiers above
0x7FF read as extended`).
"""
from __future__ import annotations

import logging
from typing import IO, Callable, Dict, Iterable, Iterator, Optional

from . import asc, blf, python_can, trc
from .candump import LogError, LogFrame, lines_of
from .foreign import Notes
from .formats import TraceError, open_input, split_compression

_log = logging.getLogger("vartel")
_TEXT: Dict[str, Callable[[Iterable[str], str, Optional[Notes]], Iterator[LogFrame]]] = {
    "trc": trc.read_trc, "asc": asc.read_asc}


def bounded_lines(fh: IO[str], name: str) -> Iterator[str]:
    """The lines of `fh`; TraceError for one longer than MAX_LINE_CHARS or
    input that is no text (candump.lines_of)."""
    try:
        for lineno, line in lines_of(fh):
            if isinstance(line, LogError):
                raise TraceError("%s line %d: %s" % (name, lineno, line.reason))
            yield line[1:] if lineno == 1 and line.startswith("\ufeff") else line  # a BOM
    except LogError as e:  # NotALog
        raise TraceError("%s line %d: %s" % (name, e.lineno, e.reason)) from None


def read_foreign(name: str, fmt: str) -> Iterator[LogFrame]:
    """The frames of the file `name` in the format `fmt` (asc, blf, csv,
    sqlite, trc), streamed; TraceError naming the file for one that does
    not read."""
    if fmt == "sqlite" and split_compression(name)[1] is not None:
        raise TraceError("%s: a compressed SQLite database does not read; decompress it first"
                         % name)
    if fmt not in _TEXT and fmt != "blf":
        yield from python_can.read_messages(name, fmt)
        return
    notes: Notes = {}
    try:
        with open_input(name, binary=fmt == "blf") as fh:
            if fmt == "blf":
                yield from blf.read_blf(fh, name, notes)
            else:
                yield from _TEXT[fmt](bounded_lines(fh, name), name, notes)
    except OSError as e:
        raise TraceError("cannot read %s: %s" % (name, e.strerror or e)) from None
    finally:
        for reason, count in notes.items():
            _log.warning("%s: %d %s", name, count, reason)
