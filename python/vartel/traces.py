"""Traces in the formats of other tools: read and write them as frames.

A frame here is a `candump.LogFrame` (timestamp_ns, channel, can_id with
SocketCAN's flag bits, data, fd, CAN FD flags, lineno), whatever the file
it came from, so every tool that reads a candump log reads these too.

Formats (by name, or found from the file name's suffix):

| name    | suffixes              | read                     | write                    |
|---------|-----------------------|--------------------------|--------------------------|
| candump | .log .txt .candump    | ours (candump.py)        | ours, as `candump -L`    |
| asc     | .asc                  | python-can ASCReader     | python-can ASCWriter     |
| blf     | .blf                  | python-can BLFReader     | python-can BLFWriter     |
| csv     | .csv                  | python-can CSVReader     | python-can CSVWriter     |
| sqlite  | .db .sqlite           | python-can SqliteReader  | python-can SqliteWriter  |
| trc     | .trc                  | python-can TRCReader     | python-can TRCWriter     |
| pcapng  | .pcapng               | ours (this module)       | ours (this module)       |

pcapng files use the SocketCAN link type (227), the identifier in network
byte order and CAN FD frames at their full 72 bytes, as dumpcap writes a
capture of a CAN interface: `tshark -r` and Wireshark open them with the
dissector. python-can (Debian's python3-can) is imported only when one of
its formats is used.

Units: timestamps are integers in ns since the epoch (the formats keep
microseconds or better; python-can's readers give float seconds, rounded
here to the microsecond).
"""
from __future__ import annotations

import datetime
import io
import logging
import os
import struct
from typing import IO, Any, Callable, Dict, Iterator, List, Optional, Tuple, Union

from . import candump
from .candump import LogFrame

from .wire import (CAN_EFF_FLAG, CAN_EFF_MASK, CAN_ERR_FLAG, CAN_MTU, CAN_RTR_FLAG,  # noqa: F401
                   CAN_SFF_MASK, CANFD_BRS, CANFD_ESI, CANFD_FDF, CANFD_MTU)

FORMATS = ("candump", "asc", "blf", "csv", "sqlite", "trc", "pcapng")
_SUFFIXES = {
    ".log": "candump", ".txt": "candump", ".candump": "candump",
    ".asc": "asc", ".blf": "blf", ".csv": "csv", ".db": "sqlite", ".sqlite": "sqlite",
    ".trc": "trc", ".pcapng": "pcapng",
}
_PYTHON_CAN = {"asc": ("ASCReader", "ASCWriter"), "blf": ("BLFReader", "BLFWriter"),
               "csv": ("CSVReader", "CSVWriter"), "sqlite": ("SqliteReader", "SqliteWriter"),
               "trc": ("TRCReader", "TRCWriter")}

# Formats whose python-can writer drops CAN FD, remote and error frames
# (with a warning only): refused here instead.
_CLASSIC_DATA_ONLY = {"trc"}

PathLike = Union[str, "os.PathLike[str]"]

_log = logging.getLogger("vartel")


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


def _python_can(fmt: str) -> Any:
    from ._extras import need  # noqa: PLC0415

    return need("can.io", "can", "the %s format" % fmt.upper(), TraceError)


# ---------------------------------------------------------------------------
# python-can's messages <-> frames


def frame_from_message(msg: Any, lineno: int = 0) -> LogFrame:
    """A LogFrame of a python-can Message. TraceError for one that no CAN
    frame gives: more than 64 data bytes, a timestamp that is not a finite
    number of seconds from 0 to the end of a signed 64-bit count of ns."""
    if len(msg.data) > 64:
        raise TraceError("frame %d: %d data bytes (CAN FD holds 64)" % (lineno, len(msg.data)))
    seconds = float(msg.timestamp)
    if not 0 <= seconds * 1e6 < float(candump.MAX_TIMESTAMP_NS // 1000):  # NaN fails too
        raise TraceError("frame %d: timestamp %r s out of range" % (lineno, msg.timestamp))
    if msg.is_error_frame:
        can_id = CAN_ERR_FLAG | (msg.arbitration_id & CAN_EFF_MASK)
    elif msg.is_extended_id:
        can_id = CAN_EFF_FLAG | (msg.arbitration_id & CAN_EFF_MASK)
    else:
        can_id = msg.arbitration_id & CAN_SFF_MASK
    fd = bool(msg.is_fd) or len(msg.data) > 8  # CSV and SQLite keep no FD flag
    if msg.is_remote_frame and not fd:
        can_id |= CAN_RTR_FLAG
        data = bytes(msg.dlc if 0 <= msg.dlc <= 8 else 0)
    else:
        data = bytes(msg.data)
    flags = 0
    if fd:
        flags = (CANFD_BRS if msg.bitrate_switch else 0) | (
            CANFD_ESI if msg.error_state_indicator else 0)
    ts_ns = int(round(float(msg.timestamp) * 1e6)) * 1000
    channel = None if msg.channel is None else str(msg.channel)
    return LogFrame(ts_ns, channel, can_id, data, fd, flags, lineno)


def message_from_frame(frame: LogFrame) -> Any:
    """A python-can Message of a LogFrame."""
    from can.message import Message
    can_id = frame.can_id
    err = bool(can_id & CAN_ERR_FLAG)
    ext = bool(can_id & CAN_EFF_FLAG) or err
    rtr = bool(can_id & CAN_RTR_FLAG) and not frame.fd and not err
    mask = CAN_EFF_MASK if ext else CAN_SFF_MASK
    data = frame.data
    return Message(
        timestamp=(frame.timestamp_ns or 0) / 1e9,
        arbitration_id=can_id & mask,
        is_extended_id=ext,
        is_remote_frame=rtr,
        is_error_frame=err,
        is_fd=bool(frame.fd),
        bitrate_switch=bool(frame.fd and frame.flags & CANFD_BRS),
        error_state_indicator=bool(frame.fd and frame.flags & CANFD_ESI),
        dlc=len(data),
        data=b"" if rtr else data,
        channel=frame.channel,
        check=False,
    )


# ---------------------------------------------------------------------------
# pcapng with the SocketCAN link type

LINKTYPE_CAN_SOCKETCAN = 227
_BYTE_ORDER_MAGIC = 0x1A2B3C4D
_SHB, _IDB, _EPB = 0x0A0D0D0A, 0x00000001, 0x00000006
_OPT_IF_NAME, _OPT_IF_TSRESOL, _OPT_END = 2, 9, 0


def _pad4(b: bytes) -> bytes:
    return b + bytes(-len(b) % 4)


def _block(kind: int, body: bytes) -> bytes:
    length = 12 + len(body)
    return struct.pack("<II", kind, length) + body + struct.pack("<I", length)


def _option(code: int, value: bytes) -> bytes:
    return struct.pack("<HH", code, len(value)) + _pad4(value)


def _check_frame(frame: LogFrame) -> None:
    """TraceError for a frame that no CAN frame is (data beyond 8 or, CAN
    FD, 64 bytes; a time beyond a signed 64-bit count of ns)."""
    most = 64 if frame.fd else 8
    if len(frame.data) > most:
        raise TraceError("a frame of %d data bytes (%s holds %d)"
                         % (len(frame.data), "CAN FD" if frame.fd else "CAN", most))
    if not 0 <= (frame.timestamp_ns or 0) <= candump.MAX_TIMESTAMP_NS:
        raise TraceError("a frame stamped %d ns (0 to 2**63 - 1)" % frame.timestamp_ns)


def socketcan_bytes(can_id: int, data: bytes, fd: bool, flags: int) -> bytes:
    """A frame as a capture of a CAN socket holds it: identifier with flags
    (big-endian), length, FD flags, two reserved bytes, then the data padded
    to 8 (classic) or 64 (CAN FD) bytes."""
    data = bytes(data)
    if fd:
        return struct.pack(">IBBxx", can_id, len(data), (flags & 0x0F) | CANFD_FDF) + \
            data.ljust(64, b"\0")
    return struct.pack(">IBxxx", can_id, len(data)) + data.ljust(8, b"\0")


class PcapngWriter:
    """Writes frames to a pcapng file: one section, one interface per
    channel name (the first frame's, or `channel`), ns timestamps."""

    def __init__(self, out: IO[bytes], channel: Optional[str] = None) -> None:
        self._out = out
        self._interfaces: Dict[str, int] = {}
        self._default = channel
        shb = struct.pack("<IHHq", _BYTE_ORDER_MAGIC, 1, 0, -1) + _option(_OPT_END, b"")
        out.write(_block(_SHB, shb))

    def _interface(self, channel: Optional[str]) -> int:
        name = channel or self._default or "can"
        index = self._interfaces.get(name)
        if index is None:
            index = self._interfaces[name] = len(self._interfaces)
            body = struct.pack("<HHI", LINKTYPE_CAN_SOCKETCAN, 0, CANFD_MTU)
            body += _option(_OPT_IF_NAME, name.encode()) + _option(_OPT_IF_TSRESOL, b"\x09")
            body += _option(_OPT_END, b"")
            self._out.write(_block(_IDB, body))
        return index

    def write(self, frame: LogFrame) -> None:
        _check_frame(frame)
        index = self._interface(frame.channel)
        packet = socketcan_bytes(frame.can_id, frame.data, frame.fd, frame.flags)
        ts = max(0, frame.timestamp_ns or 0)
        body = struct.pack("<IIIII", index, ts >> 32, ts & 0xFFFFFFFF, len(packet), len(packet))
        self._out.write(_block(_EPB, body + _pad4(packet)))

    def close(self) -> None:
        self._out.flush()


# Blocks this reader holds whole (section and interface headers, packets of
# CAN interfaces) are at most this long; other blocks are skipped in pieces.
MAX_BLOCK_BYTES = 1 << 20
_SKIP_PIECE = 1 << 16


def read_pcapng(data_in: IO[bytes], name: str = "pcapng") -> Iterator[LogFrame]:
    """The CAN frames of a pcapng file (SocketCAN link type; other
    interfaces' packets are skipped), streamed with bounded memory. Raises
    TraceError on a broken file, naming `name` and the byte offset of the
    block: no section header first, a block length that is not a multiple
    of 4 or too short for its kind, a body too short for its fields, an
    option or packet running past its block, a block cut off by the end of
    the file, an interface name that is not UTF-8, a frame of more data
    bytes than CAN (8) or CAN FD (64) holds or than its packet has, a
    timestamp beyond a signed 64-bit count of ns."""
    interfaces: List[Tuple[int, int, Optional[str]]] = []
    order = "<"
    count = 0
    offset = 0  # of the block being read

    def fail(reason: str) -> TraceError:
        return TraceError("%s: byte %d: %s" % (name, offset, reason))

    def read(size: int) -> bytes:
        data = data_in.read(size)
        if len(data) != size:
            raise fail("block cut off by the end of the file (pcapng truncated)")
        return data

    def skip(size: int) -> None:
        while size > 0:
            size -= len(read(min(size, _SKIP_PIECE)))

    while True:
        head = data_in.read(8)
        if not head:
            if offset == 0:
                raise fail("empty file, no pcapng section header")
            return
        if len(head) < 8:
            raise fail("block header cut off by the end of the file (pcapng truncated)")
        kind = struct.unpack("<I", head[:4])[0]
        if kind == _SHB:
            magic = read(4)
            if magic == struct.pack("<I", _BYTE_ORDER_MAGIC):
                order = "<"
            elif magic == struct.pack(">I", _BYTE_ORDER_MAGIC):
                order = ">"
            else:
                raise fail("section header without the byte-order magic: not pcapng")
            length = struct.unpack(order + "I", head[4:])[0]
            if length < 28 or length % 4:
                raise fail("section header of %d bytes (28 or more, a multiple of 4)" % length)
            if length > MAX_BLOCK_BYTES:
                raise fail("section header of %d bytes (%d at most)" % (length, MAX_BLOCK_BYTES))
            body = magic + read(length - 16)
            major = struct.unpack(order + "H", body[4:6])[0]
            if major != 1:
                raise fail("pcapng version %d (this reader knows 1)" % major)
            interfaces = []
        elif offset == 0:
            raise fail("no section header first: not a pcapng file")
        else:
            length = struct.unpack(order + "I", head[4:])[0]
            if length < 12 or length % 4:
                raise fail("block length %d (12 or more, a multiple of 4)" % length)
            if kind not in (_IDB, _EPB):
                skip(length - 12)  # a block of a kind not read here
                offset += length
                continue
            if length > MAX_BLOCK_BYTES:
                raise fail("block of %d bytes (%d at most)" % (length, MAX_BLOCK_BYTES))
            body = read(length - 12)
        if struct.unpack(order + "I", read(4))[0] != length:
            raise fail("block length at its end differs from its start")
        if kind == _IDB:
            if len(body) < 8:
                raise fail("interface block of %d bytes (20 or more)" % length)
            linktype = struct.unpack(order + "H", body[:2])[0]
            tsresol = 6
            ifname = None
            pos = 8
            while pos + 4 <= len(body):
                code, size = struct.unpack(order + "HH", body[pos:pos + 4])
                if code == _OPT_END:
                    break
                if pos + 4 + size > len(body):
                    raise fail("interface option %d runs past its block" % code)
                value = body[pos + 4:pos + 4 + size]
                if code == _OPT_IF_TSRESOL and size == 1:
                    tsresol = value[0]
                elif code == _OPT_IF_NAME:
                    try:
                        ifname = value.rstrip(b"\0").decode("utf-8")
                    except UnicodeDecodeError:
                        raise fail("interface name %r is not UTF-8" % (value,)) from None
                pos += 4 + size + (-size % 4)
            interfaces.append((linktype, tsresol, ifname))
        elif kind == _EPB:
            if len(body) < 20:
                raise fail("packet block of %d bytes (32 or more)" % length)
            index, hi, lo, caplen = struct.unpack(order + "IIII", body[:16])
            if index >= len(interfaces):
                raise fail("packet of interface %d, which no block declared" % index)
            linktype, tsresol, ifname = interfaces[index]
            if linktype == LINKTYPE_CAN_SOCKETCAN:
                if 20 + caplen > len(body):
                    raise fail("packet of %d bytes runs past its block" % caplen)
                count += 1
                yield _can_packet(body[20:20 + caplen], hi << 32 | lo, tsresol, ifname, count,
                                  fail)
        offset += length


def _can_packet(packet: bytes, ticks: int, tsresol: int, ifname: Optional[str], count: int,
                fail: Callable[[str], TraceError]) -> LogFrame:
    """The frame of one captured SocketCAN packet, checked."""
    if len(packet) < 8:
        raise fail("CAN packet of %d bytes (8 or more)" % len(packet))
    can_id, length, fdflags = struct.unpack(">IBB", packet[:6])
    if tsresol & 0x80:
        ts_ns = ticks * 10**9 >> (tsresol & 0x7F)
    else:
        ts_ns = ticks * 10**9 // 10**tsresol if tsresol <= 9 else \
            ticks // 10**(tsresol - 9)
    if ts_ns > candump.MAX_TIMESTAMP_NS:
        raise fail("timestamp beyond a signed 64-bit count of ns (%d ns)" % ts_ns)
    fd = len(packet) == CANFD_MTU or bool(fdflags & CANFD_FDF)
    most = 64 if fd else 8
    if length > most:
        raise fail("frame of %d data bytes (%s holds %d)" % (length, "CAN FD" if fd else "CAN",
                                                             most))
    if 8 + length > len(packet):
        raise fail("frame of %d data bytes in a packet of %d" % (length, len(packet)))
    return LogFrame(ts_ns, ifname, can_id, packet[8:8 + length], fd,
                    (fdflags & (CANFD_BRS | CANFD_ESI)) if fd else 0, count)


# ---------------------------------------------------------------------------
# Reading and writing by format


def read_trace(path: PathLike, fmt: Optional[str] = None, *,
               errors: Optional[List[Any]] = None) -> Iterator[LogFrame]:
    """The frames of the trace at `path` ('-': standard input, a candump
    log), streamed in file order. With `errors` a list, unreadable candump
    lines are appended to it and skipped (see candump.read_log)."""
    fmt = format_of(path, fmt)
    name = os.fspath(path)
    if fmt == "candump":
        if name == "-":
            import sys
            yield from candump.read_log(sys.stdin, errors)  # type: ignore[no-untyped-call]
            return
        with open(name, "r", encoding="utf-8", errors="replace", newline=None) as f:
            yield from candump.read_log(f, errors)  # type: ignore[no-untyped-call]
        return
    if not os.path.exists(name):
        raise TraceError("%s: no such file" % name)
    if fmt == "pcapng":
        with open(name, "rb") as f:
            yield from read_pcapng(f, name)
        return
    io_mod = _python_can(fmt)
    reader_cls = getattr(io_mod, _PYTHON_CAN[fmt][0])
    source: Any = name
    if fmt in _BOUNDED:
        try:
            source = _BOUNDED[fmt](name)
        except OSError as e:
            raise TraceError("cannot read %s: %s" % (name, e.strerror or e)) from None
    try:
        # ASC: absolute times, as the file's header date and offsets give them
        reader = reader_cls(source, relative_timestamp=False) if fmt == "asc" else \
            reader_cls(source)
    except TraceError as e:
        if source is not name:
            source.close()
        raise TraceError("%s: %s" % (name, e)) from None
    except Exception as e:  # python-can raises what its parser meets
        if source is not name:
            source.close()
        raise TraceError("%s: not a %s trace (%s)" % (name, fmt, e)) from None
    n = 0
    warned = _WarningCount()
    reader_log = logging.getLogger("can.io." + fmt)  # where python-can's reader logs
    reader_log.addFilter(warned)
    try:
        for msg in reader:
            n += 1
            yield frame_from_message(msg, n)
    except TraceError as e:
        raise TraceError("%s: %s" % (name, e)) from None
    except Exception as e:  # a damaged file: say where, not a traceback
        raise TraceError("%s: %s trace unreadable after frame %d (%s)"
                         % (name, fmt, n, e)) from None
    finally:
        reader_log.removeFilter(warned)
        stop = getattr(reader, "stop", None)
        if stop is not None:
            stop()
        if warned.count:
            _log.warning("%s: python-can's %s reader warned %d times in %d frames (the first: "
                         "%s)", name, fmt, warned.count, n, warned.first)


class _BoundedText:
    """A text file for python-can's line readers (ASC, CSV, TRC), which hold
    each line whole: lines come through candump.lines_of, and one longer
    than candump.MAX_LINE_CHARS ends the reading with TraceError (line and
    reason) instead of growing without bound (/dev/zero, a file without
    line ends)."""

    def __init__(self, name: str) -> None:
        self.name = name
        self._file = open(name, "r", newline=None)
        self._lines = candump.lines_of(self._file)  # type: ignore[no-untyped-call]

    def __iter__(self) -> "_BoundedText":
        return self

    def __next__(self) -> str:
        try:
            lineno, line = next(self._lines)
        except candump.LogError as e:  # NotALog
            raise TraceError("line %d: %s" % (e.lineno, e.reason)) from None
        if isinstance(line, candump.LogError):
            raise TraceError("line %d: %s" % (lineno, line.reason))
        return str(line)

    def read(self, *args: Any) -> str:
        raise io.UnsupportedOperation("read: the lines only")

    def write(self, *args: Any) -> int:
        raise io.UnsupportedOperation("write: opened to read")

    def __getattr__(self, attr: str) -> Any:
        return getattr(self._file, attr)


class _BoundedBinary:
    """A binary file for python-can's BLF reader, which reads as many bytes
    as an object's header says: a read beyond MAX_BLOCK_BYTES * 16 (a
    header of a damaged or hostile file) is TraceError, not an allocation
    of up to 4 GiB."""

    LIMIT = MAX_BLOCK_BYTES * 16

    def __init__(self, name: str) -> None:
        self.name = name
        self._file = open(name, "rb")

    def read(self, size: int = -1) -> bytes:
        if size < 0 or size > self.LIMIT:
            raise TraceError("byte %d: an object of %d bytes (%d at most)"
                             % (self._file.tell(), size, self.LIMIT))
        return self._file.read(size)

    def write(self, *args: Any) -> int:
        raise io.UnsupportedOperation("write: opened to read")

    def __getattr__(self, attr: str) -> Any:
        return getattr(self._file, attr)


_BOUNDED: Dict[str, Callable[[str], Any]] = {
    "asc": _BoundedText, "csv": _BoundedText, "trc": _BoundedText, "blf": _BoundedBinary}


class _WarningCount(logging.Filter):
    """Takes the warnings of python-can's reader (one per frame, for a
    file with CRLF line ends or a damaged byte): counted, the first kept,
    none shown; read_trace logs one line for them all."""

    def __init__(self) -> None:
        super().__init__()
        self.count = 0
        self.first = ""

    def filter(self, record: logging.LogRecord) -> bool:
        if record.levelno < logging.WARNING:
            return True
        if not self.count:
            self.first = record.getMessage()
        self.count += 1
        return False


def load_frames(path: PathLike) -> List[LogFrame]:
    """Every frame of a trace in memory: a candump log (any name without
    another format's suffix) or any format above by its suffix. Raises
    candump.LogError for an unreadable candump line, TraceError and OSError
    otherwise."""
    try:
        fmt = format_of(path)
    except TraceError:
        fmt = "candump"
    return list(read_trace(path, fmt))


def asc_date(when: datetime.datetime) -> str:
    """The ASC header's date: python-can's start-of-file format, with
    milliseconds (what CANoe reads)."""
    return "%s%03d%s" % (when.strftime("%a %b %d %I:%M:%S."), when.microsecond // 1000,
                         when.strftime(" %p %Y"))


class _AscFile:
    """The text file python-can's ASCWriter writes to, with its first line,
    the "date" header, written as asc_date() has it. python-can's writer
    (4.1) cuts the microseconds to three digits with str.replace, which
    removes those three digits wherever else the line holds them too (in the
    year 2027: microseconds ending in 202 or 027), and its own reader then
    refuses the file."""

    def __init__(self, name: str) -> None:
        self._file = open(name, "w")
        self._header_seen = False

    def write(self, text: str) -> int:
        if not self._header_seen:
            self._header_seen = True
            if text.startswith("date "):
                text = "date %s\n" % asc_date(datetime.datetime.now())
        return self._file.write(text)

    def read(self, *args: Any) -> str:  # python-can takes a file-like for one with both
        return self._file.read(*args)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._file, name)


class _BlockFile:
    """The file a PcapngWriter writes to, whole blocks each call: buffered
    here and written with os.write, so that the packet blocks in the file
    are known (`frames`) and a write that fails midway (a full disk) is cut
    back to the end of the last whole block."""

    BUFFER_BYTES = 1 << 16
    _PACKET = struct.pack("<I", _EPB)

    def __init__(self, name: str) -> None:
        self.fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o666)
        self.frames = 0
        self.failed = False
        self._size = 0
        self._pending: List[bytes] = []
        self._pending_bytes = 0

    def write(self, block: bytes) -> int:
        self._pending.append(block)
        self._pending_bytes += len(block)
        if self._pending_bytes >= self.BUFFER_BYTES:
            self.flush()
        return len(block)

    def flush(self) -> None:
        if self.failed or not self._pending:
            return
        blocks, self._pending, self._pending_bytes = self._pending, [], 0
        data = b"".join(blocks)
        view = memoryview(data)
        done = 0
        try:
            while done < len(data):
                done += os.write(self.fd, view[done:])
        except OSError:
            self.failed = True
            whole = 0
            for block in blocks:
                if whole + len(block) > done:
                    break
                whole += len(block)
                self.frames += block[:4] == self._PACKET
            if whole < done:
                try:
                    os.ftruncate(self.fd, self._size + whole)
                except OSError:
                    pass  # the block cut short stays: the reader reports it
            raise
        self._size += len(data)
        self.frames += sum(block[:4] == self._PACKET for block in blocks)

    def close(self) -> None:
        try:
            self.flush()
        finally:
            os.close(self.fd)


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
        self._file: Optional[IO[Any]] = None
        self._write: Callable[[LogFrame], None]
        if fmt == "candump":
            import sys
            self._file = sys.stdout if name == "-" else open(name, "w", encoding="ascii",
                                                            buffering=1 << 16)
            f = self._file

            def write_candump(frame: LogFrame) -> None:
                _check_frame(frame)
                iface = frame.channel or channel or "can0"
                if not candump.printable_channel(iface):  # type: ignore[no-untyped-call]
                    raise TraceError("%s: frame %d: interface name %r cannot stand in a candump "
                                     "log (printable ASCII without blanks)"
                                     % (name, self.count + 1, iface))
                f.write(candump.format_log_line(  # type: ignore[no-untyped-call]
                    frame.timestamp_ns or 0, iface, frame.can_id, frame.data, frame.fd,
                    frame.flags) + "\n")
            self._write = write_candump
            self._close: Callable[[], None] = f.flush if name == "-" else f.close
        elif fmt == "pcapng":
            self._blocks = _BlockFile(name)
            pcap = PcapngWriter(self._blocks, channel)  # type: ignore[arg-type]
            self._write = pcap.write
            self._close = self._blocks.close
        else:
            io_mod = _python_can(fmt)
            writer = getattr(io_mod, _PYTHON_CAN[fmt][1])(_AscFile(name) if fmt == "asc"
                                                          else name)
            classic_only = fmt in _CLASSIC_DATA_ONLY

            def write_message(frame: LogFrame) -> None:
                if classic_only and (frame.fd or frame.can_id & (CAN_RTR_FLAG | CAN_ERR_FLAG)):
                    writer.stop()
                    raise TraceError(
                        "%s: python-can's %s writer holds classic data frames only; frame %d "
                        "is %s" % (name, fmt, self.count + 1,
                                   "CAN FD" if frame.fd else "a remote or error frame"))
                writer.on_message_received(message_from_frame(frame))
            self._write = write_message
            self._close = writer.stop

    def write(self, frame: LogFrame) -> None:
        self._write(frame)
        self.count += 1

    @property
    def written(self) -> int:
        blocks = getattr(self, "_blocks", None)
        return self.count if blocks is None else int(blocks.frames)

    def flush(self) -> None:
        """Writes what is buffered here (candump, pcapng), as far as it can."""
        blocks = getattr(self, "_blocks", None)
        if blocks is not None:
            blocks.flush()
        elif self._file is not None:
            self._file.flush()

    def close(self) -> None:
        self._close()

    def __enter__(self) -> "TraceWriter":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def convert(src: PathLike, dst: PathLike, src_format: Optional[str] = None,
            dst_format: Optional[str] = None, *, errors: Optional[List[Any]] = None) -> int:
    """Copies every frame of `src` into a new trace `dst`; the frame count."""
    frames = read_trace(src, src_format, errors=errors)
    first = next(frames, None)
    with TraceWriter(dst, dst_format) as out:
        if first is not None:
            out.write(first)
            for frame in frames:
                out.write(frame)
        return out.count
