"""Decoded frames with the names of their codes and the units of their
fields, from the same table as the DBC export (`vartel decode --annotate`).

Text: a field with a named code shows the name after its value,
`error=3(servo detached)`; a field with a unit shows it in brackets,
`position=1.25[rev]` (the simulator's unit where the unit is the node's:
`temperature=2150[0.01 degC]`). JSON: the object of `vartel decode --json`
with two more keys at its end, `units` ({field path: unit}) and `names`
({field path: name of its code}), nested fields as "outer.inner".
"""
from __future__ import annotations

import json
from typing import Any, Dict, Optional

from vavazuve import VartelMsg

from .. import protocol
from ..protocol import NotOurs

__all__ = ["describe", "to_dict", "frame_line"]


def _names(cmd_name: str) -> Dict[str, Dict[int, str]]:
    """{field path: {code: name}} of a command type's fields with named codes."""
    return {path: protocol.NAMED_CODES[table]
            for path, table in protocol.VALUE_NAMES.get(cmd_name, {}).items()}


def _annotated(values: Dict[str, Any], prefix: str, units: Dict[str, str],
               names: Dict[str, Dict[int, str]]) -> str:
    parts = []
    for key, value in values.items():
        path = prefix + key
        if isinstance(value, dict):
            parts.append("%s={%s}" % (key, _annotated(value, path + ".", units, names)))
            continue
        text = protocol.value_text(value)
        if path in names and isinstance(value, int) and not isinstance(value, bool):
            text += "(%s)" % names[path].get(value, "unnamed")
        if path in units:
            text += "[%s]" % units[path]
        parts.append("%s=%s" % (key, text))
    return " ".join(parts)


def describe(msg: VartelMsg) -> str:
    """protocol.describe()'s line with code names and units."""
    cmd = protocol.command_of(msg)
    if cmd is None:
        return protocol.describe(msg)
    parts = ["%2d %-19s" % (msg.dst_id, cmd.name)]
    if cmd.tagged:
        parts.append("tag=%d" % msg.uuid)
    fields = protocol.fields(msg)
    if fields:
        parts.append(_annotated(fields, "", protocol.UNITS.get(cmd.name, {}),
                                _names(cmd.name)))
    return " ".join(parts).rstrip()


def _present(d: Dict[str, Any], path: str) -> Optional[Any]:
    value: Any = d
    for key in path.split("."):
        if not isinstance(value, dict) or key not in value:
            return None
        value = value[key]
    return value


def to_dict(msg: VartelMsg) -> Dict[str, Any]:
    """protocol.to_dict(msg, units=True) with a last key `names`: the names
    of the codes in the fields that carry named codes."""
    d = protocol.to_dict(msg, units=True)
    cmd = protocol.command_of(msg)
    out: Dict[str, str] = {}
    if cmd is not None:
        for path, table in _names(cmd.name).items():
            value = _present(d, path)
            if isinstance(value, int) and not isinstance(value, bool):
                out[path] = table.get(value, "unnamed")
    d["names"] = out
    return d


def _stamp(ts_ns: Optional[int]) -> str:
    if ts_ns is None:
        return "(-)"
    sec, ns = divmod(int(ts_ns), 1000000000)
    return "(%010d.%06d)" % (sec, ns // 1000)


def frame_line(frame: Any, as_json: bool) -> Optional[str]:
    """The annotated output line (with its newline) of a trace frame (with
    timestamp_ns, channel, can_id, data), or None for a frame that is not
    ours (the caller writes its plain line)."""
    try:
        msg = protocol.decode(frame.can_id, frame.data, frame.timestamp_ns)
    except NotOurs:
        return None
    if as_json:
        d: Dict[str, Any] = {"timestamp_ns": frame.timestamp_ns, "channel": frame.channel}
        for key, value in to_dict(msg).items():
            if key != "timestamp_ns":
                d[key] = value
        return json.dumps(d) + "\n"
    return "%s %s %s\n" % (_stamp(frame.timestamp_ns), frame.channel or "-", describe(msg))
