"""What the sub-commands of `vartel` share: the error that ends a command
with one line, opening the host, the argument types and the options every
live command has, the parser form, the trace input, the output forms of a
frame (text_line, json_object), the stop signals and progress lines.

Every sub-command module imports this one; this module imports no
sub-command (nor the package's __init__).
"""
from __future__ import annotations

import argparse
import csv
import importlib
import io
import json
import shlex
import signal
import sys
from types import FrameType
from typing import Any, Callable, Dict, List, Optional, Sequence, Set

from .._extras import need
from ..config import command_line_default
from ..host import Host
from ..io.candump import LogFrame, format_frame
from ..io.formats import TraceError
from ..io.log_reader import LogReader
from ..protocol import NotOurs, decode, describe, flat, parse_types as _parse_types, to_dict
from ..wire import BROADCAST_NODE, CAN_EFF_FLAG, CAN_ERR_FLAG, CAN_RTR_FLAG, node_of, type_of


class CliError(Exception):
    """A one-line reason; main() prints it and exits 1."""


# main() prints these as one line and exits 1: a trace that cannot be read
# or written (vartel.io) is the command's failure as a CliError is.
FAILURES = (CliError, TraceError)


class BadArgument(argparse.ArgumentTypeError, ValueError):
    """A command-line value that does not read: argparse prints the message
    as the usage error (exit 2); a caller outside argparse catches it as the
    ValueError it also is."""


# ---------------------------------------------------------------------------
# The host


def open_host(args: argparse.Namespace, **kw: Any) -> Host:
    """A Host on args.channel: the native engine on that SocketCAN
    interface, or, with --interface, a python-can bus of that interface
    (shut down when the host closes). CliError when it cannot be opened."""
    channel, interface = args.channel, getattr(args, "interface", None)
    sim = getattr(args, "sim", None)
    if sim is not None:
        if interface is not None:
            raise CliError("--sim and --interface: one bus at a time")
        try:
            return Host.simulated(sim, extra_args=shlex.split(args.sim_args or ""),
                                  **{k: v for k, v in kw.items()
                                     if k not in ("rcvbuf_bytes", "reconnect")})
        except ValueError as e:
            raise CliError("--sim: %s" % e) from None
    if interface is None:
        try:
            return Host(channel, **kw)
        except OSError as e:
            raise CliError("cannot open %s: %s" % (channel, e.strerror or e)) from None
    can = need("can", "can", "--interface", CliError)
    try:
        bus = can.Bus(interface=interface, channel=channel, fd=True)
    except Exception as e:  # noqa: BLE001 - python-can raises many kinds
        raise CliError("cannot open %s bus %s: %s" % (interface, channel, e)) from None
    kw.pop("rcvbuf_bytes", None)  # a socket option of the native engine
    kw.pop("reconnect", None)  # the native engine's: a python-can bus is its own
    try:
        return Host(bus=bus, shutdown_bus=True, **kw)
    except BaseException:
        bus.shutdown()
        raise


# ---------------------------------------------------------------------------
# Argument types: each raises BadArgument (a usage error under argparse)


_NODES_HELP = "numbers 0-%d, ranges like 1-3" % BROADCAST_NODE


def parse_nodes(text: str) -> Set[int]:
    """'1,3-5' -> the set of node ids (0 to the broadcast node); BadArgument
    for anything else."""
    nodes: Set[int] = set()
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        lo, _, hi = part.partition("-")
        try:
            lo_n, hi_n = int(lo), int(hi or lo)
        except ValueError:
            raise BadArgument("bad node %r (%s)" % (part, _NODES_HELP)) from None
        if not 0 <= lo_n <= hi_n <= BROADCAST_NODE:
            raise BadArgument("bad node %r (%s)" % (part, _NODES_HELP))
        nodes.update(range(lo_n, hi_n + 1))
    return nodes


def nonneg_int(text: str) -> int:
    """A count: an integer 0 or more."""
    try:
        v = int(text)
    except ValueError:
        raise BadArgument("not a number: %r" % text) from None
    if v < 0:
        raise BadArgument("must be 0 or more: %r" % text)
    return v


def positive_seconds(text: str) -> float:
    """A duration or factor: a finite number above 0."""
    try:
        v = float(text)
    except ValueError:
        raise BadArgument("not a number: %r" % text) from None
    if not 0 < v < float("inf"):
        raise BadArgument("must be above 0: %r" % text)
    return v


def parse_node(text: str) -> int:
    """One node id that a request can address on its own: 0 up to, not
    including, the broadcast node."""
    v = nonneg_int(text)
    if v >= BROADCAST_NODE:
        raise BadArgument("node %d out of range 0-%d (%d addresses every node)"
                          % (v, BROADCAST_NODE - 1, BROADCAST_NODE))
    return v


def parse_types(text: str) -> Set[int]:
    """--types: command type names or codes (vartel.protocol.parse_types)."""
    try:
        return _parse_types(text)
    except ValueError as e:
        raise BadArgument(str(e)) from None


# ---------------------------------------------------------------------------
# The parser of a sub-command


class _HelpFormatter(argparse.RawDescriptionHelpFormatter):
    pass


def add_live_options(p: argparse.ArgumentParser) -> None:
    """--channel, --interface and --sim: where a live command opens its host
    (defaults: python-can's configuration, vartel.config)."""
    chosen = command_line_default()
    source = "" if chosen.source == "default" else ", from " + chosen.source.replace("%", "%%")
    p.add_argument("--channel", "-c", default=chosen.channel or "can0",
                   help="CAN interface (default: %(default)s" + source + ")")
    p.add_argument("--interface", "-i", metavar="NAME",
                   default=None if chosen.native else chosen.interface,
                   help="a python-can interface (virtual, udp_multicast, socketcand, "
                        "pcan, ...) whose bus CHANNEL names; default: SocketCAN through "
                        "the native engine")
    add_sim_options(p)


def add_sim_options(p: argparse.ArgumentParser) -> None:
    """--sim and --sim-args: simulated nodes in this process instead of a bus."""
    p.add_argument("--sim", metavar="NODES",
                   help="no bus: vartel-sim's nodes NODES (e.g. 1-4) in this process")
    p.add_argument("--sim-args", metavar="ARGS",
                   help="more vartel-sim options for --sim, one string "
                        "(e.g. '--nack-block 3 --silent 2')")


def add_bounded_options(p: argparse.ArgumentParser) -> None:
    """--count and --seconds: when a command that takes frames stops."""
    p.add_argument("--count", "-n", type=nonneg_int,
                   help="stop after N frames (default: no limit)")
    p.add_argument("--seconds", type=positive_seconds,
                   help="stop after S seconds (default: no limit)")


def add_filter_options(p: argparse.ArgumentParser) -> None:
    """--types and --nodes: the frames a command shows (see Filter)."""
    p.add_argument("--types", type=parse_types,
                   help="only these command types, names or codes, e.g. STATUS,ACKNOWLEDGE "
                        "(default: all, and frames that are not ours)")
    p.add_argument("--nodes", type=parse_nodes,
                   help="only these nodes, e.g. 1,3-5 (default: all)")


def command_parser(sub: Any, name: str, help_text: str, description: str,
                   examples: Sequence[str], **kwargs: Any) -> argparse.ArgumentParser:
    """The parser of sub-command `name` on the sub-parser set `sub`: its
    help line, its description and an epilog of examples."""
    parser: argparse.ArgumentParser = sub.add_parser(
        name, help=help_text, description=description,
        epilog="examples:\n" + "\n".join("  " + e for e in examples),
        formatter_class=_HelpFormatter, **kwargs)
    return parser


# ---------------------------------------------------------------------------
# Long-running commands


def stop_signals() -> List[signal.Signals]:
    """The signals that end a long-running command cleanly: SIGINT, SIGTERM
    and SIGHUP (a closed terminal or SSH session), unless SIGHUP is ignored
    (nohup: the command is meant to outlive its terminal)."""
    sigs: List[signal.Signals] = [signal.SIGINT, signal.SIGTERM]
    if signal.getsignal(signal.SIGHUP) != signal.SIG_IGN:
        sigs.append(signal.SIGHUP)
    return sigs


class StopOnSignal:
    """While active, stop_signals() only set `signum`: the loop that checks
    it ends at a frame boundary and the output stays whole. Outside the main
    thread (no handlers there) it does nothing."""

    def __init__(self) -> None:
        self.signum: Optional[int] = None
        self._old: Dict[signal.Signals, Any] = {}

    def __enter__(self) -> "StopOnSignal":
        for sig in stop_signals():
            try:
                self._old[sig] = signal.signal(sig, self._take)
            except ValueError:  # not the main thread
                break
        return self

    def _take(self, signum: int, _frame: Optional[FrameType]) -> None:
        self.signum = signum

    def __exit__(self, *exc: object) -> None:
        for sig, old in self._old.items():
            signal.signal(sig, old)


def say(text: str) -> None:
    """A progress or summary line on stderr; a terminal gone (a closed SSH
    session: EIO) does not stop the command from ending cleanly."""
    try:
        print(text, file=sys.stderr, flush=True)
    except OSError:
        pass


class Progress:
    """A progress bar of `total` blocks on stderr: tqdm's where it is
    installed, else a plain line."""

    def __init__(self, total: int) -> None:
        self.total = total
        self.bar: Any = None
        try:
            tqdm = importlib.import_module("tqdm")  # optional: a bar where installed
            self.bar = tqdm.tqdm(total=total, unit="block", file=sys.stderr, leave=True)
        except ImportError:
            pass
        self.done = 0

    def update(self, done: int, total: int) -> None:
        if self.bar is not None:
            self.bar.update(done - self.done)
        else:
            sys.stderr.write("\rblock %d/%d %3d%%" % (done, total, done * 100 // total))
            sys.stderr.flush()
        self.done = done

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
        else:
            sys.stderr.write("\n")


# ---------------------------------------------------------------------------
# Trace input


def open_trace(path: str, command: str, fmt: Optional[str] = None) -> LogReader:
    """The frames of the trace `path` ('-': a candump log on stdin) for the
    sub-command `command`, which names itself in the reports of unreadable
    lines on stderr. TraceError (a FAILURE) when it cannot be opened."""
    def report(text: str) -> None:
        print("vartel %s: %s" % (command, text), file=sys.stderr)
    return LogReader(path, fmt, report)


# ---------------------------------------------------------------------------
# Output of decoded frames (dump, decode)


def _stamp(ts_ns: Optional[int]) -> str:
    if ts_ns is None:
        return "(-)"
    sec, ns = divmod(int(ts_ns), 1000000000)
    return "(%010d.%06d)" % (sec, ns // 1000)


def text_line(ts_ns: Optional[int], channel: Optional[str], can_id: int, data: bytes, fd: bool,
              flags: int) -> str:
    """The text line of one frame: time, interface, then the decoded
    message, or the raw frame and why it is not ours."""
    head = "%s %s" % (_stamp(ts_ns), channel or "-")
    try:
        msg = decode(can_id, data, ts_ns)
    except NotOurs as e:
        return "%s %s  not ours: %s" % (head, format_frame(can_id, data, fd, flags), e.reason)
    return "%s %s" % (head, describe(msg))


def json_object(ts_ns: Optional[int], channel: Optional[str], can_id: int, data: bytes,
                fd: bool, flags: int) -> Dict[str, Any]:
    """The JSON object of one frame: timestamp_ns and channel first, then
    the decoded message (vartel.to_dict), or the raw frame and why it is not
    ours."""
    try:
        msg = decode(can_id, data, ts_ns)
    except NotOurs as e:
        return {"timestamp_ns": ts_ns, "channel": channel,
                "frame": format_frame(can_id, data, fd, flags), "not_ours": e.reason}
    d = to_dict(msg)
    out: Dict[str, Any] = {"timestamp_ns": None if ts_ns is None else d["timestamp_ns"],
                           "channel": channel}
    for key, value in d.items():
        if key not in out:
            out[key] = value
    return out


def line_writer(form: str, columns: Sequence[str]) -> Callable[[LogFrame], str]:
    """A function LogFrame -> its output line with its newline: `form`
    "text" text_line(), "json" json.dumps(json_object()), "csv" the row of
    flat(json_object()) under the header `columns`."""
    if form == "json":
        return lambda f: json.dumps(json_object(f.timestamp_ns, f.channel, f.can_id, f.data,
                                                f.fd, f.flags)) + "\n"
    if form == "csv":
        buf = io.StringIO()
        writer = csv.DictWriter(buf, columns, lineterminator="\n")

        def row(f: LogFrame) -> str:
            buf.seek(0)
            buf.truncate()
            writer.writerow(flat(json_object(f.timestamp_ns, f.channel, f.can_id, f.data, f.fd,
                                             f.flags)))
            return buf.getvalue()
        return row
    return lambda f: text_line(f.timestamp_ns, f.channel, f.can_id, f.data, f.fd,
                               f.flags) + "\n"


class Filter:
    """`types`/`nodes`: sets of codes and node ids (from --types/--nodes), or
    None for no filter on that part."""

    def __init__(self, types: Optional[Set[int]] = None,
                 nodes: Optional[Set[int]] = None) -> None:
        self.types = types
        self.nodes = nodes

    def passes(self, can_id: int) -> bool:
        """Frames that are not ours pass only without a filter."""
        if self.types is None and self.nodes is None:
            return True
        if can_id & (CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_ERR_FLAG):
            return False
        if self.types is not None and type_of(can_id) not in self.types:
            return False
        return self.nodes is None or node_of(can_id) in self.nodes
