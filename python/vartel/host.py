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

import atexit
import collections
import errno as _errno
import time
import weakref
from typing import Any, AsyncIterator, Callable, Iterator, List, NoReturn, Optional

import vavazuve as _vz
from vavazuve import VartelMsg

from . import _bus, _native, config as _config
from .simulated import NodeList, SimBus, close_on
from ._host_common import (ALL_NODES, ALL_TYPES, CHECK_ACK, REQUEST_KINDS, HeartbeatAnswers,
                           HostCore, Nodes, TypeLike, Types, check_node, check_refusal,
                           command_name, node_mask, raise_status, timeout_ns, type_mask)
from ._subscription import Gaps, RawFrame, Subscription, batches
from .commands import (BROADCAST, DATA_ANSWERED, Motion, NodeCommands, last_motion,
                       record_motion, wait_arrival)
from .errors import BusError, NoAnswer
from .wire import CANFD_BRS, CANFD_ESI

__all__ = [
    "Host", "Node", "Subscription", "RawFrame", "Stats", "Gaps", "HeartbeatAnswers", "TypeLike",
    "ALL_TYPES", "ALL_NODES", "BROADCAST", "DATA_ANSWERED", "T", "SubCommand", "type_mask",
    "node_mask", "command_name",
]

T = _vz.VartelCmdType
SubCommand = _vz.VartelBootloaderCmd.SubCommand


Stats = collections.namedtuple(
    "Stats", "received received_ours sent dropped_kernel dropped_queue dropped_backlog "
    "gaps gap_ns")
Stats.__doc__ = """Counts of one Host since it opened: frames read from the
socket (any kind) and of those ours, frames sent, frames the kernel dropped
because the socket's buffer was full, frames a full subscription or request
queue dropped (dropped_queue: lost to someone who reads them), frames the
host's own backlog dropped when full (dropped_backlog: frames no call took,
typically nobody asked for them), and with reconnect=True the gaps that
ended (the interface down or away) and their total length in ns. A frame
is counted before any subscription holds it."""

_LINK_STATES = {0: "up", _errno.ENETDOWN: "down", _errno.ENODEV: "gone"}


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


def _close_link(link: _bus.BusLink, shutdown_bus: bool) -> None:
    link.close()
    if shutdown_bus:
        link.bus.shutdown()


class Host(HostCore):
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
    then closing the host (or collecting it) shuts the bus down too.

    With `sim` (a vartel.SimBus), the host runs on that simulated bus in
    this process (`channel` becomes "sim:<nodes>"); `Host.simulated(nodes,
    **options)` makes one with a bus of its own. The kernel options but
    `receive_own` do not apply (types/nodes raise ValueError).

    `reconnect=True` (SocketCAN only): the interface going down or away
    (`ip link del`) no longer ends the host. Requests fail at once with
    BusError (ENETDOWN, ENODEV) while it is away, subscriptions and the
    backlog wait on, and the host binds again when an interface of that name
    is up; each gap is counted (stats.gaps, stats.gap_ns, Subscription.gaps)
    and each transition logged (route_logging). `link` says where it stands.

    Without `channel` (or with None), the channel comes from python-can's
    configuration (vartel.config.default_channel: CAN_INTERFACE and
    CAN_CHANNEL, then the [default] section of its config files), else
    "can0"; a configured interface other than socketcan opens that
    python-can bus (shut down with the host)."""

    def __init__(self, channel: Optional[str] = None, *, bus: Any = None,
                 sim: Optional[SimBus] = None, receive_own: bool = False,
                 rcvbuf_bytes: int = 8 << 20, queue_size: int = 65536,
                 timeout: Optional[float] = 1.0, resends: int = 0, types: Types = None,
                 nodes: Nodes = None, batch_frames: int = 64,
                 shutdown_bus: bool = False, reconnect: bool = False) -> None:
        if channel is None and bus is None and sim is None:
            channel, bus = _config.open_default()
            shutdown_bus = shutdown_bus or bus is not None
        if channel is None:
            channel = "can0"
        if not isinstance(channel, str):
            raise TypeError("channel is an interface name, not %r" % (channel,))
        if (isinstance(batch_frames, bool) or not isinstance(batch_frames, int)
                or not 1 <= batch_frames <= _native.MAX_BATCH_FRAMES):
            raise ValueError("batch_frames is an int 1-%d, not %r"
                             % (_native.MAX_BATCH_FRAMES, batch_frames))
        timeout_ns(timeout)
        if isinstance(resends, bool) or not isinstance(resends, int) or resends < 0:
            raise ValueError("resends is an int >= 0, not %r" % (resends,))
        if isinstance(queue_size, bool) or not isinstance(queue_size, int) or queue_size < 1:
            raise ValueError("queue_size is an int >= 1, not %r" % (queue_size,))
        self.timeout = timeout
        self.resends = resends
        self._queue_size = queue_size
        self._conn = _native.Connection()
        self._link = None
        self._sim = sim
        self._owned_sim: List[SimBus] = []  # Host.simulated's bus, closed with the host
        if sim is not None:
            if bus is not None or types is not None or nodes is not None:
                raise ValueError("a simulated bus takes no bus= and no kernel filters (types, nodes)")
            if reconnect:
                raise ValueError("reconnect is for SocketCAN: a simulated bus never goes away")
            self.channel = sim.name
            status = sim.attach(self._conn, bool(receive_own))
            if status != 0:
                raise BusError(-status, "cannot open %s" % self.channel)
            self._finalizer: Callable[[], object] = weakref.finalize(
                self, close_on, self._conn, self._owned_sim)
        elif bus is None:
            self.channel = channel
            status = self._conn.open(channel, int(rcvbuf_bytes), bool(receive_own),
                                     type_mask(types), node_mask(nodes), batch_frames,
                                     reconnect=bool(reconnect))
            if status != 0:
                raise BusError(-status, "cannot open CAN interface %s%s"
                               % (channel, _not_can_reason(channel, -status)))
            self._finalizer = weakref.finalize(self, self._conn.close)
        else:
            if reconnect:
                raise ValueError("reconnect is for SocketCAN: a python-can bus is its own to "
                                 "reopen")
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

    @classmethod
    def simulated(cls, nodes: NodeList = "1", *, timeout: Optional[float] = 1.0,
                  resends: int = 0, receive_own: bool = False, queue_size: int = 65536,
                  **options: Any) -> Host:
        """A Host on a simulated bus of its own (vartel.SimBus(nodes,
        **options): vartel-sim's nodes and options in this process), closed
        with the host; `host.sim` is the bus (link_down, stats)."""
        sim = SimBus(nodes, **options)
        try:
            host = cls(sim=sim, timeout=timeout, resends=resends, receive_own=receive_own,
                       queue_size=queue_size)
        except BaseException:
            sim.close()
            raise
        host._owned_sim.append(sim)
        return host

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
    def sim(self) -> Optional[SimBus]:
        """The simulated bus this host runs on, or None."""
        return self._sim

    @property
    def bus_skipped(self) -> int:
        """Frames of the python-can bus that were malformed (identifier,
        data or timestamp out of range: see _bus.frame_of) and skipped, each
        counted and the first logged; 0 over SocketCAN."""
        return 0 if self._link is None else self._link.skipped

    @property
    def closed(self) -> bool:
        return not self._conn.is_open

    def __enter__(self) -> Host:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return "<vartel.Host %s %s>" % (self.channel, "closed" if self.closed else "open")

    # ------------------------------------------------------------ sending
    def send(self, msg: VartelMsg, node: int) -> None:
        """Sends `msg` (a VartelMsg) to `node` as one frame; no wait."""
        self._check_open()
        status = self._conn.send(msg, node)
        if status != 0:
            self._fail(status, "send")

    def send_raw(self, can_id: int, data: bytes, *, fd: bool = True, brs: bool = False,
                 esi: bool = False) -> None:
        """Sends any frame: `can_id` with SocketCAN's flag bits, `data` up
        to 64 bytes (FD) or 8 (classic); `brs` and `esi` set CAN FD's bit
        rate switch and error state indicator flags (CAN FD only)."""
        self._check_open()
        flags = (CANFD_BRS if brs else 0) | (CANFD_ESI if esi else 0)
        status = self._conn.send_raw(can_id, bytes(data), fd, flags if fd else 0)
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
        kind = REQUEST_KINDS.get(reply)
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
                                                       tagged, timeout_ns(timeout),
                                                       int(resends), index_types, index)
        if status != 0 or answer is None:
            self._request_failed(status, msg, node, command, timeout, int(resends))
        if check == CHECK_ACK:
            if ack_error != 0:
                check_refusal(answer, node, command or command_name(msg))
        elif check:
            check_refusal(answer, node, command, msg)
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
    def subscribe(self, types: Types = None,
                  nodes: Nodes = None, *, raw: bool = False,
                  queue_size: Optional[int] = None) -> Subscription:
        """A Subscription: a queue of its own for the frames of these types
        and nodes (raw=True: every frame as the kernel gave it)."""
        self._check_open()
        return Subscription(self._conn, types, nodes, raw,
                            self._queue_size if queue_size is None else queue_size)

    def receive(self, timeout: Optional[float] = None, *,
                types: Types = None,
                nodes: Nodes = None) -> Optional[VartelMsg]:
        """Takes the oldest frame of the backlog that matches, waiting up to
        `timeout` seconds (None: without limit); None on timeout. Frames
        that do not match stay in the backlog."""
        msg: Optional[VartelMsg]
        status, msg = self._backlog.take(timeout_ns(timeout), type_mask(types), node_mask(nodes))
        if status == 0:
            return msg
        if status == _native.TIMED_OUT:
            return None
        raise_status(status, "receive")

    def messages(self, timeout: Optional[float] = None, *,
                 types: Types = None,
                 nodes: Nodes = None) -> Iterator[VartelMsg]:
        """Yields matching frames from the backlog until none came for
        `timeout` seconds (None: until the host closes). Frames are read a
        few hundred at a time and each leaves the backlog only as it is
        yielded: a loop that stops early leaves the rest queued."""
        tmask, nmask = type_mask(types), node_mask(nodes)
        ns = timeout_ns(timeout)
        backlog = self._backlog
        seen = 0
        while True:
            status, items = backlog.peek(seen, ns, tmask, nmask, _PEEK_FRAMES)
            if status == _native.TIMED_OUT or status == _native.CLOSED:
                return
            if status != 0:
                raise_status(status, "messages")
            for seq, m in items:
                seen = seq
                if backlog.remove(seq):  # else another taker had it first
                    yield m

    def wait_for(self, predicate: Callable[[VartelMsg], object], timeout: Optional[float], *,
                 types: Types = None,
                 nodes: Nodes = None) -> Optional[VartelMsg]:
        """Takes the oldest frame of the backlog (already there or arriving
        within `timeout` seconds) for which `predicate(msg)` is true; None on
        timeout. Other frames stay in the backlog. Only frames of `types`
        and `nodes` are handed to `predicate`, a few hundred at a time."""
        tmask, nmask = type_mask(types), node_mask(nodes)
        ns = timeout_ns(timeout)
        deadline = None if ns < 0 else time.monotonic() + ns / 1e9
        seen = 0
        while True:
            left = -1 if deadline is None else timeout_ns(max(0.0, deadline - time.monotonic()))
            status, items = self._backlog.peek(seen, left, tmask, nmask, _PEEK_FRAMES)
            if status == _native.TIMED_OUT:
                return None
            if status != 0:
                raise_status(status, "wait_for")
            for seq, m in items:
                seen = seq
                if predicate(m) and self._backlog.remove(seq):
                    return m

    async def aiter(self, types: Types = None, nodes: Nodes = None, *,
                    queue_size: Optional[int] = None) -> AsyncIterator[VartelMsg]:
        """Yields matching frames to an asyncio task, from a subscription of
        its own; the loop watches an eventfd (no polling). The subscription
        starts with the iteration (its first step): frames that came before
        are in the backlog only."""
        with self.subscribe(types, nodes, queue_size=queue_size) as sub:
            async for batch in batches(sub):
                for m in batch:
                    yield m

    @property
    def stats(self) -> Stats:
        return Stats(*self._conn.stats())

    @property
    def backlog_pending(self) -> int:
        """Frames waiting in the host's backlog (for receive and wait_for)."""
        size: int = self._backlog.size
        return size

    @property
    def link(self) -> str:
        """Where the interface stands: "up", or during a gap of a host
        opened with reconnect=True "down" (its link is down) or "gone" (it
        was deleted; bound again once one of that name is up)."""
        err = self._conn.link_error
        return _LINK_STATES.get(err, "down")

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


class Node(NodeCommands[VartelMsg]):
    """The device commands of one node, each a blocking request: tagged
    commands return the node's ACKNOWLEDGE once it accepted; configuration
    reads the CFG_RESPONSE; bootloader commands the BOOTLOADER_RESPONSE;
    heartbeat the STATUS. Every command checks its arguments first (TypeError
    or ValueError, nothing sent) and takes `timeout` and `resends` keywords
    (defaults: the host's). `wait_arrived` waits for the outcome of a move."""

    def __init__(self, host: Host, node: int) -> None:
        self.host, self.id = host, check_node(node)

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
