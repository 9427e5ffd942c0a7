"""The host layer: one connection to a SocketCAN interface, a background
receiver that loses nothing without counting it, and requests that wait for
their answer.

    with vartel.Host("can0") as host:
        ack = host.node(3).stepper_move(0, 10.0, 5.0, 2.0)
        status = host.receive(1.0, types=["STEPPER_STATUS"], nodes=[3])

Threads: a Host may be used from any number of threads at once; every wait
releases the interpreter lock and ends on Ctrl-C (in the main thread). The
receiving thread is native and never runs Python code.

fork(): the child's copy of an open Host is closed (its calls raise Closed)
and the parent's goes on untouched; open a new Host in the child.

Any python-can bus serves too (`Host(bus=can.Bus(...))`): the same calls,
with frames read by a Python thread (see _bus.py).
"""
from __future__ import annotations

import asyncio
import atexit
import collections
import errno as _errno
import math
import time
import weakref
from typing import (Any, AsyncIterator, Callable, Dict, Iterable, Iterator, List, NoReturn,
                    Optional, Tuple, Union)

import vavazuve as _vz
from vavazuve import VartelMsg

from . import _bus, _native
from .commands import (BROADCAST, DATA_ANSWERED, Motion, NodeCommands, last_motion,  # noqa: F401
                       record_motion, wait_arrival)
from .errors import BusError, Closed, NoAnswer, Refused

T = _vz.VartelCmdType
SubCommand = _vz.VartelBootloaderCmd.SubCommand

ALL_TYPES = (1 << 64) - 1
ALL_NODES = (1 << 32) - 1

# A command type: the enumeration member, its name (any case) or its code.
TypeLike = Union[_vz.VartelCmdType, str, int]


Stats = collections.namedtuple(
    "Stats", "received received_ours sent dropped_kernel dropped_queue dropped_backlog")
Stats.__doc__ = """Counts of one Host since it opened: frames read from the
socket (any kind) and of those ours, frames sent, frames the kernel dropped
because the socket's buffer was full, frames a full subscription or request
queue dropped (dropped_queue: lost to someone who reads them), and frames
the host's own backlog dropped when full (dropped_backlog: frames no call
took, typically nobody asked for them)."""

RawFrame = collections.namedtuple("RawFrame", "timestamp_ns can_id flags data")
RawFrame.__doc__ = """A frame as the kernel gave it: arrival time (system
clock, ns), identifier with SocketCAN's flag bits, CAN FD flags (FDF 0x04
set on FD frames) and the data bytes."""


def _type_code(t: TypeLike) -> int:
    if isinstance(t, str):
        try:
            return int(getattr(T, t.upper()))
        except AttributeError:
            raise ValueError("unknown command type %r" % t) from None
    if isinstance(t, T):
        return int(t)
    if isinstance(t, int) and not isinstance(t, bool) and 0 <= t < 64:
        return t
    raise TypeError("a command type is a VartelCmdType, its name or a code 0-63, not %r" % (t,))


def type_mask(types: Union[None, TypeLike, Iterable[TypeLike]]) -> int:
    """Bit mask of command type codes; None = every type."""
    if types is None:
        return ALL_TYPES
    if isinstance(types, (str, int, T)):
        types = [types]
    mask = 0
    for t in types:
        mask |= 1 << (_type_code(t) & 63)
    return mask


def node_mask(nodes: Union[None, int, Iterable[int]]) -> int:
    """Bit mask of node ids 0-31; None = every node."""
    if nodes is None:
        return ALL_NODES
    if isinstance(nodes, int):
        nodes = [nodes]
    mask = 0
    for n in nodes:
        if isinstance(n, bool) or not isinstance(n, int) or not 0 <= n < 32:
            raise ValueError("a node id is an int 0-31, not %r" % (n,))
        mask |= 1 << n
    return mask


def _timeout_ns(timeout: Optional[float]) -> int:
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


_NS_LIMIT = float(2 ** 63 - 1)


_ARPHRD_CAN = 280  # the link type of a CAN interface (linux/if_arp.h)


def _not_can_reason(channel: str, err: int) -> str:
    """For an open that failed with ENODEV: ' (... is not a CAN interface)'
    when an interface of that name exists but has another link type, else
    nothing (the kernel says ENODEV for both)."""
    if err != _errno.ENODEV or "/" in channel or channel in (".", ".."):
        return ""
    try:
        with open("/sys/class/net/%s/type" % channel) as fh:
            link_type = int(fh.read().strip())
    except (OSError, ValueError):
        return ""
    if link_type == _ARPHRD_CAN:
        return ""
    return " (the interface exists but is not a CAN interface: link type %d)" % link_type


def _raise_status(status: int, what: str) -> NoReturn:
    if status == _native.CLOSED:
        raise Closed("%s: closed" % what)
    raise BusError(-status, what)


class Subscription:
    """A queue of its own for received frames that pass its filter.

    Frames arrive from the moment it is created; when the queue is full, new
    frames are dropped and counted (`dropped`, and the host's
    stats.dropped_queue). Iterating yields frames until the subscription or
    its host is closed. `fileno()` is readable while frames are queued."""

    def __init__(self, host: Host, types: Union[None, TypeLike, Iterable[TypeLike]] = None,
                 nodes: Union[None, int, Iterable[int]] = None, raw: bool = False,
                 queue_size: Optional[int] = None) -> None:
        self._host = host
        self._raw = raw
        if queue_size is not None and (isinstance(queue_size, bool)
                                       or not isinstance(queue_size, int) or queue_size < 1):
            raise ValueError("queue_size is an int >= 1, not %r" % (queue_size,))
        self._consumer = host._conn.subscribe(
            type_mask(types), node_mask(nodes), raw,
            host._queue_size if queue_size is None else queue_size)

    def receive(self, timeout: Optional[float] = None) -> Any:
        """The next frame (a VartelMsg, or a RawFrame for raw=True), or None
        when `timeout` seconds passed first (None: wait without limit)."""
        status, item = self._consumer.take(_timeout_ns(timeout))
        if status == 0:
            return RawFrame(*item) if self._raw else item
        if status == _native.TIMED_OUT:
            return None
        _raise_status(status, "receive")

    def receive_batch(self, max_frames: int = 1024,
                      timeout: Optional[float] = None) -> List[Any]:
        """Up to `max_frames` queued frames, waiting up to `timeout` for the
        first; [] on timeout."""
        status, items = self._consumer.take_batch(max_frames, _timeout_ns(timeout))
        if status == 0:
            return [RawFrame(*i) for i in items] if self._raw else items
        if status == _native.TIMED_OUT:
            return []
        _raise_status(status, "receive")

    def __iter__(self) -> Iterator[Any]:
        while True:
            try:
                batch = self.receive_batch(1024, None)
            except Closed:
                return
            yield from batch

    def fileno(self) -> int:
        fd = self._consumer.fileno()
        if fd < 0:
            raise BusError(-fd, "eventfd")
        return fd

    @property
    def dropped(self) -> int:
        return self._consumer.dropped

    @property
    def pending(self) -> int:
        return self._consumer.size

    def close(self) -> None:
        self._host._conn.unsubscribe(self._consumer)

    def __enter__(self) -> Subscription:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


# Reply kinds of requests: (type mask, types whose tag must match, assign a tag).
_ACK = 1 << int(T.ACKNOWLEDGE)
_KIND_ACK = (_ACK, _ACK, True)
_KIND_CFG = (_ACK | 1 << int(T.CFG_RESPONSE), _ACK | 1 << int(T.CFG_RESPONSE), True)
# Attach/detach carry no tag: SERVO_STATUS of that servo (the request's
# index), or ACK tag 0 when refused.
_KIND_SERVO = (_ACK | 1 << int(T.SERVO_STATUS), _ACK, False)
# Command names by code, for errors: built once (the enum's own text costs
# tens of microseconds a call).
_COMMAND_NAMES = {int(v): name for name, v in T.__members__.items()}


def command_name(msg: Optional[VartelMsg]) -> str:
    """The name of a message's command type ("STEPPER_MOVE"), or its code."""
    if msg is None:
        return "request"
    code = msg.type.value
    return _COMMAND_NAMES.get(code) or str(code)


_INDEXED = {"servo": 1 << int(T.SERVO_STATUS)}
_KIND_BOOT = (1 << int(T.BOOTLOADER_RESPONSE), 0, False)
_KIND_STATUS = (1 << int(T.STATUS), 0, False)
_REPLY_KINDS = {"ack": _KIND_ACK, "cfg": _KIND_CFG, "servo": _KIND_SERVO, "boot": _KIND_BOOT,
                "status": _KIND_STATUS}
# How Host.request looks for a refusal in the answer of each kind: an "ack"
# answer is an ACKNOWLEDGE (its filter takes no other type), a "status" one
# never refuses; the others may be a refusing ACKNOWLEDGE or NACK.
_CHECK_NONE, _CHECK_ACK, _CHECK_ANY = 0, 1, 2
# Host.request's table: reply kind -> (type mask, tag type mask, assign a
# tag, index type mask, refusal check), all ints for the hot path.
_REQUEST_KINDS = {
    "ack": _KIND_ACK + (0, _CHECK_ACK),
    "cfg": _KIND_CFG + (0, _CHECK_ANY),
    "servo": _KIND_SERVO + (_INDEXED["servo"], _CHECK_ANY),
    "boot": _KIND_BOOT + (0, _CHECK_ANY),
    "status": _KIND_STATUS + (0, _CHECK_NONE),
}
_T_ACK = int(T.ACKNOWLEDGE)
_T_BOOT = int(T.BOOTLOADER_RESPONSE)
_NACK = int(SubCommand.NACK)


def _close_link(link: _bus.BusLink, shutdown_bus: bool) -> None:
    link.close()
    if shutdown_bus:
        link.bus.shutdown()


class Host:
    """One connection to a SocketCAN interface (default "can0"), or to a
    python-can bus (`bus=`, any `can.BusABC`).

    Options: `receive_own` (see the frames this host sends), `rcvbuf_bytes`
    (the socket's receive buffer; large so a burst is not dropped),
    `queue_size` (frames per consumer queue), `timeout` and `resends` (the
    defaults of requests), `types`/`nodes` (kernel filters: frames of other
    types or nodes are never read).

    The host's own backlog (used by receive, messages and wait_for) takes
    every frame from the start, so nothing that arrives between two calls is
    lost; frames that no call takes stay there until the queue is full, and
    from then on new ones are dropped and counted.

    With `bus`, a Python thread reads the bus (bus.recv) and frames go out
    through bus.send; `channel` becomes the bus's channel_info. The kernel
    options (`receive_own`, `types`, `nodes`, `rcvbuf_bytes`,
    `batch_frames`) do not apply: set such filters on the bus itself;
    `receive_own` and `types`/`nodes` raise ValueError. stats.dropped_kernel
    stays 0 (unknown). Closing the host leaves the bus open (the caller
    shuts it down, after closing the host), unless `shutdown_bus` is true:
    then closing the host (or collecting it) shuts the bus down too."""

    def __init__(self, channel: str = "can0", *, bus: Any = None, receive_own: bool = False,
                 rcvbuf_bytes: int = 8 << 20, queue_size: int = 65536,
                 timeout: Optional[float] = 1.0, resends: int = 0,
                 types: Union[None, TypeLike, Iterable[TypeLike]] = None,
                 nodes: Union[None, int, Iterable[int]] = None, batch_frames: int = 64,
                 shutdown_bus: bool = False) -> None:
        if not isinstance(channel, str):
            raise TypeError("channel is an interface name, not %r" % (channel,))
        if (isinstance(batch_frames, bool) or not isinstance(batch_frames, int)
                or not 1 <= batch_frames <= _native.MAX_BATCH_FRAMES):
            raise ValueError("batch_frames is an int 1-%d, not %r"
                             % (_native.MAX_BATCH_FRAMES, batch_frames))
        _timeout_ns(timeout)
        if isinstance(resends, bool) or not isinstance(resends, int) or resends < 0:
            raise ValueError("resends is an int >= 0, not %r" % (resends,))
        if isinstance(queue_size, bool) or not isinstance(queue_size, int) or queue_size < 1:
            raise ValueError("queue_size is an int >= 1, not %r" % (queue_size,))
        self.timeout = timeout
        self.resends = resends
        self._queue_size = queue_size
        self._conn = _native.Connection()
        self._link: Optional[_bus.BusLink] = None
        if bus is None:
            self.channel = channel
            status = self._conn.open(channel, int(rcvbuf_bytes), bool(receive_own),
                                     type_mask(types), node_mask(nodes), batch_frames)
            if status != 0:
                raise BusError(-status, "cannot open CAN interface %s%s"
                               % (channel, _not_can_reason(channel, -status)))
            self._finalizer: Callable[[], object] = weakref.finalize(self, self._conn.close)
        else:
            if receive_own:
                raise ValueError("receive_own is the bus's option (receive_own_messages)")
            if types is not None or nodes is not None:
                raise ValueError("types/nodes are kernel filters; set filters on the bus")
            if not callable(getattr(bus, "recv", None)) or not callable(getattr(bus, "send", None)):
                raise TypeError("bus is a python-can bus (recv and send), not %r" % (bus,))
            self.channel = _bus.bus_name(bus)
            self._link = link = _bus.BusLink(bus)
            status = self._conn.open_fed(self.channel, link.send)
            if status != 0:
                raise BusError(-status, "cannot open %s" % self.channel)
            self._finalizer = weakref.finalize(self, _close_link, link, bool(shutdown_bus))
        self._backlog = self._conn.subscribe(ALL_TYPES, ALL_NODES, False, queue_size, True)
        if self._link is not None:
            self._link.start(self._conn)

    # ------------------------------------------------------------ lifetime
    def close(self) -> None:
        """Stops the receiver and closes the socket; waits under way end with
        Closed. Idempotent. A python-can bus stays open unless the host was
        made with shutdown_bus=True."""
        self._finalizer()

    @property
    def bus(self) -> Any:
        """The python-can bus this host runs over, or None (SocketCAN)."""
        return None if self._link is None else self._link.bus

    @property
    def bus_skipped(self) -> int:
        """Frames of the python-can bus that were malformed (identifier,
        data or timestamp out of range: see _bus.frame_of) and skipped, each
        counted and the first logged; 0 over SocketCAN."""
        return 0 if self._link is None else self._link.skipped

    def _fail(self, status: int, what: str) -> NoReturn:
        """_raise_status, with the exception of the bus's send as the cause."""
        link = self._link
        cause = None if link is None else link.send_error
        if cause is None or status == _native.CLOSED:
            _raise_status(status, what)
        link.send_error = None  # type: ignore[union-attr]
        try:
            _raise_status(status, what)
        except BusError as exc:
            raise exc from cause

    @property
    def closed(self) -> bool:
        return not self._conn.is_open

    def __enter__(self) -> Host:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return "<vartel.Host %s %s>" % (self.channel, "closed" if self.closed else "open")

    def _check_open(self) -> None:
        if not self._conn.is_open:
            raise Closed()

    # ------------------------------------------------------------ sending
    def send(self, msg: VartelMsg, node: int) -> None:
        """Sends `msg` (a VartelMsg) to `node` as one frame; no wait."""
        self._check_open()
        status = self._conn.send(msg, node)
        if status != 0:
            self._fail(status, "send")

    def send_raw(self, can_id: int, data: bytes, *, fd: bool = True, brs: bool = False) -> None:
        """Sends any frame: `can_id` with SocketCAN's flag bits, `data` up
        to 64 bytes (FD) or 8 (classic)."""
        self._check_open()
        status = self._conn.send_raw(can_id, bytes(data), fd, 0x01 if brs else 0)
        if status != 0:
            self._fail(status, "send")

    def request(self, msg: VartelMsg, node: int, *, reply: Optional[str] = "ack",
                timeout: Optional[float] = None, resends: Optional[int] = None,
                command: Optional[str] = None, answered: int = -1,
                index: Optional[int] = None) -> Optional[VartelMsg]:
        """Sends `msg` to `node` and returns the answer: "ack" (ACKNOWLEDGE
        with the request's tag), "cfg" (CFG_RESPONSE or a refusing ACK),
        "servo" (SERVO_STATUS of servo `index` or a refusing ACK), "boot"
        (BOOTLOADER_RESPONSE answering `answered`), "status" (STATUS) or None
        (just send).

        Raises Refused when the node refuses, NoAnswer when nothing came in
        `timeout` seconds after each of 1 + `resends` sends."""
        # The hot path: integers only; the command's name is made only for
        # an exception.
        if reply is None:
            self.send(msg, node)
            return None
        kind = _REQUEST_KINDS.get(reply)
        if kind is None:
            raise ValueError("unknown reply kind %r" % (reply,))
        types, tag_types, tagged, index_types, check = kind
        if not index_types:
            index = 0
        elif isinstance(index, bool) or not isinstance(index, int) or not 0 <= index < 256:
            raise ValueError("reply %r needs the motor index 0-255, not %r" % (reply, index))
        if timeout is None:
            timeout = self.timeout
        if resends is None:
            resends = self.resends
        status, answer, ack_error = self._conn.request(msg, node, types, tag_types, answered,
                                                       tagged, _timeout_ns(timeout),
                                                       int(resends), index_types, index)
        if status != 0 or answer is None:
            self._request_failed(status, msg, node, command, timeout, int(resends))
        if check == _CHECK_ACK:
            if ack_error != 0:
                _check_refusal(answer, node, command or command_name(msg))
        elif check:
            _check_refusal(answer, node, command, msg)
        return answer

    def _request_failed(self, status: int, msg: VartelMsg, node: int, command: Optional[str],
                        timeout: Optional[float], resends: int) -> NoReturn:
        command = command or command_name(msg)
        if status == _native.TIMED_OUT:
            raise NoAnswer(node, command, timeout, resends + 1)
        if status == -_errno.EAGAIN:
            raise BusError(_errno.EAGAIN, "no free tag for node %d" % node)
        if status == _native.CLOSED:
            self._check_open()  # closed before the call: Closed(), as from every call
        self._fail(status, command)

    def node(self, n: int) -> Node:
        """The commands of node `n` (0-31; 31 reaches every node)."""
        return Node(self, n)

    def heartbeat(self, timeout: float = 0.2) -> "HeartbeatAnswers":
        """Sends a heartbeat to every node and returns {node: STATUS} of the
        nodes that answered within `timeout` seconds (the first answer per
        node), a HeartbeatAnswers: its `every` lists each answer and its
        `duplicates` the node ids that answered more than once, which means
        that nodes share an id (a warning is logged for each)."""
        with self.subscribe(types=[T.STATUS]) as sub:
            self.send(_native.build_heartbeat(), BROADCAST)
            deadline = time.monotonic() + timeout
            found = HeartbeatAnswers()
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                m = sub.receive(left)
                if m is not None:
                    found.add(m)
        found.warn_duplicates()
        return found

    def estop(self, active: bool = True) -> None:
        """Emergency stop on every node (active=False releases it)."""
        self.send(_native.build_estop(bool(active)), BROADCAST)

    # ------------------------------------------------------------ receiving
    def subscribe(self, types: Union[None, TypeLike, Iterable[TypeLike]] = None,
                  nodes: Union[None, int, Iterable[int]] = None, *, raw: bool = False,
                  queue_size: Optional[int] = None) -> Subscription:
        """A Subscription: a queue of its own for the frames of these types
        and nodes (raw=True: every frame as the kernel gave it)."""
        self._check_open()
        return Subscription(self, types, nodes, raw, queue_size)

    def receive(self, timeout: Optional[float] = None, *,
                types: Union[None, TypeLike, Iterable[TypeLike]] = None,
                nodes: Union[None, int, Iterable[int]] = None) -> Optional[VartelMsg]:
        """Takes the oldest frame of the backlog that matches, waiting up to
        `timeout` seconds (None: without limit); None on timeout. Frames
        that do not match stay in the backlog."""
        msg: Optional[VartelMsg]
        status, msg = self._backlog.take(_timeout_ns(timeout), type_mask(types), node_mask(nodes))
        if status == 0:
            return msg
        if status == _native.TIMED_OUT:
            return None
        _raise_status(status, "receive")

    def messages(self, timeout: Optional[float] = None, *,
                 types: Union[None, TypeLike, Iterable[TypeLike]] = None,
                 nodes: Union[None, int, Iterable[int]] = None) -> Iterator[VartelMsg]:
        """Yields matching frames from the backlog until none came for
        `timeout` seconds (None: until the host closes). Frames are read a
        few hundred at a time and each leaves the backlog only as it is
        yielded: a loop that stops early leaves the rest queued."""
        tmask, nmask = type_mask(types), node_mask(nodes)
        ns = _timeout_ns(timeout)
        backlog = self._backlog
        seen = 0
        while True:
            status, items = backlog.peek(seen, ns, tmask, nmask, _PEEK_FRAMES)
            if status == _native.TIMED_OUT or status == _native.CLOSED:
                return
            if status != 0:
                _raise_status(status, "messages")
            for seq, m in items:
                seen = seq
                if backlog.remove(seq):  # else another taker had it first
                    yield m

    def wait_for(self, predicate: Callable[[VartelMsg], object], timeout: Optional[float], *,
                 types: Union[None, TypeLike, Iterable[TypeLike]] = None,
                 nodes: Union[None, int, Iterable[int]] = None) -> Optional[VartelMsg]:
        """Takes the oldest frame of the backlog (already there or arriving
        within `timeout` seconds) for which `predicate(msg)` is true; None on
        timeout. Other frames stay in the backlog. Only frames of `types`
        and `nodes` are handed to `predicate`, a few hundred at a time."""
        tmask, nmask = type_mask(types), node_mask(nodes)
        ns = _timeout_ns(timeout)
        deadline = None if ns < 0 else time.monotonic() + ns / 1e9
        seen = 0
        while True:
            left = -1 if deadline is None else _timeout_ns(max(0.0, deadline - time.monotonic()))
            status, items = self._backlog.peek(seen, left, tmask, nmask, _PEEK_FRAMES)
            if status == _native.TIMED_OUT:
                return None
            if status != 0:
                _raise_status(status, "wait_for")
            for seq, m in items:
                seen = seq
                if predicate(m) and self._backlog.remove(seq):
                    return m

    async def aiter(self, types: Union[None, TypeLike, Iterable[TypeLike]] = None,
                    nodes: Union[None, int, Iterable[int]] = None, *,
                    queue_size: Optional[int] = None) -> AsyncIterator[VartelMsg]:
        """Yields matching frames to an asyncio task, from a subscription of
        its own; the loop watches an eventfd (no polling). The subscription
        starts with the iteration (its first step): frames that came before
        are in the backlog only."""
        loop = asyncio.get_running_loop()
        sub = self.subscribe(types, nodes, queue_size=queue_size)
        ready = asyncio.Event()
        fd = sub.fileno()
        loop.add_reader(fd, ready.set)
        try:
            while True:
                sub._consumer.clear_event()
                try:
                    batch = sub.receive_batch(1024, 0)
                except Closed:
                    return
                if not batch:
                    ready.clear()
                    await ready.wait()
                    continue
                for m in batch:
                    yield m
        finally:
            loop.remove_reader(fd)
            sub.close()

    @property
    def stats(self) -> Stats:
        return Stats(*self._conn.stats())

    @property
    def backlog_pending(self) -> int:
        """Frames waiting in the host's backlog (for receive and wait_for)."""
        size: int = self._backlog.size
        return size

    @property
    def failure(self) -> int:
        """The errno that ended the receiver (the interface vanished, the
        bus's recv failed), or 0."""
        return self._conn.failure


_PEEK_FRAMES = 256  # frames wait_for looks at per native call

# The thread that runs atexit handlers finalizes the interpreter; a wait of
# any other thread that ends from then on never returns to Python (see
# engine_bind.cpp). Hosts still open are closed by their finalizers.
atexit.register(_native.note_exit_thread)


def _check_refusal(answer: VartelMsg, node: int, command: Optional[str],
                   msg: Optional[VartelMsg] = None) -> None:
    """Raises Refused if `answer` refuses (a refusing ACKNOWLEDGE or a NACK);
    `command` names the request (None: the name of `msg`'s type)."""
    t = answer.type.value
    if t == _T_ACK and answer.ack.error != 0:
        raise Refused(answer.ack.error, answer.dst_id if node == BROADCAST else node,
                      command or command_name(msg), answer)
    if t == _T_BOOT and answer.bootloader_response.type.value == _NACK:
        status = bytes(answer.bootloader_response.status)
        raise Refused(status[3], node, command or command_name(msg), answer)


class Node(NodeCommands[VartelMsg]):
    """The device commands of one node, each a blocking request: tagged
    commands return the node's ACKNOWLEDGE once it accepted; configuration
    reads the CFG_RESPONSE; bootloader commands the BOOTLOADER_RESPONSE;
    heartbeat the STATUS. Every command checks its arguments first (TypeError
    or ValueError, nothing sent) and takes `timeout` and `resends` keywords
    (defaults: the host's). `wait_arrived` waits for the outcome of a move."""

    def __init__(self, host: Host, node: int) -> None:
        if isinstance(node, bool) or not isinstance(node, int) or not 0 <= node < 32:
            raise ValueError("a node id is an int 0-31, not %r" % (node,))
        self.host, self.id = host, node

    def __repr__(self) -> str:
        return "<vartel.Node %d on %s>" % (self.id, self.host.channel)

    def _do(self, msg: VartelMsg, reply: str, timeout: Optional[float], resends: Optional[int],
            answered: int = -1, motion: Optional[Motion] = None,
            index: Optional[int] = None) -> VartelMsg:
        answer = self.host.request(msg, self.id, reply=reply, timeout=timeout, resends=resends,
                                   answered=answered, index=index)
        if answer is None:
            raise AssertionError("a request with a reply returned none")
        if motion is not None:
            record_motion(self.host, answer, motion)
        return answer

    def _wait_arrived(self, kind: str, motor_id: int, timeout: Optional[float]) -> VartelMsg:
        motion = last_motion(self.host, self.id, kind, motor_id)
        return wait_arrival(self.host, self.id, motion, timeout)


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
        import logging  # noqa: PLC0415  (only for this rare warning)

        for node, count in sorted(self.duplicates.items()):
            logging.getLogger("vartel").warning(
                "heartbeat: node id %d answered %d times: more than one node has it", node, count)

    @property
    def duplicates(self) -> Dict[int, int]:
        """{node: number of answers} of the ids that answered more than once."""
        counts = collections.Counter(node for node, _ in self.every)
        return {node: n for node, n in counts.items() if n > 1}
