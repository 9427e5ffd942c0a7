"""What the host API modules share (vartel.host, vartel.aio, vartel.commands),
below all of them: the native side of a Host (HostCore: its connection and
backlog, reached by the other modules through the functions here), the
type and node masks of filters, timeouts, the reply kinds of requests and
how an answer refuses, and the answers of a heartbeat.

Internal to the package: nothing here is part of the public API (vartel.host
re-exports what is). This module imports no other host API module.
"""
from __future__ import annotations

import collections
import logging
import math
from typing import Dict, Iterable, List, NoReturn, Optional, Tuple, Union

import vavazuve as _vz
from vavazuve import VartelMsg

from . import _bus, _native
from .errors import BusError, Closed, Refused
from .wire import BROADCAST_NODE, NODE_COUNT, TYPE_BITS, TYPE_COUNT

T = _vz.VartelCmdType
SubCommand = _vz.VartelBootloaderCmd.SubCommand

ALL_TYPES = (1 << TYPE_COUNT) - 1
ALL_NODES = (1 << NODE_COUNT) - 1

# A command type: the enumeration member, its name (any case) or its code.
TypeLike = Union[_vz.VartelCmdType, str, int]
Types = Union[None, TypeLike, Iterable[TypeLike]]
Nodes = Union[None, int, Iterable[int]]


# ---------------------------------------------------------------- the native side

class HostCore:
    """The native side of a Host (vartel.Host derives from it): the
    connection (`_conn`), the backlog consumer that takes every frame
    (`_backlog`), the default queue size of subscriptions and the python-can
    link, if any. The other modules of the package reach them through
    connection_of, backlog_of, check_open and fail."""

    _conn: _native.Connection
    _backlog: _native.Consumer
    _queue_size: int
    _link: Optional[_bus.BusLink]

    def _check_open(self) -> None:
        if not self._conn.is_open:
            raise Closed()

    def _fail(self, status: int, what: str) -> NoReturn:
        """raise_status, with the exception of the bus's send as the cause."""
        link = self._link
        cause = None if link is None else link.send_error
        if link is None or cause is None or status == _native.CLOSED:
            raise_status(status, what)
        link.send_error = None
        try:
            raise_status(status, what)
        except BusError as exc:
            raise exc from cause


def connection_of(host: HostCore) -> _native.Connection:
    """The host's native connection (for requests run by an event loop)."""
    return host._conn


def backlog_of(host: HostCore) -> _native.Consumer:
    """The host's backlog: the consumer of every frame that receive,
    messages and wait_for take from, and wait_arrived looks at."""
    return host._backlog


def check_open(host: HostCore) -> None:
    """Raises Closed when the host is closed."""
    host._check_open()


def fail(host: HostCore, status: int, what: str) -> NoReturn:
    """Raises the error of a failed native call of `host` (Closed, BusError)."""
    host._fail(status, what)


# ---------------------------------------------------------------- filters, timeouts

def _type_code(t: TypeLike) -> int:
    if isinstance(t, str):
        try:
            return int(getattr(T, t.upper()))
        except AttributeError:
            raise ValueError("unknown command type %r" % t) from None
    if isinstance(t, T):
        return int(t)
    if isinstance(t, int) and not isinstance(t, bool) and 0 <= t < TYPE_COUNT:
        return t
    raise TypeError("a command type is a VartelCmdType, its name or a code 0-%d, not %r"
                    % (TYPE_COUNT - 1, t))


def type_mask(types: Types) -> int:
    """Bit mask of command type codes; None = every type."""
    if types is None:
        return ALL_TYPES
    if isinstance(types, (str, int, T)):
        types = [types]
    mask = 0
    for t in types:
        mask |= 1 << (_type_code(t) & TYPE_BITS)
    return mask


def check_node(n: object) -> int:
    """`n` if it is a node id (an int 0-31), else ValueError."""
    if isinstance(n, bool) or not isinstance(n, int) or not 0 <= n < NODE_COUNT:
        raise ValueError("a node id is an int 0-%d, not %r" % (NODE_COUNT - 1, n))
    return n


def node_mask(nodes: Nodes) -> int:
    """Bit mask of node ids 0-31; None = every node."""
    if nodes is None:
        return ALL_NODES
    if isinstance(nodes, int):
        nodes = [nodes]
    mask = 0
    for n in nodes:
        mask |= 1 << check_node(n)
    return mask


_NS_LIMIT = float(2 ** 63 - 1)


def timeout_ns(timeout: Optional[float]) -> int:
    """A timeout in seconds (None: none) as the native calls take it: ns,
    -1 for no limit. TypeError/ValueError for what is not a timeout."""
    if type(timeout) is float and 0.0 < timeout < 9.2e9:  # the common case, and no NaN
        return int(timeout * 1e9)
    if timeout is None:
        return -1
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError("timeout is a number of seconds or None, not %r" % (timeout,))
    if timeout != timeout:
        raise ValueError("timeout is NaN")
    if timeout <= 0:
        return 0
    if math.isinf(timeout) or timeout * 1e9 >= _NS_LIMIT:
        return -1  # beyond any clock: wait without limit
    return int(timeout * 1e9)


def raise_status(status: int, what: str) -> NoReturn:
    """Raises the error of a native call's status (< 0): Closed or BusError."""
    if status == _native.CLOSED:
        raise Closed("%s: closed" % what)
    raise BusError(-status, what)


# ---------------------------------------------------------------- requests

# Reply kinds of requests: (type mask, types whose tag must match, assign a tag).
_ACK = 1 << int(T.ACKNOWLEDGE)
_KIND_ACK = (_ACK, _ACK, True)
_KIND_CFG = (_ACK | 1 << int(T.CFG_RESPONSE), _ACK | 1 << int(T.CFG_RESPONSE), True)
# Attach/detach carry no tag: SERVO_STATUS of that servo (the request's
# index), or ACK tag 0 when refused.
_KIND_SERVO = (_ACK | 1 << int(T.SERVO_STATUS), _ACK, False)
_KIND_BOOT = (1 << int(T.BOOTLOADER_RESPONSE), 0, False)
_KIND_STATUS = (1 << int(T.STATUS), 0, False)
# Reply kinds whose answer is picked by the request's index (a motor), by
# the answer types that carry it.
INDEXED = {"servo": 1 << int(T.SERVO_STATUS)}
REPLY_KINDS = {"ack": _KIND_ACK, "cfg": _KIND_CFG, "servo": _KIND_SERVO, "boot": _KIND_BOOT,
               "status": _KIND_STATUS}
# How Host.request looks for a refusal in the answer of each kind: an "ack"
# answer is an ACKNOWLEDGE (its filter takes no other type), a "status" one
# never refuses; the others may be a refusing ACKNOWLEDGE or NACK.
CHECK_NONE, CHECK_ACK, CHECK_ANY = 0, 1, 2
# Host.request's table: reply kind -> (type mask, tag type mask, assign a
# tag, index type mask, refusal check), all ints for the hot path.
REQUEST_KINDS = {
    "ack": _KIND_ACK + (0, CHECK_ACK),
    "cfg": _KIND_CFG + (0, CHECK_ANY),
    "servo": _KIND_SERVO + (INDEXED["servo"], CHECK_ANY),
    "boot": _KIND_BOOT + (0, CHECK_ANY),
    "status": _KIND_STATUS + (0, CHECK_NONE),
}
_T_ACK = int(T.ACKNOWLEDGE)
_T_BOOT = int(T.BOOTLOADER_RESPONSE)
_NACK = int(SubCommand.NACK)
_BOOT_RESULT_BYTE = 3  # of a bootloader ACK/NACK's status: the result code

# Command names by code, for errors: built once (the enum's own text costs
# tens of microseconds a call).
_COMMAND_NAMES = {int(v): name for name, v in T.__members__.items()}


def command_name(msg: Optional[VartelMsg]) -> str:
    """The name of a message's command type ("STEPPER_MOVE"), or its code."""
    if msg is None:
        return "request"
    code = msg.type.value
    return _COMMAND_NAMES.get(code) or str(code)


def check_refusal(answer: VartelMsg, node: int, command: Optional[str],
                  msg: Optional[VartelMsg] = None) -> None:
    """Raises Refused if `answer` refuses (a refusing ACKNOWLEDGE or a NACK);
    `command` names the request (None: the name of `msg`'s type)."""
    t = answer.type.value
    if t == _T_ACK and answer.ack.error != 0:
        raise Refused(answer.ack.error, answer.dst_id if node == BROADCAST_NODE else node,
                      command or command_name(msg), answer)
    if t == _T_BOOT and answer.bootloader_response.type.value == _NACK:
        status = bytes(answer.bootloader_response.status)
        raise Refused(status[_BOOT_RESULT_BYTE], node, command or command_name(msg), answer)


# ---------------------------------------------------------------- heartbeat

class HeartbeatAnswers(Dict[int, VartelMsg]):
    """Host.heartbeat()'s answers: {node: its first STATUS}; `every` holds
    every (node, STATUS) in arrival order."""

    def __init__(self) -> None:
        super().__init__()
        self.every: List[Tuple[int, VartelMsg]] = []

    def add(self, m: VartelMsg) -> None:
        """One more STATUS answer."""
        self.every.append((m.dst_id, m))
        self.setdefault(m.dst_id, m)

    def warn_duplicates(self) -> None:
        """Logs a warning for each id that answered more than once."""
        if not self.every or len(self.every) == len(self):
            return
        for node, count in sorted(self.duplicates.items()):
            logging.getLogger("vartel").warning(
                "heartbeat: node id %d answered %d times: more than one node has it", node, count)

    @property
    def duplicates(self) -> Dict[int, int]:
        """{node: number of answers} of the ids that answered more than once."""
        counts = collections.Counter(node for node, _ in self.every)
        return {node: n for node, n in counts.items() if n > 1}
