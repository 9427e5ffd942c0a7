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
    """A LogFrame of a python-can Message."""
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
        index = self._interface(frame.channel)
        packet = socketcan_bytes(frame.can_id, frame.data, frame.fd, frame.flags)
        ts = max(0, frame.timestamp_ns or 0)
        body = struct.pack("<IIIII", index, ts >> 32, ts & 0xFFFFFFFF, len(packet), len(packet))
        self._out.write(_block(_EPB, body + _pad4(packet)))

    def close(self) -> None:
        self._out.flush()


def read_pcapng(data_in: IO[bytes]) -> Iterator[LogFrame]:
    """The CAN frames of a pcapng file (SocketCAN link type; other
    interfaces' packets are skipped). Raises TraceError on a broken file."""
    interfaces: List[Tuple[int, int, Optional[str]]] = []
    order = "<"
    count = 0
    while True:
        head = data_in.read(8)
        if not head:
            return
        if len(head) < 8:
            raise TraceError("pcapng: truncated block header")
        kind = struct.unpack("<I", head[:4])[0]
        if kind == _SHB:
            magic = data_in.read(4)
            if len(magic) < 4:
                raise TraceError("pcapng: truncated section header")
            order = "<" if struct.unpack("<I", magic)[0] == _BYTE_ORDER_MAGIC else ">"
            length = struct.unpack(order + "I", head[4:])[0]
            body = magic + data_in.read(length - 16)
            interfaces = []
        else:
            length = struct.unpack(order + "I", head[4:])[0]
            if length < 12 or length % 4:
                raise TraceError("pcapng: bad block length %d" % length)
            body = data_in.read(length - 12)
        if len(body) != length - 12 or len(data_in.read(4)) != 4:
            raise TraceError("pcapng: truncated block")
        if kind == _IDB:
            linktype = struct.unpack(order + "H", body[:2])[0]
            tsresol = 6
            name = None
            pos = 8
            while pos + 4 <= len(body):
                code, size = struct.unpack(order + "HH", body[pos:pos + 4])
                value = body[pos + 4:pos + 4 + size]
                if code == _OPT_END:
                    break
                if code == _OPT_IF_TSRESOL and size == 1:
                    tsresol = value[0]
                elif code == _OPT_IF_NAME:
                    name = value.decode("utf-8", "replace")
                pos += 4 + size + (-size % 4)
            interfaces.append((linktype, tsresol, name))
        elif kind == _EPB:
            index, hi, lo, caplen = struct.unpack(order + "IIII", body[:16])
            if index >= len(interfaces):
                raise TraceError("pcapng: packet of an undeclared interface")
            linktype, tsresol, name = interfaces[index]
            if linktype != LINKTYPE_CAN_SOCKETCAN:
                continue
            packet = body[20:20 + caplen]
            if len(packet) < 8:
                raise TraceError("pcapng: CAN packet of %d bytes" % len(packet))
            can_id, length, fdflags = struct.unpack(">IBB", packet[:6])
            ticks = hi << 32 | lo
            if tsresol & 0x80:
                ts_ns = ticks * 10**9 >> (tsresol & 0x7F)
            else:
                ts_ns = ticks * 10**9 // 10**tsresol if tsresol <= 9 else \
                    ticks // 10**(tsresol - 9)
            fd = len(packet) == CANFD_MTU or bool(fdflags & CANFD_FDF)
            data = packet[8:8 + length]
            count += 1
            yield LogFrame(ts_ns, name, can_id, data, fd,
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
            yield from read_pcapng(f)
        return
    io_mod = _python_can(fmt)
    reader_cls = getattr(io_mod, _PYTHON_CAN[fmt][0])
    try:
        # ASC: absolute times, as the file's header date and offsets give them
        reader = reader_cls(name, relative_timestamp=False) if fmt == "asc" else \
            reader_cls(name)
    except Exception as e:  # python-can raises what its parser meets
        raise TraceError("%s: not a %s trace (%s)" % (name, fmt, e)) from None
    n = 0
    try:
        for msg in reader:
            n += 1
            yield frame_from_message(msg, n)
    except Exception as e:  # a damaged file: say where, not a traceback
        raise TraceError("%s: %s trace unreadable after frame %d (%s)"
                         % (name, fmt, n, e)) from None
    finally:
        stop = getattr(reader, "stop", None)
        if stop is not None:
            stop()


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


class TraceWriter:
    """Writes frames to a trace file of one format. `write(frame)`, then
    `close()` (or use it as a context manager)."""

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
                f.write(candump.format_log_line(  # type: ignore[no-untyped-call]
                    frame.timestamp_ns or 0, frame.channel or channel or "can0", frame.can_id,
                    frame.data, frame.fd, frame.flags) + "\n")
            self._write = write_candump
            self._close: Callable[[], None] = f.flush if name == "-" else f.close
        elif fmt == "pcapng":
            self._file = open(name, "wb")
            pcap = PcapngWriter(self._file, channel)
            self._write = pcap.write
            self._close = self._file.close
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
