"""The text forms of can-utils: reading candump output, writing candump -L.

Read:
  * the log form (`candump -L`, what `canplayer` reads):
        (1700000000.123456) can0 043##40102...    CAN FD, flags nibble after ##
        (1700000000.123456) can0 123#0102         classic
        (1700000000.123456) can0 123#R  / 123#R2  remote request
        (1700000000.123456) can0 20000004#00...   error frame (8 digits, bit 29)
        (1700000000.123456) can0 12345678#01      extended (8 digits)
    also without the timestamp, or without the interface (`cansend` syntax),
    and with python-can's ` R`/` T` (received, transmitted) after the frame;
  * the default text form, with or without a timestamp (`-ta`, `-td`,
    `-tz`: a number in parentheses; `-tA`: a date and time):
        (1700000000.123456)  can0  043  [14]  01 02 ...     ([NN]: CAN FD)
          can0  123   [3]  01 02 03                         ([N]: classic)
          can0  123   [2]  remote request
          can0  RX B -  043  [16]  01 02 ...                (`-x`: direction,
                                                            bit rate switch, error state)
    trailing ASCII (`-a`) and ERRORFRAME text are ignored.
Write: the log form, byte for byte as `candump -L` writes it.
"""
from __future__ import annotations

import datetime
import re
import time
from typing import IO, Any, Iterable, Iterator, List, NamedTuple, Optional, Tuple, Union, cast

from ..wire import (CAN_EFF_FLAG, CAN_EFF_MASK, CAN_ERR_FLAG, CAN_RTR_FLAG, CAN_SFF_MASK,
                    CANFD_BRS, CANFD_ESI, CANFD_FDF)

MAX_LINE_CHARS = 4096  # a 64-byte FD line is ~170 characters
# A "line" without a line end this long is no log at all (binary data,
# /dev/zero): reading stops there instead of skipping it without end.
MAX_UNBROKEN_CHARS = 1 << 20


class LogError(ValueError):
    """An unreadable log line; `lineno` counts from 1."""

    def __init__(self, lineno: int, reason: str, line: str = "") -> None:
        self.lineno = lineno
        self.reason = reason
        self.line = line
        super().__init__("line %d: %s" % (lineno, reason))


class NotALog(LogError):
    """Input that is no text log: a line without a line end within
    MAX_UNBROKEN_CHARS characters. Reading cannot go on."""


def lines_of(fh: IO[str]) -> Iterator[Tuple[int, Union[str, LogError]]]:
    """(lineno, line) of a text stream, lines with their newline, read with
    bounded memory: a line longer than MAX_LINE_CHARS (the newline counts)
    is read on in pieces to its end and given as a LogError in its place;
    NotALog is raised once a line runs MAX_UNBROKEN_CHARS without an end.
    A last line without its newline is given as it is."""
    readline = fh.readline
    limit = MAX_LINE_CHARS + 1
    lineno = 0
    while True:
        line = readline(limit)
        if not line:
            return
        lineno += 1
        if len(line) < limit:
            yield lineno, line
            continue
        run = len(line)
        while not line.endswith("\n"):
            line = readline(1 << 16)
            if not line:
                break
            run += len(line)
            if run > MAX_UNBROKEN_CHARS:
                raise NotALog(lineno, "no line end within %d characters: not a text log"
                              % MAX_UNBROKEN_CHARS)
        yield lineno, LogError(lineno, "line longer than %d characters" % MAX_LINE_CHARS)


def printable_channel(name: str) -> bool:
    """True when `name` can stand as the interface of a log line: printable
    ASCII without blanks, 1 to 64 characters."""
    return (0 < len(name) <= 64 and all("!" <= c <= "~" for c in name))


class LogFrame(NamedTuple):
    """One frame of a trace, whatever its format."""

    timestamp_ns: Optional[int]  # ns since the epoch; None: the line had no time
    channel: Optional[str]       # the interface name; None: the line had none
    can_id: int                  # with SocketCAN's flag bits
    data: bytes
    fd: bool
    flags: int                   # CAN FD flags (CANFD_BRS, CANFD_ESI), as the log holds them
    lineno: int                  # its line (or frame) number in the trace, from 1
    # A classic frame's DLC where it says more than len(data) (9-15: still 8
    # bytes, as candump's "_D" suffix keeps it); None: the length's own DLC.
    dlc: Optional[int] = None

_HEX = set("0123456789abcdefABCDEF")


MAX_TIMESTAMP_NS = (1 << 63) - 1  # what a signed 64-bit count of ns holds


def _parse_ts(text: str) -> int:
    """'(1700000000.123456)' body -> ns; also '2023-11-14 22:13:20.123456'."""
    m = re.fullmatch(r"(\d{1,12})\.(\d{1,9})", text)
    if m:
        ns = int(m.group(1)) * 1000000000 + int(m.group(2).ljust(9, "0"))
    else:
        m = re.fullmatch(r"(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{1,9})", text)
        if not m:
            raise ValueError("bad timestamp (%s)" % text)
        year, month, day, hour, minute, second = (int(x) for x in m.groups()[:6])
        try:
            datetime.datetime(year, month, day, hour, minute, second)
        except ValueError as e:
            raise ValueError("bad timestamp (%s): %s" % (text, e)) from None
        # candump -tA prints local time; read it back the same way.
        try:
            secs = int(time.mktime((year, month, day, hour, minute, second, 0, 0, -1)))
        except (OverflowError, ValueError):
            raise ValueError("timestamp out of range (%s)" % text) from None
        ns = secs * 1000000000 + int(m.group(7).ljust(9, "0"))
    if not 0 <= ns <= MAX_TIMESTAMP_NS:
        raise ValueError("timestamp out of range (%s)" % text)
    return ns


def _hexbytes(text: str, what: str) -> bytes:
    if len(text) % 2 or any(c not in _HEX for c in text):
        raise ValueError("bad %s hex %r" % (what, text[:40]))
    return bytes.fromhex(text)


def parse_frame(text: str) -> Tuple[int, bytes, bool, int]:
    """The cansend/candump -L frame syntax -> (can_id, data, fd, flags)."""
    can_id, data, fd, flags, _ = parse_frame_dlc(text)
    return can_id, data, fd, flags


def parse_frame_dlc(text: str) -> Tuple[int, bytes, bool, int, Optional[int]]:
    """parse_frame, with the classic DLC 9-15 of an 8-byte frame's "_D"
    suffix (None without one)."""
    if "#" not in text:
        raise ValueError("no '#' in frame %r" % text[:40])
    ident, rest = text.split("#", 1)
    if len(ident) == 3:
        can_id = int(ident, 16) if set(ident) <= _HEX else None
    elif len(ident) == 8:
        can_id = int(ident, 16) if set(ident) <= _HEX else None
        if can_id is not None and not can_id & CAN_ERR_FLAG:
            can_id |= CAN_EFF_FLAG
    else:
        can_id = None
    if can_id is None:
        raise ValueError("bad identifier %r (3 or 8 hex digits)" % ident[:12])
    if rest[:1] in ("R", "r"):
        dlc = rest[1:]
        if dlc and (len(dlc) != 1 or dlc not in "012345678"):
            raise ValueError("bad remote request length %r" % dlc)
        return can_id | CAN_RTR_FLAG, bytes(int(dlc or 0)), False, 0, None
    if rest.startswith("#"):
        if len(rest) < 2 or rest[1] not in _HEX:
            raise ValueError("missing CAN FD flags nibble after '##'")
        flags = int(rest[1], 16)
        data = _hexbytes(rest[2:].replace(".", ""), "data")
        if len(data) > 64:
            raise ValueError("%d data bytes (CAN FD holds 64)" % len(data))
        return can_id, data, True, flags, None
    body = rest.replace(".", "")
    long_dlc = None
    if "_" in body:  # classic length code 9-15 of an 8-byte frame
        body, _, dlc = body.partition("_")
        if len(dlc) != 1 or dlc not in _HEX:
            raise ValueError("bad length code suffix %r" % dlc)
        long_dlc = int(dlc, 16)
    data = _hexbytes(body, "data")
    if len(data) > 8:
        raise ValueError("%d data bytes in a classic frame (8 at most)" % len(data))
    if long_dlc is not None and (len(data) != 8 or long_dlc < 9):
        long_dlc = None  # as candump: the suffix counts on 8-byte frames only
    return can_id, data, False, 0, long_dlc


_DEFAULT = re.compile(
    r"^(?P<chan>\S+)\s+(?:(?:RX|TX)\s+(?P<brs>[B-])\s+(?P<esi>[E-])\s+)?"
    r"(?P<id>[0-9A-Fa-f]{3}|[0-9A-Fa-f]{8})\s+"
    r"(?P<lb>\[\s*(?P<len>\d+)\])\s*(?P<rest>.*)$")


def _parse_default(body: str) -> Tuple[str, int, bytes, bool, int]:
    m = _DEFAULT.match(body)
    if not m:
        raise ValueError("neither a candump log line nor candump text")
    ident = m.group("id")
    can_id = int(ident, 16)
    if len(ident) == 8 and not can_id & CAN_ERR_FLAG:
        can_id |= CAN_EFF_FLAG
    fd = len(m.group("len")) == 2  # classic: " [%d] ", CAN FD: "[%02d] "
    length = int(m.group("len"))
    if length > 64 or (not fd and length > 8):
        raise ValueError("length %d out of range" % length)
    rest = m.group("rest").strip()
    if rest.startswith("remote request"):
        return m.group("chan"), can_id | CAN_RTR_FLAG, bytes(length), False, 0
    tokens = rest.split()
    data = []
    for tok in tokens[:length]:
        if len(tok) != 2 or any(c not in _HEX for c in tok):
            raise ValueError("bad data byte %r" % tok[:8])
        data.append(int(tok, 16))
    if len(data) != length:
        raise ValueError("%d data bytes, [%d] announced" % (len(data), length))
    # CAN FD frames in this form carry no flags; FDF is implied.
    flags = 0
    if fd:  # candump -x: RX/TX, then B (bit rate switch) and E (error state)
        flags = CANFD_FDF | (CANFD_BRS if m.group("brs") == "B" else 0) | (
            CANFD_ESI if m.group("esi") == "E" else 0)
    return m.group("chan"), can_id, bytes(data), fd, flags


# The common line, as candump -L and record write it: one match instead of
# the general path below (which reads the same lines the same way).
_FAST_FD = re.compile(
    r"\s*\((\d{1,12})\.(\d{6})\) (\S+) ([0-9A-F]{3})##([0-9A-F])((?:[0-9A-F]{2}){0,64})\s*$")


def parse_line(line: str, lineno: int = 0) -> Optional[LogFrame]:
    """One line -> LogFrame, or None for a blank or comment line.
    Raises LogError for anything else that does not read, a line longer
    than MAX_LINE_CHARS (its newline included) too, whatever its form."""
    if len(line) > MAX_LINE_CHARS:
        raise LogError(lineno, "line longer than %d characters" % MAX_LINE_CHARS)
    m = _FAST_FD.match(line)
    if m is not None:
        sec, usec, chan, ident, flags, data = m.groups()
        ns = int(sec) * 1000000000 + int(usec) * 1000
        if ns <= MAX_TIMESTAMP_NS:
            return LogFrame(ns, chan, int(ident, 16), bytes.fromhex(data), True,
                            int(flags, 16), lineno)
    text = line.strip()
    if not text or text.startswith("#") or text.startswith(";"):
        return None
    try:
        ts = None
        if text.startswith("("):
            close = text.find(")")
            if close < 0:
                raise ValueError("unclosed timestamp")
            ts = _parse_ts(text[1:close].strip())
            text = text[close + 1:].strip()
        parts = text.split()
        if not parts:
            raise ValueError("timestamp without a frame")
        if len(parts) == 3 and parts[2] in ("R", "T") and "#" in parts[1]:
            parts.pop()  # python-can's log writer: received or transmitted
        dlc = None
        if len(parts) <= 2 and "#" in parts[-1]:
            chan = parts[0] if len(parts) == 2 else None
            can_id, data, fd, flags, dlc = parse_frame_dlc(parts[-1])
        else:
            chan, can_id, data, fd, flags = _parse_default(text)
    except ValueError as e:
        raise LogError(lineno, str(e), line) from None
    return LogFrame(ts, chan, can_id, data, fd, flags, lineno, dlc)


def read_log(lines: Union[IO[str], Iterable[str]],
             errors: Optional[List[LogError]] = None) -> Iterator[LogFrame]:
    """LogFrames of an iterable of lines, or of a text stream (read with
    bounded memory, see lines_of). With `errors` a list, unreadable lines
    are appended to it as LogError and skipped; without, the first one is
    raised. NotALog is always raised. From a stream, an unterminated last
    line (a file cut off) is unreadable too, even when it reads: it may be
    a frame cut short."""
    stream = hasattr(lines, "readline")
    numbered: Iterable[Tuple[int, Union[str, LogError]]] = \
        lines_of(cast(IO[str], lines)) if stream else enumerate(lines, 1)
    for lineno, line in numbered:
        try:
            if isinstance(line, LogError):
                raise line
            if stream and not line.endswith("\n") and line.strip():
                raise LogError(lineno, "incomplete last line (no newline)", line)
            frame = parse_line(line, lineno)
        except LogError as e:
            if errors is None:
                raise
            errors.append(e)
            continue
        if frame is not None:
            yield frame


def format_frame(can_id: int, data: Any, fd: bool, flags: int = 0,
                 dlc: Optional[int] = None) -> str:
    """The frame in cansend / candump -L syntax; `dlc` 9-15 of an 8-byte
    classic frame as candump's "_D" suffix."""
    data = bytes(data)
    if can_id & CAN_ERR_FLAG:
        ident = "%08X" % (can_id & (CAN_EFF_MASK | CAN_ERR_FLAG))
    elif can_id & CAN_EFF_FLAG:
        ident = "%08X" % (can_id & CAN_EFF_MASK)
    else:
        ident = "%03X" % (can_id & CAN_SFF_MASK)
    if not fd and can_id & CAN_RTR_FLAG and not can_id & CAN_ERR_FLAG:
        n = len(data)
        return ident + ("#R%d" % n if 0 < n <= 8 else "#R")
    if fd:
        return "%s##%X%s" % (ident, flags & 0xF, data.hex().upper())
    if dlc is not None and 9 <= dlc <= 15 and len(data) == 8:
        return "%s#%s_%X" % (ident, data.hex().upper(), dlc)
    return "%s#%s" % (ident, data.hex().upper())


def is_fd(frame: Any) -> bool:
    """A received frame (a vartel.RawFrame: `flags`, `data`) is CAN FD: the
    kernel sets CANFD_FDF on every one; a python-can bus's frame of more
    than 8 bytes is one too."""
    return bool(frame.flags & CANFD_FDF) or len(frame.data) > 8


def format_log_line(timestamp_ns: int, channel: str, can_id: int, data: Any, fd: bool,
                    flags: int = 0, dlc: Optional[int] = None) -> str:
    """One `candump -L` line (no newline)."""
    sec, ns = divmod(int(timestamp_ns), 1000000000)
    return "(%010d.%06d) %s %s" % (sec, ns // 1000, channel,
                                   format_frame(can_id, data, fd, flags, dlc))
