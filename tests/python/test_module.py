"""The module surface without a bus: registration, signatures, enumeration
rules, VartelMsg header properties, conversions and the clock probes."""
import gc
import os
import pickle
import signal
import subprocess
import sys
import time

import pytest

import vavazuve as v
from vartel import _native
from vavazuve import VartelCmdType, VartelMsg
from conftest import wait_for
from recorddata import MSG_SIZE, UNASSIGNED_CODE, UUID_OFFSET

BUILT_FOR = "%d.%d" % sys.version_info[:2]

# pybind11 writes the tuple of the clock probes' result itself: "Tuple[...]"
# up to 2.11, "tuple[...]" from 2.12 on (docs/api.md, other pybind11
# releases). The module's own texts (List[...], Optional[...]) never change.
PYBIND11 = tuple(_native.shortcuts()["pybind11"])
TUPLE = "Tuple" if PYBIND11 < (2, 12) else "tuple"


def test_module_docstring():
    assert v.__doc__ == "Vartel Host Interface"


def test_registration_order_of_module_attributes():
    names = [n for n in vars(v) if not n.startswith("__")]
    classes = [
        "measure_high_res_time", "measure_steady_time", "Vartel", "VartelMsg", "Status",
        "VartelCfgMsg", "PressureRead", "TempHumRead", "GPIORead", "GPIOWrite", "Tone",
        "AnalogOut", "LoadCellRead", "StepperHome", "StepperStatus", "ServoStatus",
        "LoadCellTare", "AbsOrRel", "ABSOLUTE", "RELATIVE", "RGBLED", "Doors",
        "AudioDataCmd", "AudioData", "VartelBootloaderCmd", "BootloaderResponse",
        "BootloaderVersion", "BootloaderData", "FixedXyzCommand", "DelayCommand",
        "Acknowledge", "EStopCommand", "HeartbeatCommand", "MoveCommand", "VartelCmdType",
    ]
    assert names[: len(classes)] == classes
    assert names[len(classes):] == list(VartelCmdType.__members__)
    assert not hasattr(v, "StepperCfg") and not hasattr(v, "ServoCfg")


@pytest.mark.parametrize("func, doc", [
    (v.measure_high_res_time, "measure_high_res_time(max_diff: int) -> %s[int, int]\n" % TUPLE),
    (v.measure_steady_time, "measure_steady_time(max_diff: int) -> %s[int, int]\n" % TUPLE),
    (v.Vartel.__init__, "__init__(self: vavazuve.Vartel) -> None\n"),
    (v.Vartel.Open, "Open(self: vavazuve.Vartel) -> int\n"),
    (v.Vartel.Close, "Close(self: vavazuve.Vartel) -> int\n"),
    (v.Vartel.SendMessage,
     "SendMessage(self: vavazuve.Vartel, msg: vartel_msg_t, dst_id: int) -> int\n"),
    (v.Vartel.ReceiveMessages,
     "ReceiveMessages(self: vavazuve.Vartel, max_count: int = 1, collect_ms: int = 0)"
     " -> List[vartel_msg_t]\n"),
    (v.Vartel.ReceiveMessage, "ReceiveMessage(self: vavazuve.Vartel) -> Optional[vartel_msg_t]\n"),
    (VartelMsg.__init__, "__init__(self: vavazuve.VartelMsg) -> None\n"),
])
def test_function_docstrings_are_signature_texts(func, doc):
    assert func.__doc__ == doc


@pytest.mark.parametrize("name, native", [
    ("type", "vartel_cmd_type_t"), ("dst_id", "int"), ("timestamp_ns", "int"),
    ("index", "int"), ("uuid", "int"),
])
def test_header_property_signatures(name, native):
    prop = getattr(VartelMsg, name)
    assert prop.__doc__ == ""
    assert prop.fget.__doc__ == "(self: vavazuve.VartelMsg) -> %s\n" % native
    assert prop.fset.__doc__ == "(self: vavazuve.VartelMsg, arg0: %s) -> None\n" % native


# --------------------------------------------------------------------------
# Enumerations: all four follow one set of rules.

ENUMS = [
    (VartelCmdType, v, "TONE", 12, ["ESTOP", "HEARTBEAT", "STATUS"]),
    (v.AbsOrRel, v, "RELATIVE", 1, ["ABSOLUTE", "RELATIVE"]),
    (v.VartelCfgMsg.Type, v.VartelCfgMsg, "SERVO", 1, ["STEPPER", "SERVO"]),
    (v.VartelBootloaderCmd.SubCommand, v.VartelBootloaderCmd, "REBOOT", 3,
     ["VERSION", "START", "END"]),
]
ENUM_IDS = [e[0].__name__ for e in ENUMS]


@pytest.mark.parametrize("enum, scope, name, value, first", ENUMS, ids=ENUM_IDS)
def test_enum_members_and_exports(enum, scope, name, value, first):
    member = getattr(enum, name)
    assert getattr(scope, name) is member
    assert list(enum.__members__)[: len(first)] == first
    assert member.value == value and int(member) == value and member.__index__() == value
    assert member.name == name
    assert repr(member) == "<%s.%s: %d>" % (enum.__name__, name, value)
    assert str(member) == "%s.%s" % (enum.__name__, name)
    assert enum.__doc__ == "Members:" + "".join("\n\n  " + n for n in enum.__members__)
    assert member.__getstate__() == value


@pytest.mark.parametrize("enum, scope, name, value, first", ENUMS, ids=ENUM_IDS)
def test_enum_comparison_rules(enum, scope, name, value, first):
    member = getattr(enum, name)
    assert member == value and not (member != value)
    assert member != None  # noqa: E711 - the operator itself is under test
    assert not (member == None)  # noqa: E711 - the operator itself is under test
    assert hash(member) == value
    for op in (lambda a, b: a < b, lambda a, b: a >= b, lambda a, b: a + b,
               lambda a, b: a | b):
        with pytest.raises(TypeError):
            op(member, member)


@pytest.mark.parametrize("enum, scope, name, value, first", ENUMS, ids=ENUM_IDS)
def test_enum_construction_range(enum, scope, name, value, first):
    assert enum(value) == getattr(enum, name)
    unnamed = enum(255)
    assert unnamed.name == "???" and unnamed.value == 255
    assert repr(unnamed) == "<%s.???: 255>" % enum.__name__
    for bad in (256, -1, 1.0, "1", None):
        with pytest.raises(TypeError):
            enum(bad)
    restored = pickle.loads(pickle.dumps(getattr(enum, name)))
    assert restored == value and restored.name == name


def test_members_of_different_enumerations_with_one_value_are_equal():
    assert v.AbsOrRel.RELATIVE == v.VartelCfgMsg.Type.SERVO
    assert VartelCmdType.STATUS == 1 and VartelCmdType.STATUS == v.VartelBootloaderCmd.START


def test_members_dict_is_new_each_time():
    d = VartelCmdType.__members__
    n = len(d)
    d.clear()
    assert n > 0 and len(VartelCmdType.__members__) == n


# --------------------------------------------------------------------------
# VartelMsg header.

def test_new_message_is_zero():
    m = VartelMsg()
    assert m.type == VartelCmdType.ESTOP and m.type is m.type
    assert (m.dst_id, m.timestamp_ns, m.index, m.uuid) == (0, 0, 0, 0)
    assert bytes(m) == bytes(MSG_SIZE)


@pytest.mark.parametrize("name, good, offset, size, bad", [
    ("dst_id", [(0, b"\0"), (255, b"\xff"), (True, b"\x01")], 1, 1, [256, -1, 1.0, None, "1"]),
    ("timestamp_ns", [(-(2 ** 63), (2 ** 63).to_bytes(8, "little")),
                      (2 ** 63 - 1, (2 ** 63 - 1).to_bytes(8, "little"))],
     2, 8, [2 ** 63, -(2 ** 63) - 1, 0.5]),
    ("index", [(0x0102030405060708, bytes(range(8, 0, -1)))], 10, 8, [2 ** 64, None]),
    ("uuid", [(0x5A, b"\x5a")], UUID_OFFSET, 1, [256, -1, 2.0]),
])
def test_header_integer_properties(name, good, offset, size, bad):
    m = VartelMsg()
    for value, raw in good:
        setattr(m, name, value)
        assert bytes(m)[offset:offset + size] == raw
        assert getattr(m, name) == int(value) and type(getattr(m, name)) is int
    before = bytes(m)
    for value in bad:
        with pytest.raises(TypeError):
            setattr(m, name, value)
    assert bytes(m) == before


def test_type_accepts_members_only_and_is_a_live_view():
    m = VartelMsg()
    with pytest.raises(TypeError):
        m.type = 1
    t = m.type
    m.type = VartelCmdType.TONE
    assert t == VartelCmdType.TONE and t.name == "TONE"
    assert m.type is t
    m.type = VartelCmdType(UNASSIGNED_CODE)
    assert repr(m.type) == "<VartelCmdType.???: %d>" % UNASSIGNED_CODE and m.type.name == "???"
    assert bytes(m)[0] == UNASSIGNED_CODE


def test_type_view_keeps_message_alive():
    t = VartelMsg().type
    gc.collect()
    assert t == VartelCmdType.ESTOP


def test_message_has_no_dynamic_attributes_or_extras():
    m = VartelMsg()
    with pytest.raises(AttributeError):
        m.extra = 1
    assert VartelMsg.__repr__ is object.__repr__
    assert VartelMsg.__eq__ is object.__eq__


def test_buffer_is_writable_and_aliases_the_message():
    m = VartelMsg()
    view = memoryview(m)
    assert (view.format, view.ndim, view.nbytes, view.readonly) == ("B", 1, MSG_SIZE, False)
    view[UUID_OFFSET] = 0x33
    assert m.uuid == 0x33


# --------------------------------------------------------------------------
# Vartel without a socket: every transport call fails with EBADF, none raises.

def test_vartel_without_socket_returns_negative_results():
    bus = v.Vartel()
    m = VartelMsg()
    assert bus.SendMessage(m, 1) == -9
    assert bus.ReceiveMessage() is None
    assert bus.ReceiveMessages() == []
    assert bus.ReceiveMessages(3, 10) == []
    assert bus.Close() == -9


@pytest.mark.parametrize("call", [
    lambda b, m: b.SendMessage(None, 1),
    lambda b, m: b.SendMessage(m, 65536),
    lambda b, m: b.SendMessage(m, -1),
    lambda b, m: b.SendMessage(m.status, 1),
    lambda b, m: b.SendMessage(m),
    lambda b, m: b.ReceiveMessages(max_count=-1),
    lambda b, m: b.ReceiveMessages(collect_ms=2 ** 32),
    lambda b, m: b.ReceiveMessages(1.0),
    lambda b, m: b.ReceiveMessages(1, 0, 0),
    lambda b, m: b.Open(1),
], ids=["msg-none", "dst-65536", "dst-negative", "record-not-message", "missing-dst",
        "count-negative", "window-too-big", "count-float", "extra-arg", "open-arg"])
def test_transport_conversion_errors(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(v.Vartel(), VartelMsg())


def test_vartel_has_no_dynamic_attributes():
    with pytest.raises(AttributeError):
        v.Vartel().socket_fd = 3


# --------------------------------------------------------------------------
# Clock probes.

@pytest.mark.parametrize("probe, clock", [
    (v.measure_high_res_time, time.time_ns),
    (v.measure_steady_time, time.monotonic_ns),
])
def test_probe_brackets_an_instant_of_its_clock(probe, clock):
    before = clock()
    t1, t2 = probe(10 ** 9)
    after = clock()
    assert type(t1) is int and type(t2) is int
    assert t1 <= t2 and t2 - t1 < 10 ** 9
    # Same clock as Python's: the readings lie between two of its readings.
    assert before - 10 ** 6 <= t1 <= t2 <= after + 10 ** 6


@pytest.mark.parametrize("probe", [v.measure_high_res_time, v.measure_steady_time])
def test_probe_argument_range(probe):
    for bad in (2 ** 63, 1.5, None):
        with pytest.raises(TypeError):
            probe(bad)
    with pytest.raises(TypeError):
        probe(max_dif=1)
    assert probe(max_diff=2 ** 63 - 1)


def test_unsatisfiable_probe_ends_with_the_signal_handlers_exception():
    class Stop(Exception):
        pass

    def raise_stop(signum, frame):
        raise Stop()

    old = signal.signal(signal.SIGALRM, raise_stop)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        start = time.monotonic()
        with pytest.raises(Stop):
            v.measure_steady_time(0)
        assert time.monotonic() - start < 30
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


def test_probe_survives_handlers_that_do_not_raise():
    calls = []
    old = signal.signal(signal.SIGALRM, lambda *a: calls.append(1))
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.01)
        wait_for(lambda: calls, 10, "the SIGALRM handled")
        assert v.measure_steady_time(10 ** 9)
    finally:
        signal.signal(signal.SIGALRM, old)
    assert calls == [1]


def test_keyboard_interrupt_reaches_the_caller():
    """Ctrl-C during an endless probe ends it the usual way. The probe holds
    the interpreter lock, so the interrupt has to come from outside."""
    code = ("import sys, vavazuve\n"
            "print('ready', flush=True)\n"
            "vavazuve.measure_high_res_time(0)\n")
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        assert proc.stdout.readline() == b"ready\n"
        # Meant to come inside the probe (not visible from here); one that
        # comes before it ends the child the same way, so this only makes
        # the case likelier, no verdict rests on it.
        time.sleep(0.2)
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=120)
    finally:
        proc.kill()
    assert proc.returncode != 0
    assert b"KeyboardInterrupt" in err


# --------------------------------------------------------------------------
# Import-time interpreter check.

def test_other_interpreter_is_refused_at_import():
    other = os.environ.get("VAVAZUVE_OTHER_PYTHON")
    if not other:
        pytest.skip("VAVAZUVE_OTHER_PYTHON names no second interpreter")
    module_dir = os.path.dirname(v.__file__)
    # Importing by file name makes the other interpreter load this very build.
    code = ("import importlib.util, sys\n"
            "found = importlib.util.spec_from_file_location('vavazuve', %r)\n"
            "try:\n"
            "    found.loader.exec_module(importlib.util.module_from_spec(found))\n"
            "except ImportError as e:\n"
            "    print(e); print(sys.version)\n" % v.__file__)
    proc = subprocess.run([other, "-c", code], cwd=module_dir, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    lines = proc.stdout.splitlines()
    if lines and "undefined symbol" in lines[0]:
        pytest.skip("the other interpreter cannot load this build at all: " + lines[0])
    assert len(lines) >= 2, proc.stderr
    assert lines[0] == ("Python version mismatch: module was compiled for Python %s, but the "
                        "interpreter version is incompatible: %s." % (BUILT_FOR, "\n".join(lines[1:])))
