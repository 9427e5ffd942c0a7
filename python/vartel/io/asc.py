"""Vector's ASC (ASCII log) files read as frames, from Vector's description
of the format. Ours rather than python-can's: python-can (4.1, and the
newer releases as well) reads every `CANFD` line as a CAN FD frame, so a
classic or remote frame logged on an FD channel becomes an FD data frame
(or a frame of no data an FD remote request, which SocketCAN has not),
and reads error frames without their class.

    date Mon Jan 02 07:28:46.123 pm 2023
    base hex  timestamps absolute
    Begin Triggerblock Mon Jan 02 07:28:46.123 pm 2023
       0.001000 1  123             Rx   d 8 01 02 03 04 05 06 07 08
       0.002000 1  1234567x        Tx   d 2 01 02          (x: extended)
       0.003000 1  123             Rx   r 4                (remote, DLC 4)
       0.004000 1  ErrorFrame
       0.005000 CANFD   1 Rx   123  name  1 0 f 64 00 .. 00  dur len 3000 crc ...
    End TriggerBlock

A `CANFD` line: channel, direction, identifier, an optional symbolic name,
BRS, ESI, DLC (hex), data length (decimal), the data, then message
duration, message length and the flags (hex: 0x10 remote frame, 0x1000 EDL,
i.e. a CAN FD frame, 0x2000 BRS, 0x4000 ESI). Without flags, a line of no
data with a DLC above 0 is a remote frame, any other one CAN FD.

A frame becomes a LogFrame by foreign.make_frame's rules (DLC 9-15 of a
classic frame kept, remote frames remote, over-range identifiers
extended); an `ErrorFrame` line is an error frame of the classes
CAN_ERR_PROT | CAN_ERR_BUSERROR with data of zeros (the line tells no
more). Lines that are no frames (events, statistics, comments) are
skipped; a frame line that does not read is TraceError with its number.

Timestamps: the offsets (seconds) after the trigger block's date (else the
`date` header's), read as local time, as python-can reads it; with
`timestamps relative`, each after the one before. Channels: the channel
number less one, as text ("0" for channel 1), as python-can gives it.
"""
from __future__ import annotations

import datetime
import re
from typing import Iterable, Iterator, List, Optional

from ..wire import CANFD_BRS, CANFD_ESI
from .candump import LogFrame
from .foreign import (CAN_ERR_BUSERROR, CAN_ERR_PROT, DLC_LENGTHS, Notes, decimal_ns,
                      hex_bytes, make_frame, note)
from .formats import TraceError

_MONTHS = {"jan": 1, "feb": 2, "mar": 3, "mär": 3, "apr": 4, "may": 5, "mai": 5, "jun": 6,
           "jul": 7, "aug": 8, "sep": 9, "oct": 10, "okt": 10, "nov": 11, "dec": 12,
           "dez": 12}
_DATE = re.compile(r"(?:\w+\s+)?(\w+)\s+(\d+)\s+(\d+):(\d+):(\d+)(?:\.(\d+))?"
                   r"(?:\s+(am|pm))?\s+(\d{4})\s*$", re.IGNORECASE)
_TIME = re.compile(r"\d+\.\d+$")
FLAG_REMOTE, FLAG_EDL, FLAG_BRS, FLAG_ESI = 0x10, 0x1000, 0x2000, 0x4000
DLC_MISMATCH = "CAN FD frames whose DLC does not match their data length (data as given)"


def date_ns(text: str) -> Optional[int]:
    """ns since 1970 of an ASC date ("Mon Jan 02 07:28:46.123 pm 2023",
    local time); None for text that is no such date."""
    m = _DATE.match(text.strip())
    if not m or m.group(1).lower() not in _MONTHS:
        return None
    month, day, hour, minute, second = (_MONTHS[m.group(1).lower()], int(m.group(2)),
                                        int(m.group(3)), int(m.group(4)), int(m.group(5)))
    ampm = (m.group(7) or "").lower()
    if ampm:
        hour = hour % 12 + (12 if ampm == "pm" else 0)
    try:
        when = datetime.datetime(int(m.group(8)), month, day, hour, minute, second)
    except ValueError:
        return None
    fraction = int((m.group(6) or "0").ljust(9, "0")[:9])
    return int(when.timestamp()) * 10**9 + fraction


class _State:
    def __init__(self) -> None:
        self.base = 16
        self.relative = False
        self.start_ns = 0
        self.last_ns = 0
        self.header = False  # a header line (date, base, ...) seen
        self.notes: Notes = {}


def read_asc(lines: Iterable[str], name: str,
             notes: Optional[Notes] = None) -> Iterator[LogFrame]:
    """The frames of ASC text `lines`; `name` is the file in a TraceError;
    `notes` counts what is read other than as the line has it (foreign.Notes:
    over-range identifiers, remote frames of FD channels, DLC mismatches)."""
    state = _State()
    if notes is not None:
        state.notes = notes
    lineno = 0
    for lineno, raw in enumerate(lines, 1):
        words = raw.split()
        if not words:
            continue
        head = words[0].lower()
        if head in ("date", "base", "begin", "//"):
            state.header = True
        if head == "date" and len(words) > 1:
            when = date_ns(raw.strip()[4:])
            if when is not None:
                state.start_ns = when
            continue
        if head == "base" and len(words) > 1:
            state.base = 10 if words[1].lower() == "dec" else 16
            state.relative = "relative" in (w.lower() for w in words[2:])
            continue
        if head == "begin" and len(words) > 2 and words[1].lower() == "triggerblock":
            when = date_ns(" ".join(words[2:]))
            if when is not None:
                state.start_ns = when
            continue
        if not _TIME.match(words[0]) or len(words) < 3:
            continue
        where = "%s line %d" % (name, lineno)
        _check_header(state, where)
        offset_ns = decimal_ns(words[0], 10**9, where)
        if state.relative:
            state.last_ns += offset_ns
            ts_ns = state.start_ns + state.last_ns
        else:
            ts_ns = state.start_ns + offset_ns
        frame = _line(state, words[1:], ts_ns, where, lineno)
        if frame is not None:
            yield frame
    _check_header(state, "%s line %d" % (name, lineno))


def _check_header(state: _State, where: str) -> None:
    """TraceError for a file with no ASC header line before `where`."""
    if not state.header:
        raise TraceError("%s: asc trace unreadable (no date, base or Begin Triggerblock line "
                         "before it)" % where)


def _channel(text: str) -> Optional[str]:
    return str(int(text) - 1) if text.isdigit() and int(text) > 0 else None


def _line(state: _State, words: List[str], ts_ns: int, where: str,
          lineno: int) -> Optional[LogFrame]:
    if words[0].upper() == "CANFD":
        return _fd_line(state, words[1:], ts_ns, where, lineno)
    channel = _channel(words[0])
    if channel is None:
        return None  # statistics, events, J1939, comments
    if words[1].lower() == "errorframe":
        return make_frame(where, ts_ns, channel, 0, False, b"", lineno=lineno,
                          error_classes=CAN_ERR_PROT | CAN_ERR_BUSERROR)
    if len(words) < 4 or words[2] not in ("Rx", "Tx") or words[3].lower() not in ("d", "r"):
        return None  # another event on the channel (chip state, ...)
    ident, extended = _ident(words[1], state.base, where)
    if words[3].lower() == "r":
        dlc = _number(words[4], state.base, where) if len(words) > 4 else 0
        return make_frame(where, ts_ns, channel, ident, extended, b"", remote=True, dlc=dlc,
                          lineno=lineno, notes=state.notes)
    if len(words) < 5:
        raise TraceError("%s: a data frame without its DLC" % where)
    dlc = _number(words[4], state.base, where)
    count = min(dlc, 8)
    data = _data(words[5:5 + count], count, state.base, where)
    return make_frame(where, ts_ns, channel, ident, extended, data, dlc=dlc, lineno=lineno,
                      notes=state.notes)


def _fd_line(state: _State, words: List[str], ts_ns: int, where: str,
             lineno: int) -> Optional[LogFrame]:
    if len(words) < 3:
        raise TraceError("%s: a CANFD line cut short" % where)
    channel = _channel(words[0])
    if words[2].lower() == "errorframe":
        return make_frame(where, ts_ns, channel, 0, False, b"", lineno=lineno,
                          error_classes=CAN_ERR_PROT | CAN_ERR_BUSERROR)
    ident, extended = _ident(words[2], state.base, where)
    at = 3 if len(words) > 3 and words[3].isdigit() else 4  # a symbolic name or not
    if len(words) < at + 4:
        raise TraceError("%s: a CANFD line cut short" % where)
    brs, esi = words[at] == "1", words[at + 1] == "1"
    dlc = _number(words[at + 2], 16 if state.base == 16 else 10, where)
    length = _number(words[at + 3], 10, where)
    data = _data(words[at + 4:at + 4 + length], length, state.base, where)
    tail = words[at + 4 + length:]
    flags: Optional[int] = None
    if len(tail) >= 3:
        try:
            flags = int(tail[2], 16)
        except ValueError:
            raise TraceError("%s: bad flags %r" % (where, tail[2])) from None
    if flags is None:
        remote, edl = length == 0 and dlc > 0, True
    else:
        remote, edl = bool(flags & FLAG_REMOTE), bool(flags & FLAG_EDL)
    if remote:
        return make_frame(where, ts_ns, channel, ident, extended, b"", remote=True, dlc=dlc,
                          lineno=lineno, notes=state.notes)
    if not edl:  # a classic frame on an FD channel
        if length != min(dlc, 8):
            raise TraceError("%s: %d data bytes for DLC %d" % (where, length, dlc))
        return make_frame(where, ts_ns, channel, ident, extended, data, dlc=dlc, lineno=lineno,
                      notes=state.notes)
    # The data length rules (a DLC that does not match it, as python-can's
    # writer gives one for 14 bytes: DLC 10, 16 bytes, is read as python-can
    # reads it, with the data as the line has it), counted.
    if length != DLC_LENGTHS[dlc & 0xF]:
        note(state.notes, DLC_MISMATCH)
    return make_frame(where, ts_ns, channel, ident, extended, data, fd=True, lineno=lineno,
                      notes=state.notes, flags=(CANFD_BRS if brs else 0) | (CANFD_ESI if esi else 0))


def _number(text: str, base: int, where: str) -> int:
    try:
        value = int(text, base)
    except ValueError:
        raise TraceError("%s: bad number %r" % (where, text)) from None
    if not 0 <= value <= 64:
        raise TraceError("%s: length %r out of range" % (where, text))
    return value


def _ident(text: str, base: int, where: str) -> "tuple[int, bool]":
    extended = text[-1:].lower() == "x"
    try:
        return int(text[:-1] if extended else text, base), extended
    except ValueError:
        raise TraceError("%s: bad identifier %r" % (where, text)) from None


def _data(words: List[str], count: int, base: int, where: str) -> bytes:
    if len(words) != count:
        raise TraceError("%s: %d data bytes, %d expected" % (where, len(words), count))
    if base == 16:
        return hex_bytes(words, where)
    try:
        return bytes(int(w, 10) for w in words)
    except ValueError:
        raise TraceError("%s: bad data byte in %r" % (where, " ".join(words))) from None
