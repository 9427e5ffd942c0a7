"""PEAK's PCAN-Trace (.trc) files, every version (1.0, 1.1, 1.2, 1.3, 2.0,
2.1), read as frames, from PEAK's description of the format ("PCAN-Trace
file format"), and written as 2.1 (TrcWriter, write_trc). Ours rather
than python-can's: python-can 4.1 reads only part of the family (no 1.2, 1.3 or 2.0; 1.0/1.1 remote lines stop it; 2.1
remote and error lines dropped) and newer releases swap BRS for the FE and
BI types and read 1.2 as 1.0.

    ;$FILEVERSION=2.1
    ;$STARTTIME=45000.5            days since 1899-12-30 (UTC, as python-can)
    ;$COLUMNS=N,O,T,B,I,d,R,L,D
          1      1059.900 DT 1     0300 Rx -  8    00 11 22 33 44 55 66 77

Per version, the columns of a frame line:
    1.0  N) O I L D         O: ms (integer); no type: every line a frame
    1.1  N) O T I L D       T: Rx Tx (a frame), Warng (bus state, skipped)
    1.2  N) O B T I L D     B: bus
    1.3  N) O B T I - L D
    2.x  by $COLUMNS        2.0 default N,O,T,I,d,l,D (l: length in bytes),
                            2.1 N,O,T,B,I,d,R,L,D (L: the DLC)
`D` is "RTR" for a remote frame in 1.x; 2.x types are DT (classic data),
FD, FB (BRS), FE (ESI), BI (BRS and ESI), RR (remote request), ER (error
frame), and ST, EC, EV (status, error counters, events: no frames,
skipped). An identifier of more than 4 hex digits is extended.

Error frames (1.x `Error`, 2.x `ER`) carry PEAK's five bytes (error type:
1 bit, 2 form, 4 stuff error; direction 0 Tx 1 Rx; bit position; RX and
TX error counters); they become SocketCAN error frames of the classes
CAN_ERR_PROT | CAN_ERR_BUSERROR | CAN_ERR_CNT: data[2] the protocol error
type (CAN_ERR_PROT_TX for Tx), data[6] and data[7] the TX and RX counters.

Timestamps: $STARTTIME plus the offset (ms), in integer ns; without a
start time (1.0) the offsets from 0, as python-can has them.
Channels: the bus number less one, as text ("0" for bus 1, and where the
file has no bus column), as the ASC and BLF readers number channels (python-
can's TRC reader gives the bus number itself).
"""
from __future__ import annotations

import re
from decimal import Decimal
from typing import IO, Dict, Iterable, Iterator, List, Optional

from ..wire import (CAN_EFF_FLAG, CAN_EFF_MASK, CAN_ERR_FLAG, CAN_RTR_FLAG, CAN_SFF_MASK,
                    CANFD_BRS, CANFD_ESI)
from .candump import LogFrame
from .foreign import (CAN_ERR_BUSERROR, CAN_ERR_CNT, CAN_ERR_PROT, CAN_ERR_PROT_BIT,
                      CAN_ERR_PROT_FORM, CAN_ERR_PROT_STUFF, CAN_ERR_PROT_TX, decimal_ns,
                      Notes, dlc_length, hex_bytes, length_dlc, make_frame, note)
from .formats import TraceError

# 1899-12-30, the day 0 of $STARTTIME (an OLE automation date), in s since 1970
_OLE_EPOCH_S = -2209161600
_NS_PER_DAY = 86400 * 10**9
_ONE_X = {  # version -> the columns of a frame line
    "1.0": "NOILD", "1.1": "NOTILD", "1.2": "NOBTILD", "1.3": "NOBTIRLD"}
_DEFAULT_COLUMNS = {"2.0": "N,O,T,I,d,l,D", "2.1": "N,O,T,B,I,d,R,L,D"}
_FD_TYPES = {"FD": 0, "FB": 1, "FE": 2, "BI": 3}  # bit 0: BRS, bit 1: ESI
_SKIPPED_TYPES = {"ST", "EC", "EV", "WARNG"}
SKIPPED = "status, error counter and event lines (no frames) skipped"
_PEAK_ERRORS = {1: CAN_ERR_PROT_BIT, 2: CAN_ERR_PROT_FORM, 4: CAN_ERR_PROT_STUFF}


class _Header:
    def __init__(self) -> None:
        self.version = "1.0"
        self.start_ns = 0
        self.columns: List[str] = []
        self.notes: Notes = {}


def _header_line(head: _Header, line: str, where: str) -> None:
    key, _, value = line[1:].strip().partition("=")
    key, value = key.strip().upper(), value.strip()
    if key == "$FILEVERSION":
        if value not in _ONE_X and value not in _DEFAULT_COLUMNS:
            raise TraceError("%s: TRC version %r (this reader knows 1.0 to 2.1)"
                             % (where, value))
        head.version = value
    elif key == "$STARTTIME":
        head.start_ns = _OLE_EPOCH_S * 10**9 + decimal_ns(value, _NS_PER_DAY, where)
    elif key == "$COLUMNS":
        head.columns = [c.strip() for c in value.split(",")]


def read_trc(fh: Iterable[str], name: str,
             notes: Optional[Notes] = None) -> Iterator[LogFrame]:
    """The frames of the TRC file open as text in `fh`, named `name` in a
    TraceError (with the line number) for a line that does not read;
    `notes` counts over-range identifiers and the status lines skipped."""
    head = _Header()
    if notes is not None:
        head.notes = notes
    columns: Optional[List[str]] = None
    for lineno, raw in enumerate(fh, 1):
        line = raw.strip()
        where = "%s line %d" % (name, lineno)
        if not line:
            continue
        if line.startswith(";"):
            if columns is None:
                _header_line(head, line, where)
            continue
        if columns is None:
            if head.version in _ONE_X:
                columns = list(_ONE_X[head.version])
            else:
                columns = head.columns or _DEFAULT_COLUMNS[head.version].split(",")
                for need in ("O", "T", "I"):
                    if need not in columns:
                        raise TraceError("%s: $COLUMNS without %r" % (where, need))
        frame = _frame(head, columns, line.split(), where, lineno)
        if frame is not None:
            yield frame


def _frame(head: _Header, columns: List[str], words: List[str], where: str,
           lineno: int) -> Optional[LogFrame]:
    cells: Dict[str, str] = {}
    data_at = columns.index("D") if "D" in columns else len(columns)
    if len(words) < data_at:
        raise TraceError("%s: %d columns, %d expected" % (where, len(words), data_at))
    for i, col in enumerate(columns[:data_at]):
        cells[col] = words[i]
    rest = words[data_at:]
    kind = cells.get("T", "DT" if head.version == "1.0" else "")
    upper = kind.upper()
    if upper in _SKIPPED_TYPES:
        note(head.notes, SKIPPED)
        return None
    ts_ns = head.start_ns + decimal_ns(cells["O"], 10**6, where)
    channel = _channel(cells.get("B", "1"), where)
    ident_text = cells["I"]
    try:
        dlc = int(cells["L"]) if "L" in cells else None
        length = int(cells["l"]) if "l" in cells else None
    except ValueError:
        raise TraceError("%s: bad length %r" % (where, cells.get("L", cells.get("l")))) from None
    if upper in ("ER", "ERROR"):
        return _error(ts_ns, channel, hex_bytes(rest, where), lineno, kind)
    try:
        ident = int(ident_text, 16)
    except ValueError:
        raise TraceError("%s: bad identifier %r" % (where, ident_text)) from None
    extended = len(ident_text) > 4
    remote = upper == "RR" or rest[:1] == ["RTR"]
    if head.version in _ONE_X:
        if upper not in ("DT", "RX", "TX"):
            raise TraceError("%s: unknown message type %r" % (where, kind))
        upper = "RR" if remote else "DT"
    if dlc is None and length is not None:
        dlc = length if upper in ("DT", "RR") else length_dlc(length)
    if dlc is None or not 0 <= dlc <= 15:
        raise TraceError("%s: bad DLC %r" % (where, dlc))
    if upper == "RR":
        return make_frame(where, ts_ns, channel, ident, extended, b"", remote=True, dlc=dlc,
                          lineno=lineno, notes=head.notes)
    data = hex_bytes(rest, where)
    if upper == "DT":
        if len(data) != min(dlc, 8):
            raise TraceError("%s: %d data bytes for DLC %d" % (where, len(data), dlc))
        return make_frame(where, ts_ns, channel, ident, extended, data, dlc=dlc, lineno=lineno,
                          notes=head.notes)
    if upper not in _FD_TYPES:
        raise TraceError("%s: unknown message type %r" % (where, kind))
    if len(data) != (length if length is not None else dlc_length(dlc)):
        raise TraceError("%s: %d data bytes for DLC %d" % (where, len(data), dlc))
    bits = _FD_TYPES[upper]
    flags = (CANFD_BRS if bits & 1 else 0) | (CANFD_ESI if bits & 2 else 0)
    return make_frame(where, ts_ns, channel, ident, extended, data, fd=True, flags=flags,
                      lineno=lineno, notes=head.notes)


def _channel(bus: str, where: str) -> str:
    if not bus.isdigit() or int(bus) < 1:
        raise TraceError("%s: bad bus %r" % (where, bus))
    return str(int(bus) - 1)


def _error(ts_ns: int, channel: str, peak: bytes, lineno: int, kind: str) -> LogFrame:
    """A SocketCAN error frame of PEAK's error bytes (see the module's text)."""
    peak = peak.ljust(5, b"\0")
    prot = _PEAK_ERRORS.get(peak[0], 0) | (CAN_ERR_PROT_TX if peak[1] == 0 else 0)
    data = bytes([0, 0, prot, 0, 0, 0, peak[4], peak[3]])
    return make_frame("", ts_ns, channel, 0, False, data, lineno=lineno,
                      error_classes=CAN_ERR_PROT | CAN_ERR_BUSERROR | CAN_ERR_CNT)


# --- writing: version 2.1 -----------------------------------------------------

_TRC_ERRORS = {CAN_ERR_PROT_BIT: 1, CAN_ERR_PROT_FORM: 2, CAN_ERR_PROT_STUFF: 4}
_START_STEP_NS = 864 * 10**6  # 0.00001 day: a $STARTTIME of 5 decimals is exact
_HEADER = """;$FILEVERSION=2.1
;$STARTTIME=%s
;$COLUMNS=N,O,T,B,I,d,R,L,D
;
;   Written by vartel
;   Message   Time    Type ID     Rx/Tx
;   Number    Offset  |    Bus  [hex]  |  Reserved
;   |         [ms]    |    |    |      |  |  Data Length Code
;   |         |       |    |    |      |  |  |    Data [hex] ...
;   |         |       |    |    |      |  |  |    |
;---+-- ------+------ +- --+-- ----+--- +- +- +-- -+ -- -- -- -- -- -- --
"""


class TrcWriter:
    """Writes frames as TRC 2.1 to the text stream `out` (which the caller
    opens and closes): `write(frame)`, then `close()` (writes the header of
    a file without frames). Holds classic, CAN FD (BRS, ESI), remote and
    error frames and classic DLCs 9-15, so read_trc reads every frame back
    as it was written, except:

      * an error frame becomes PEAK's five bytes (see the module's text):
        its protocol error type (bit, form, stuff; else "other", 8), TX
        flag and error counters; other class bits and data are not kept;
      * a CAN FD frame whose length is no DLC length is padded with zeros
        to the next one (the L column is a DLC);
      * time to the µs (3 decimals of ms).
    `changed` counts each of these by its reason. The start time is the
    first frame's, rounded down to 0.864 s (an exact $STARTTIME), unless
    `start_ns` gives it; `start_ns` holds it (ns since 1970) once written. Buses
    are numbered from the channel names: a name ending in a number N
    ("can0", "1") is bus N + 1, others get buses in the order they come."""

    def __init__(self, out: IO[str], start_ns: Optional[int] = None) -> None:
        self.out = out
        self.count = 0
        self.changed: Dict[str, int] = {}
        self.start_ns = start_ns
        self._buses: Dict[Optional[str], int] = {}
        self._header = False

    def _begin(self, ts_ns: int) -> None:
        if self.start_ns is None:
            since = ts_ns - _OLE_EPOCH_S * 10**9
            self.start_ns = ts_ns - since % _START_STEP_NS
        days = Decimal(self.start_ns - _OLE_EPOCH_S * 10**9) / _NS_PER_DAY
        self.out.write(_HEADER % format(days.normalize(), "f"))
        self._header = True

    def _bus(self, channel: Optional[str]) -> int:
        bus = self._buses.get(channel)
        if bus is None:
            digits = re.search(r"(\d+)$", channel or "")
            taken = set(self._buses.values())
            bus = int(digits.group(1)) + 1 if digits else next(
                n for n in range(1, len(taken) + 2) if n not in taken)
            self._buses[channel] = bus
        return bus

    def _note(self, reason: str) -> None:
        self.changed[reason] = self.changed.get(reason, 0) + 1

    def write(self, frame: LogFrame) -> None:
        ts_ns = frame.timestamp_ns or 0
        if not self._header:
            self._begin(ts_ns)
        assert self.start_ns is not None
        if ts_ns < self.start_ns:
            raise TraceError("frame %d: stamped before the first frame's start"
                             % (self.count + 1))
        offset_us, rest_ns = divmod(ts_ns - self.start_ns, 1000)
        if rest_ns:
            self._note("times cut to the microsecond")
        can_id, data = frame.can_id, frame.data
        ext = bool(can_id & CAN_EFF_FLAG)
        ident = ("%08X" if ext else "%04X") % (can_id & (CAN_EFF_MASK if ext else CAN_SFF_MASK))
        if can_id & CAN_ERR_FLAG:
            kind, ident, dlc, data = "ER", "-", 5, self._error_bytes(frame)
        elif can_id & CAN_RTR_FLAG:
            kind, dlc, data = "RR", frame.dlc or len(data), b""
        elif frame.fd:
            dlc = length_dlc(len(data))
            if len(data) != dlc_length(dlc):
                data = data.ljust(dlc_length(dlc), b"\0")
                self._note("CAN FD frames padded to the next CAN FD length")
            kind = ("FD", "FB", "FE", "BI")[(1 if frame.flags & CANFD_BRS else 0)
                                            | (2 if frame.flags & CANFD_ESI else 0)]
        else:
            kind, dlc = "DT", frame.dlc or len(data)
        self.count += 1
        self.out.write("%7d %13.3f %s %4d %8s Rx - %3d    %s\n"
                       % (self.count, offset_us / 1000, kind, self._bus(frame.channel), ident,
                          dlc, " ".join("%02X" % b for b in data)))

    def _error_bytes(self, frame: LogFrame) -> bytes:
        data = frame.data.ljust(8, b"\0")
        classes = frame.can_id & CAN_EFF_MASK
        if classes & ~(CAN_ERR_PROT | CAN_ERR_BUSERROR | CAN_ERR_CNT) or data[3]:
            self._note("error frames written as PEAK's error bytes (other classes dropped)")
        prot = data[2] if classes & CAN_ERR_PROT else 0
        kind = _TRC_ERRORS.get(prot & 0x7F, 8)
        return bytes([kind, 0 if prot & CAN_ERR_PROT_TX else 1, 0, data[7], data[6]])

    def close(self) -> None:
        if not self._header:
            self._begin(0 if self.start_ns is None else self.start_ns)


def write_trc(out: IO[str], frames: Iterable[LogFrame]) -> TrcWriter:
    """Writes `frames` to `out` as TRC 2.1 (TrcWriter); the writer, for its
    `count` and `changed`."""
    writer = TrcWriter(out)
    for frame in frames:
        writer.write(frame)
    writer.close()
    return writer
