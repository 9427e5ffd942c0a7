"""Argument checks of the node commands, made from the command table.

Every parameter of a `Node` command maps onto a field of the command's
record in the table (`vartel._native.commands()`); what the field can carry
decides what the parameter takes:

- unsigned and signed integers and bit-fields: an int (or an object with
  `__index__`, not a bool) within the field's width; motor indexes also
  below `AXES`, the axes a node has of each kind;
- floats: an int or a real number that a 32-bit float holds (|x| up to
  3.4028235e38); where the node needs a number (positions, configuration
  values other than limits) it must be finite, while a motion limit may be
  inf or NaN ("no limit of its own", the node then uses the motor's);
- booleans: a bool, or the int 0 or 1;
- enumerations: a member of the enumeration class (the name as a str too);
- byte blocks: bytes-like of exactly the field's length;
- whole records (cfg_write/cfg_read): a VartelCfgMsg whose type and motor
  index are valid.

A wrong type raises TypeError naming the method and the parameter; a value
the field cannot carry raises ValueError naming the method, the parameter,
the value and the allowed range. Nothing is sent in either case.

Cost: `checker(method)` is built once, at import; a call whose arguments are
plain ints, floats (or ints for floats), bools and enumeration members
passes one generated comparison chain and allocates only the tuple it
returns; anything else takes the slower general conversion. Error text is
built only when a check fails.
"""
from __future__ import annotations

import numbers
import operator
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Tuple

import vavazuve as _vz

from . import protocol

# Axes of each kind per node: steppers 0-2 and servos 0-2.
AXES = 3
FLOAT32_MAX = 3.4028234663852886e38

# How a parameter's field is checked beyond its width.
PLAIN, MOTOR, FINITE, LIMIT, RECORD = "plain", "motor", "finite", "limit", "record"

# The Python classes of the table's enumerations.
ENUM_CLASSES: Dict[str, Any] = {
    "abs_or_rel_t": _vz.AbsOrRel,
    "vartel_bootloader_subcmd_t": _vz.VartelBootloaderCmd.SubCommand,
    "vartel_cfg_type_t": _vz.VartelCfgMsg.Type,
}

# method: (command type, ((parameter, field path in the record, rule), ...)).
# The parameters are the method's own, in its order.
METHODS: Dict[str, Tuple[str, Tuple[Tuple[str, str, str], ...]]] = {
    "stepper_move": ("STEPPER_MOVE", (
        ("motor_id", "motor_id", MOTOR), ("position", "position", FINITE),
        ("max_velocity", "max_velocity", LIMIT),
        ("max_acceleration", "max_acceleration", LIMIT),
        ("abs_or_rel", "abs_or_rel", PLAIN), ("save", "save", PLAIN))),
    "servo_move": ("SERVO_MOVE", (
        ("motor_id", "motor_id", MOTOR), ("position", "position", FINITE),
        ("max_velocity", "max_velocity", LIMIT),
        ("max_acceleration", "max_acceleration", LIMIT),
        ("abs_or_rel", "abs_or_rel", PLAIN))),
    "servo_attach": ("SERVO_ATTACH", (("motor_id", "motor_id", MOTOR),)),
    "servo_detach": ("SERVO_DETACH", (("motor_id", "motor_id", MOTOR),)),
    "stepper_home": ("STEPPER_HOME", (("motor_id", "motor_id", MOTOR),)),
    "delay": ("DELAY", (("delay", "delay", PLAIN),)),
    "send_to_fixed_xyz": ("FIXED_XYZ", ()),
    "cfg_write": ("CFG_WRITE", (("cfg", "", RECORD),)),
    "cfg_read": ("CFG_READ", (("cfg", "", RECORD),)),
    "stepper_cfg_write": ("CFG_WRITE", (
        ("motor_id", "stepper.motor_id", MOTOR),
        ("microsteps", "stepper.microsteps", PLAIN),
        ("steps_per_revolution", "stepper.steps_per_revolution", FINITE),
        ("motor_max_velocity", "stepper.motor_max_velocity", LIMIT),
        ("motor_max_acceleration", "stepper.motor_max_acceleration", LIMIT),
        ("homing_velocity", "stepper.homing_velocity", LIMIT),
        ("flip_limit_orientation", "stepper.flip_limit_orientation", PLAIN))),
    "servo_cfg_write": ("CFG_WRITE", (
        ("motor_id", "servo.motor_id", MOTOR),
        ("min_position", "servo.min_position", FINITE),
        ("max_position", "servo.max_position", FINITE),
        ("min_pwm_duration_us", "servo.min_pwm_duration_us", FINITE),
        ("max_pwm_duration_us", "servo.max_pwm_duration_us", FINITE),
        ("motor_max_velocity", "servo.motor_max_velocity", LIMIT),
        ("motor_max_acceleration", "servo.motor_max_acceleration", LIMIT))),
    "stepper_cfg_read": ("CFG_READ", (("motor_id", "stepper.motor_id", MOTOR),)),
    "servo_cfg_read": ("CFG_READ", (("motor_id", "servo.motor_id", MOTOR),)),
    "gpio_write": ("GPIO_WRITE", (
        ("instance", "instance", PLAIN), ("gpio_idx", "gpio_idx", PLAIN),
        ("state", "state", PLAIN))),
    "tone_write": ("TONE", (
        ("instance", "instance", PLAIN), ("frequency", "frequency_hz", PLAIN),
        ("duration", "duration_ms", PLAIN))),
    "analog_out_write": ("ANALOG_OUT", (
        ("instance", "instance", PLAIN), ("value_mv", "value_mv", PLAIN))),
    "load_cell_tare": ("LOAD_CELL_TARE", (("instance", "instance", PLAIN),)),
    "rgb_led_write": ("RGB_LED", (
        ("red", "red", PLAIN), ("green", "green", PLAIN), ("blue", "blue", PLAIN))),
    "heartbeat": ("HEARTBEAT", ()),
    "bootloader_command": ("BOOTLOADER_COMMAND", (("subcmd", "type", PLAIN),)),
    "bootloader_data": ("BOOTLOADER_DATA", (("block", "data", PLAIN),)),
    # Not a command: waits for the axis's status frames.
    "wait_arrived": ("STEPPER_STATUS", (("motor_id", "motor_id", MOTOR),)),
}


class Param(NamedTuple):
    """What one parameter takes: `kind` is "int", "float", "bool", "enum",
    "bytes" or "record"; `lo`..`hi` the allowed range (ints, floats), the
    length (bytes) or unused; `finite` whether NaN and inf are refused;
    `enum` the enumeration class; `unit` the field's unit ("" for none)."""
    name: str
    field: str
    kind: str
    lo: float
    hi: float
    finite: bool
    enum: Any
    unit: str


class Signature(NamedTuple):
    method: str
    command: str
    params: Tuple[Param, ...]


def _field(record: Dict[str, Any], path: str) -> Dict[str, Any]:
    name, _, rest = path.partition(".")
    for f in record["fields"]:
        if f["name"] == name:
            found: Dict[str, Any] = _field(f["record"], rest) if rest else f
            return found
    raise KeyError("%s has no field %s" % (record["name"], path))


def _param(command: str, name: str, path: str, rule: str) -> Param:
    units = protocol.units(command)
    if rule == RECORD:
        return Param(name, path, "record", 0, 0, True, _vz.VartelCfgMsg, "")
    f = _field(protocol.BY_NAME[command].record, path)
    kind, width, unit = f["kind"], f["bit_width"], units.get(path, "")
    if kind == "unsigned":
        hi = (1 << width) - 1
        if rule == MOTOR:
            hi = min(hi, AXES - 1)
        return Param(name, path, "int", 0, hi, True, None, unit)
    if kind == "signed":
        return Param(name, path, "int", -(1 << (width - 1)), (1 << (width - 1)) - 1, True,
                     None, unit)
    if kind == "float":
        return Param(name, path, "float", -FLOAT32_MAX, FLOAT32_MAX, rule != LIMIT, None, unit)
    if kind == "bool":
        return Param(name, path, "bool", 0, 1, True, None, unit)
    if kind == "enum":
        return Param(name, path, "enum", 0, 0, True, ENUM_CLASSES[f["enum"]], unit)
    if kind == "bytes":
        return Param(name, path, "bytes", f["count"], f["count"], True, None, unit)
    raise ValueError("%s.%s: no check for a %s field" % (command, path, kind))


def signature(method: str) -> Signature:
    """The checks of one command method, from the table."""
    command, params = METHODS[method]
    return Signature(method, command, tuple(_param(command, *p) for p in params))


# ---------------------------------------------------------------- failures

def _type_error(sig: Signature, p: Param, value: Any, wanted: str) -> TypeError:
    return TypeError("%s(): %s must be %s, not %s"
                     % (sig.method, p.name, wanted, type(value).__name__))


def _range_error(sig: Signature, p: Param, value: Any, allowed: str) -> ValueError:
    unit = " " + p.unit if p.unit else ""
    return ValueError("%s(): %s=%r is out of range: %s%s"
                      % (sig.method, p.name, value, allowed, unit))


def _int_range(p: Param) -> str:
    return "%d..%d" % (p.lo, p.hi)


def _convert(sig: Signature, p: Param, value: Any) -> Any:
    """The value as the builder takes it, or the exception for it."""
    kind = p.kind
    if kind == "int":
        if isinstance(value, bool):
            raise _type_error(sig, p, value, "an int")
        try:
            v = operator.index(value)
        except TypeError:
            raise _type_error(sig, p, value, "an int") from None
        if not p.lo <= v <= p.hi:
            raise _range_error(sig, p, value, _int_range(p))
        return v
    if kind == "float":
        if isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise _type_error(sig, p, value, "a real number")
        try:
            x = float(value)
        except OverflowError:
            raise _range_error(sig, p, value, "-3.4028235e+38..3.4028235e+38") from None
        if x != x or x in (float("inf"), float("-inf")):
            if p.finite:
                raise _range_error(sig, p, value, "a finite number, -3.4028235e+38..3.4028235e+38")
            return x
        if not -FLOAT32_MAX <= x <= FLOAT32_MAX:
            raise _range_error(sig, p, value, "-3.4028235e+38..3.4028235e+38")
        return x
    if kind == "bool":
        if isinstance(value, bool):
            return value
        try:
            v = operator.index(value)
        except TypeError:
            raise _type_error(sig, p, value, "a bool") from None
        if v not in (0, 1):
            raise _range_error(sig, p, value, "False/True or 0..1")
        return bool(v)
    if kind == "enum":
        cls = p.enum
        if isinstance(value, cls):
            return value
        if isinstance(value, str):
            member = cls.__members__.get(value.upper())
            if member is None:
                raise _range_error(sig, p, value, ", ".join(cls.__members__))
            return member
        raise _type_error(sig, p, value, "a %s" % cls.__qualname__)
    if kind == "bytes":
        if not isinstance(value, (bytes, bytearray, memoryview)):
            raise _type_error(sig, p, value, "bytes")
        block = bytes(value)
        if len(block) != p.lo:
            raise ValueError("%s(): %s is %d bytes long, not %d"
                             % (sig.method, p.name, len(block), p.lo))
        return block
    if kind == "record":
        if not isinstance(value, _vz.VartelCfgMsg):
            raise _type_error(sig, p, value, "a VartelCfgMsg")
        t = int(value.type)
        if t not in (int(_vz.VartelCfgMsg.Type.STEPPER), int(_vz.VartelCfgMsg.Type.SERVO)):
            raise ValueError("%s(): %s.type=%d is out of range: STEPPER or SERVO"
                             % (sig.method, p.name, t))
        motor = value.stepper.motor_id if t == 0 else value.servo.motor_id
        if not 0 <= motor < AXES:
            raise ValueError("%s(): %s motor_id=%d is out of range: 0..%d"
                             % (sig.method, p.name, motor, AXES - 1))
        return value
    raise AssertionError(kind)


def _slow(sig: Signature, values: Tuple[Any, ...]) -> Tuple[Any, ...]:
    return tuple(_convert(sig, p, v) for p, v in zip(sig.params, values))


# ---------------------------------------------------------------- fast path

def _fast_test(p: Param, i: int) -> Optional[str]:
    """A Python expression that is true for the common, valid case of
    argument `a<i>` (anything else goes through _convert)."""
    a = "a%d" % i
    if p.kind == "int":
        return "type(%s) is int and %d <= %s <= %d" % (a, p.lo, a, p.hi)
    if p.kind == "float":  # an int too: the builder converts it
        return "(type(%s) is float or type(%s) is int) and -F <= %s <= F" % (a, a, a)
    if p.kind == "bool":
        return "type(%s) is bool" % a
    if p.kind == "enum":
        return "type(%s) is E%d" % (a, i)
    return None


def checker(method: str) -> Callable[..., Tuple[Any, ...]]:
    """A function of the method's arguments (positional, in order) that
    returns them as the builder takes them, or raises TypeError/ValueError."""
    sig = signature(method)
    args = ["a%d" % i for i in range(len(sig.params))]
    tests = [_fast_test(p, i) for i, p in enumerate(sig.params)]
    env: Dict[str, Any] = {"F": FLOAT32_MAX, "_slow": _slow, "SIG": sig}
    for i, p in enumerate(sig.params):
        if p.kind == "enum":
            env["E%d" % i] = p.enum
    lines: List[str] = ["def check(%s):" % ", ".join(args)]
    if args and all(t is not None for t in tests):
        lines.append("    if %s:" % " and ".join("(%s)" % t for t in tests))
        lines.append("        return (%s,)" % ", ".join(args))
    lines.append("    return _slow(SIG, (%s))" % "".join(a + ", " for a in args))
    exec(compile("\n".join(lines), "<checks of %s>" % method, "exec"), env)  # noqa: S102  (generated source)
    fn: Callable[..., Tuple[Any, ...]] = env["check"]
    fn.__name__ = fn.__qualname__ = "check_" + method
    return fn


CHECKS: Dict[str, Callable[..., Tuple[Any, ...]]] = {m: checker(m) for m in METHODS}
