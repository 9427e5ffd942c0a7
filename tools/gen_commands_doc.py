#!/usr/bin/env python3
"""Writes docs/commands.md, the reference of the command methods of
`vartel.Node` and `vartel.AsyncNode`, from what the package itself knows:

- the methods, their signatures and docstrings (every public method of
  either class);
- what each sends and which answer it waits for: found by calling the
  method with valid arguments on a node whose `_do` only records the
  message and the answer kind (nothing is sent);
- each argument's field, type, range and unit: the argument checks
  (`vartel.checks`, made from the command table);
- the command's description and the result codes a node may refuse it
  with: the command table (`vartel.protocol.DESCRIPTIONS`, `REFUSALS`;
  protocol/field_facts.h), with their names (`vartel.codes`).

    PYTHONPATH=build/main python3 tools/gen_commands_doc.py [--check] [OUT]

OUT "-" writes to stdout. --check writes nothing and exits 1 when the file
is not up to date. A method that the argument checks do not know is an
error (exit 2): give it its row in vartel.checks.METHODS. tools/regen runs
this; tests/python/test_commands_doc.py checks that the committed file is
current and that every method has its entry.
"""
import inspect
import os
import sys
from typing import Any, List, Optional, Tuple

import vavazuve

from vartel import checks, codes, protocol
from vartel.aio import AsyncNode
from vartel.commands import NodeCommands
from vartel.host import Node

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "docs", "commands.md")

# What a request of each answer kind (Host.request's `reply`) returns.
ANSWERS = {
    "ack": "the node's ACKNOWLEDGE (`error` 0, `uuid` the request's tag) once the node "
           "accepted the command; a refusing ACKNOWLEDGE raises `Refused`",
    "cfg": "the CFG_RESPONSE tagged as the request; a refusing ACKNOWLEDGE raises `Refused`",
    "servo": "the node's SERVO_STATUS of that servo (SERVO_ATTACH/DETACH carry no tag); an "
             "ACKNOWLEDGE with tag 0 and an error raises `Refused`",
    "status": "the node's STATUS",
    "boot": "the BOOTLOADER_RESPONSE that answers it (type ACK, or VERSION for VERSION); a "
            "NACK raises `Refused`, whose `reply` holds it (its status bytes: the block the "
            "node expects next)",
}


class UnknownMethod(Exception):
    pass


class _Recorder(NodeCommands[Tuple[str, Any]]):
    """A node that sends nothing: each command returns (kind, details)."""

    id = 1

    def _do(self, msg: Any, reply: str, timeout: Optional[float], resends: Optional[int],
            answered: int = -1, motion: Any = None, index: Optional[int] = None) -> Any:
        return ("request", (msg, reply, answered))

    def _wait_arrived(self, kind: str, motor_id: int, timeout: Optional[float]) -> Any:
        return ("wait", kind)


def methods() -> List[str]:
    """Every public method of Node and AsyncNode, in the order of their
    definition (NodeCommands first)."""
    names: List[str] = []
    for cls in (NodeCommands, Node, AsyncNode):
        for name, value in vars(cls).items():
            if not name.startswith("_") and callable(value) and name not in names:
                names.append(name)
    return names


def _sample(p: checks.Param) -> Any:
    """A valid value of parameter `p`."""
    if p.kind == "int":
        return int(p.lo)
    if p.kind == "float":
        return 0.0
    if p.kind == "bool":
        return False
    if p.kind == "enum":
        return next(iter(p.enum.__members__.values()))
    if p.kind == "bytes":
        return bytes(int(p.lo))
    if p.kind == "record":
        return vavazuve.VartelCfgMsg()
    raise AssertionError(p.kind)


def _enum_text(value: Any) -> str:
    name = getattr(value, "name", None)
    return name if isinstance(name, str) else repr(value)


def signature_text(name: str) -> str:
    fn = getattr(Node, name, None) or getattr(AsyncNode, name)
    sig = inspect.signature(fn)
    parts = []
    star = False
    for p in list(sig.parameters.values())[1:]:
        if p.kind == p.KEYWORD_ONLY and not star:
            parts.append("*")
            star = True
        text = p.name
        if p.default is not p.empty:
            text += "=" + _enum_text(p.default)
        parts.append(text)
    return "node.%s(%s)" % (name, ", ".join(parts))


def _range_text(p: checks.Param) -> str:
    if p.kind == "int":
        return "%d..%d" % (p.lo, p.hi)
    if p.kind == "float":
        if p.finite:
            return "finite, -3.4028235e+38..3.4028235e+38"
        return "-3.4028235e+38..3.4028235e+38; inf or NaN: the motor's configured limit"
    if p.kind == "bool":
        return "False/True (or 0/1)"
    if p.kind == "enum":
        return ", ".join(p.enum.__members__) + " (or the name)"
    if p.kind == "bytes":
        return "exactly %d bytes" % p.lo
    if p.kind == "record":
        return "type STEPPER or SERVO, motor_id 0..%d" % (checks.AXES - 1)
    raise AssertionError(p.kind)


_TYPE_TEXT = {"int": "int", "float": "float", "bool": "bool", "bytes": "bytes-like",
              "record": "VartelCfgMsg"}


def _argument_rows(sig: checks.Signature) -> List[str]:
    rows = ["| argument | type | range | unit | field of %s |" % sig.command, "|---|---|---|---|---|"]
    for p in sig.params:
        kind = p.enum.__qualname__ if p.kind == "enum" else _TYPE_TEXT[p.kind]
        rows.append("| `%s` | %s | %s | %s | %s |" % (
            p.name, kind, _range_text(p), p.unit, "`%s`" % p.field if p.field else "the whole record"))
    return rows


def _refusal_text(command: str, sig: checks.Signature) -> str:
    found = protocol.REFUSALS.get(command, [])
    if not found:
        return "none: the node accepts it whatever it holds."
    # Motor indexes are checked on the host (0..AXES-1), whole records too.
    motor_checked = any(rule in (checks.MOTOR, checks.RECORD)
                        for _, _, rule in checks.METHODS[sig.method][1])
    items = []
    for code in found:
        text = "%d %s" % (code, codes.RESULT_NAMES.get(code, "unnamed"))
        if code == codes.ENUMERATORS["result_code"]["kMotorIndex"] and motor_checked:
            text += " (not through this method: its check keeps the index in 0..%d)" % (checks.AXES - 1)
        items.append(text)
    return "; ".join(items) + "."


def _docstring(fn: Any) -> str:
    doc = inspect.getdoc(fn) or ""
    return "\n\n".join(" ".join(line.strip() for line in para.splitlines())
                       for para in doc.split("\n\n") if para.strip())


def entry(name: str) -> Tuple[List[str], str, str, str]:
    """(lines of the method's section, what it sends, what it returns, its
    refusals in short) for the summary table."""
    if name not in checks.METHODS:
        raise UnknownMethod("%s has no row in vartel.checks.METHODS: its arguments are not "
                            "known to the reference" % name)
    sig = checks.signature(name)
    fn = getattr(Node, name, None) or getattr(AsyncNode, name)
    where = [cls.__name__ for cls in (Node, AsyncNode) if hasattr(cls, name)]
    kind, details = getattr(_Recorder(), name)(*[_sample(p) for p in sig.params])
    lines = ["### `%s`" % name, "", "`%s`" % signature_text(name)]
    if len(where) == 1:
        lines += ["", "(%s only.)" % where[0]]
    lines += ["", _docstring(fn), ""]
    if kind == "wait":
        sends, returns, short = "nothing", "STEPPER_STATUS / SERVO_STATUS", ""
        lines.append("**Sends** nothing: it reads the host's backlog (the frames stay there).")
        lines.append("")
        if sig.params:
            lines += _argument_rows(sig) + [""]
        lines.append("**Returns** the STEPPER_STATUS (`servo=True`: SERVO_STATUS) that shows the "
                     "arrival. **Raises** `NotArrived` (a TimeoutError) after `timeout`, "
                     "`Stopped` when the emergency stop froze the axis, `Closed` when the host "
                     "closes.")
        lines.append("")
        return lines, sends, returns, short
    msg, reply, _answered = details
    command = protocol.BY_CODE[int(msg.type)]
    tagged = " (tagged)" if command.tagged else " (no tag)"
    lines.append("**Sends** %s%s: %s" % (command.name, tagged, protocol.DESCRIPTIONS[command.name]))
    lines.append("")
    if sig.params:
        lines += _argument_rows(sig) + [""]
    else:
        lines += ["No arguments but `timeout` and `resends`.", ""]
    lines.append("**Returns** %s." % ANSWERS[reply])
    lines.append("")
    lines.append("**Refusals** (`Refused.code`): %s" % _refusal_text(command.name, sig))
    lines.append("")
    returned = {"ack": "ACKNOWLEDGE", "cfg": "CFG_RESPONSE", "servo": "SERVO_STATUS",
                "status": "STATUS", "boot": "BOOTLOADER_RESPONSE"}[reply]
    short = ", ".join(str(c) for c in protocol.REFUSALS.get(command.name, [])) or "none"
    return lines, command.name, returned, short


HEAD = """# Command reference: `Node` and `AsyncNode`

<!-- Generated by tools/gen_commands_doc.py (tools/regen) from the command table, the
argument checks and the methods' docstrings; tests/python/test_commands_doc.py fails when
it is stale. Edit the sources, not this file. -->

`host.node(n)` gives a `vartel.Node`, `AsyncHost.node(n)` a `vartel.AsyncNode` (n 0-31;
31 reaches every node and takes the first answer). Both have the same methods with the
same arguments and checks: a `Node` method returns the answer named below once it came,
an `AsyncNode` method returns an awaitable of it (the checks run at the call, before the
first await). Every command also takes the keywords `timeout` (seconds per try, default
the host's) and `resends` (sends after the first, default the host's).

Every command can raise, besides the refusals listed with it:

- `TypeError` / `ValueError` before anything is sent, when an argument is not of its type
  or out of its range (the tables below: what the wire's field carries, and the node's
  axes 0-2);
- `vartel.Refused` (`e.code`, `e.node`, `e.command`, `e.reply`) when the node refuses;
  the codes each command can get are listed with it, their names are in
  `vartel.RESULT_NAMES`;
- `vartel.NoAnswer` (a `TimeoutError`) when no answer came within `timeout` seconds
  after each of `1 + resends` sends;
- `vartel.BusError` when the interface fails (`ENETDOWN`, `ENODEV`; `EAGAIN` when no
  tag came free in time) and `vartel.Closed` once the host is closed.

Units are the ones the node works in: steppers in rev, rev/s, rev/s^2; servos in deg,
deg/s, deg/s^2; durations in ms.

| method | sends | returns | refusal codes |
|---|---|---|---|
"""


def render() -> str:
    sections: List[str] = []
    summary: List[str] = []
    for name in methods():
        lines, sends, returns, short = entry(name)
        sections.extend(lines)
        summary.append("| [`%s`](#%s) | %s | %s | %s |" % (name, name, sends, returns, short))
    return HEAD + "\n".join(summary) + "\n\n" + "\n".join(sections).rstrip() + "\n"


def main(argv: List[str]) -> int:
    check = "--check" in argv
    args = [a for a in argv if a != "--check"]
    out = args[0] if args else OUT
    try:
        text = render()
    except UnknownMethod as e:
        print("gen_commands_doc: %s" % e, file=sys.stderr)
        return 2
    if out == "-":
        sys.stdout.write(text)
        return 0
    if check:
        with open(out) as fh:
            if fh.read() != text:
                print("gen_commands_doc: %s is not up to date (run tools/regen)" % out,
                      file=sys.stderr)
                return 1
        return 0
    with open(out, "w") as fh:
        fh.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
