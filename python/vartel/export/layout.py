"""The protocol as messages and signals: the model that the description
writers (dbc.py, kcd.py) print.

Everything comes from the command table (`vartel.protocol`: records,
fields, enumerations) and the field facts beside it (descriptions, units,
named codes). One message per identifier: every command type at every node
selected. A signal is one value at one bit position: a field, one element of
an array, a field of a nested record (named `outer_inner`), or the tag byte
after the payload (`uuid`). The variants of a record (the configuration's
stepper and servo forms, the bootloader response's version and status) are
multiplexed on the record's selector byte.
"""
from __future__ import annotations

from typing import Any, Dict, Iterable, List, NamedTuple, Optional, Sequence, Set, Tuple

from .. import protocol, wire
from ..protocol import Command

__all__ = ["Signal", "Message", "Protocol", "build", "frame_bytes", "FD_LENGTHS",
           "TAG_SIGNAL", "NODES"]

NODES = range(wire.NODE_COUNT)
TAG_SIGNAL = "uuid"
FD_LENGTHS = wire.CANFD_LENGTHS_ABOVE_8
HOST = "HOST"


def node_name(node: int) -> str:
    """The network node (ECU) name of a node id."""
    return "NODE_%d" % node


def frame_bytes(payload: int) -> int:
    """Data bytes of a frame on the wire: payload + tag (64-byte payloads
    carry none), rounded up to a CAN FD length above 8."""
    return wire.padded_length(payload + 1 if payload < wire.PAYLOAD_BYTES else payload)


class Signal(NamedTuple):
    """One value of a message: `start_bit` counts from bit 0 of data byte 0
    (Intel / little-endian numbering), `width` in bits. `path` is where
    `vartel decode --json` puts it: field names, nested records as further
    names, an array element as its index ("magnitudes", 3), the tag as
    ("tag",). `kind`: unsigned, signed, float, bool, enum or bytes.
    `mux`: None for a signal in every frame, "M" for the selector, else the
    selector values (inclusive ranges) that carry it; `variant` names it."""
    name: str
    start_bit: int
    width: int
    kind: str
    path: Tuple[object, ...]
    unit: str
    values: Optional[str]  # the name of its value table
    comment: str
    mux: Optional[object]
    variant: str

    @property
    def signed(self) -> bool:
        return self.kind == "signed"

    @property
    def is_float(self) -> bool:
        return self.kind == "float"

    def limits(self) -> Tuple[float, float]:
        """The raw range of the signal."""
        if self.is_float:
            return (-3.4e38, 3.4e38)
        if self.signed:
            return (-(1 << (self.width - 1)), (1 << (self.width - 1)) - 1)
        return (0, (1 << self.width) - 1)


class Message(NamedTuple):
    """One identifier: command type `command` at node `node`."""
    name: str
    can_id: int
    node: int
    command: Command
    size: int  # data bytes of the frame on the wire
    transmitter: str
    receiver: str
    comment: str
    signals: List[Signal]

    @property
    def multiplexed(self) -> bool:
        return any(s.mux == "M" for s in self.signals)

    @property
    def extended_mux(self) -> bool:
        """Whether a variant needs a range of selector values (DBC: SG_MUL_VAL_)."""
        return any(isinstance(s.mux, list) and (len(s.mux) != 1 or s.mux[0][0] != s.mux[0][1])
                   for s in self.signals)


class Protocol(NamedTuple):
    """The whole description: nodes (ECU names), value tables, messages."""
    nodes: List[str]
    value_tables: Dict[str, Dict[int, str]]
    messages: List[Message]


def value_tables() -> Dict[str, Dict[int, str]]:
    """Every value table a signal can name: the record enumerations, the
    named codes, and the command types (by code)."""
    tables: Dict[str, Dict[int, str]] = {}
    tables.update(protocol.ENUMS)
    tables.update(protocol.NAMED_CODES)
    tables["vartel_cmd_type_t"] = {c.code: c.name for c in sorted(protocol.COMMANDS,
                                                                   key=lambda c: c.code)}
    return tables


def _ranges(values: Iterable[int]) -> List[Tuple[int, int]]:
    out: List[Tuple[int, int]] = []
    for v in sorted(set(values)):
        if out and out[-1][1] == v - 1:
            out[-1] = (out[-1][0], v)
        else:
            out.append((v, v))
    return out


def _record_signals(cmd: Command, record: Dict[str, Any], base_byte: int,
                    prefix: Tuple[str, ...], mux: Optional[object], variant: str,
                    out: List[Signal]) -> None:
    fields = record["fields"]
    assert isinstance(fields, list)
    selectors = {f["when"] for f in fields if isinstance(f["when"], int)}
    selector_name: Optional[str] = None
    if selectors or any(f["when"] == "otherwise" for f in fields):
        selector_name = next(f["name"] for f in fields
                             if f["byte_offset"] == 0 and f["kind"] != "record")
    units = protocol.FIXED_UNITS.get(cmd.name, {})
    node_units = protocol.NODE_UNITS.get(cmd.name, {})
    named = protocol.VALUE_NAMES.get(cmd.name, {})
    for f in fields:
        name = f["name"]
        path = prefix + (name,)
        dotted = ".".join(path)
        when = f["when"]
        f_mux, f_variant = mux, variant
        if isinstance(when, int):
            f_mux, f_variant = [(when, when)], "%s %s" % (selector_name, _value_name(record, when))
        elif when == "otherwise":
            f_mux = _ranges(set(range(256)) - selectors)
            f_variant = "%s not %s" % (selector_name, ", ".join(
                _value_name(record, v) for v in sorted(selectors)))
        if f["kind"] == "record":
            _record_signals(cmd, f["record"], base_byte + f["byte_offset"], path, f_mux,
                            f_variant, out)
            continue
        kind = f["kind"]
        table = f["enum"] if kind == "enum" else named.get(dotted)
        if kind == "bytes":
            kind = "unsigned"
        comment = []
        if node_units.get(dotted):
            comment.append("Unit is the node's (the bundled simulator: %s)." % node_units[dotted])
        if f_variant:
            comment.append("Present when %s." % f_variant)
        sig_mux: Optional[object] = f_mux
        if name == selector_name:
            sig_mux = "M"
            comment.append("Selects the variant of the record (multiplexor).")
        width = f["bit_width"]
        count = f["count"]
        for i in range(count):
            start = (base_byte + f["byte_offset"]) * 8 + f["bit_offset"] + i * width
            out.append(Signal(
                name="_".join(path) + ("_%d" % i if count > 1 else ""),
                start_bit=start, width=width, kind=kind,
                path=path + ((i,) if count > 1 else ()),
                unit=units.get(dotted, ""), values=table,
                comment=" ".join(comment), mux=sig_mux, variant=f_variant))


def _value_name(record: Dict[str, Any], value: int) -> str:
    fields = record["fields"]
    assert isinstance(fields, list)
    for f in fields:
        if f["byte_offset"] == 0 and f["kind"] == "enum":
            return protocol.ENUMS[f["enum"]].get(value, str(value))
    return str(value)


def signals_of(cmd: Command) -> List[Signal]:
    """The signals of a command type's frame: its record's fields, then the
    tag byte where the type has one."""
    out: List[Signal] = []
    _record_signals(cmd, cmd.record, 0, (), None, "", out)
    if cmd.length < 64:
        if cmd.tagged:
            comment = ("Request tag: set by the host, echoed by the node's answer "
                       "(ACKNOWLEDGE or the reply it asks for).")
        else:
            comment = "Tag byte: carries no request tag in this command type (0 from the host)."
        out.append(Signal(TAG_SIGNAL, cmd.length * 8, 8, "unsigned", ("tag",), "", None,
                          comment, None, ""))
    return out


def message_name(cmd: Command, node: int) -> str:
    return "%s_N%d" % (cmd.name, node)


def build(types: Optional[Set[int]] = None, nodes: Optional[Sequence[int]] = None) -> Protocol:
    """The description of the command types `types` (codes; all without)
    at the nodes `nodes` (all of 0-31 without), in table order, node by
    node within a type."""
    node_ids = sorted(set(NODES if nodes is None else nodes))
    messages: List[Message] = []
    for cmd in protocol.COMMANDS:
        if types is not None and cmd.code not in types:
            continue
        signals = signals_of(cmd)
        to_node = cmd.direction == "host_to_node"
        for node in node_ids:
            text = protocol.DESCRIPTIONS.get(cmd.name, "")
            comment = ("%s Identifier 0x%03X: command type %s = %d in bits 5-10, node %d in "
                       "bits 0-4; %s." % (text, wire.can_id(cmd.code, node), cmd.name, cmd.code,
                                         node, "host to node" if to_node else "node to host"))
            messages.append(Message(
                name=message_name(cmd, node), can_id=wire.can_id(cmd.code, node), node=node,
                command=cmd, size=frame_bytes(cmd.length),
                transmitter=HOST if to_node else node_name(node),
                receiver=node_name(node) if to_node else HOST,
                comment=comment.strip(), signals=signals))
    names = [HOST] + [node_name(n) for n in node_ids]
    return Protocol(names, value_tables(), messages)
