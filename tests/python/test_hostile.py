"""Hostile and careless callers: conversions of every integer parameter and
setter (found by introspection of the signature texts), objects made by
__new__ alone, reference cycles through views, and the clock probes off the
main thread. No bus needed: commands on an unopened Vartel return -9, which
is how a wrongly accepted argument shows."""
import decimal
import fractions
import gc
import inspect
import re
import select
import signal
import subprocess
import sys
import time
import weakref

import pytest

import vavazuve as v
from conftest import Threads, needs_shortcut

try:
    import numpy
except ImportError:  # the other interpreters have no numpy
    numpy = None

SIGNATURE = re.compile(r"^\w*\((?P<params>.*)\) -> (?P<result>.+)$")


def params_of(func):
    """[(name, type text, has default)] of a pybind11 signature text,
    without self."""
    match = SIGNATURE.match(func.__doc__.splitlines()[0])
    assert match, func.__doc__
    params = []
    for part in match.group("params").split(", "):
        name, _, rest = part.partition(": ")
        type_text, _, default = rest.partition(" = ")
        if name != "self":
            params.append((name, type_text, bool(default)))
    return params


def resolve(type_text):
    obj = v
    for part in type_text.split(".")[1:]:
        obj = getattr(obj, part)
    return obj


# Native names in signature texts (types registered after the function).
NATIVE = {"vartel_msg_t": "vavazuve.VartelMsg", "vartel_cmd_cfg_t": "vavazuve.VartelCfgMsg",
          "abs_or_rel_t": "vavazuve.AbsOrRel",
          "vartel_bootloader_subcmd_t": "vavazuve.VartelBootloaderCmd.SubCommand"}


def valid_value(type_text):
    simple = {"int": 0, "float": 0.0, "bool": False}
    if type_text in simple:
        return simple[type_text]
    cls = resolve(NATIVE.get(type_text, type_text))
    assert cls is not v, type_text
    members = getattr(cls, "__members__", None)
    return list(members.values())[0] if members else cls()


def classes(scope=v, seen=None):
    seen = set() if seen is None else seen
    for _, obj in sorted(vars(scope).items()):
        if inspect.isclass(obj) and obj.__module__ == "vavazuve" and obj not in seen:
            seen.add(obj)
            yield obj
            yield from classes(obj, seen)


def is_enum(cls):
    return hasattr(cls, "__members__")


RECORDS = [c for c in classes() if not is_enum(c) and c is not v.Vartel]
ENUMS = [c for c in classes() if is_enum(c)]

# Every callable with integer parameters: (label, function, params).
CALLABLES = [("vavazuve." + f.__name__, f, params_of(f))
             for f in (v.measure_high_res_time, v.measure_steady_time)]
# Names with a leading underscore are pybind11's own (2.13 and later add
# _pybind11_conduit_v1_, without a signature text, to every class).
CALLABLES += [("Vartel." + name, getattr(v.Vartel(), name), params_of(getattr(v.Vartel, name)))
              for name, attr in vars(v.Vartel).items()
              if not name.startswith("_") and callable(attr)
              and any(t == "int" for _, t, _ in params_of(attr))]
# Every integer setter: (class, property name).
INT_SETTERS = [(cls, name) for cls in RECORDS for name, attr in vars(cls).items()
               if isinstance(attr, property) and attr.fset is not None
               and params_of(attr.fset)[-1][1] == "int"]


class OnlyInt:
    def __int__(self):
        return 10 ** 9


class RaisingIndex:
    def __index__(self):
        raise ZeroDivisionError("hostile __index__")


class GoodIndex:
    def __index__(self):
        return 3


REFUSED = [
    ("decimal", decimal.Decimal("440.9")),
    ("whole_decimal", decimal.Decimal("300000000")),
    ("fraction", fractions.Fraction(7, 2)),
    ("big_fraction", fractions.Fraction(7 * 10 ** 8 + 1, 2)),
    ("float", 3.7),
    ("whole_float", 3e8),
    ("nan", float("nan")),
    ("inf", float("inf")),
    ("none", None),
    ("str", "3"),
    ("bytes", b"\x03"),
    ("complex", 3 + 0j),
    ("only_int", OnlyInt()),
    ("raising_index", RaisingIndex()),
    ("huge", 2 ** 200),
    ("huge_negative", -2 ** 200),
]
# numpy scalars: listed on every interpreter, skipped (visibly) where numpy
# is not installed; made when a test runs.
NEEDS_NUMPY = pytest.mark.skipif(numpy is None, reason="numpy is not installed for this python")


def numpy_case(kind, dtype, value):
    return pytest.param(kind, lambda: getattr(numpy, dtype)(value), marks=NEEDS_NUMPY, id=kind)


def plain_case(kind, value):
    return pytest.param(kind, lambda: value, id=kind)


REFUSED_CASES = [plain_case(kind, value) for kind, value in REFUSED] + [
    numpy_case("numpy_float32", "float32", 3.7),
    numpy_case("big_numpy_float32", "float32", 3.7e8),
    numpy_case("numpy_float64", "float64", 3e8),
]
# Values that a probe would take as a few ns (it could then spin for good):
# the big rows test the probes.
SMALL = {"fraction", "numpy_float32"}

ACCEPTED_CASES = [plain_case("int", 3), plain_case("bool", True), plain_case("index", GoodIndex()),
                  numpy_case("numpy_int64", "int64", 3), numpy_case("numpy_uint8", "uint8", 3)]


def test_introspection_finds_the_surface():
    int_params = sum(1 for _, _, ps in CALLABLES for p in ps if p[1] == "int")
    assert len(CALLABLES) >= 22 and int_params >= 50
    assert len(INT_SETTERS) >= 60
    assert (v.VartelMsg, "dst_id") in INT_SETTERS


@pytest.mark.parametrize("kind, make", REFUSED_CASES)
def test_every_integer_parameter_refuses(kind, make):
    value = make()
    accepted = []
    for label, func, params in CALLABLES:
        if label.startswith("vavazuve.") and kind in SMALL:
            continue  # if taken as 3 ns, a probe would spin for good: see the big rows
        for i, (name, type_text, _) in enumerate(params):
            if type_text != "int":
                continue
            args = [valid_value(t) for _, t, _ in params]
            args[i] = value
            try:
                func(*args)
            except TypeError:
                continue
            accepted.append("%s(%s)" % (label, name))
    assert accepted == []


@pytest.mark.parametrize("kind, make", REFUSED_CASES)
def test_every_integer_setter_refuses_and_keeps_the_record(kind, make):
    value = make()
    accepted = []
    for cls, name in INT_SETTERS:
        record = cls()
        memoryview(record)[:] = bytes(range(7, 7 + len(memoryview(record))))
        before = bytes(memoryview(record))
        try:
            setattr(record, name, value)
        except TypeError:
            assert bytes(memoryview(record)) == before, (cls, name)
            continue
        accepted.append("%s.%s" % (cls.__qualname__, name))
    assert accepted == []


@pytest.mark.parametrize("kind, make", ACCEPTED_CASES)
def test_integers_and_index_objects_are_taken(kind, make):
    value = make()
    for cls, name in INT_SETTERS:
        record = cls()
        setattr(record, name, value)
        assert getattr(record, name) in (1, 3, True), (cls, name)  # one-bit fields keep 1
    bus = v.Vartel()
    for label, func, params in CALLABLES:
        if label.startswith("vavazuve."):
            continue  # a probe with max_diff 3 could legitimately spin a while
        args = [value if t == "int" else valid_value(t) for _, t, _ in params]
        assert func(*args) in (-9, [], None), label  # converted, then no socket
    assert bus.Close() == -9


# --------------------------------------------------------------------------
# Objects made by __new__ without __init__.

@needs_shortcut("fresh_value")
def test_vartel_made_by_new_alone_holds_no_descriptor():
    code = ("import os, vavazuve as v\n"
            "bus = v.Vartel.__new__(v.Vartel)\n"
            "print(bus.Close(), bus.SendMessage(v.VartelMsg(), 1))\n"
            "os.fstat(0); os.fstat(1)\n")
    proc = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()  # log lines and the results
    assert lines[-1].split() == ["-9", "-9"]
    assert any("Failed to close CAN socket: 9" in line for line in lines)


@needs_shortcut("fresh_value")
@pytest.mark.parametrize("cls", RECORDS, ids=lambda c: c.__qualname__)
def test_record_made_by_new_alone_reads_as_a_fresh_one(cls):
    size = len(memoryview(cls()))
    for _ in range(20):  # leave freed, dirty blocks of this size behind
        dirty = cls()
        memoryview(dirty)[:] = b"\xa5" * size
        del dirty
    bare = cls.__new__(cls)
    assert bytes(memoryview(bare)) == bytes(size)
    fresh = cls()
    for name, attr in vars(cls).items():
        if isinstance(attr, property):
            got, want = getattr(bare, name), getattr(fresh, name)
            if is_enum(type(want)):
                got, want = int(got), int(want)
            elif not isinstance(want, (int, float, bytes, list)):  # a view
                got, want = bytes(memoryview(got)), bytes(memoryview(want))
            assert got == want, name


@needs_shortcut("fresh_value")
@pytest.mark.parametrize("cls", ENUMS, ids=lambda c: c.__qualname__)
def test_enumeration_made_by_new_alone_reads_zero(cls):
    assert int(cls.__new__(cls)) == 0


# --------------------------------------------------------------------------
# Reference cycles through views.

def collected_after(make):
    """True when the object `make` returns is freed once dropped."""
    ref = weakref.ref(make())
    gc.collect()
    return ref() is None


@needs_shortcut("view_owner_gc")
@pytest.mark.parametrize("base, keep", [
    (v.VartelMsg, lambda s: s.cfg_write),
    (v.VartelMsg, lambda s: s.cfg_write.servo),
    (v.VartelMsg, lambda s: s.type),
    (v.VartelMsg, lambda s: [s.audio_data]),
    (v.VartelCfgMsg, lambda s: s.stepper),
    (v.BootloaderResponse, lambda s: s.version),
], ids=["payload", "nested", "enum", "in_list", "cfg_record", "version"])
def test_subclass_keeping_its_own_view_is_freed(base, keep):
    class Keeper(base):
        pass

    def make():
        s = Keeper()
        s.kept = keep(s)
        return s

    assert collected_after(make)


def test_view_held_elsewhere_keeps_its_owner_through_a_collection():
    class Keeper(v.VartelMsg):
        pass

    s = Keeper()
    s.uuid = 77
    view = s.cfg_write
    owner = weakref.ref(s)
    del s
    gc.collect()
    assert owner() is not None
    assert bytes(memoryview(owner()))[46] == 77
    del view
    gc.collect()
    assert owner() is None


# --------------------------------------------------------------------------
# Clock probes on a thread other than the main one.

# The main thread waits with sleep, not join: a KeyboardInterrupt inside
# Thread.join can leave a running thread marked as stopped (CPython 3.11).
# "ready" is printed inside the try: on a busy machine the SIGINT that
# follows it may come before the next statement runs.
PROBE_IN_THREAD = """
import ctypes, threading, time, vavazuve
done = threading.Event()
def run():
    try:
        vavazuve.measure_steady_time(0)
    except BaseException as e:
        print("thread ended with", type(e).__name__, flush=True)
    done.set()
t = threading.Thread(target=run, daemon=True)
t.start()
try:
    print("ready", flush=True)
    while not done.is_set():
        time.sleep(0.05)
except KeyboardInterrupt:
    print("main interrupted", flush=True)
    ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(t.ident),
                                               ctypes.py_object(KeyboardInterrupt))
    print("thread done", done.wait(60), flush=True)
"""


def test_probe_on_another_thread_lets_ctrl_c_reach_the_main_thread():
    proc = subprocess.Popen([sys.executable, "-c", PROBE_IN_THREAD], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, universal_newlines=True)
    try:
        # Before the mend the child's main thread never got the lock back
        # from the probe, so even "ready" could not come.
        ready, _, _ = select.select([proc.stdout], [], [], 120)
        assert ready and proc.stdout.readline() == "ready\n"
        # Meant to come while the thread probes (not visible from here); the
        # child prints the same either way, so no verdict rests on it.
        time.sleep(0.2)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("no end after SIGINT")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert out.splitlines() == ["main interrupted",
                                "thread ended with KeyboardInterrupt", "thread done True"], err
    assert proc.returncode == 0


def test_probe_on_another_thread_still_returns_its_pair():
    with Threads() as threads:
        pair = threads.start(v.measure_steady_time, 10 ** 9).result(60)
    assert pair[1] - pair[0] < 10 ** 9
