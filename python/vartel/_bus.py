"""A Host over a python-can bus: the link between a `can.BusABC` and a fed
native connection (the same dispatcher, consumers and requests as over a
SocketCAN socket).

One Python thread ("vartel-bus-reader") calls `bus.recv(slice)` and feeds
every frame to the connection; it checks its stop flag between calls, so it
ends within one slice (RECV_SLICE_S) of close. Frames go out through
`bus.send` from the sending thread, with the interpreter lock held. The link
never shuts the bus down: the bus stays its owner's.

Times: a frame's arrival (system clock) is the bus's `msg.timestamp`, or the
time it was fed when the bus gives none (0); the steady stamp is taken when
it is fed. The kernel's drop count is unknown here (stats.dropped_kernel
stays 0).
"""
from __future__ import annotations

import errno as _errno
import logging
import threading
import time
from typing import Any, Optional, Tuple

from . import _native
from .wire import (CAN_EFF_FLAG, CAN_EFF_MASK, CAN_ERR_FLAG, CAN_MAX_DLEN, CAN_RTR_FLAG,
                   CAN_SFF_MASK, CANFD_BRS, CANFD_ESI, CANFD_FDF, CANFD_MAX_DLEN)

RECV_SLICE_S = 0.05  # longest recv call between two looks at the stop flag

# Why nothing answers over python-can's virtual interface from another program.
IN_PROCESS_HINT = ("python-can's virtual bus reaches only buses of the same process: nodes "
                   "and programs outside this one can neither hear nor answer it (between "
                   "processes use SocketCAN, e.g. vcan, or udp_multicast or socketcand)")
JOIN_LIMIT_S = 10.0  # how long close waits for the reader thread to end

_log = logging.getLogger("vartel")


def in_process_only(bus: Any) -> bool:
    """True for a python-can bus that only buses of this process share:
    the `virtual` interface (python-can's VirtualBus)."""
    cls = type(bus)
    return cls.__name__ == "VirtualBus" and cls.__module__.startswith("can.interfaces.virtual")


def _error_code(exc: BaseException) -> int:
    """The errno a python-can error carries (CanError.error_code, OSError's
    errno), or EIO."""
    for name in ("error_code", "errno"):
        code = getattr(exc, name, None)
        if isinstance(code, int) and not isinstance(code, bool) and code > 0:
            return code
    return _errno.EIO


_NS_LIMIT = float(1 << 63)  # arrivals in ns are below this (a signed 64-bit count)


class MalformedFrame(ValueError):
    """A can.Message that no CAN frame could have given; the text says which
    field."""


def frame_of(msg: Any) -> Tuple[int, int, bytes, int]:
    """(can_id with SocketCAN's flag bits, CAN FD flags, data, arrival in ns)
    of a can.Message. MalformedFrame for a message whose identifier is not
    an int that fits its format (11 bits, or 29 for extended and error
    frames), whose data is not bytes (bytes, bytearray, memoryview) of at
    most 8 (classic) or 64 (CAN FD) bytes, or whose timestamp is not a
    number of seconds in 0 to 2**63 ns (0 or None: the frame is stamped
    with the time it is taken, as a bus without stamps gives). Each is a
    wrong answer if taken as it is (a masked identifier is another node's,
    a stamp beyond any clock puts the frame outside every window): the
    frame is skipped, never altered."""
    ident = msg.arbitration_id
    if isinstance(ident, bool) or not isinstance(ident, int):
        raise MalformedFrame("identifier %r is not an int" % (ident,))
    extended, error = bool(msg.is_extended_id), bool(msg.is_error_frame)
    if not 0 <= ident <= (CAN_EFF_MASK if extended or error else CAN_SFF_MASK):
        raise MalformedFrame("identifier 0x%x out of range for a%s frame"
                             % (ident, "n extended" if extended else " standard"))
    can_id = ident | CAN_EFF_FLAG if extended else ident
    if msg.is_remote_frame:
        can_id |= CAN_RTR_FLAG
    if error:
        can_id |= CAN_ERR_FLAG
    raw = msg.data
    if not isinstance(raw, (bytes, bytearray, memoryview)):
        raise MalformedFrame("data is a %s, not bytes" % type(raw).__name__)
    data = bytes(raw)
    fd = bool(msg.is_fd)
    longest = CANFD_MAX_DLEN if fd else CAN_MAX_DLEN
    if len(data) > longest:
        raise MalformedFrame("%d data bytes in a%s frame (%d at most)"
                             % (len(data), " CAN FD" if fd else " classic", longest))
    flags = 0
    if fd:
        flags = CANFD_FDF | (CANFD_BRS if msg.bitrate_switch else 0) | (
            CANFD_ESI if msg.error_state_indicator else 0)
    stamp = msg.timestamp
    if stamp is None or (not isinstance(stamp, bool) and stamp == 0):
        return can_id, flags, data, time.time_ns()
    try:
        seconds = float(stamp)
    except (TypeError, ValueError):
        raise MalformedFrame("timestamp %r is not a number" % (stamp,)) from None
    ns = seconds * 1e9
    if isinstance(stamp, bool) or not 0 < ns < _NS_LIMIT:  # NaN fails too
        raise MalformedFrame("timestamp %r s out of range (0 to %.0f s)"
                             % (stamp, _NS_LIMIT / 1e9))
    return can_id, flags, data, int(ns)


def bus_name(bus: Any) -> str:
    """The name a Host over `bus` shows: its channel_info ("socketcan channel
    'can0'", "Virtual bus channel vcan"), else its class name."""
    info = getattr(bus, "channel_info", None)
    if isinstance(info, str) and info and info != "unknown":
        return info
    return type(bus).__name__


class BusLink:
    """Feeds `conn` (a Connection opened with open_fed(name, link.send))
    from `bus`. Holds no reference to the Host, so a Host nobody holds is
    still collected (and closed) while its reader runs."""

    def __init__(self, bus: Any) -> None:
        from ._extras import need  # noqa: PLC0415  (python-can: needed with a bus only)

        self.bus = bus
        self._message = need("can.message", "can", "Host(bus=...)").Message
        self._stop = threading.Event()
        self._conn: Optional[_native.Connection] = None
        self._thread: Optional[threading.Thread] = None
        # The last exception of bus.send, raised as the cause of the BusError
        # its send ends with; the one that ended the reader.
        self.send_error: Optional[BaseException] = None
        self.recv_error: Optional[BaseException] = None
        self.skipped = 0  # malformed frames of the bus, dropped (see frame_of)

    def start(self, conn: _native.Connection) -> None:
        self._conn = conn
        self._thread = threading.Thread(target=self._run, name="vartel-bus-reader", daemon=True)
        self._thread.start()

    def send(self, can_id: int, flags: int, data: bytes, fd: bool) -> int:
        """The connection's writer: 0, or the errno of the failed send."""
        extended = bool(can_id & CAN_EFF_FLAG)
        msg = self._message(arbitration_id=can_id & (CAN_EFF_MASK if extended else CAN_SFF_MASK),
                            is_extended_id=extended, is_remote_frame=bool(can_id & CAN_RTR_FLAG),
                            is_fd=fd, bitrate_switch=bool(flags & CANFD_BRS),
                            error_state_indicator=bool(flags & CANFD_ESI), data=data)
        try:
            self.bus.send(msg)
        except Exception as exc:  # noqa: BLE001  (any bus's failure becomes an errno)
            self.send_error = exc
            return _error_code(exc)
        return 0

    def _run(self) -> None:
        """The reader thread: it never ends without a trace. An exception of
        any kind (of bus.recv, or of anything else here) ends the host with
        a failure; a malformed frame is counted in `skipped` and dropped."""
        try:
            self._read()
        except BaseException as exc:  # noqa: BLE001  (KeyboardInterrupt, SystemExit too)
            if self._stop.is_set():
                return
            self.recv_error = exc
            self._fail(_error_code(exc), "receiving failed, the host stops: %r" % (exc,))

    def _fail(self, err: int, why: str) -> None:
        conn = self._conn
        assert conn is not None
        _log.error("bus %s: %s", bus_name(self.bus), why)
        conn.report_failure(err)

    def _read(self) -> None:
        conn, bus, stop = self._conn, self.bus, self._stop
        assert conn is not None
        closed, message = _native.CLOSED, self._message
        while not stop.is_set():
            msg = bus.recv(RECV_SLICE_S)
            if msg is None:
                continue
            if not isinstance(msg, message):
                # Not a frame at all: the bus breaks its contract, and what
                # it says about the traffic is unknown. The host stops.
                self.recv_error = TypeError("recv returned %r" % (msg,))
                self._fail(_errno.EBADMSG, "recv returned a %s, not a can.Message: the host "
                           "stops" % type(msg).__name__)
                return
            try:
                can_id, flags, data, ns = frame_of(msg)
            except MalformedFrame as bad:
                self._skip(str(bad))
                continue
            status = conn.feed(can_id, flags, data, ns)
            if status == closed:
                return
            if status != 0:
                self._skip("frame 0x%x of %d bytes not taken: %s" % (can_id, len(data), status))

    def _skip(self, why: str) -> None:
        """Counts a skipped frame; logs the first and every power of ten."""
        self.skipped += 1
        n = self.skipped
        if str(n).rstrip("0") == "1":  # 1, 10, 100, ...
            _log.warning("bus %s: a malformed frame skipped (%d so far): %s",
                         bus_name(self.bus), n, why)

    def close(self) -> None:
        """Stops the reader and closes the connection; the bus stays open."""
        self._stop.set()
        if self._conn is not None:
            self._conn.close()
        thread = self._thread
        if thread is not None and thread is not threading.current_thread():
            thread.join(JOIN_LIMIT_S)
            if thread.is_alive():
                _log.warning("bus %s: the reader did not stop within %.0f s (recv ignores its "
                             "timeout?)", bus_name(self.bus), JOIN_LIMIT_S)
