"""Exceptions of the host layer."""
from __future__ import annotations

import errno as _errno
import os
from typing import Any, Dict, Optional

from . import codes

# Result codes a node puts in ACKNOWLEDGE.error and in a bootloader
# ACK/NACK (status byte 3): {code: name}, by the table (vartel.codes,
# protocol/field_facts.h); when the simulator gives which: docs/simulator.md.
RESULT_NAMES: Dict[int, str] = codes.RESULT_NAMES


class VartelError(Exception):
    """Base of every error the host layer raises."""


class BusError(VartelError, OSError):
    """The bus failed: `errno` says how (ENODEV: the interface is gone,
    ENETDOWN: its link is down, ...)."""

    def __init__(self, err: int, what: str = "") -> None:
        text = os.strerror(err)
        OSError.__init__(self, err, "%s: %s" % (what, text) if what else text)


class Closed(BusError):
    """The host (or subscription) was closed."""

    def __init__(self, what: str = "host is closed") -> None:
        OSError.__init__(self, _errno.EBADF, what)


class NoAnswer(VartelError, TimeoutError):
    """A request got no answer within its timeout (after every resend)."""

    def __init__(self, node: int, command: str, timeout: Optional[float], tries: int) -> None:
        self.node, self.command, self.timeout, self.tries = node, command, timeout, tries
        TimeoutError.__init__(
            self, "node %d did not answer %s within %g s (%d %s)"
            % (node, command, timeout or 0.0, tries, "try" if tries == 1 else "tries"))


class Refused(VartelError):
    """The node answered, refusing: `code` is its result code, `reply` the
    answering message."""

    def __init__(self, code: int, node: int, command: str, reply: Optional[Any] = None) -> None:
        self.code, self.node, self.command, self.reply = code, node, command, reply
        VartelError.__init__(self, "node %d refused %s: %d (%s)"
                             % (node, command, code, RESULT_NAMES.get(code, "unknown code")))


class Stopped(VartelError):
    """A motion ended without arriving: the emergency stop froze the motor.
    `status` is the status frame that reported it."""

    def __init__(self, node: int, kind: str, motor_id: int, status: Optional[Any] = None) -> None:
        self.node, self.kind, self.motor_id, self.status = node, kind, motor_id, status
        VartelError.__init__(self, "node %d: %s %d stopped by the emergency stop"
                             % (node, kind, motor_id))


class NotArrived(VartelError, TimeoutError):
    """A motion did not arrive within the wait's timeout."""

    def __init__(self, node: int, kind: str, motor_id: int, timeout: float) -> None:
        self.node, self.kind, self.motor_id, self.timeout = node, kind, motor_id, timeout
        TimeoutError.__init__(self, "node %d: %s %d did not arrive within %g s"
                              % (node, kind, motor_id, timeout))
