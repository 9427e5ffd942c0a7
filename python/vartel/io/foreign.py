"""What the readers of other tools' formats (trc.py, asc.py, blf.py) share:
CAN FD lengths, SocketCAN's error frame classes, and the one place where a
frame of such a file becomes a LogFrame (identifier checks, remote and
classic DLC 9-15 rules), so that every format follows the same rules:

  * a standard identifier above 0x7FF is kept, as an extended one (the
    value is never masked to 11 bits);
  * a remote frame stays a remote frame, also one logged on a CAN FD
    channel: SocketCAN has classic remote frames only, so it is one of those
    (CAN_RTR_FLAG, `data` as many zero bytes as its DLC says, up to 8);
  * a classic frame whose DLC is 9-15 carries 8 bytes and keeps the DLC in
    LogFrame.dlc (candump's `_D` suffix);
  * an error frame is CAN_ERR_FLAG with the class bits and the 8 data bytes
    of <linux/can/error.h> (error_frame()).
"""
from __future__ import annotations

from decimal import Decimal, InvalidOperation
from typing import Dict, Optional

from ..wire import CAN_EFF_FLAG, CAN_EFF_MASK, CAN_ERR_FLAG, CAN_RTR_FLAG, CAN_SFF_MASK
from .candump import MAX_TIMESTAMP_NS, LogFrame
from .formats import TraceError

# CAN FD data lengths by DLC (ISO 11898-1)
DLC_LENGTHS = (0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64)

# <linux/can/error.h>: error classes (in can_id) and the data bytes' codes
CAN_ERR_DLC = 8
CAN_ERR_CRTL = 0x00000004  # controller problems, data[1]
CAN_ERR_PROT = 0x00000008  # protocol violations, data[2] type, data[3] location
CAN_ERR_BUSOFF = 0x00000040
CAN_ERR_BUSERROR = 0x00000080
CAN_ERR_CNT = 0x00000200   # TX error counter in data[6], RX in data[7]
CAN_ERR_PROT_BIT = 0x01
CAN_ERR_PROT_FORM = 0x02
CAN_ERR_PROT_STUFF = 0x04
CAN_ERR_PROT_TX = 0x80
CAN_ERR_PROT_LOC_CRC_SEQ = 0x08
CAN_ERR_PROT_LOC_ACK = 0x19


def dlc_length(dlc: int) -> int:
    """The data bytes of a CAN FD frame with DLC `dlc` (0-15)."""
    return DLC_LENGTHS[dlc]


def length_dlc(length: int) -> int:
    """The smallest DLC whose CAN FD length holds `length` bytes."""
    return next(dlc for dlc, n in enumerate(DLC_LENGTHS) if n >= length)


def error_frame(data: bytes = b"") -> bytes:
    """The 8 data bytes of an error frame (`data` padded with zeros)."""
    return bytes(data[:CAN_ERR_DLC]).ljust(CAN_ERR_DLC, b"\0")


Notes = Dict[str, int]  # what a reader read other than the file says it, by reason
OVER_RANGE = "standard identifiers above 0x7FF read as extended"


def note(notes: Optional[Notes], reason: str) -> None:
    """Counts one frame of `reason` in `notes` (None: not counted)."""
    if notes is not None:
        notes[reason] = notes.get(reason, 0) + 1


def make_frame(where: str, timestamp_ns: int, channel: Optional[str], ident: int,
               extended: bool, data: bytes, *, fd: bool = False, flags: int = 0,
               remote: bool = False, dlc: Optional[int] = None, lineno: int = 0,
               error_classes: Optional[int] = None,
               notes: Optional[Notes] = None) -> LogFrame:
    """A LogFrame by the rules above; `where` names the place in the file
    for a TraceError ("line 12", "object 7"). `dlc`: the frame's DLC as the
    file gives it (None: from the length); `error_classes`: an error frame
    of these classes, `data` its 8 bytes; `notes` counts a standard
    identifier read as extended (OVER_RANGE)."""
    if not 0 <= timestamp_ns <= MAX_TIMESTAMP_NS:
        raise TraceError("%s: timestamp out of range" % where)
    if error_classes is not None:
        return LogFrame(timestamp_ns, channel, CAN_ERR_FLAG | (error_classes & CAN_EFF_MASK),
                        error_frame(data), False, 0, lineno)
    if not 0 <= ident <= CAN_EFF_MASK:
        raise TraceError("%s: identifier 0x%X beyond 29 bits" % (where, ident))
    if not extended and ident > CAN_SFF_MASK:
        note(notes, OVER_RANGE)
    can_id = ident | CAN_EFF_FLAG if extended or ident > CAN_SFF_MASK else ident
    if remote:
        n = len(data) if dlc is None else dlc
        if not 0 <= n <= 15:
            raise TraceError("%s: remote frame with DLC %d" % (where, n))
        return LogFrame(timestamp_ns, channel, can_id | CAN_RTR_FLAG, bytes(min(n, 8)), False,
                        0, lineno, n if n > 8 else None)
    if fd:
        if len(data) > 64:
            raise TraceError("%s: %d data bytes (CAN FD holds 64)" % (where, len(data)))
        return LogFrame(timestamp_ns, channel, can_id, bytes(data), True, flags, lineno)
    if len(data) > 8:
        raise TraceError("%s: %d data bytes in a classic frame" % (where, len(data)))
    keep = dlc if dlc is not None and dlc > 8 and len(data) == 8 else None
    if dlc is not None and not 0 <= dlc <= 15:
        raise TraceError("%s: DLC %d" % (where, dlc))
    return LogFrame(timestamp_ns, channel, can_id, bytes(data), False, 0, lineno, keep)


_POWERS = {10**k: k for k in range(10)}  # unit in ns -> decimals that are whole ns


def decimal_ns(text: str, unit_ns: int, where: str) -> int:
    """The decimal number `text` of units of `unit_ns` ns, as integer ns
    (exact: no float on the way); TraceError for one that is not."""
    whole, dot, fraction = text.partition(".")
    if whole.isdigit() and (fraction.isdigit() or not dot) and unit_ns in _POWERS:
        digits = _POWERS[unit_ns]  # the common case, exact and fast
        ns = int(whole) * unit_ns
        if fraction:
            part = fraction[:digits].ljust(digits, "0")
            ns += int(part) if digits else 0
            if fraction[digits:].strip("0"):  # beyond 1 ns: round as Decimal does
                return int((Decimal(text) * unit_ns).to_integral_value())
        return ns
    try:
        value = Decimal(text)
    except InvalidOperation:
        raise TraceError("%s: bad time %r" % (where, text)) from None
    if not value.is_finite():
        raise TraceError("%s: bad time %r" % (where, text))
    return int((value * unit_ns).to_integral_value())


def hex_bytes(words: "list[str]", where: str) -> bytes:
    """The bytes of hex words ("0A", "ff"); TraceError naming a bad one."""
    text = "".join(words)
    if len(text) == 2 * len(words):  # two digits each: the common case
        try:
            return bytes.fromhex(text)
        except ValueError:
            pass
    for w in words:
        if not 1 <= len(w) <= 2 or not all(c in "0123456789abcdefABCDEF" for c in w):
            raise TraceError("%s: bad data byte %r" % (where, w))
    return bytes(int(w, 16) for w in words)
