"""The input of the tools that read a trace (decode, replay, convert): the
frames of a candump log, a file or stdin, that go on past unreadable lines,
counting and reporting them; any other format through traces.read_trace.
A candump log from a file is also read in large pieces by the native
module (`text_lines`), which decodes the common line itself.
"""
from __future__ import annotations

import io
import os
import stat
import sys
from typing import IO, Callable, Iterable, Iterator, List, Optional, Protocol, Set, Tuple

from .. import _native
from ..wire import NODE_BITS, TYPE_BITS
from . import candump, traces
from .candump import LogError, LogFrame
from .formats import TraceError, format_or_candump, open_input


class FrameFilter(Protocol):
    """Which frames `text_lines` keeps: `types`, `nodes` (sets of codes and
    node ids, None for no filter on that part) and `passes(can_id)`, which
    must agree with them."""

    types: Optional[Set[int]]
    nodes: Optional[Set[int]]

    def passes(self, can_id: int) -> bool: ...


def _mask(codes: Optional[Iterable[int]], bits: int) -> int:
    """A bit mask of a set of codes, every bit for None (no filter)."""
    if codes is None:
        return (1 << bits) - 1
    mask = 0
    for code in codes:
        if 0 <= code < bits:
            mask |= 1 << code
    return mask


def is_regular(fh: IO[str]) -> bool:
    """True when `fh` is a regular file (not a pipe or terminal)."""
    try:
        return stat.S_ISREG(os.fstat(fh.fileno()).st_mode)
    except (OSError, ValueError, AttributeError, io.UnsupportedOperation):
        return False


class LogReader:
    """The frames of a trace (stdin for "-": a candump log), in the format
    `fmt` or the one of its suffix, a candump log without one.

    Unreadable lines of a candump log are skipped: each is reported (the
    first MAX_REPORTED of them, through `report`) and counted in `bad`. An
    unterminated last line (a log cut off, e.g. by a full disk) is skipped
    too, reported, and counted in `cut`: the file is damaged (a frame
    written is lost), as a pcapng file cut inside a block is. A line too
    long is unreadable; a "line" of MAX_UNBROKEN_CHARS without an end
    (binary data, /dev/zero) stops the reading with TraceError, as does a
    file that cannot be read."""

    MAX_REPORTED = 10
    CHUNK_CHARS = 1 << 18

    def __init__(self, path: str, fmt: Optional[str] = None,
                 report: Callable[[str], None] = lambda text: None) -> None:
        self.path = path
        self.name = "<stdin>" if path == "-" else path
        self.report = report
        self.bad = 0
        self.cut = 0
        self.format = format_or_candump(path, fmt)
        self.fh: Optional[IO[str]] = None
        self.interactive = False
        if self.format != "candump":
            # Another tool's trace, through python-can's reader (or ours).
            if not os.path.exists(path):
                raise TraceError("cannot read %s: No such file or directory" % path)
            return
        try:
            if path == "-":
                self.fh = sys.stdin
                reconfigure = getattr(self.fh, "reconfigure", None)
                if reconfigure is not None:  # bytes that are not UTF-8, as from a file
                    reconfigure(errors="replace")
            else:
                self.fh = open_input(path)
        except OSError as e:
            raise TraceError("cannot read %s: %s" % (path, e.strerror)) from None
        self.interactive = not is_regular(self.fh)

    def close(self) -> None:
        if self.fh is not None and self.fh is not sys.stdin:
            self.fh.close()

    def __iter__(self) -> Iterator[LogFrame]:
        if self.fh is None:
            try:
                yield from traces.read_trace(self.path, self.format)
            except OSError as e:
                raise TraceError("cannot read %s: %s" % (self.path, e.strerror or e)) from None
            return
        lineno = 0
        try:
            for lineno, line in candump.lines_of(self.fh):
                if isinstance(line, LogError):  # too long: skipped
                    self._bad(line)
                    continue
                if not line.endswith("\n") and line.strip():
                    # Only the last line can lack its newline: a log cut off
                    # there (a full disk, a killed writer). Even when it reads,
                    # it may be a shorter frame than the one written: skipped.
                    self._cut(lineno)
                    continue
                try:
                    frame = candump.parse_line(line, lineno)
                except LogError as e:
                    self._bad(e)
                    continue
                if frame is not None:
                    yield frame
        except candump.NotALog as e:
            raise TraceError("%s line %d: %s" % (self.name, e.lineno, e.reason)) from None
        except OSError as e:
            raise TraceError("cannot read %s after line %d: %s"
                             % (self.name, lineno, e.strerror or e)) from None

    def text_lines(self, keep: FrameFilter, form: str, columns: Iterable[str],
                   line_of: Callable[[LogFrame], str]) -> Iterator[str]:
        """The output lines of a candump log's frames that `keep` passes,
        with their newlines, in pieces of many lines: `form` "text", "json"
        or "csv" (the rows under the header `columns`), as `line_of(frame)`
        writes one. The common line is read and decoded by the native
        module, every other line as iterating the reader would, through
        `line_of`. For a file (or stdin from one); a pipe or terminal, which
        must see each line at once, iterates instead."""
        assert self.fh is not None, "text_lines reads candump logs"
        types = _mask(keep.types, TYPE_BITS + 1)
        nodes = _mask(keep.nodes, NODE_BITS + 1)
        column_list = list(columns)
        decode_text = _native.decode_log_text
        lineno = 0  # lines before the current chunk
        pending = ""  # the start of a line (at most MAX_LINE_CHARS)
        skipped = -1  # characters of a too long line read so far; -1: none
        try:
            while True:
                chunk = self.fh.read(self.CHUNK_CHARS)
                if not chunk:
                    break
                if skipped >= 0:  # reading on to the end of a line too long
                    nl = chunk.find("\n")
                    if nl < 0:
                        skipped += len(chunk)
                        if skipped > candump.MAX_UNBROKEN_CHARS:
                            raise TraceError("%s line %d: no line end within %d characters: "
                                             "not a text log" % (self.name, lineno + 1,
                                                                 candump.MAX_UNBROKEN_CHARS))
                        continue
                    chunk = chunk[nl + 1:]
                    skipped = -1
                    lineno += 1
                    self._too_long(lineno)
                if pending:
                    chunk = pending + chunk
                end = chunk.rfind("\n") + 1
                pending = chunk[end:]
                if end:
                    data = chunk[:end].encode("utf-8", "surrogatepass")
                    text, others, count = decode_text(data, types, nodes, form, column_list)
                    if not others:
                        yield text
                    else:
                        yield from self._merge(keep, line_of, text, others, data, lineno)
                    lineno += count
                if len(pending) > candump.MAX_LINE_CHARS:  # reported at its end
                    skipped, pending = len(pending), ""
        except OSError as e:
            raise TraceError("cannot read %s after line %d: %s"
                             % (self.name, lineno, e.strerror or e)) from None
        if skipped >= 0:
            self._too_long(lineno + 1)
        elif pending.strip():
            self._cut(lineno + 1)

    def _too_long(self, lineno: int) -> None:
        self._bad(LogError(lineno, "line longer than %d characters" % candump.MAX_LINE_CHARS))

    def _merge(self, keep: FrameFilter, line_of: Callable[[LogFrame], str], text: str,
               others: List[Tuple[int, int, int, int]], data: bytes,
               lineno: int) -> Iterator[str]:
        """`text` with the lines the native reader left, read here, in place."""
        at = 0
        for out_at, index, begin, end in others:
            yield text[at:out_at]
            at = out_at
            line = data[begin:end].decode("utf-8", "surrogatepass")
            try:
                f = candump.parse_line(line, lineno + index + 1)
            except LogError as e:
                self._bad(e)
                continue
            if f is not None and keep.passes(f.can_id):
                yield line_of(f)
        yield text[at:]

    def _cut(self, lineno: int) -> None:
        self.cut += 1
        self.report("%s line %d: incomplete last line (no newline) skipped"
                    % (self.name, lineno))

    def _bad(self, e: LogError) -> None:
        self.bad += 1
        if self.bad <= self.MAX_REPORTED:
            self.report("%s line %d: %s" % (self.name, e.lineno, e.reason))

    def verdict(self) -> int:
        """0 when every line read, else 1 (after a summary line)."""
        if not self.bad:
            return 1 if self.cut else 0
        if self.bad > self.MAX_REPORTED:
            self.report("%s: %d unreadable lines skipped in all" % (self.name, self.bad))
        return 1
