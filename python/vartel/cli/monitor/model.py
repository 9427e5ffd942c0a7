"""The monitor's fleet model: what the frames say, without a terminal or a bus.

`Fleet.feed(frames)` takes batches of frames (anything with timestamp_ns,
can_id and data: the host's raw frames, a trace's frames) and keeps, per
(node, command type) and per axis (node, status type, motor), the latest
frame and a count. The views (`nodes`, `node_state`, `message_rows`) and a
row's `decoded`/`highlighted` are what the screen shows; they decode
through the protocol table, so a new command type shows by itself.

Rates: frames per second over the frames of the last RATE_WINDOW_S of
the source's clock (at least the newest RATE_MIN_FRAMES, at most
RATE_FRAMES), from their intervals (exact for periodic frames), and at most
1/gap once frames stop: a change of rate shows within RATE_WINDOW_S where
the rate is RATE_MIN_FRAMES / RATE_WINDOW_S (25/s) or more, within
RATE_MIN_FRAMES frames below that.

Bytes (the raw view): a byte is marked changed for HIGHLIGHT_S when it
differs from the same byte of the previous frame of its row (any frame, not
only the ones drawn; cansniffer's rule). Per frame that costs a compare and,
for a frame that differs, an int.from_bytes and an XOR.

Bus load: every frame's bits and time on the bus (busload.BitTimes) are
summed as they come; `Fleet.load(now_ns)` gives bits/s and the share.

Changes: a field is highlighted while its text differs from the same
field of the previous frame of its row that was decoded (the screen decodes
at redraw), for HIGHLIGHT_S. The first frame of a row changes nothing.

State names: the node table's short state names (idle, move, det, ...) are
derived from the table's names (`vartel.protocol.NAMED_CODES`) by
`short_state_name`, the one place they are made.

Not thread-safe: one thread feeds and reads (the monitor's main thread).
"""
from __future__ import annotations

import collections
from dataclasses import dataclass, field
from typing import Any, Deque, Dict, Iterable, List, Optional, Protocol, Sequence, Set, Tuple

from ...protocol import BY_CODE, BY_NAME, NAMED_CODES, VALUE_NAMES, NotOurs, decode, fields, flat
from ...wire import CAN_EFF_FLAG, CAN_ERR_FLAG, CAN_RTR_FLAG, CANFD_BRS, CANFD_FDF, can_id, \
    node_of, type_of
from .busload import EXTENDED, BitTimes, LoadWindow

HIGHLIGHT_S = 1.5       # how long a changed field stays highlighted
RATE_WINDOW_S = 0.2     # frames per second: over the frames of this long
RATE_FRAMES = 256       # stamps kept per row for the rate
RATE_MIN_FRAMES = 5     # the rate's frames, at least (where there are as many)
_KIND_FLAGS = CANFD_FDF | CANFD_BRS
SORTS = ("node", "type", "rate", "recent")  # orders of the message pane
AXES = 3                # steppers and servos per node in the node table
DOORS = (1, 2, 3)       # DOOR_SENSOR's door fields
STATE_LETTERS = 4       # the longest state name in the node table


class Frame(Protocol):
    """What the model reads of a frame."""

    @property
    def timestamp_ns(self) -> Optional[int]: ...

    @property
    def can_id(self) -> int: ...

    @property
    def data(self) -> bytes: ...

    @property
    def flags(self) -> int: ...  # CAN FD flags: CANFD_FDF on an FD frame, CANFD_BRS


# ---------------------------------------------------------------------------
# Names from the table

_STATUS = BY_NAME["STATUS"].code
_DOORS = BY_NAME["DOOR_SENSOR"].code
AXIS_KINDS = {BY_NAME["STEPPER_STATUS"].code: "stepper", BY_NAME["SERVO_STATUS"].code: "servo"}
_NODE_SENT = frozenset(c.code for c in BY_CODE.values() if c.direction == "node_to_host")
_VOWELS = "aeiou"


def short_state_name(name: str) -> str:
    """A state's name of the table in at most STATE_LETTERS (four) letters,
    for the node table: the verb's stem (moving -> move, homing -> home,
    holding -> hold, stopped -> stop); a stem longer than that cut to it
    and ending on a consonant (detached -> det)."""
    stem = name
    if stem.endswith("ing") and len(stem) > STATE_LETTERS:
        stem = stem[:-3]
        # A single vowel before a single final consonant lost an e (mov-e).
        if (len(stem) >= 3 and stem[-1] not in _VOWELS and stem[-2] in _VOWELS
                and stem[-3] not in _VOWELS):
            stem += "e"
    elif stem.endswith("ed") and len(stem) > STATE_LETTERS:
        stem = stem[:-2]
        if stem[-1] == stem[-2]:  # stopp-ed
            stem = stem[:-1]
    if len(stem) > STATE_LETTERS:
        stem = stem[:STATE_LETTERS].rstrip(_VOWELS)
    return stem


# {set of named codes: {code: short name}} of the axis states (the sets of
# STEPPER_STATUS's and SERVO_STATUS's `status`: stepper_state, servo_state).
SHORT_STATES: Dict[str, Dict[int, str]] = {
    name: {code: short_state_name(text) for code, text in NAMED_CODES[name].items()}
    for name in sorted({VALUE_NAMES[BY_CODE[c].name]["status"] for c in AXIS_KINDS})}


def state_text(command: str, field_path: str, code: int) -> str:
    """The short name of the code in `field_path` of a `command` frame, or
    the number where the table names none."""
    names = SHORT_STATES.get(VALUE_NAMES.get(command, {}).get(field_path, ""), {})
    return names.get(code, str(code))


def type_name(code: int) -> str:
    """The command type's name, or typeN for an unassigned code."""
    c = BY_CODE.get(code)
    return c.name if c else "type%d" % code


def match_types(text: str) -> Set[int]:
    """The type filter: '1,STATUS,press' -> the codes of the types whose
    names contain a part (any case), or whose code a part is. ValueError
    names a part that matches none."""
    codes = set()
    for part in text.replace(" ", "").split(","):
        if not part:
            continue
        if part.isdigit() and int(part) in BY_CODE:
            codes.add(int(part))
            continue
        matches = [c.code for c in BY_CODE.values() if part.upper() in c.name]
        if not matches:
            raise ValueError("unknown type %r" % part)
        codes.update(matches)
    return codes


def _motor_offset(name: str) -> int:
    for f in BY_NAME[name].record["fields"]:
        if f["name"] == "motor_id":
            return int(f["byte_offset"])
    raise LookupError("%s has no motor_id" % name)


_MOTOR_BYTE = {code: _motor_offset(BY_CODE[code].name) for code in AXIS_KINDS}


_TAGGED = frozenset(c.code for c in BY_CODE.values() if c.tagged)
# {command code: {field path: {code: name}}}: the fields whose values the
# table names (states, result codes).
_NAMED: Dict[int, Dict[str, Dict[int, str]]] = {
    BY_NAME[cmd].code: {path: NAMED_CODES[codes] for path, codes in paths.items()}
    for cmd, paths in VALUE_NAMES.items()}


def field_text(v: Any) -> str:
    """A decoded field's value as the message pane shows it."""
    if isinstance(v, float):
        return "%.6g" % v
    if isinstance(v, bytes):
        return v.hex()
    if isinstance(v, bool):
        return "1" if v else "0"
    return str(v)


# ---------------------------------------------------------------------------
# Rows


class Row:
    """The latest frame of one (node, type) or one axis, and its count."""

    __slots__ = ("can_id", "data", "data_int", "ts_ns", "count", "rate", "times", "diff",
                 "byte_changed_at", "shown_data", "shown", "changed_at")

    def __init__(self, ident: int) -> None:
        self.can_id = ident
        self.data = b""
        self.data_int = 0  # `data` as a little-endian number (rows of Fleet.rows)
        self.ts_ns = 0  # of the latest frame (0: it had none)
        self.count = 0
        self.rate = 0.0  # frames per second, see update_rate
        # The stamps of the newest frames (source clock, ns), for the rate.
        self.times: Deque[int] = collections.deque(maxlen=RATE_FRAMES)
        # Bits of the bytes that changed since changed_bytes() last looked
        # (little-endian: byte i is bits 8i..8i+7); feed ORs them in.
        self.diff = 0
        self.byte_changed_at: Dict[int, float] = {}  # byte -> monotonic time of its change
        self.shown_data: Optional[bytes] = None  # the bytes `shown` was decoded from
        self.shown: Optional[List[Tuple[str, str]]] = None  # [(field, text)]
        self.changed_at: Dict[str, float] = {}  # field -> monotonic time of its last change

    @property
    def node(self) -> int:
        return node_of(self.can_id)

    @property
    def code(self) -> int:
        return type_of(self.can_id)

    def update_rate(self, now_ns: int) -> float:
        """Sets and returns `rate` at `now_ns` (the source's clock): the k
        frames of the last RATE_WINDOW_S (at least the newest
        RATE_MIN_FRAMES, so that a burst does not read as a rate) give
        (k - 1) / max(their span, now - the second oldest): the mean
        interval's inverse while frames keep coming; once they stop, at
        most 1 / the time since the last. 0 with fewer than two frames."""
        times = self.times
        if len(times) < 2:
            self.rate = 0.0
            return 0.0
        since = now_ns - int(RATE_WINDOW_S * 1e9)
        k = min(len(times), RATE_MIN_FRAMES)
        while k < len(times) and times[-k - 1] >= since:
            k += 1
        first, second, last = times[-k], times[-k + 1], times[-1]
        rate = (k - 1) * 1e9 / max(last - first, now_ns - second, 1)
        if now_ns > last:
            rate = min(rate, 1e9 / (now_ns - last))
        self.rate = rate
        return rate

    def changed_bytes(self, now: float) -> Set[int]:
        """The bytes of the latest frame that differ from the byte before
        them in the row (any frame since the last look) within HIGHLIGHT_S
        before monotonic `now`."""
        diff, i = self.diff, 0
        self.diff = 0
        while diff:
            if diff & 0xFF:
                self.byte_changed_at[i] = now
            diff >>= 8
            i += 1
        return {b for b, t in self.byte_changed_at.items()
                if now - t < HIGHLIGHT_S and b < len(self.data)}

    def decoded(self, now: float) -> List[Tuple[str, str]]:
        """[(field, text)] of the latest frame (nested fields as outer.inner;
        ("not ours", reason) for a frame the protocol does not know),
        decoded once per new data. Fields whose text differs from the
        previous decoded frame's get `now` as their change time."""
        if self.shown is not None and self.data == self.shown_data:
            return self.shown
        try:
            msg = decode(self.can_id, self.data, self.ts_ns)
            names = _NAMED.get(self.code, {})
            items = [("tag", str(msg.uuid))] if self.code in _TAGGED else []
            for k, v in flat(fields(msg)).items():
                named = names.get(k)
                items.append((k, named.get(v, str(v)) if named is not None and isinstance(v, int)
                              else field_text(v)))
        except NotOurs as e:
            items = [("not ours", e.reason)]
        if self.shown is not None:
            old = dict(self.shown)
            for k, v in items:
                if old.get(k) != v:
                    self.changed_at[k] = now
        self.shown_data, self.shown = self.data, items
        return items

    def highlighted(self, now: float) -> Set[str]:
        """The fields that changed less than HIGHLIGHT_S before `now`."""
        return {k for k, t in self.changed_at.items() if now - t < HIGHLIGHT_S}

    def values(self) -> Dict[str, Any]:
        """The latest frame's fields (plain values, nested flattened); empty
        for a frame that is not ours."""
        try:
            return flat(fields(decode(self.can_id, self.data, self.ts_ns)))
        except NotOurs:
            return {}


@dataclass
class NodeState:
    """What the node table shows of a node: texts, or None while unknown.
    `axes`: {("stepper" or "servo", motor): (state, position or None)}."""
    estop: Optional[str] = None    # "STOP" or "-"
    limits: Optional[str] = None   # "010": limit switches 0-2
    button: Optional[str] = None   # "0" or "1"
    doors: Optional[str] = None    # "1.3": doors 1 and 3 closed
    axes: Dict[Tuple[str, int], Tuple[str, Optional[float]]] = field(default_factory=dict)


class Fleet:
    """What the frames say: the latest frame per (node, type) and per axis,
    each node's last frame time, and the counts. `feed` is the hot path:
    per frame a flag test, a dict lookup and a count."""

    def __init__(self, bit_times: Optional[BitTimes] = None) -> None:
        self.bit_times = bit_times or BitTimes()
        self.bits = 0          # bits of every frame taken (bus load)
        self.busy_s = 0.0      # and their time on the bus
        self._load = LoadWindow()
        self.rows: Dict[int, Row] = {}                # can_id -> Row
        self.axes: Dict[Tuple[int, int], Row] = {}    # (can_id, motor) -> Row
        self.node_last: Dict[int, int] = {}  # node -> timestamp_ns of its last frame
        self.frames = 0       # every frame taken
        self.error_frames = 0
        self.foreign = 0      # extended / remote frames

    def feed(self, frames: Sequence[Frame], now_ns: int = 0) -> None:
        """Takes a batch; `now_ns` (the source's clock) stands for the stamp
        of a frame that has none."""
        rows, axes, node_last = self.rows, self.axes, self.node_last
        table = self.bit_times.table
        bits, busy_s = self.bits, self.busy_s
        self.frames += len(frames)
        for f in frames:
            cid = f.can_id
            data = f.data
            if cid & (CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_ERR_FLAG):
                if cid & CAN_ERR_FLAG:
                    self.error_frames += 1
                    continue
                self.foreign += 1
                b, t = table[(f.flags & _KIND_FLAGS) | (EXTENDED if cid & CAN_EFF_FLAG else 0)][
                    0 if cid & CAN_RTR_FLAG else len(data)]
                bits += b
                busy_s += t
                continue
            b, t = table[f.flags & _KIND_FLAGS][len(data)]
            bits += b
            busy_s += t
            # (Row's fields set here, not by a method: this runs per frame.)
            row = rows.get(cid)
            if row is None:
                row = rows[cid] = Row(cid)
                row.data_int = int.from_bytes(data, "little")
            elif data != row.data:
                old = row.data
                new = int.from_bytes(data, "little")
                row.diff |= new ^ row.data_int
                row.data_int = new
                if len(data) != len(old):  # a byte that came or went changed too
                    short, long_ = sorted((len(data), len(old)))
                    row.diff |= ((1 << 8 * (long_ - short)) - 1) << 8 * short
            ts = f.timestamp_ns or now_ns
            row.data = data
            row.ts_ns = ts
            row.count += 1
            row.times.append(ts)
            code = type_of(cid)
            if code in _NODE_SENT:
                node_last[node_of(cid)] = ts
                if code in AXIS_KINDS:
                    off = _MOTOR_BYTE[code]
                    key = (cid, data[off] if len(data) > off else 0)
                    axis = axes.get(key)
                    if axis is None:
                        axis = axes[key] = Row(cid)
                    axis.data = data
                    axis.ts_ns = ts
                    axis.count += 1
        self.bits, self.busy_s = bits, busy_s

    def load(self, now_ns: int) -> Tuple[float, float]:
        """(bits/s, share of the bus 0..1) over the last busload.WINDOW_S
        before `now_ns` (the source's clock); call it once per redraw."""
        return self._load.sample(now_ns / 1e9, self.bits, self.busy_s)

    # ------------------------------------------------------------ views
    def nodes(self, only: Optional[Iterable[int]] = None) -> List[int]:
        """The nodes that sent a frame, in order; with `only`, those in it."""
        keep = None if only is None else set(only)
        return [n for n in sorted(self.node_last) if keep is None or n in keep]

    def node_state(self, node: int) -> NodeState:
        """The node table's row of `node`: STATUS gives the stop, switches,
        button and every axis's state; STEPPER_STATUS / SERVO_STATUS (per
        motor) replace an axis's state and add its position."""
        out = NodeState()
        status = self.rows.get(can_id(_STATUS, node))
        if status is not None:
            v = status.values()
            if v:
                out.estop = "STOP" if v["estop_active"] else "-"
                out.limits = "".join(str(int(v["limit_switch%d" % i])) for i in range(AXES))
                out.button = str(int(v["button0"]))
                for kind in ("stepper", "servo"):
                    for i in range(AXES):
                        path = "%s_status%d" % (kind, i)
                        out.axes[(kind, i)] = (state_text("STATUS", path, v[path]), None)
        doors = self.rows.get(can_id(_DOORS, node))
        if doors is not None:
            v = doors.values()
            if v:
                out.doors = "".join(str(i) if v["door%d" % i] else "." for i in DOORS)
        for code, kind in AXIS_KINDS.items():
            ident, name = can_id(code, node), BY_CODE[code].name
            for (cid, motor), row in self.axes.items():
                if cid != ident:
                    continue
                v = row.values()
                if v:
                    out.axes[(kind, motor)] = (state_text(name, "status", v["status"]),
                                               v["position"])
        return out

    def message_rows(self, now_ns: int, sort: str = "node",
                     nodes: Optional[Iterable[int]] = None,
                     types: Optional[Iterable[int]] = None) -> List[Row]:
        """The message pane's rows of the nodes `nodes` and command types
        `types` (None: all), their rates brought up to `now_ns` (the
        source's clock), in
        the order `sort` (one of SORTS): by node, by type name, fastest
        first, most recent first."""
        node_set = None if nodes is None else set(nodes)
        type_set = None if types is None else set(types)
        rows = [r for r in self.rows.values()
                if (node_set is None or r.node in node_set)
                and (type_set is None or r.code in type_set)]
        for r in rows:
            r.update_rate(now_ns)
        if sort == "node":
            rows.sort(key=lambda r: (r.node, r.code))
        elif sort == "type":
            rows.sort(key=lambda r: (type_name(r.code), r.node))
        elif sort == "rate":
            rows.sort(key=lambda r: (-r.rate, r.node, r.code))
        elif sort == "recent":
            rows.sort(key=lambda r: -r.ts_ns)
        else:
            raise ValueError("sort is one of %s, not %r" % (", ".join(SORTS), sort))
        return rows
