"""Argument checks of the node commands: every value the wire cannot carry
raises before anything is sent, and the checks follow the command table."""
import inspect
import math

import pytest

import vavazuve as vz
import vartel
from conftest import require_can
from vartel import checks, protocol
from vartel.commands import NodeCommands

Sub = vz.VartelBootloaderCmd.SubCommand


def cfg(kind=vz.VartelCfgMsg.Type.STEPPER, motor=0):
    c = vz.VartelCfgMsg()
    c.type = kind
    if kind == vz.VartelCfgMsg.Type.STEPPER:
        c.stepper.motor_id = motor
    else:
        c.servo.motor_id = motor
    return c


# A valid call of every command method (positional arguments).
VALID = {
    "stepper_move": (0, 1.0, 2.0, 4.0, vz.ABSOLUTE, False),
    "servo_move": (0, 90.0, 10.0, 10.0, vz.RELATIVE),
    "servo_attach": (1,),
    "servo_detach": (2,),
    "stepper_home": (0,),
    "delay": (10,),
    "send_to_fixed_xyz": (),
    "cfg_write": (cfg(),),
    "cfg_read": (cfg(vz.VartelCfgMsg.Type.SERVO, 2),),
    "stepper_cfg_write": (0, 16, 200.0, 10.0, 40.0, 2.0, False),
    "servo_cfg_write": (0, 0.0, 180.0, 1000.0, 2000.0, 180.0, 720.0),
    "stepper_cfg_read": (2,),
    "servo_cfg_read": (0,),
    "gpio_write": (0, 31, True),
    "tone_write": (0, 440, 100),
    "analog_out_write": (1, 5000),
    "load_cell_tare": (0,),
    "rgb_led_write": (255, 0, 128),
    "heartbeat": (),
    "bootloader_command": (Sub.VERSION,),
    "bootloader_data": (bytes(64),),
    "wait_arrived": (0,),
}

F32_MAX = checks.FLOAT32_MAX


def bad_values(p):
    """(value, text the message names as the allowed range) per parameter."""
    if p.kind == "int":
        rng = "%d..%d" % (p.lo, p.hi)
        return [(p.lo - 1, rng), (p.hi + 1, rng), (p.hi + 70000, rng)]
    if p.kind == "float":
        out = [(1e39, "3.4028235e+38"), (-1e39, "3.4028235e+38"), (10 ** 400, "3.4028235e+38")]
        if p.finite:
            out += [(math.nan, "finite"), (math.inf, "finite"), (-math.inf, "finite")]
        return out
    if p.kind == "bool":
        return [(2, "0..1"), (-1, "0..1")]
    if p.kind == "enum":
        return [("NO_SUCH_NAME", ", ".join(p.enum.__members__))]
    if p.kind == "bytes":
        return [(bytes(63), "not 64"), (bytes(65), "not 64")]
    if p.kind == "record":
        bad_type = cfg()
        bad_type.type = vz.VartelCfgMsg.Type(5)
        return [(cfg(motor=3), "0..2"), (cfg(vz.VartelCfgMsg.Type.SERVO, 3), "0..2"),
                (bad_type, "STEPPER or SERVO")]
    raise AssertionError(p.kind)


def out_of_range_cases():
    for method in sorted(checks.METHODS):
        for i, p in enumerate(checks.signature(method).params):
            for value, allowed in bad_values(p):
                args = list(VALID[method])
                args[i] = value
                yield pytest.param(method, tuple(args), p.name, allowed,
                                   id="%s-%s-%r" % (method, p.name, value))


CASES = list(out_of_range_cases())


class FakeHost:
    """Stands in for a host: any request reaching it is a fault."""
    channel = "none"

    def request(self, *args, **kwargs):
        raise AssertionError("a checked-out call was sent")


@pytest.mark.parametrize("method, args, param, allowed", CASES)
def test_out_of_range_values_raise_value_error_naming_method_parameter_and_range(
        method, args, param, allowed):
    node = vartel.Node(FakeHost(), 3)
    with pytest.raises(ValueError) as info:
        getattr(node, method)(*args)
    text = str(info.value)
    assert text.startswith(method + "(): " + param), text
    assert allowed in text, text


def test_no_out_of_range_call_reaches_the_bus(peer):
    """Every out-of-range case on a real host: a raw listener sees nothing,
    then sees the one valid call that follows (so it was listening)."""
    require_can()
    peer.drain()
    with vartel.Host("can0", timeout=0.05) as host:
        node = host.node(3)
        for case in CASES:
            method, args, _, _ = case.values
            with pytest.raises(ValueError):
                getattr(node, method)(*args)
        assert peer.recv(0.3) is None
        with pytest.raises(vartel.NoAnswer):
            node.tone_write(0, 440, 1)
        frame = peer.recv(2.0)
        assert frame is not None and frame[0] >> 5 == int(vz.TONE)


@pytest.mark.parametrize("call, param", [
    (lambda n: n.stepper_move("zero", None, [], {}), "motor_id"),
    (lambda n: n.stepper_move(0, None, 1.0, 1.0), "position"),
    (lambda n: n.stepper_move(0, 1.0, "fast", 1.0), "max_velocity"),
    (lambda n: n.stepper_move(True, 1.0, 1.0, 1.0), "motor_id"),
    (lambda n: n.stepper_move(0, 1.0, 1.0, 1.0, 1), "abs_or_rel"),
    (lambda n: n.stepper_move(0, 1.0, 1.0, 1.0, vz.ABSOLUTE, "yes"), "save"),
    (lambda n: n.tone_write(0, 440.5, 10), "frequency"),
    (lambda n: n.gpio_write(0, 1, None), "state"),
    (lambda n: n.cfg_write(vz.VartelMsg()), "cfg"),
    (lambda n: n.bootloader_data("x" * 64), "block"),
    (lambda n: n.bootloader_command(3), "subcmd"),
    (lambda n: n.wait_arrived(1.0), "motor_id"),
])
def test_wrong_types_raise_type_error_naming_the_parameter(call, param):
    with pytest.raises(TypeError) as info:
        call(vartel.Node(FakeHost(), 3))
    assert "(): %s must be " % param in str(info.value)


@pytest.mark.parametrize("call, text", [
    # The cases: each once cut to its bit-field (or refused with
    # internals), now refused with the range.
    (lambda n: n.stepper_move(5, 1.0, 1.0, 1.0), "stepper_move(): motor_id=5 is out of range: 0..2"),
    (lambda n: n.stepper_home(129), "stepper_home(): motor_id=129 is out of range: 0..2"),
    (lambda n: n.tone_write(0, 70000, 100), "frequency=70000 is out of range: 0..65535 Hz"),
    (lambda n: n.rgb_led_write(-1, 0, 0), "rgb_led_write(): red=-1 is out of range: 0..255"),
    (lambda n: n.delay(70000), "delay(): delay=70000 is out of range: 0..65535 ms"),
    (lambda n: n.stepper_cfg_write(0, 70000, 200.0, 1.0, 1.0, 1.0), "microsteps=70000"),
    (lambda n: n.stepper_move(0, math.nan, 1.0, 1.0), "position=nan is out of range: a finite"),
])
def test_the_reported_cases_name_the_range(call, text):
    with pytest.raises(ValueError) as info:
        call(vartel.Node(FakeHost(), 3))
    assert text in str(info.value)


class Index:
    def __index__(self):
        return 2


@pytest.mark.parametrize("method, args, expected", [
    # Boundaries pass unchanged; ints for floats, 0/1 for bools and
    # __index__ objects for ints are converted to what the builder takes.
    ("stepper_move", (2, 3.5, F32_MAX, -F32_MAX, vz.RELATIVE, 1),
     (2, 3.5, F32_MAX, -F32_MAX, vz.RELATIVE, True)),
    ("stepper_move", (0, 3, 2, -2, vz.ABSOLUTE, False), (0, 3, 2, -2, vz.ABSOLUTE, False)),
    ("servo_move", (0, 1.5, 1, 1, vz.ABSOLUTE), (0, 1.5, 1, 1, vz.ABSOLUTE)),
    ("stepper_move", (Index(), 1.0, math.inf, math.nan, "relative", 0),
     (2, 1.0, math.inf, None, vz.RELATIVE, False)),
    ("tone_write", (255, 65535, 0), (255, 65535, 0)),
    ("bootloader_command", ("finalize",), (Sub.FINALIZE,)),
    ("bootloader_data", (bytearray(64),), (bytes(64),)),
])
def test_valid_values_pass_as_the_builder_takes_them(method, args, expected):
    got = checks.CHECKS[method](*args)
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        if e is None:
            assert g != g  # NaN: "no limit of its own"
        else:
            assert g == e and isinstance(g, type(e))


def test_every_command_the_host_sends_has_a_checked_method():
    """A new host-to-node command type in the table fails here until a
    method maps its fields (ESTOP goes through Host.estop, which takes a
    bool only)."""
    mapped = {command for command, _ in checks.METHODS.values()}
    sent = {c.name for c in protocol.COMMANDS if c.direction == "host_to_node"}
    assert sent - mapped == {"ESTOP"}


def test_every_method_parameter_follows_its_field_in_the_table():
    for method in checks.METHODS:
        sig = checks.signature(method)
        names = [p.name for p in sig.params]
        own = list(inspect.signature(getattr(NodeCommands, method)).parameters)[1:]
        assert own[:len(names)] == names, method
        for p in sig.params:
            if p.kind != "int":
                continue
            f = checks._field(protocol.BY_NAME[sig.command].record, p.field)
            width_max = (1 << f["bit_width"]) - 1
            assert p.hi == (min(width_max, checks.AXES - 1) if p.name == "motor_id"
                            else width_max), (method, p.name)


def test_node_ids_are_checked_too():
    for bad in (-1, 32, True, "3"):
        with pytest.raises(ValueError):
            vartel.Node(FakeHost(), bad)
