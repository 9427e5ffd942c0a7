"""`vartel plot TRACE`: time series of decoded fields of a candump log.

    vartel plot motion.log --field STEPPER_STATUS.position --nodes 1,3 -o motion.png
    vartel plot motion.log --field STEPPER_STATUS.position --field SERVO_STATUS.position \\
        --twin -o motion.svg
    vartel plot motion.log --list

A field is `TYPE.field` with nested fields joined by dots
(`CFG_RESPONSE.stepper.microsteps`), as `vartel decode --csv` names its
columns. Each field gives one series per node, and per motor or instance
where the record has one. Time is seconds from the trace's first frame
(--absolute-time: the date and local time of day), --start/--stop cut a
window out of it. A discrete field (a flag, a bit-field, an enumeration, a
state or result code: from the table's facts) is drawn as steps, and where
its values have names (vartel.codes, the enumerations) the y axis and the
legend show them. Drawing uses matplotlib's Agg canvas (no display needed);
the format follows the output's extension (.png, .svg, .pdf).
"""
from __future__ import annotations

import argparse
import collections
import datetime
import functools
import re
import sys
from typing import (Any, Dict, Iterable, Iterator, List, NamedTuple, Optional, Sequence, Set,
                    TextIO, Tuple)

from .._extras import MissingExtra, need
from ..io.candump import LogError, LogFrame
from ..io.formats import format_or_candump
from ..io.traces import read_trace as _frames_of
from ..protocol import BY_CODE, BY_NAME, ENUMS, NAMED_CODES, VALUE_NAMES, NotOurs, decode, fields, flat
from ._common import BadArgument, command_parser, parse_nodes

# Units of fields, where the protocol defines one (docs/simulator.md).
UNITS = {
    "STEPPER_STATUS.position": "rev",
    "STEPPER_STATUS.send_position": "rev",
    "SERVO_STATUS.position": "deg",
    "PRESSURE_READ.pressure": "Pa",
    "TEMP_HUM_READ.temperature": "0.01 degC",
    "TEMP_HUM_READ.humidity": "0.01 %RH",
    "LOAD_CELL_READ.load_mv": "mV",
    "GPIO_READ.state": "bits",
}
# Fields that name which motor or instance of the node a frame is about.
SPLIT_BY = ("motor_id", "instance")


class PlotError(ValueError):
    """A field the trace cannot plot; the message lists the known ones."""


class Facts(NamedTuple):
    """What the command table says of a field (TYPE.path): `discrete` (a
    flag, a bit-field, an enumeration or a field of named codes: drawn as
    steps) and the names of its values ({code: name}, empty where it has
    none)."""
    discrete: bool
    names: Dict[int, str]


@functools.lru_cache(maxsize=None)
def field_facts(name: str) -> Facts:
    """The Facts of `name` ('STEPPER_STATUS.status', 'CFG_RESPONSE.type');
    a field the table does not know is continuous and unnamed."""
    type_name, _, path = name.partition(".")
    cmd = BY_NAME.get(type_name)
    if cmd is None:
        return Facts(False, {})
    record: Optional[Dict[str, Any]] = cmd.record
    desc: Optional[Dict[str, Any]] = None
    for part in path.split("."):
        desc = next((f for f in (record or {}).get("fields", []) if f["name"] == part), None)
        if desc is None:
            return Facts(False, {})
        record = desc.get("record")
    assert desc is not None
    code_set = VALUE_NAMES.get(type_name, {}).get(path)
    names = dict(NAMED_CODES.get(code_set, {})) if code_set else {}
    if desc["kind"] == "enum":
        names = dict(ENUMS.get(desc.get("enum") or "", {}))
    discrete = (bool(names) or desc["kind"] in ("bool", "enum")
                or (desc["kind"] == "unsigned" and desc["bit_width"] < 8))
    return Facts(discrete, names)


def _value(name: str, v: Any) -> Optional[float]:
    """A decoded value as the number drawn: numbers as they are, a named
    value (an enumeration's name) as its code; None for what is not a
    number (bytes, arrays, text without a code)."""
    if isinstance(v, (int, float)):
        return float(v)
    if isinstance(v, str):
        for code, text in field_facts(name).names.items():
            if text == v:
                return float(code)
    return None


# --start/--stop: ("rel", seconds from the first frame) or ("abs", ns since
# the epoch).
TimeBound = Tuple[str, float]


def parse_time(text: str) -> TimeBound:
    """--start/--stop: seconds from the trace's first frame ('12.5'), or an
    absolute time: '@1700000000.25' (seconds since the epoch, as date -d
    takes them) or a date and time ('2023-11-14 22:13:20.5', ISO 8601; local
    time unless it names its offset). BadArgument for anything else."""
    text = text.strip()
    number = text[1:] if text.startswith("@") else text
    try:
        seconds = float(number)
    except ValueError:
        seconds = None
    if seconds is not None:
        if not 0 <= seconds < float("inf"):
            raise BadArgument("must be 0 or more: %r" % text)
        return ("abs", seconds * 1e9) if text.startswith("@") else ("rel", seconds)
    # Python before 3.11 takes only 3 or 6 digits of a second, and no "Z".
    iso = re.sub(r"\.(\d{1,6})(?!\d)", lambda m: "." + m.group(1).ljust(6, "0"), text)
    iso = iso[:-1] + "+00:00" if iso.endswith(("Z", "z")) else iso
    try:
        when = datetime.datetime.fromisoformat(iso)
    except ValueError:
        raise BadArgument("not a time: %r (seconds from the first frame, @EPOCH_SECONDS or "
                          "YYYY-MM-DD HH:MM:SS[.ffffff])" % text) from None
    return ("abs", when.timestamp() * 1e9)


def _bound_ns(bound: Optional[TimeBound], t0: int) -> Optional[float]:
    if bound is None:
        return None
    kind, value = bound
    return t0 + value * 1e9 if kind == "rel" else value


class Series(NamedTuple):
    """One line: `field` (TYPE.name), `node`, `split_by` (the record's
    motor_id or instance field, None where it has neither) and `part` (its
    value), times in seconds from the trace's first frame, values as
    decoded."""

    field: str
    node: int
    split_by: Optional[str]
    part: Optional[int]
    times_s: List[float]
    values: List[float]


# (timestamp_ns, command name, node, flat fields) of one frame of ours
Decoded = Tuple[Optional[int], str, int, Dict[str, Any]]


def decoded(frames: Iterable[LogFrame]) -> Iterator[Decoded]:
    """(timestamp_ns, command name, node, flat fields) of every frame of
    ours, in trace order, one at a time."""
    for f in frames:
        try:
            msg = decode(f.can_id, f.data, f.timestamp_ns)
        except NotOurs:
            continue
        cmd = BY_CODE.get(int(msg.type))
        if cmd is None:
            continue
        yield f.timestamp_ns, cmd.name, msg.dst_id, flat(fields(msg))


def decoded_frames(frames: Iterable[LogFrame]) -> List[Decoded]:
    """decoded() as a list."""
    return list(decoded(frames))


class Collector:
    """What plot needs of a trace, taken frame by frame (memory grows with
    the points of the fields asked for, not with the trace): the plottable
    fields and the Series of `field_names` from `nodes` (None: all)."""

    def __init__(self, field_names: Iterable[str] = (),
                 nodes: Optional[Set[int]] = None, start: Optional[TimeBound] = None,
                 stop: Optional[TimeBound] = None) -> None:
        self.field_names = list(field_names)
        self.nodes = nodes
        self.found: Dict[str, List[Any]] = {}  # field: [set of nodes, frame count]
        self.lines: Dict[Tuple[str, int, Optional[int]], Series] = {}  # (field, node, part)
        self.t0: Optional[int] = None
        self.start, self.stop = start, stop
        self.window: Tuple[Optional[float], Optional[float]] = (None, None)  # ns, once t0 is known

    def first_frame(self, ts: Optional[int]) -> None:
        """The trace's first time stamp (of any frame): time 0."""
        if self.t0 is None and ts is not None:
            self.t0 = ts
            self.window = (_bound_ns(self.start, ts), _bound_ns(self.stop, ts))

    def add(self, ts: Optional[int], cmd: str, node: int, values: Dict[str, Any]) -> None:
        found = self.found
        for k, v in values.items():
            if k in SPLIT_BY or _value("%s.%s" % (cmd, k), v) is None:
                continue
            entry = found.get("%s.%s" % (cmd, k))
            if entry is None:
                entry = found["%s.%s" % (cmd, k)] = [set(), 0]
            entry[0].add(node)
            entry[1] += 1
        self.first_frame(ts)
        if not self.field_names or (self.nodes is not None and node not in self.nodes):
            return
        lo, hi = self.window
        if ts is not None and ((lo is not None and ts < lo) or (hi is not None and ts > hi)):
            return
        for name in self.field_names:
            type_name, _, key = name.partition(".")
            if type_name != cmd or key not in values:
                continue
            split_by = next((k for k in SPLIT_BY if k in values), None)
            part = values[split_by] if split_by else None
            s = self.lines.get((name, node, part))
            if s is None:
                s = self.lines[(name, node, part)] = Series(name, node, split_by, part, [], [])
            value = _value(name, values[key])
            if value is None:
                continue
            t0 = self.t0 or 0
            s.times_s.append(((ts or t0) - t0) / 1e9)
            s.values.append(value)

    def plottable(self) -> Dict[str, Tuple[Set[int], int]]:
        return collections.OrderedDict((k, (v[0], v[1])) for k, v in self.found.items())

    def series(self) -> List[Series]:
        """The Series, in the order asked; PlotError for a field not in the
        trace."""
        known = self.found
        for name in self.field_names:
            if name not in known:
                raise PlotError("unknown field %r (plottable in this trace: %s)"
                                % (name, ", ".join(sorted(known)) or "none"))
        return list(self.lines.values())


def _collect(decoded_items: Iterable[Decoded], field_names: Iterable[str] = (),
             nodes: Optional[Set[int]] = None) -> Collector:
    c = Collector(field_names, nodes)
    for item in decoded_items:
        c.add(*item)
    return c


def plottable(decoded_items: Iterable[Decoded]) -> Dict[str, Tuple[Set[int], int]]:
    """{field: (set of nodes, frame count)} of the numeric fields found."""
    return _collect(decoded_items).plottable()


def series(decoded_items: Iterable[Decoded], field_names: Iterable[str],
           nodes: Optional[Set[int]] = None) -> List[Series]:
    """The Series of each field (in the order asked), split by node and
    motor/instance. PlotError for a field not in the trace."""
    return _collect(decoded_items, field_names, nodes).series()


def _label(s: Series) -> str:
    """'STEPPER_STATUS.position node 2 motor 1': unique per Series; a field
    with named values adds the names of those it took ('(0 idle, 1
    moving)')."""
    part = ""
    if s.part is not None:
        part = " %s %d" % ((s.split_by or "").replace("_id", ""), s.part)
    names = field_facts(s.field).names
    seen = ", ".join("%d %s" % (v, names[v]) for v in sorted({int(x) for x in s.values})
                     if v in names)
    return "%s node %d%s%s" % (s.field, s.node, part, " (%s)" % seen if seen else "")


def _axis_label(names: Iterable[str]) -> str:
    parts = []
    for n in names:
        unit = UNITS.get(n)
        parts.append("%s (%s)" % (n, unit) if unit else n)
    return ", ".join(parts)


def _name_ticks(ax: Any, all_series: Sequence[Series], names: Sequence[str]) -> None:
    """Where every field on `ax` has named values, and the same names: its
    y ticks at the values drawn, labelled with their names."""
    tables = [field_facts(n).names for n in names]
    if not tables or not tables[0] or any(t != tables[0] for t in tables):
        return
    seen = sorted({int(v) for s in all_series if s.field in names for v in s.values})
    if seen:
        ax.set_yticks(seen)
        ax.set_yticklabels([tables[0].get(v, str(v)) for v in seen])


def figure(all_series: Iterable[Series], field_names: Sequence[str], twin: bool = False,
           title: Optional[str] = None, t0_ns: Optional[int] = None,
           steps: str = "auto") -> Any:
    """A matplotlib Figure (Agg canvas) with one line per Series: fields on
    one axis, or with `twin` the fields after the first on a right-hand
    axis of their own. With `t0_ns` (the trace's time 0) the x axis shows
    dates and local times instead of seconds. `steps`: "auto" draws the
    discrete fields (field_facts) as steps, "all" every field, "none" none."""
    canvas_agg = need("matplotlib.backends.backend_agg", "plot", "plotting").FigureCanvasAgg
    figure_cls = need("matplotlib.figure", "plot", "plotting").Figure

    all_series = list(all_series)
    fig = figure_cls(figsize=(9, 5))
    canvas_agg(fig)
    ax = fig.add_subplot(1, 1, 1)
    ax.set_xlabel("time (s)" if t0_ns is None else "local time")
    axes = {name: ax for name in field_names}
    right = None
    if twin and len(field_names) > 1:
        right = ax.twinx()
        for name in field_names[1:]:
            axes[name] = right
    ax.set_ylabel(_axis_label([n for n in field_names if axes[n] is ax]))
    if right is not None:
        right.set_ylabel(_axis_label(field_names[1:]))
    styles = ["-", "--", ":", "-."]
    colour = 0
    for s in all_series:
        style = styles[field_names.index(s.field) % len(styles)]
        stepped = steps == "all" or (steps == "auto" and field_facts(s.field).discrete)
        xs: List[Any] = list(s.times_s)
        if t0_ns is not None:
            xs = [datetime.datetime.fromtimestamp(t0_ns / 1e9 + t) for t in s.times_s]
        axes[s.field].plot(xs, s.values, style, marker=".", markersize=3,
                           drawstyle="steps-post" if stepped else "default",
                           label=_label(s), color="C%d" % (colour % 10))
        colour += 1
    handles, labels = [], []
    for a in [ax] + ([right] if right is not None else []):
        _name_ticks(a, all_series, [n for n in field_names if axes[n] is a])
        h, lab = a.get_legend_handles_labels()
        handles += h
        labels += lab
    if handles:
        ax.legend(handles, labels, loc="best", fontsize="small")
    ax.grid(True, alpha=0.3)
    if t0_ns is not None:
        fig.autofmt_xdate()
    if title:
        ax.set_title(title)
    fig.tight_layout()
    return fig


def read_trace(path: str) -> Iterator[LogFrame]:
    """The frames of a trace, streamed: a candump log (any name without
    another format's suffix) or any format vartel.io.traces reads."""
    return _frames_of(path, format_or_candump(path))


def run(args: argparse.Namespace, out: TextIO) -> int:
    if not args.list:
        if not args.field:
            return _fail("name at least one --field (see --list)")
        if not args.output:
            return _fail("name the output file with -o (.png, .svg, .pdf)")
        try:  # told before a long trace is read
            need("matplotlib", "plot", "plotting")
        except MissingExtra as e:
            return _fail(str(e))
    nodes = args.nodes
    try:
        if isinstance(nodes, str):  # a namespace built by hand
            nodes = parse_nodes(nodes)
    except ValueError as e:
        return _fail(str(e))
    if args.start is not None and args.stop is not None and args.start[0] == args.stop[0] \
            and args.stop[1] <= args.start[1]:
        return _fail("--stop must come after --start")
    collector = Collector([] if args.list else args.field, nodes or None, args.start, args.stop)

    def stamped(frames: Iterable[LogFrame]) -> Iterator[LogFrame]:
        for f in frames:  # time 0 is the first frame's, ours or not
            collector.first_frame(f.timestamp_ns)
            yield f
    try:
        for item in decoded(stamped(read_trace(args.trace))):
            collector.add(*item)
    except OSError as e:
        return _fail("cannot read %s: %s" % (args.trace, e.strerror or e))
    except LogError as e:
        return _fail("%s line %d: %s" % (args.trace, e.lineno, e.reason))
    except ValueError as e:  # traces.TraceError: another format, unreadable
        return _fail(str(e))
    if args.list:
        found = collector.plottable()
        width = max([len(name) for name in found] + [0])
        for name, (found_nodes, count) in found.items():
            unit = UNITS.get(name)
            out.write("%-*s  %-12s nodes %-12s %d frames\n"
                      % (width, name, "[%s]" % unit if unit else "",
                         ",".join(str(n) for n in sorted(found_nodes)), count))
        return 0
    try:
        got = collector.series()
    except ValueError as e:
        return _fail(str(e))
    if not got:
        window = ""
        if args.start is not None or args.stop is not None:
            window = " between --start and --stop"
        return _fail("no frames of %s from nodes %s in %s%s"
                     % (", ".join(args.field),
                        ",".join(str(n) for n in sorted(nodes)) if nodes else "any",
                        args.trace, window))
    if args.absolute_time and collector.t0 is None:
        return _fail("%s has no time stamps for --absolute-time" % args.trace)
    fig = figure(got, args.field, twin=args.twin, title=args.title,
                 t0_ns=collector.t0 if args.absolute_time else None, steps=args.steps)
    try:
        fig.savefig(args.output, dpi=args.dpi)
    except (OSError, ValueError) as e:
        return _fail("cannot write %s: %s" % (args.output, getattr(e, "strerror", None) or e))
    print("plot: %d series, %d points -> %s"
          % (len(got), sum(len(s.values) for s in got), args.output), file=sys.stderr)
    return 0


def _fail(text: str) -> int:
    print("vartel plot: %s" % text, file=sys.stderr)
    return 1


def add_parser(sub: Any) -> argparse.ArgumentParser:
    p = command_parser(
        sub, "plot", "plot decoded fields of a trace",
        "Draws time series of decoded fields (units from the command table) from a "
        "trace in any format decode reads, one series per node and motor, into a PNG, "
        "SVG or PDF file. --list names the fields the trace holds.",
        ["vartel plot run.log --list",
         "vartel plot run.log --field STEPPER_STATUS.position --nodes 1,3 -o motion.png",
         "vartel plot run.blf -f PRESSURE_READ.pressure -f TEMP_HUM_READ.temperature "
         "--twin -o env.svg",
         "vartel plot run.log -f STATUS.estop_active -f STEPPER_STATUS.status --start 10 "
         "--stop 25 --absolute-time -o estop.png"])
    p.add_argument("trace", help="trace file: candump log, pcapng, or python-can's "
                                 "ASC, BLF, CSV, SQLite, TRC")
    p.add_argument("--field", "-f", action="append",
                   help="TYPE.field to plot, e.g. STEPPER_STATUS.position (repeatable)")
    p.add_argument("--nodes", type=parse_nodes, help="only these nodes, e.g. 1,3-5 (default: all)")
    p.add_argument("--twin", action="store_true",
                   help="fields after the first on a second y axis")
    p.add_argument("--start", type=parse_time, metavar="TIME",
                   help="leave out the frames before TIME: seconds from the trace's first "
                        "frame (12.5), @EPOCH_SECONDS, or a local date and time "
                        "('2023-11-14 22:13:20.5'); default: the first frame")
    p.add_argument("--stop", type=parse_time, metavar="TIME",
                   help="leave out the frames after TIME (as --start); default: the last")
    p.add_argument("--absolute-time", action="store_true",
                   help="x axis in dates and local times instead of seconds from the first "
                        "frame")
    p.add_argument("--steps", choices=("auto", "all", "none"), default="auto",
                   help="step lines: auto for the discrete fields (flags, bit-fields, "
                        "enumerations, state and result codes), all, or none (default: auto)")
    p.add_argument("--list", action="store_true", help="list the plottable fields and stop")
    p.add_argument("-o", "--output", help="output file: .png, .svg or .pdf")
    p.add_argument("--title", help="plot title")
    p.add_argument("--dpi", type=int, default=100, help="resolution of a PNG (default: 100)")
    p.set_defaults(func=run)
    return p
