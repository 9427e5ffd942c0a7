"""What the sub-commands of `vartel` share: the error that ends a command
with one line, opening the host, the argument types and the parser form.

Every sub-command module imports this one; this module imports no
sub-command (nor the package's __init__).
"""
from __future__ import annotations

import argparse
import signal
from typing import Any, List, Sequence, Set

from .._extras import need
from ..host import Host
from ..protocol import parse_types as _parse_types
from ..wire import BROADCAST_NODE


class CliError(Exception):
    """A one-line reason; main() prints it and exits 1."""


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
    sigs = [signal.SIGINT, signal.SIGTERM]
    if signal.getsignal(signal.SIGHUP) != signal.SIG_IGN:
        sigs.append(signal.SIGHUP)
    return sigs
