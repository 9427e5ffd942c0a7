"""The command reference docs/commands.md: generated from the methods, their
checks and the command table, current, with an entry for every command
method of Node and AsyncNode; and the refusal codes it lists against what
the simulated nodes answer."""
import importlib.util
import os
import re

import pytest

import vartel
from vartel import protocol

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DOC = os.path.join(ROOT, "docs", "commands.md")
GEN = os.path.join(ROOT, "tools", "gen_commands_doc.py")


@pytest.fixture(scope="module")
def gen():
    found = importlib.util.spec_from_file_location("gen_commands_doc", GEN)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def doc():
    with open(DOC) as fh:
        return fh.read()


def section(doc, name):
    """The text of the entry `### \\`name\\`` up to the next entry."""
    m = re.search(r"^### `%s`\n(.*?)(?=^### |\Z)" % re.escape(name), doc, re.M | re.S)
    assert m, "docs/commands.md has no entry for %s" % name
    return m.group(1)


def public_methods(cls):
    return sorted(n for n in dir(cls) if not n.startswith("_") and callable(getattr(cls, n)))


def test_committed_reference_is_current(gen, doc):
    assert gen.render() == doc, "docs/commands.md is stale: run tools/regen"


@pytest.mark.parametrize("cls", [vartel.Node, vartel.AsyncNode], ids=lambda c: c.__name__)
def test_every_command_method_has_its_entry(doc, cls):
    methods = public_methods(cls)
    assert "stepper_move" in methods and "heartbeat" in methods
    for name in methods:
        text = section(doc, name)
        assert "node.%s(" % name in text
        assert "[`%s`](#%s)" % (name, name) in doc  # in the summary too


def test_a_method_unknown_to_the_checks_fails_the_generator(gen, monkeypatch):
    monkeypatch.setattr(vartel.Node, "gpio_read", lambda self, instance: None, raising=False)
    assert "gpio_read" in gen.methods()
    with pytest.raises(gen.UnknownMethod, match="gpio_read has no row in vartel.checks"):
        gen.render()
    assert gen.main(["-"]) == 2


# (method, argument, range, unit): one of each kind of rule and source of unit.
ARGUMENTS = [
    ("stepper_move", "motor_id", "0..2", ""),                      # motor index: the axes
    ("stepper_move", "position", "finite, -3.4028235e+38..3.4028235e+38", "rev"),
    ("servo_move", "max_velocity", "inf or NaN: the motor's configured limit", "deg/s"),
    ("tone_write", "frequency", "0..65535", "Hz"),                 # a unit the protocol fixes
    ("delay", "delay", "0..65535", "ms"),                          # a unit of the node's
    ("stepper_cfg_write", "steps_per_revolution", "finite", "steps/rev"),  # nested field
    ("gpio_write", "gpio_idx", "0..65535", ""),                    # the field's width
    ("bootloader_data", "block", "exactly 64 bytes", ""),
    ("bootloader_command", "subcmd", "VERSION, START, END, REBOOT", ""),
]


@pytest.mark.parametrize("method,arg,range_text,unit", ARGUMENTS,
                         ids=["%s-%s" % a[:2] for a in ARGUMENTS])
def test_arguments_show_range_and_unit(doc, method, arg, range_text, unit):
    rows = [r for r in section(doc, method).splitlines() if r.startswith("| `%s` |" % arg)]
    assert len(rows) == 1, rows
    cells = [c.strip() for c in rows[0].strip("|").split("|")]
    assert range_text in cells[2]
    assert cells[3] == unit


# (method, what it sends, what it returns).
ANSWERS = [
    ("stepper_move", "STEPPER_MOVE", "ACKNOWLEDGE"),
    ("servo_attach", "SERVO_ATTACH", "SERVO_STATUS"),
    ("stepper_cfg_read", "CFG_READ", "CFG_RESPONSE"),
    ("heartbeat", "HEARTBEAT", "STATUS"),
    ("bootloader_data", "BOOTLOADER_DATA", "BOOTLOADER_RESPONSE"),
    ("wait_arrived", "nothing", "STEPPER_STATUS / SERVO_STATUS"),
]


@pytest.mark.parametrize("method,sends,returns", ANSWERS, ids=[a[0] for a in ANSWERS])
def test_summary_names_what_is_sent_and_returned(doc, method, sends, returns):
    assert "| [`%s`](#%s) | %s | %s |" % (method, method, sends, returns) in doc


def test_refusals_listed_with_their_names(doc):
    text = section(doc, "servo_move")
    assert "3 servo detached" in text and "2 emergency stop active" in text
    assert "not through this method" in text  # motor index: checked before sending
    assert "none: the node accepts it" in section(doc, "rgb_led_write")
    # Every command from the host has its row (field_facts.h checks it at build time).
    assert set(protocol.REFUSALS) == {c.name for c in protocol.COMMANDS
                                      if c.direction == "host_to_node"}


# What a simulated node refuses, provoked through Node: (method, how, code).
def _estop_move(host, node):
    host.estop(True)
    try:
        node.stepper_move(0, 1.0, 1.0, 1.0)
    finally:
        host.estop(False)


PROVOKED = [
    ("stepper_move", _estop_move, 2),
    ("servo_move", lambda host, node: node.servo_move(1, 10.0, 10.0, 10.0), 3),
    ("gpio_write", lambda host, node: node.gpio_write(0, 40, True), 6),
    ("tone_write", lambda host, node: node.tone_write(1, 440, 10), 7),
    ("analog_out_write", lambda host, node: node.analog_out_write(0, 6000), 6),
    ("load_cell_tare", lambda host, node: node.load_cell_tare(3), 7),
]


def test_the_simulated_nodes_refuse_only_with_listed_codes(sim, host):
    node = host.node(1)
    for method, provoke, code in PROVOKED:
        with pytest.raises(vartel.Refused) as e:
            provoke(host, node)
        assert e.value.code == code, method
        assert e.value.code in protocol.REFUSALS[e.value.command], method
