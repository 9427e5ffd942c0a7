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
"""
import asyncio
import atexit
import collections
import errno as _errno
import math
import time
import weakref

import vavazuve as _vz

from . import _native
from .errors import BusError, Closed, NoAnswer, Refused

T = _vz.VartelCmdType
SubCommand = _vz.VartelBootloaderCmd.SubCommand

ALL_TYPES = (1 << 64) - 1
ALL_NODES = (1 << 32) - 1
BROADCAST = 31
DATA_ANSWERED = 26  # what a bootloader status says it answers for a data block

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


def _type_code(t):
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


def type_mask(types):
    """Bit mask of command type codes; None = every type."""
    if types is None:
        return ALL_TYPES
    if isinstance(types, (str, int, T)):
        types = [types]
    mask = 0
    for t in types:
        mask |= 1 << (_type_code(t) & 63)
    return mask


def node_mask(nodes):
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


def _timeout_ns(timeout):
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


def _raise_status(status, what):
    if status == _native.CLOSED:
        raise Closed("%s: closed" % what)
    raise BusError(-status, what)


class Subscription:
    """A queue of its own for received frames that pass its filter.

    Frames arrive from the moment it is created; when the queue is full, new
    frames are dropped and counted (`dropped`, and the host's
    stats.dropped_queue). Iterating yields frames until the subscription or
    its host is closed. `fileno()` is readable while frames are queued."""

    def __init__(self, host, types=None, nodes=None, raw=False, queue_size=None):
        self._host = host
        self._raw = raw
        if queue_size is not None and (isinstance(queue_size, bool)
                                       or not isinstance(queue_size, int) or queue_size < 1):
            raise ValueError("queue_size is an int >= 1, not %r" % (queue_size,))
        self._consumer = host._conn.subscribe(
            type_mask(types), node_mask(nodes), raw,
            host._queue_size if queue_size is None else queue_size)

    def receive(self, timeout=None):
        """The next frame (a VartelMsg, or a RawFrame for raw=True), or None
        when `timeout` seconds passed first (None: wait without limit)."""
        status, item = self._consumer.take(_timeout_ns(timeout))
        if status == 0:
            return RawFrame(*item) if self._raw else item
        if status == _native.TIMED_OUT:
            return None
        _raise_status(status, "receive")

    def receive_batch(self, max_frames=1024, timeout=None):
        """Up to `max_frames` queued frames, waiting up to `timeout` for the
        first; [] on timeout."""
        status, items = self._consumer.take_batch(max_frames, _timeout_ns(timeout))
        if status == 0:
            return [RawFrame(*i) for i in items] if self._raw else items
        if status == _native.TIMED_OUT:
            return []
        _raise_status(status, "receive")

    def __iter__(self):
        while True:
            try:
                batch = self.receive_batch(1024, None)
            except Closed:
                return
            yield from batch

    def fileno(self):
        fd = self._consumer.fileno()
        if fd < 0:
            raise BusError(-fd, "eventfd")
        return fd

    @property
    def dropped(self):
        return self._consumer.dropped

    @property
    def pending(self):
        return self._consumer.size

    def close(self):
        self._host._conn.unsubscribe(self._consumer)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# Reply kinds of requests: (type mask, types whose tag must match, assign a tag).
_ACK = 1 << int(T.ACKNOWLEDGE)
_KIND_ACK = (_ACK, _ACK, True)
_KIND_CFG = (_ACK | 1 << int(T.CFG_RESPONSE), _ACK | 1 << int(T.CFG_RESPONSE), True)
# Attach/detach carry no tag: SERVO_STATUS of that servo (the request's
# index), or ACK tag 0 when refused.
_KIND_SERVO = (_ACK | 1 << int(T.SERVO_STATUS), _ACK, False)
_INDEXED = {"servo": 1 << int(T.SERVO_STATUS)}
_KIND_BOOT = (1 << int(T.BOOTLOADER_RESPONSE), 0, False)
_KIND_STATUS = (1 << int(T.STATUS), 0, False)
_REPLY_KINDS = {"ack": _KIND_ACK, "cfg": _KIND_CFG, "servo": _KIND_SERVO, "boot": _KIND_BOOT,
                "status": _KIND_STATUS}


class Host:
    """One connection to a SocketCAN interface (default "can0").

    Options: `receive_own` (see the frames this host sends), `rcvbuf_bytes`
    (the socket's receive buffer; large so a burst is not dropped),
    `queue_size` (frames per consumer queue), `timeout` and `resends` (the
    defaults of requests), `types`/`nodes` (kernel filters: frames of other
    types or nodes are never read).

    The host's own backlog (used by receive, messages and wait_for) takes
    every frame from the start, so nothing that arrives between two calls is
    lost; frames that no call takes stay there until the queue is full, and
    from then on new ones are dropped and counted."""

    def __init__(self, channel="can0", *, receive_own=False, rcvbuf_bytes=8 << 20,
                 queue_size=65536, timeout=1.0, resends=0, types=None, nodes=None,
                 batch_frames=64):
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
        self.channel = channel
        self.timeout = timeout
        self.resends = resends
        self._queue_size = queue_size
        self._conn = _native.Connection()
        status = self._conn.open(channel, int(rcvbuf_bytes), bool(receive_own),
                                 type_mask(types), node_mask(nodes), batch_frames)
        if status != 0:
            raise BusError(-status, "cannot open CAN interface %s" % channel)
        self._finalizer = weakref.finalize(self, self._conn.close)
        self._backlog = self._conn.subscribe(ALL_TYPES, ALL_NODES, False, queue_size, True)

    # ------------------------------------------------------------ lifetime
    def close(self):
        """Stops the receiver and closes the socket; waits under way end with
        Closed. Idempotent."""
        self._finalizer()

    @property
    def closed(self):
        return not self._conn.is_open

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        return "<vartel.Host %s %s>" % (self.channel, "closed" if self.closed else "open")

    def _check_open(self):
        if not self._conn.is_open:
            raise Closed()

    # ------------------------------------------------------------ sending
    def send(self, msg, node):
        """Sends `msg` (a VartelMsg) to `node` as one frame; no wait."""
        self._check_open()
        status = self._conn.send(msg, node)
        if status != 0:
            _raise_status(status, "send")

    def send_raw(self, can_id, data, *, fd=True, brs=False):
        """Sends any frame: `can_id` with SocketCAN's flag bits, `data` up
        to 64 bytes (FD) or 8 (classic)."""
        self._check_open()
        status = self._conn.send_raw(can_id, bytes(data), fd, 0x01 if brs else 0)
        if status != 0:
            _raise_status(status, "send")

    def request(self, msg, node, *, reply="ack", timeout=None, resends=None, command=None,
                answered=-1, index=None):
        """Sends `msg` to `node` and returns the answer: "ack" (ACKNOWLEDGE
        with the request's tag), "cfg" (CFG_RESPONSE or a refusing ACK),
        "servo" (SERVO_STATUS of servo `index` or a refusing ACK), "boot"
        (BOOTLOADER_RESPONSE answering `answered`), "status" (STATUS) or None
        (just send).

        Raises Refused when the node refuses, NoAnswer when nothing came in
        `timeout` seconds after each of 1 + `resends` sends."""
        command = command or str(T(int(msg.type))).split(".")[-1]
        if reply is None:
            self.send(msg, node)
            return None
        try:
            types, tag_types, tagged = _REPLY_KINDS[reply]
        except KeyError:
            raise ValueError("unknown reply kind %r" % (reply,)) from None
        index_types = _INDEXED.get(reply, 0)
        if index_types and (isinstance(index, bool) or not isinstance(index, int)
                            or not 0 <= index < 256):
            raise ValueError("reply %r needs the motor index 0-255, not %r" % (reply, index))
        timeout = self.timeout if timeout is None else timeout
        resends = self.resends if resends is None else resends
        self._check_open()
        status, answer = self._conn.request(msg, node, types, tag_types, answered, tagged,
                                            _timeout_ns(timeout), int(resends), index_types,
                                            index if index_types else 0)
        if status == _native.TIMED_OUT:
            raise NoAnswer(node, command, timeout, resends + 1)
        if status == -_errno.EAGAIN:
            raise BusError(_errno.EAGAIN, "no free tag for node %d" % node)
        if status != 0:
            _raise_status(status, command)
        _check_refusal(answer, node, command)
        return answer

    def node(self, n):
        """The commands of node `n` (0-31; 31 reaches every node)."""
        return Node(self, n)

    def heartbeat(self, timeout=0.2):
        """Sends a heartbeat to every node and returns {node: STATUS} of the
        nodes that answered within `timeout` seconds."""
        with self.subscribe(types=[T.STATUS]) as sub:
            self.send(_native.build_heartbeat(), BROADCAST)
            deadline = time.monotonic() + timeout
            found = {}
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    return found
                m = sub.receive(left)
                if m is not None:
                    found.setdefault(m.dst_id, m)

    def estop(self, active=True):
        """Emergency stop on every node (active=False releases it)."""
        self.send(_native.build_estop(bool(active)), BROADCAST)

    # ------------------------------------------------------------ receiving
    def subscribe(self, types=None, nodes=None, *, raw=False, queue_size=None):
        """A Subscription: a queue of its own for the frames of these types
        and nodes (raw=True: every frame as the kernel gave it)."""
        self._check_open()
        return Subscription(self, types, nodes, raw, queue_size)

    def receive(self, timeout=None, *, types=None, nodes=None):
        """Takes the oldest frame of the backlog that matches, waiting up to
        `timeout` seconds (None: without limit); None on timeout. Frames
        that do not match stay in the backlog."""
        status, msg = self._backlog.take(_timeout_ns(timeout), type_mask(types), node_mask(nodes))
        if status == 0:
            return msg
        if status == _native.TIMED_OUT:
            return None
        _raise_status(status, "receive")

    def messages(self, timeout=None, *, types=None, nodes=None):
        """Yields matching frames from the backlog until none came for
        `timeout` seconds (None: until the host closes)."""
        while True:
            try:
                m = self.receive(timeout, types=types, nodes=nodes)
            except Closed:
                return
            if m is None:
                return
            yield m

    def wait_for(self, predicate, timeout, *, types=None, nodes=None):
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

    async def aiter(self, types=None, nodes=None, *, queue_size=None):
        """Yields matching frames to an asyncio task, from a subscription of
        its own; the loop watches an eventfd (no polling)."""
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
    def stats(self):
        return Stats(*self._conn.stats())

    @property
    def backlog_pending(self):
        """Frames waiting in the host's backlog (for receive and wait_for)."""
        return self._backlog.size

    @property
    def failure(self):
        """The errno that ended the receiver (the interface vanished), or 0."""
        return self._conn.failure


_PEEK_FRAMES = 256  # frames wait_for looks at per native call

# The thread that runs atexit handlers finalizes the interpreter; a wait of
# any other thread that ends from then on never returns to Python (see
# engine_bind.cpp). Hosts still open are closed by their finalizers.
atexit.register(_native.note_exit_thread)


def _check_refusal(answer, node, command):
    t = answer.type
    if t == T.ACKNOWLEDGE and answer.ack.error != 0:
        raise Refused(answer.ack.error, answer.dst_id if node == BROADCAST else node, command,
                      answer)
    if t == T.BOOTLOADER_RESPONSE and answer.bootloader_response.type == SubCommand.NACK:
        status = bytes(answer.bootloader_response.status)
        raise Refused(status[3], node, command, answer)


class Node:
    """The device commands of one node. Tagged commands return the node's
    ACKNOWLEDGE once it accepted; configuration reads the CFG_RESPONSE;
    bootloader commands the BOOTLOADER_RESPONSE; heartbeat the STATUS.
    Every command takes `timeout` and `resends` keywords (defaults: the
    host's)."""

    def __init__(self, host, node):
        if isinstance(node, bool) or not isinstance(node, int) or not 0 <= node < 32:
            raise ValueError("a node id is an int 0-31, not %r" % (node,))
        self.host, self.id = host, node

    def __repr__(self):
        return "<vartel.Node %d on %s>" % (self.id, self.host.channel)

    def _do(self, msg, reply, timeout, resends, answered=-1, index=None):
        return self.host.request(msg, self.id, reply=reply, timeout=timeout, resends=resends,
                                 answered=answered, index=index)

    # Motion
    def stepper_move(self, motor_id, position, max_velocity, max_acceleration,
                     abs_or_rel=_vz.ABSOLUTE, save=False, *, timeout=None, resends=None):
        return self._do(_native.build_stepper_move(motor_id, position, max_velocity,
                                                   max_acceleration, abs_or_rel, save),
                        "ack", timeout, resends)

    def servo_move(self, motor_id, position, max_velocity, max_acceleration,
                   abs_or_rel=_vz.ABSOLUTE, *, timeout=None, resends=None):
        return self._do(_native.build_servo_move(motor_id, position, max_velocity,
                                                 max_acceleration, abs_or_rel),
                        "ack", timeout, resends)

    def servo_attach(self, motor_id, *, timeout=None, resends=None):
        return self._do(_native.build_servo_attach(motor_id), "servo", timeout, resends,
                        index=motor_id)

    def servo_detach(self, motor_id, *, timeout=None, resends=None):
        return self._do(_native.build_servo_detach(motor_id), "servo", timeout, resends,
                        index=motor_id)

    def stepper_home(self, motor_id, *, timeout=None, resends=None):
        return self._do(_native.build_stepper_home(motor_id), "ack", timeout, resends)

    def delay(self, delay, *, timeout=None, resends=None):
        return self._do(_native.build_delay(delay), "ack", timeout, resends)

    def send_to_fixed_xyz(self, *, timeout=None, resends=None):
        return self._do(_native.build_send_to_fixed_xyz(), "ack", timeout, resends)

    # Configuration
    def cfg_write(self, cfg, *, timeout=None, resends=None):
        return self._do(_native.build_cfg_write(cfg), "ack", timeout, resends)

    def stepper_cfg_write(self, motor_id, microsteps, steps_per_revolution, motor_max_velocity,
                          motor_max_acceleration, homing_velocity, flip_limit_orientation=False,
                          *, timeout=None, resends=None):
        return self._do(_native.build_stepper_cfg_write(
            motor_id, microsteps, steps_per_revolution, motor_max_velocity,
            motor_max_acceleration, homing_velocity, flip_limit_orientation),
            "ack", timeout, resends)

    def servo_cfg_write(self, motor_id, min_position, max_position, min_pwm_duration_us,
                        max_pwm_duration_us, motor_max_velocity, motor_max_acceleration,
                        *, timeout=None, resends=None):
        return self._do(_native.build_servo_cfg_write(
            motor_id, min_position, max_position, min_pwm_duration_us, max_pwm_duration_us,
            motor_max_velocity, motor_max_acceleration), "ack", timeout, resends)

    def cfg_read(self, cfg, *, timeout=None, resends=None):
        return self._do(_native.build_cfg_read(cfg), "cfg", timeout, resends)

    def stepper_cfg_read(self, motor_id, *, timeout=None, resends=None):
        return self._do(_native.build_stepper_cfg_read(motor_id), "cfg", timeout, resends)

    def servo_cfg_read(self, motor_id, *, timeout=None, resends=None):
        return self._do(_native.build_servo_cfg_read(motor_id), "cfg", timeout, resends)

    # Peripherals
    def gpio_write(self, instance, gpio_idx, state, *, timeout=None, resends=None):
        return self._do(_native.build_gpio_write(instance, gpio_idx, state), "ack", timeout,
                        resends)

    def tone_write(self, instance, frequency, duration, *, timeout=None, resends=None):
        return self._do(_native.build_tone_write(instance, frequency, duration), "ack", timeout,
                        resends)

    def analog_out_write(self, instance, value_mv, *, timeout=None, resends=None):
        return self._do(_native.build_analog_out_write(instance, value_mv), "ack", timeout,
                        resends)

    def load_cell_tare(self, instance, *, timeout=None, resends=None):
        return self._do(_native.build_load_cell_tare(instance), "ack", timeout, resends)

    def rgb_led_write(self, red, green, blue, *, timeout=None, resends=None):
        return self._do(_native.build_rgb_led_write(red, green, blue), "ack", timeout, resends)

    # Status and bootloader
    def heartbeat(self, *, timeout=None, resends=None):
        return self._do(_native.build_heartbeat(), "status", timeout, resends)

    def bootloader_command(self, subcmd, *, timeout=None, resends=None):
        return self._do(_native.build_bootloader_command(subcmd), "boot", timeout, resends,
                        answered=int(subcmd))

    def bootloader_data(self, block, *, timeout=None, resends=None):
        return self._do(_native.build_bootloader_data(bytes(block)), "boot", timeout, resends,
                        answered=DATA_ANSWERED)
