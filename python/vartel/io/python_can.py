"""python-can's trace formats (ASC, BLF, CSV, SQLite, TRC) as frames:
python-can's own readers and writers do the work; this module turns their
Messages into LogFrames and back, bounds what a damaged or hostile file can
make them allocate, and refuses what a writer would drop in silence.

python-can (Debian's python3-can) is imported only when one of its formats
is used. Its readers give float seconds, rounded here to the microsecond.
"""
from __future__ import annotations

import datetime
import io
import logging
from typing import Any, Callable, Dict, Iterator

from .._extras import need
from ..wire import (CAN_EFF_FLAG, CAN_EFF_MASK, CAN_ERR_FLAG, CAN_RTR_FLAG, CAN_SFF_MASK,
                    CANFD_BRS, CANFD_ESI)
from .candump import MAX_TIMESTAMP_NS, LogError, LogFrame, lines_of
from .formats import TraceError, open_input
from .pcapng import MAX_BLOCK_BYTES

_PYTHON_CAN = {"asc": ("ASCReader", "ASCWriter"), "blf": ("BLFReader", "BLFWriter"),
               "csv": ("CSVReader", "CSVWriter"), "sqlite": ("SqliteReader", "SqliteWriter"),
               "trc": ("TRCReader", "TRCWriter")}

# Formats whose python-can writer drops CAN FD, remote and error frames
# (with a warning only): refused here instead.
_CLASSIC_DATA_ONLY = {"trc"}


_log = logging.getLogger("vartel")


def _python_can(fmt: str) -> Any:
    """python-can's can.io, or TraceError saying how to get it."""
    return need("can.io", "can", "the %s format" % fmt.upper(), TraceError)


def frame_from_message(msg: Any, lineno: int = 0) -> LogFrame:
    """A LogFrame of a python-can Message. TraceError for one that no CAN
    frame gives: more than 64 data bytes, a timestamp that is not a finite
    number of seconds from 0 to the end of a signed 64-bit count of ns."""
    if len(msg.data) > 64:
        raise TraceError("frame %d: %d data bytes (CAN FD holds 64)" % (lineno, len(msg.data)))
    seconds = float(msg.timestamp)
    if not 0 <= seconds * 1e6 < float(MAX_TIMESTAMP_NS // 1000):  # NaN fails too
        raise TraceError("frame %d: timestamp %r s out of range" % (lineno, msg.timestamp))
    if msg.is_error_frame:
        can_id = CAN_ERR_FLAG | (msg.arbitration_id & CAN_EFF_MASK)
    elif msg.is_extended_id or msg.arbitration_id > CAN_SFF_MASK:
        # a standard identifier beyond 11 bits is kept, as an extended one
        if msg.arbitration_id > CAN_EFF_MASK:
            raise TraceError("frame %d: identifier 0x%X beyond 29 bits"
                             % (lineno, msg.arbitration_id))
        can_id = CAN_EFF_FLAG | msg.arbitration_id
    else:
        can_id = msg.arbitration_id
    fd = bool(msg.is_fd) or len(msg.data) > 8  # CSV and SQLite keep no FD flag
    if msg.is_remote_frame:  # also one on an FD channel: a classic remote frame
        can_id |= CAN_RTR_FLAG
        fd = False
        data = bytes(msg.dlc if 0 <= msg.dlc <= 8 else 0)
    else:
        data = bytes(msg.data)
    flags = 0
    if fd:
        flags = (CANFD_BRS if msg.bitrate_switch else 0) | (
            CANFD_ESI if msg.error_state_indicator else 0)
    ts_ns = int(round(float(msg.timestamp) * 1e6)) * 1000
    channel = None if msg.channel is None else str(msg.channel)
    # a classic DLC above 8 (still 8 bytes), where the trace keeps one
    dlc = msg.dlc if not fd and not msg.is_remote_frame and len(data) == 8 and \
        8 < msg.dlc <= 15 else None
    return LogFrame(ts_ns, channel, can_id, data, fd, flags, lineno, dlc)


def message_from_frame(frame: LogFrame) -> Any:
    """A python-can Message of a LogFrame."""
    from can.message import Message  # noqa: PLC0415  (python-can: optional, loaded when used)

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
        dlc=frame.dlc if frame.dlc is not None else len(data),
        data=b"" if rtr else data,
        channel=frame.channel,
        check=False,
    )


def read_messages(name: str, fmt: str) -> Iterator[LogFrame]:
    """The frames of the file `name` in python-can's format `fmt`, streamed;
    TraceError naming the file for one that does not read."""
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
    except Exception as e:  # noqa: BLE001  (python-can raises whatever its parser meets)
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
    except Exception as e:  # noqa: BLE001  (a damaged file: say where, not a traceback)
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
    than MAX_LINE_CHARS ends the reading with TraceError (line and
    reason) instead of growing without bound (/dev/zero, a file without
    line ends)."""

    def __init__(self, name: str) -> None:
        self.name = name
        self._file = open_input(name)
        self._lines = lines_of(self._file)

    def __iter__(self) -> "_BoundedText":
        return self

    def __next__(self) -> str:
        try:
            lineno, line = next(self._lines)
        except LogError as e:  # NotALog
            raise TraceError("line %d: %s" % (e.lineno, e.reason)) from None
        if isinstance(line, LogError):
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


class Writer:
    """Writes frames to the file `name` in python-can's format `fmt`:
    `write(frame)`, then `close()`. A format whose writer would drop a
    frame (TRC: CAN FD, remote and error frames) refuses it: TraceError."""

    def __init__(self, name: str, fmt: str) -> None:
        self.name, self.format = name, fmt
        self.count = 0
        self._asc = _AscFile(name) if fmt == "asc" else None
        self._writer = getattr(_python_can(fmt), _PYTHON_CAN[fmt][1])(self._asc or name)
        self._classic_only = fmt in _CLASSIC_DATA_ONLY

    def _asc_start(self, timestamp_ns: int) -> None:
        """The ASC trigger block's start, written here at the first frame's
        millisecond (the header holds ms): python-can's writer takes the
        first frame's time as the start but prints it cut to ms, which
        moves every absolute time read back by up to 1 ms."""
        w = self._writer
        if self._asc is None or getattr(w, "header_written", True):
            return
        start = (timestamp_ns - timestamp_ns % 1000000) / 1e9
        self._asc.write("Begin Triggerblock %s\n"
                        % asc_date(datetime.datetime.fromtimestamp(start)))
        w.header_written = True
        w.started = w.last_timestamp = start
        w.log_event("Start of measurement", start)

    def write(self, frame: LogFrame) -> None:
        self._asc_start(frame.timestamp_ns or 0)
        if self._classic_only and (frame.fd or frame.can_id & (CAN_RTR_FLAG | CAN_ERR_FLAG)):
            self._writer.stop()
            raise TraceError(
                "%s: python-can's %s writer holds classic data frames only; frame %d "
                "is %s" % (self.name, self.format, self.count + 1,
                           "CAN FD" if frame.fd else "a remote or error frame"))
        self._writer.on_message_received(message_from_frame(frame))
        self.count += 1

    def close(self) -> None:
        self._writer.stop()
