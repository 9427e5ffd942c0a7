"""Decoding and encoding frames, and the record's fields as data.

Everything here is driven by the protocol description table of the native
module (`vartel._native.commands()`): command names, codes, directions,
tags, and each record's fields with their byte and bit positions. Nothing
in this module knows a record by heart.
"""
from __future__ import annotations

import struct
from typing import (Any, Callable, Dict, Iterable, List, NamedTuple, Optional, Set, Tuple, Union,
                    cast)

import vavazuve
from vavazuve import VartelMsg

from . import _native, codes
from .wire import PAYLOAD_BYTES
from .wire import CAN_EFF_FLAG, CAN_ERR_FLAG, CAN_RTR_FLAG  # noqa: F401  (their home before vartel.wire)

__all__ = [
    "NotOurs", "Command", "COMMANDS", "BY_CODE", "BY_NAME", "ENUMS",
    "decode", "encode", "fields", "to_dict", "describe", "value_text", "command_of",
    "parse_types", "flat", "flat_columns", "units", "UNITS", "FIXED_UNITS", "NODE_UNITS", "NAMED_CODES",
    "VALUE_NAMES", "DESCRIPTIONS", "REFUSALS", "code_name", "message_repr",
]

PAYLOAD_OFFSET = _native.PAYLOAD_OFFSET


class NotOurs(ValueError):
    """A frame that is not one of this protocol's: an extended or remote
    frame, an error frame, an unassigned command type, or a data length that
    does not fit the command type. `reason` says which."""

    def __init__(self, can_id: int, data_bytes: int, reason: str) -> None:
        self.can_id = can_id
        self.data_bytes = data_bytes
        self.reason = reason
        super().__init__("not a Vartel frame (id 0x%X, %d bytes): %s" % (can_id, data_bytes, reason))


class Command(NamedTuple):
    """One row of the command table: the type's name and code, "host_to_node"
    or "node_to_host", whether it carries a request tag, its payload member
    (None where it has none), its payload length and its record (a dict:
    name, python_name, size, plain, fields)."""
    name: str
    code: int
    direction: str
    tagged: bool
    member: Optional[str]
    length: int
    record: Dict[str, Any]


_ROWS = _native.commands()
COMMANDS = tuple(
    Command(c["name"], c["code"], c["direction"], c["tagged"], c["member"], c["length"],
            c["record"])
    for c in _ROWS)
BY_CODE: Dict[int, Command] = {c.code: c for c in COMMANDS}
BY_NAME: Dict[str, Command] = {c.name: c for c in COMMANDS}
ENUMS: Dict[str, Dict[int, str]] = {
    name: {v: k for k, v in values.items()} for name, values in _native.enums().items()}


# Units of the record fields that have one, by command type and field path
# (nested records as "outer.inner"); fields not named here are counts,
# indexes, codes or flags. Steppers move in revolutions, servos in degrees.
# From the table (protocol/field_facts.h): the units the protocol fixes
# (FIXED_UNITS) and, where the unit is the node's, the one the bundled
# simulator's nodes use (NODE_UNITS); UNITS has both.
FIXED_UNITS: Dict[str, Dict[str, str]] = {
    c["name"]: dict(c["units"]) for c in _ROWS if c["units"]}
NODE_UNITS: Dict[str, Dict[str, str]] = {
    c["name"]: dict(c["node_units"]) for c in _ROWS if c["node_units"]}
UNITS: Dict[str, Dict[str, str]] = {
    c["name"]: dict(c["units"], **c["node_units"]) for c in _ROWS
    if c["units"] or c["node_units"]}

# Codes nodes send in integer fields, by name of their set: {set: {code: name}}
# ("result_code", "stepper_state", ...), and which field carries which set:
# {command: {field path: set}}.
NAMED_CODES: Dict[str, Dict[int, str]] = codes.NAMES
VALUE_NAMES: Dict[str, Dict[str, str]] = {
    c["name"]: dict(c["value_names"]) for c in _ROWS if c["value_names"]}
# One sentence per command type.
DESCRIPTIONS: Dict[str, str] = {c["name"]: c["description"] for c in _ROWS}
# The result codes other than ok that a node may refuse each command from
# the host with, ascending ([] where it is never refused): {command: [code]}.
REFUSALS: Dict[str, List[int]] = {
    c["name"]: list(c["refusals"]) for c in _ROWS if c["direction"] == "host_to_node"}


def units(command: Union[str, int]) -> Dict[str, str]:
    """{field path: unit} of a command type (name or code): the fields of
    its record that have a unit, nested ones as "outer.inner"."""
    cmd = BY_NAME[command.upper()] if isinstance(command, str) else BY_CODE[int(command)]
    return dict(UNITS.get(cmd.name, {}))


def command_of(msg: VartelMsg) -> Optional[Command]:
    """The table entry of a message's type, or None for an unassigned code."""
    return BY_CODE.get(int(msg.type))


def parse_types(text: str) -> Set[int]:
    """'STATUS,ack,23' -> set of codes. Names are the VartelCmdType names
    (any case); numbers are codes. ValueError names the first unknown one."""
    codes = set()
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        if part.isdigit() and int(part) in BY_CODE:
            codes.add(int(part))
        elif part.upper() in BY_NAME:
            codes.add(BY_NAME[part.upper()].code)
        else:
            raise ValueError("unknown command type %r (known: %s)"
                             % (part, ", ".join(c.name for c in COMMANDS)))
    return codes


# ---------------------------------------------------------------------------
# Frames


def _timestamp_ns(timestamp: Union[None, int, float]) -> int:
    if timestamp is None:
        return 0
    if isinstance(timestamp, float):
        return int(round(timestamp * 1e9))
    return int(timestamp)


def decode(can_id: int, data: bytes, timestamp: Union[None, int, float] = None) -> VartelMsg:
    """The message that a frame carries.

    `can_id` as SocketCAN gives it (flag bits included), `data` the frame's
    data bytes (classic or CAN FD, any length); `timestamp` an int in
    nanoseconds or a float in seconds since the epoch, stored in
    `timestamp_ns`. Raises NotOurs for a frame that is not one of ours."""
    data = bytes(data)
    if not 0 <= can_id <= 0xFFFFFFFF:
        raise NotOurs(can_id & 0xFFFFFFFF, len(data), "identifier out of range")
    reason = _native.check_frame(can_id, len(data))
    if reason:
        raise NotOurs(can_id, len(data), reason)
    msg = _native.decode_frame(can_id, data)
    msg.timestamp_ns = _timestamp_ns(timestamp)
    return msg


def encode(msg: VartelMsg, dst_id: int) -> Tuple[int, bytes]:
    """(can_id, data) of the frame that sending `msg` to node `dst_id` puts
    on the bus."""
    return _native.encode_frame(msg, dst_id)


# ---------------------------------------------------------------------------
# Field values

def _f32(value: float) -> str:
    """The shortest decimal text that reads back as the same single."""
    if value != value or value in (float("inf"), float("-inf")):
        return repr(value)
    packed = struct.pack("<f", value)
    for digits in range(6, 10):
        text = "%.*g" % (digits, value)
        if struct.pack("<f", float(text)) == packed:
            return text
    return repr(value)


def _read_field(buf: bytes, f: Dict[str, Any]) -> Any:
    return _field_reader(f)(buf)


def _field_reader(f: Dict[str, Any]) -> Callable[[bytes], Any]:
    """A function buf -> the value of field `f` (see _read_field)."""
    kind = f["kind"]
    off = f["byte_offset"]
    count = f.get("count", 1)
    if kind == "bytes":
        return lambda buf: bytes(buf[off:off + count])
    if kind == "float":
        unpack = struct.Struct("<%df" % count).unpack_from
        if count > 1:
            return lambda buf: [float(_f32(v)) for v in unpack(buf, off)]
        return lambda buf: float(_f32(unpack(buf, off)[0]))
    width = f["bit_width"]
    shift = f["bit_offset"]
    end = off + (shift + width + 7) // 8
    mask = (1 << width) - 1
    from_bytes = int.from_bytes

    def raw(buf: bytes) -> int:
        value: int = (from_bytes(bytes(buf[off:end]), "little") >> shift) & mask
        return value

    if kind == "signed":
        sign = 1 << (width - 1)
        return lambda buf: (lambda v: v - (1 << width) if v >= sign else v)(raw(buf))
    if kind == "bool":
        return lambda buf: bool(raw(buf))
    if kind == "enum":
        names = ENUMS[f["enum"]]
        return lambda buf: (lambda v: names.get(v, v))(raw(buf))
    return raw


_COMPILED: Dict[int, Any] = {}


def _compiled(record: Dict[str, Any]) -> Any:
    """(variant selectors, [(name, when, reader)]) of a table record, built
    once per record."""
    entry = _COMPILED.get(id(record))
    if entry is not None and entry[0] is record:
        return entry[1]
    variants = frozenset(f["when"] for f in record["fields"] if isinstance(f["when"], int))
    items: List[Any] = []
    for f in record["fields"]:
        if f["kind"] == "record":
            sub, off = f["record"], f["byte_offset"]
            end = off + sub["size"]
            reader = _record_reader(sub, off, end)
        else:
            reader = _field_reader(f)
        items.append((f["name"], f["when"], reader))
    compiled = (variants, items)
    _COMPILED[id(record)] = (record, compiled)  # the record is kept: its id stays unique
    return compiled


def _record_reader(record: Dict[str, Any], start: int, end: int) -> Any:
    """A reader of the nested `record` at bytes [start, end) of a payload."""
    return lambda buf: _record_values(buf[start:end], record)


def _record_values(buf: bytes, record: Dict[str, Any]) -> Dict[str, Any]:
    variants, items = _compiled(record)
    out: Dict[str, Any] = {}
    selector = buf[0] if len(buf) else None
    for name, when, reader in items:
        if when == "otherwise":
            if selector in variants:
                continue
        elif isinstance(when, int) and when != selector:
            continue
        out[name] = reader(buf)
    return out


def fields(msg: VartelMsg) -> Dict[str, Any]:
    """The record fields of `msg` by the table (a dict in the record's
    order; nested records as dicts; enumerations as names; floats rounded to the shortest
    text of their single; byte arrays as bytes). Empty for an unassigned type."""
    return _fields(msg, command_of(msg))


def _fields(msg: VartelMsg, cmd: Optional["Command"]) -> Dict[str, Any]:
    if cmd is None:
        return {}
    payload = bytes(memoryview(cast(Any, msg))[PAYLOAD_OFFSET:PAYLOAD_OFFSET + cmd.length])
    return _record_values(payload, cmd.record)


def _jsonable(value: Any) -> Any:
    if isinstance(value, bytes):
        return value.hex()
    if isinstance(value, dict):
        return {k: _jsonable(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_jsonable(v) for v in value]
    return value


def to_dict(msg: VartelMsg, units: bool = False) -> Dict[str, Any]:
    """A plain dict: `timestamp_ns`, `node`, `command` (the type's name, or
    its code when unassigned), `tag` where the type carries one, then the
    record's fields by their names (bytes as hex text). Values are as the
    node sends them: e.g. TEMP_HUM_READ temperature in 0.01 degC. With
    `units=True` a last key `units` maps the fields that have a unit to it
    ({"temperature": "0.01 degC", ...}; nested fields as "outer.inner";
    see `units(command)`)."""
    cmd = command_of(msg)
    d: Dict[str, Any] = {}
    d["timestamp_ns"] = msg.timestamp_ns
    d["node"] = msg.dst_id
    d["command"] = cmd.name if cmd else int(msg.type)
    if cmd is not None and cmd.tagged:
        d["tag"] = msg.uuid
    for k, v in _fields(msg, cmd).items():
        d[k] = _jsonable(v)
    if units:
        d["units"] = _units_present(d, UNITS.get(cmd.name, {})) if cmd else {}
    return d


def _units_present(d: Dict[str, Any], table: Dict[str, str]) -> Dict[str, str]:
    """The entries of `table` whose field (path) is in `d`."""
    out = {}
    for path, unit in table.items():
        head, _, tail = path.partition(".")
        if head in d and (not tail or (isinstance(d[head], dict) and tail in d[head])):
            out[path] = unit
    return out


def value_text(value: Any) -> str:
    """A field value as describe() writes it: floats as the 32-bit float
    they are, bytes in hex, lists and nested records in brackets."""
    if isinstance(value, float):
        return _f32(value)
    if isinstance(value, bytes):
        return value.hex()
    if isinstance(value, list):
        return "[" + ",".join(value_text(v) for v in value) + "]"
    if isinstance(value, dict):
        return "{" + " ".join("%s=%s" % (k, value_text(v)) for k, v in value.items()) + "}"
    return str(value)


_text = value_text  # the former name; tests/python/test_tools_decode_native.py reads it


def describe(msg: VartelMsg) -> str:
    """One line: node, command name, tag where it has one, fields."""
    cmd = command_of(msg)
    name = cmd.name if cmd else "type%d" % int(msg.type)
    parts = ["%2d %-19s" % (msg.dst_id, name)]
    if cmd is not None and cmd.tagged:
        parts.append("tag=%d" % msg.uuid)
    parts.extend("%s=%s" % (k, value_text(v)) for k, v in _fields(msg, cmd).items())
    return " ".join(parts).rstrip()


def code_name(command: str, path: str, value: Any) -> Optional[str]:
    """The name of code `value` in field `path` ("status", "stepper.x" for
    a nested field) of `command` (a type's name), when the table names the
    codes that field carries (VALUE_NAMES) and this one; else None."""
    table = VALUE_NAMES.get(command, {}).get(path)
    if table is None or isinstance(value, bool) or not isinstance(value, int):
        return None
    return NAMED_CODES[table].get(value)


_REPR_BYTES = 16  # byte fields longer than this show their start in a repr


def _repr_value(command: str, path: str, value: Any) -> str:
    if isinstance(value, dict):
        return "{" + " ".join("%s=%s" % (k, _repr_value(command, path + "." + k, v))
                              for k, v in value.items()) + "}"
    name = code_name(command, path, value)
    if name is not None:
        return repr(name) if " " in name else name
    if isinstance(value, bytes) and len(value) > _REPR_BYTES:
        return value[:_REPR_BYTES].hex() + "..."
    return value_text(value)


def message_repr(msg: VartelMsg) -> str:
    """`<STEPPER_STATUS node=1 motor_id=0 status=moving position=2.9 ...>`:
    the command's name (typeN for an unassigned code), the node, the tag
    where the type carries one, then the record's fields as describe()
    writes them, except that codes the table names show by name (quoted
    when the name has spaces: error='servo detached') and byte fields show
    their first 16 bytes. The repr of the host layer's messages
    (vartel._native.Message)."""
    cmd = command_of(msg)
    name = cmd.name if cmd else "type%d" % int(msg.type)
    parts = ["<%s node=%d" % (name, msg.dst_id)]
    if cmd is not None and cmd.tagged:
        parts.append("tag=%d" % msg.uuid)
    parts.extend("%s=%s" % (k, _repr_value(name, k, v)) for k, v in _fields(msg, cmd).items())
    return " ".join(parts) + ">"


def flat(d: Dict[str, Any], prefix: str = "") -> Dict[str, Any]:
    """A to_dict() flattened for CSV: nested records as `outer.inner`,
    lists as space-separated values."""
    out: Dict[str, Any] = {}
    for k, v in d.items():
        if isinstance(v, dict):
            out.update(flat(v, prefix + k + "."))
        elif isinstance(v, list):
            out[prefix + k] = " ".join(value_text(x) for x in v)
        else:
            out[prefix + k] = v
    return out


def _record_columns(record: Dict[str, Any], prefix: str, out: List[str]) -> None:
    for f in record["fields"]:
        if f["kind"] == "record":
            _record_columns(f["record"], prefix + f["name"] + ".", out)
        elif prefix + f["name"] not in out:
            out.append(prefix + f["name"])


def flat_columns(codes: Optional[Iterable[int]] = None) -> List[str]:
    """Every key that flat(to_dict(msg)) can give for a record field of the
    command types `codes` (all without), in table order: the columns of a
    CSV that is written before its rows are known."""
    out: List[str] = []
    for cmd in COMMANDS:
        if codes is None or cmd.code in codes:
            _record_columns(cmd.record, "", out)
    return out


def message_from_fields(command: Union[str, int], node: int = 0, tag: int = 0,
                        **values: Any) -> VartelMsg:
    """A VartelMsg of `command` (name or code) with the named fields set
    through the table; for tests and hand-built frames."""
    cmd = BY_NAME[command] if isinstance(command, str) else BY_CODE[command]
    msg = _native.Message()
    msg.type = vavazuve.VartelCmdType(cmd.code)
    msg.dst_id = node
    buf = memoryview(cast(Any, msg))[PAYLOAD_OFFSET:PAYLOAD_OFFSET + cmd.length]
    by_name = {f["name"]: f for f in cmd.record["fields"]}
    for name, value in values.items():
        f = by_name[name]
        kind = f["kind"]
        off = f["byte_offset"]
        if kind == "float":
            vals = value if f["count"] > 1 else [value]
            struct.pack_into("<%df" % f["count"], buf, off, *vals)
        elif kind == "bytes":
            buf[off:off + len(value)] = bytes(value)
        else:
            if kind == "enum" and isinstance(value, str):
                value = {v: k for k, v in ENUMS[f["enum"]].items()}[value]
            width = f["bit_width"]
            nbytes = (f["bit_offset"] + width + 7) // 8
            mask = ((1 << width) - 1) << f["bit_offset"]
            raw = int.from_bytes(bytes(buf[off:off + nbytes]), "little")
            raw = (raw & ~mask) | ((int(value) << f["bit_offset"]) & mask)
            buf[off:off + nbytes] = raw.to_bytes(nbytes, "little")
    if cmd.length < PAYLOAD_BYTES:  # a full payload carries no tag
        msg.uuid = tag
    return msg
