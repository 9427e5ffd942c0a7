"""Which shortcuts through pybind11's and CPython's private layout are in
effect (python/shortcuts.h), per (pybind11 release, Python minor release).

Each shortcut only makes a path faster or safer: test_fast_paths.py and the
record tests check that results do not change. What they cannot see is a
shortcut that silently falls back to pybind11's plain path (a pybind11
release that lays a function out differently, a class whose size is not the
one expected). This table is where the pairs on which the shortcuts were
tested are written down; a pair not in it must take the plain path."""
import os
import sys
import sysconfig

import pytest

import vartel._native as native

SHORTCUTS = ("fast_call", "record_room", "fresh_value", "view_owner_gc")
ALL = frozenset(SHORTCUTS)

# (pybind11 release, Python minor release) -> shortcuts active there.
TESTED = {
    ((2, 10, 3), (3, 8)): ALL,    # Debian 12's pybind11
    ((2, 10, 3), (3, 11)): ALL,
    ((2, 10, 3), (3, 12)): ALL,
    ((2, 10, 3), (3, 13)): ALL,
    ((2, 13, 6), (3, 11)): ALL,   # Debian 13's pybind11
    ((2, 13, 6), (3, 13)): ALL,
    ((3, 1, 0), (3, 11)): ALL,
    ((3, 1, 0), (3, 13)): ALL,
}

# The Vartel methods given the fast entry (fast_calls.h): the transport
# calls that send or receive and every device command.
FAST_CALL_METHODS = sorted([
    "SendMessage", "ReceiveMessages", "ReceiveMessage", "Heartbeat", "EStop", "StepperMove",
    "ServoMove", "ServoAttach", "ServoDetach", "StepperHome", "StepperCfgWrite", "ServoCfgWrite",
    "StepperCfgRead", "ServoCfgRead", "CfgRead", "GPIOWrite", "ToneWrite", "AnalogOutWrite",
    "LoadCellTare", "RGBLEDWrite", "BootloaderCommand", "Delay", "SendToFixedXYZ",
])


def free_threaded():
    return bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def expected_active(state):
    if free_threaded() or state["plain_path"]:
        return frozenset()
    entry = (tuple(state["pybind11"]), sys.version_info[:2])
    return TESTED.get(entry, frozenset())


@pytest.fixture(scope="module")
def state():
    return native.shortcuts()


def test_a_plain_path_build_is_one_where_it_was_asked_for(state):
    # tools/run-suites sets VARTEL_PLAIN_PATH=1 for the matrix entry built
    # with -DVAVAZUVE_PLAIN_PATH=ON (tools/build), and 0 for the others.
    wanted = os.environ.get("VARTEL_PLAIN_PATH")
    if wanted is None:
        pytest.skip("VARTEL_PLAIN_PATH does not say which path this build should take")
    assert state["plain_path"] == (wanted == "1")


def test_each_shortcut_is_in_effect_exactly_where_tested(state):
    active = expected_active(state)
    assert state["compiled"] == {name: name in active for name in SHORTCUTS}
    assert state["fast_call"] == (FAST_CALL_METHODS if "fast_call" in active else [])
    in_effect = {name for name in SHORTCUTS[1:] if state[name]}
    assert in_effect == active - {"fast_call"}

