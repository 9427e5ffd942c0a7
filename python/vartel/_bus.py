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
from typing import Any, Optional

from . import _native

RECV_SLICE_S = 0.05  # longest recv call between two looks at the stop flag
JOIN_LIMIT_S = 10.0  # how long close waits for the reader thread to end

CAN_EFF_FLAG = 0x80000000
CAN_RTR_FLAG = 0x40000000
CAN_ERR_FLAG = 0x20000000
CAN_EFF_MASK = 0x1FFFFFFF
CAN_SFF_MASK = 0x7FF
FD_BRS, FD_ESI, FD_FDF = 0x01, 0x02, 0x04

_log = logging.getLogger("vartel")


def _error_code(exc: BaseException) -> int:
    """The errno a python-can error carries (CanError.error_code, OSError's
    errno), or EIO."""
    for name in ("error_code", "errno"):
        code = getattr(exc, name, None)
        if isinstance(code, int) and not isinstance(code, bool) and code > 0:
            return code
    return _errno.EIO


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

    def start(self, conn: _native.Connection) -> None:
        self._conn = conn
        self._thread = threading.Thread(target=self._run, name="vartel-bus-reader", daemon=True)
        self._thread.start()

    def send(self, can_id: int, flags: int, data: bytes, fd: bool) -> int:
        """The connection's writer: 0, or the errno of the failed send."""
        extended = bool(can_id & CAN_EFF_FLAG)
        msg = self._message(arbitration_id=can_id & (CAN_EFF_MASK if extended else CAN_SFF_MASK),
                            is_extended_id=extended, is_remote_frame=bool(can_id & CAN_RTR_FLAG),
                            is_fd=fd, bitrate_switch=bool(flags & FD_BRS),
                            error_state_indicator=bool(flags & FD_ESI), data=data)
        try:
            self.bus.send(msg)
        except Exception as exc:  # noqa: BLE001  (any bus's failure becomes an errno)
            self.send_error = exc
            return _error_code(exc)
        return 0

    def _run(self) -> None:
        conn, bus, stop = self._conn, self.bus, self._stop
        assert conn is not None
        closed = _native.CLOSED
        while not stop.is_set():
            try:
                msg = bus.recv(RECV_SLICE_S)
            except Exception as exc:  # noqa: BLE001
                if stop.is_set():
                    return
                self.recv_error = exc
                _log.error("bus %s: receiving failed, the host stops: %r", bus_name(bus), exc)
                conn.report_failure(_error_code(exc))
                return
            if msg is None:
                continue
            can_id = msg.arbitration_id
            if msg.is_extended_id:
                can_id = (can_id & CAN_EFF_MASK) | CAN_EFF_FLAG
            else:
                can_id &= CAN_SFF_MASK
            if msg.is_remote_frame:
                can_id |= CAN_RTR_FLAG
            if msg.is_error_frame:
                can_id |= CAN_ERR_FLAG
            flags = 0
            if msg.is_fd:
                flags = FD_FDF | (FD_BRS if msg.bitrate_switch else 0) | (
                    FD_ESI if msg.error_state_indicator else 0)
            stamp = msg.timestamp
            ns = int(stamp * 1e9) if stamp and stamp > 0 else time.time_ns()
            status = conn.feed(can_id, flags, msg.data, ns)
            if status == closed:
                return
            if status != 0:
                _log.warning("bus %s: frame 0x%x of %d bytes not taken: %s", bus_name(bus),
                             can_id, len(msg.data), status)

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
