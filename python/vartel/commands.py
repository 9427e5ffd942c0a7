"""The device commands of one node, shared by the blocking `vartel.Node`
and the awaitable `vartel.aio.AsyncNode`.

Each method checks its arguments against what the wire carries
(`vartel.checks`; TypeError/ValueError before anything is sent), builds the
message and hands it to the subclass's `_do`, which sends it and returns
the answer (Node) or an awaitable of it (AsyncNode). Units are those of the
node: steppers in revolutions (rev, rev/s, rev/s^2), servos in degrees
(deg, deg/s, deg/s^2), durations in ms.
"""
from __future__ import annotations

import struct
import threading
import time
import weakref
from typing import Any, Dict, Generic, NamedTuple, Optional, Tuple, TypeVar, Union

import vavazuve as _vz
from vavazuve import AbsOrRel, VartelBootloaderCmd, VartelCfgMsg, VartelMsg

from . import _native
from ._host_common import HostCore, backlog_of
from .checks import CHECKS
from .codes import (HOMED, SERVO_HOLDING, SERVO_MOVING, SERVO_STOPPED, STEPPER_IDLE,
                    STEPPER_STOPPED)
from .errors import BusError, Closed, NotArrived, Stopped
from .wire import BROADCAST_NODE

R = TypeVar("R")
Number = Union[int, float]
Block = Union[bytes, bytearray, memoryview]

BROADCAST = BROADCAST_NODE
# What a bootloader status says it answers for a data block: the code of
# BOOTLOADER_DATA.
DATA_ANSWERED = int(_vz.VartelCmdType.BOOTLOADER_DATA)
STEPPER, SERVO = "stepper", "servo"


class Motion(NamedTuple):
    """A motion command a node accepted: which axis, the absolute target it
    named (as the node holds it, a 32-bit float; None for a relative move
    or homing), whether it homes, whether it moves at all (a relative move
    by 0 does not), and the steady-clock arrival time of its ACK (ns)."""
    kind: str
    motor_id: int
    target: Optional[float]
    homing: bool
    moves: bool
    ack_index: int
    ack_tag: int


def _f32(x: float) -> float:
    return float(struct.unpack("<f", struct.pack("<f", x))[0])


def _motion(kind: str, motor_id: int, position: float, abs_or_rel: AbsOrRel) -> Motion:
    if abs_or_rel == _vz.ABSOLUTE:
        return Motion(kind, motor_id, _f32(position), False, True, 0, 0)
    return Motion(kind, motor_id, None, False, position != 0.0, 0, 0)


# ---------------------------------------------------------------- outcomes

# The last accepted motion per (node, kind, motor), per host. Weak: a host
# that goes away takes its record with it.
_MOTIONS: "weakref.WeakKeyDictionary[Any, Dict[Tuple[int, str, int], Motion]]" = \
    weakref.WeakKeyDictionary()
_MOTIONS_LOCK = threading.Lock()

_T_ACK = int(_vz.VartelCmdType.ACKNOWLEDGE)
_T_STEPPER_STATUS = int(_vz.VartelCmdType.STEPPER_STATUS)
_T_SERVO_STATUS = int(_vz.VartelCmdType.SERVO_STATUS)
# An ACK taken from the backlog by someone else: frames this long after
# its arrival count as after it.
_ACK_SLACK_NS = 1000000


def record_motion(host: Any, answer: VartelMsg, motion: Motion) -> None:
    """Remembers `motion` as accepted by the node that sent `answer` (its ACK)."""
    key = (answer.dst_id, motion.kind, motion.motor_id)
    done = motion._replace(ack_index=answer.index, ack_tag=answer.uuid)
    with _MOTIONS_LOCK:
        by_axis = _MOTIONS.get(host)
        if by_axis is None:
            by_axis = _MOTIONS[host] = {}
        by_axis[key] = done


def last_motion(host: Any, node: int, kind: str, motor_id: int) -> Motion:
    """The motion recorded for that axis, or one that stands for "whatever
    moves it next" (from now on) when none was."""
    with _MOTIONS_LOCK:
        found = _MOTIONS.get(host, {}).get((node, kind, motor_id))
    if found is not None:
        return found
    return Motion(kind, motor_id, None, False, True, time.monotonic_ns(), 0)


class Arrival:
    """Picks the arrival of one accepted motion out of a node's frames, fed
    in the order they were received.

    Only status frames of that axis received after the motion's ACK count.
    The arrival is the first frame at rest that belongs to this motion: for
    an absolute stepper move, at rest with `send_position` = the target;
    for homing, idle and homed; otherwise (relative moves, servos) the first
    rest after a frame that shows the axis moving (a servo also at rest at
    exactly the target). A frame that shows the axis stopped by the
    emergency stop raises Stopped."""

    def __init__(self, node: int, motion: Motion) -> None:
        self.node, self.motion = node, motion
        self.past_ack = motion.ack_tag == 0
        self.moving_seen = not motion.moves
        self._type = _T_STEPPER_STATUS if motion.kind == STEPPER else _T_SERVO_STATUS

    def feed(self, m: VartelMsg) -> Optional[VartelMsg]:
        motion = self.motion
        t = int(m.type)
        if m.dst_id != self.node:
            return None
        if not self.past_ack:
            if t == _T_ACK and m.uuid == motion.ack_tag and m.index == motion.ack_index:
                self.past_ack = True
                return None
            if m.index <= motion.ack_index + _ACK_SLACK_NS:
                return None
            self.past_ack = True  # the ACK itself is no longer in the backlog
        elif m.index < motion.ack_index:
            return None
        if t != self._type:
            return None
        if motion.kind == STEPPER:
            s = m.stepper_status
            if s.motor_id != motion.motor_id:
                return None
            if s.status == STEPPER_STOPPED:
                raise Stopped(self.node, STEPPER, motion.motor_id, m)
            if s.status != STEPPER_IDLE:
                self.moving_seen = True
                return None
            if motion.homing:
                return m if s.homing_status == HOMED else None
            if motion.target is not None:
                return m if s.send_position == motion.target else None
            return m if self.moving_seen else None
        v = m.servo_status
        if v.motor_id != motion.motor_id:
            return None
        if v.status == SERVO_STOPPED:
            raise Stopped(self.node, SERVO, motion.motor_id, m)
        if v.status == SERVO_MOVING:
            self.moving_seen = True
            return None
        if v.status != SERVO_HOLDING:
            return None
        if self.moving_seen or (motion.target is not None and v.position == motion.target):
            return m
        return None


_SLICE_S = 0.1  # the longest wait between looks at `cancel`


def wait_arrival(host: HostCore, node: int, motion: Motion, timeout: Optional[float],
                 cancel: Optional[threading.Event] = None) -> VartelMsg:
    """Waits for `motion`'s arrival in the host's backlog (frames already
    there or arriving within `timeout` seconds; None: no limit); the frames
    stay in the backlog. Raises NotArrived on timeout, Stopped when the
    emergency stop froze the axis, Closed when the host closes; returns
    early with NotArrived once `cancel` is set."""
    arrival = Arrival(node, motion)
    deadline = None if timeout is None else time.monotonic() + timeout
    seen = 0
    backlog = backlog_of(host)
    while True:
        left = _SLICE_S if cancel is not None else None
        if deadline is not None:
            rest = max(0.0, deadline - time.monotonic())
            left = rest if left is None else min(left, rest)
        if cancel is not None and cancel.is_set():
            raise NotArrived(node, motion.kind, motion.motor_id, timeout or 0.0)
        status, items = backlog.peek(seen, -1 if left is None else int(left * 1e9))
        if status == _native.TIMED_OUT:
            if deadline is not None and time.monotonic() >= deadline:
                raise NotArrived(node, motion.kind, motion.motor_id, timeout or 0.0)
            continue
        if status == _native.CLOSED:
            raise Closed("wait_arrived: closed")
        if status != 0:
            raise BusError(-status, "wait_arrived")
        for seq, m in items:
            seen = seq
            hit = arrival.feed(m)
            if hit is not None:
                return hit


_C = CHECKS


class NodeCommands(Generic[R]):
    """The commands of node `id` (0-31; 31 reaches every node). Every
    command takes `timeout` (seconds per try) and `resends` keywords
    (defaults: the host's)."""

    id: int

    def _do(self, msg: VartelMsg, reply: str, timeout: Optional[float], resends: Optional[int],
            answered: int = -1, motion: Optional[Motion] = None,
            index: Optional[int] = None) -> R:
        raise NotImplementedError

    # ------------------------------------------------------------ motion
    def stepper_move(self, motor_id: int, position: float, max_velocity: float,
                     max_acceleration: float, abs_or_rel: AbsOrRel = _vz.ABSOLUTE,
                     save: bool = False, *, timeout: Optional[float] = None,
                     resends: Optional[int] = None) -> R:
        """Moves stepper `motor_id` (0-2) to `position` rev (ABSOLUTE) or by
        `position` rev (RELATIVE), at most `max_velocity` rev/s and
        `max_acceleration` rev/s^2 (inf or NaN: the motor's configured
        limit); `save` keeps the arrival position over a reboot. Returns the
        ACKNOWLEDGE once the node queued it (not when it arrived: see
        wait_arrived)."""
        a = _C["stepper_move"](motor_id, position, max_velocity, max_acceleration, abs_or_rel,
                               save)
        return self._do(_native.build_stepper_move(*a), "ack", timeout, resends,
                        motion=_motion(STEPPER, a[0], a[1], a[4]))

    def servo_move(self, motor_id: int, position: float, max_velocity: float,
                   max_acceleration: float, abs_or_rel: AbsOrRel = _vz.ABSOLUTE, *,
                   timeout: Optional[float] = None, resends: Optional[int] = None) -> R:
        """Moves servo `motor_id` (0-2) to `position` deg (ABSOLUTE) or by
        `position` deg (RELATIVE; the node clamps the target to the servo's
        range), at most `max_velocity` deg/s and `max_acceleration` deg/s^2.
        Returns the ACKNOWLEDGE; refused with code 3 while detached."""
        a = _C["servo_move"](motor_id, position, max_velocity, max_acceleration, abs_or_rel)
        return self._do(_native.build_servo_move(*a), "ack", timeout, resends,
                        motion=_motion(SERVO, a[0], a[1], a[4]))

    def servo_attach(self, motor_id: int, *, timeout: Optional[float] = None,
                     resends: Optional[int] = None) -> R:
        """Attaches servo `motor_id` (0-2): it holds its position. Returns
        the node's SERVO_STATUS."""
        a = _C["servo_attach"](motor_id)
        return self._do(_native.build_servo_attach(*a), "servo", timeout, resends,
                        index=motor_id)

    def servo_detach(self, motor_id: int, *, timeout: Optional[float] = None,
                     resends: Optional[int] = None) -> R:
        """Detaches servo `motor_id` (0-2), ending its motion. Returns the
        node's SERVO_STATUS."""
        a = _C["servo_detach"](motor_id)
        return self._do(_native.build_servo_detach(*a), "servo", timeout, resends,
                        index=motor_id)

    def stepper_home(self, motor_id: int, *, timeout: Optional[float] = None,
                     resends: Optional[int] = None) -> R:
        """Runs stepper `motor_id` (0-2) to its limit switch at the homing
        velocity and zeroes it there. Returns the ACKNOWLEDGE."""
        a = _C["stepper_home"](motor_id)
        return self._do(_native.build_stepper_home(*a), "ack", timeout, resends,
                        motion=Motion(STEPPER, a[0], None, True, True, 0, 0))

    def delay(self, delay: int, *, timeout: Optional[float] = None,
              resends: Optional[int] = None) -> R:
        """Holds the node's motion queue `delay` ms (0-65535) once no motor
        moves. Returns the ACKNOWLEDGE."""
        a = _C["delay"](delay)
        return self._do(_native.build_delay(*a), "ack", timeout, resends)

    def send_to_fixed_xyz(self, *, timeout: Optional[float] = None,
                          resends: Optional[int] = None) -> R:
        """Moves steppers 0-2 to the node's park position. Returns the
        ACKNOWLEDGE."""
        return self._do(_native.build_send_to_fixed_xyz(), "ack", timeout, resends)

    def wait_arrived(self, motor_id: int, timeout: Optional[float] = None, *,
                     servo: bool = False) -> R:
        """Waits until the last motion this host's commands put on stepper
        (servo=True: servo) `motor_id` (0-2) of this node arrived, and
        returns the status frame that says so. Only frames received after
        that command's ACK count; with no such command, the next motion of
        the axis from now on. Raises NotArrived after `timeout` seconds
        (None: no limit), Stopped when the emergency stop froze the axis.
        The frames stay in the host's backlog."""
        a = _C["wait_arrived"](motor_id)
        return self._wait_arrived(SERVO if servo else STEPPER, a[0], timeout)

    def _wait_arrived(self, kind: str, motor_id: int, timeout: Optional[float]) -> R:
        raise NotImplementedError

    # ------------------------------------------------------------ configuration
    def cfg_write(self, cfg: VartelCfgMsg, *, timeout: Optional[float] = None,
                  resends: Optional[int] = None) -> R:
        """Stores a whole configuration record (type STEPPER or SERVO, motor
        0-2). Returns the ACKNOWLEDGE."""
        a = _C["cfg_write"](cfg)
        return self._do(_native.build_cfg_write(*a), "ack", timeout, resends)

    def stepper_cfg_write(self, motor_id: int, microsteps: int, steps_per_revolution: float,
                          motor_max_velocity: float, motor_max_acceleration: float,
                          homing_velocity: float, flip_limit_orientation: bool = False, *,
                          timeout: Optional[float] = None,
                          resends: Optional[int] = None) -> R:
        """Configures stepper `motor_id` (0-2): `microsteps` per step
        (0-65535), `steps_per_revolution` steps/rev, `motor_max_velocity`
        rev/s, `motor_max_acceleration` rev/s^2, `homing_velocity` rev/s (a
        limit that is inf or NaN counts as unset), `flip_limit_orientation`
        (the switch above instead of below). Returns the ACKNOWLEDGE."""
        a = _C["stepper_cfg_write"](motor_id, microsteps, steps_per_revolution,
                                    motor_max_velocity, motor_max_acceleration, homing_velocity,
                                    flip_limit_orientation)
        return self._do(_native.build_stepper_cfg_write(*a), "ack", timeout, resends)

    def servo_cfg_write(self, motor_id: int, min_position: float, max_position: float,
                        min_pwm_duration_us: float, max_pwm_duration_us: float,
                        motor_max_velocity: float, motor_max_acceleration: float, *,
                        timeout: Optional[float] = None, resends: Optional[int] = None) -> R:
        """Configures servo `motor_id` (0-2): range `min_position` ..
        `max_position` deg, pulse widths `min_pwm_duration_us` ..
        `max_pwm_duration_us` us, `motor_max_velocity` deg/s,
        `motor_max_acceleration` deg/s^2. Returns the ACKNOWLEDGE."""
        a = _C["servo_cfg_write"](motor_id, min_position, max_position, min_pwm_duration_us,
                                  max_pwm_duration_us, motor_max_velocity,
                                  motor_max_acceleration)
        return self._do(_native.build_servo_cfg_write(*a), "ack", timeout, resends)

    def cfg_read(self, cfg: VartelCfgMsg, *, timeout: Optional[float] = None,
                 resends: Optional[int] = None) -> R:
        """Reads the configuration that `cfg` names (type, motor 0-2).
        Returns the CFG_RESPONSE."""
        a = _C["cfg_read"](cfg)
        return self._do(_native.build_cfg_read(*a), "cfg", timeout, resends)

    def stepper_cfg_read(self, motor_id: int, *, timeout: Optional[float] = None,
                         resends: Optional[int] = None) -> R:
        """Reads stepper `motor_id`'s (0-2) configuration. Returns the
        CFG_RESPONSE (`.cfg_response.stepper`)."""
        a = _C["stepper_cfg_read"](motor_id)
        return self._do(_native.build_stepper_cfg_read(*a), "cfg", timeout, resends)

    def servo_cfg_read(self, motor_id: int, *, timeout: Optional[float] = None,
                       resends: Optional[int] = None) -> R:
        """Reads servo `motor_id`'s (0-2) configuration. Returns the
        CFG_RESPONSE (`.cfg_response.servo`)."""
        a = _C["servo_cfg_read"](motor_id)
        return self._do(_native.build_servo_cfg_read(*a), "cfg", timeout, resends)

    # ------------------------------------------------------------ peripherals
    def gpio_write(self, instance: int, gpio_idx: int, state: bool, *,
                   timeout: Optional[float] = None, resends: Optional[int] = None) -> R:
        """Sets pin `gpio_idx` (0-65535; the node has 0-31) of GPIO
        `instance` (0-255) to `state`. Returns the ACKNOWLEDGE."""
        a = _C["gpio_write"](instance, gpio_idx, state)
        return self._do(_native.build_gpio_write(*a), "ack", timeout, resends)

    def tone_write(self, instance: int, frequency: int, duration: int, *,
                   timeout: Optional[float] = None, resends: Optional[int] = None) -> R:
        """Plays `frequency` Hz (0-65535) for `duration` ms (0-65535) on
        tone output `instance` (0-255); 0 Hz or 0 ms: off. Returns the
        ACKNOWLEDGE."""
        a = _C["tone_write"](instance, frequency, duration)
        return self._do(_native.build_tone_write(*a), "ack", timeout, resends)

    def analog_out_write(self, instance: int, value_mv: int, *,
                         timeout: Optional[float] = None,
                         resends: Optional[int] = None) -> R:
        """Sets analog output `instance` (0-255) to `value_mv` mV (0-65535;
        the node refuses above 5000). Returns the ACKNOWLEDGE."""
        a = _C["analog_out_write"](instance, value_mv)
        return self._do(_native.build_analog_out_write(*a), "ack", timeout, resends)

    def load_cell_tare(self, instance: int, *, timeout: Optional[float] = None,
                       resends: Optional[int] = None) -> R:
        """Takes load cell `instance`'s (0-255) current reading as its zero.
        Returns the ACKNOWLEDGE."""
        a = _C["load_cell_tare"](instance)
        return self._do(_native.build_load_cell_tare(*a), "ack", timeout, resends)

    def rgb_led_write(self, red: int, green: int, blue: int, *,
                      timeout: Optional[float] = None, resends: Optional[int] = None) -> R:
        """Sets the LED's colour, 0-255 per channel. Returns the
        ACKNOWLEDGE."""
        a = _C["rgb_led_write"](red, green, blue)
        return self._do(_native.build_rgb_led_write(*a), "ack", timeout, resends)

    # ------------------------------------------------------------ status, bootloader
    def heartbeat(self, *, timeout: Optional[float] = None,
                  resends: Optional[int] = None) -> R:
        """Asks for the node's STATUS and returns it."""
        return self._do(_native.build_heartbeat(), "status", timeout, resends)

    def bootloader_command(self, subcmd: VartelBootloaderCmd.SubCommand, *,
                           timeout: Optional[float] = None,
                           resends: Optional[int] = None) -> R:
        """Sends a bootloader sub-command (VERSION, START, END, FINALIZE,
        REBOOT). Returns the BOOTLOADER_RESPONSE that answers it; a NACK
        raises Refused."""
        a = _C["bootloader_command"](subcmd)
        return self._do(_native.build_bootloader_command(*a), "boot", timeout, resends,
                        answered=int(a[0]))

    def bootloader_data(self, block: Block, *, timeout: Optional[float] = None,
                        resends: Optional[int] = None) -> R:
        """Sends one 64-byte firmware block. Returns the BOOTLOADER_RESPONSE
        that answers a data block; a NACK raises Refused."""
        a = _C["bootloader_data"](block)
        return self._do(_native.build_bootloader_data(*a), "boot", timeout, resends,
                        answered=DATA_ANSWERED)
