"""`vartel monitor`: a full-screen live view of the fleet on one interface.

    vartel monitor [--channel can0] [--no-scan] [--bitrate 500k] [--data-bitrate 2M]
    vartel monitor --replay TRACE [--speed X]

The screen (curses, from the standard library: no dependency beyond
Python, works over SSH in any terminal that has a terminfo entry):

  * the node table: one row per node that sent a frame (a heartbeat at
    start asks every node to answer), with its emergency stop, limit
    switches, button, doors, each axis's state and position and the age of
    its last frame;
  * the message pane: one row per node and command type with the latest
    decoded fields (decoded through the protocol table, so a new type shows
    by itself), frames per second and count; a field that changed is shown
    in reverse video for a while;
  * the bus line: frames received and sent, kernel and queue drops, error
    frames, the interface's state; the load line: bits/s and the share of
    the bus at the given bit rates, counted as canbusload counts;
  * the command pane: commands to the selected node and the answers.

Frames are taken in batches from a raw subscription of `vartel.Host`; per
frame the monitor only counts and keeps the latest bytes per row. Decoding
happens at redraw, at a fixed rate, for the rows on screen.

The modules: `model` (the fleet: what the frames say; no terminal, no bus),
`sources` (the live bus, a replayed trace), `screen` (curses, keys,
commands). This one holds the sub-command: its arguments and `run`.
"""
from __future__ import annotations

import argparse
import curses
import logging
import signal
import sys
from types import FrameType
from typing import Any, Dict, List, Optional, Union

from .._common import (CliError, add_live_options, command_parser, open_host, parse_nodes,
                       positive_seconds, stop_signals)
from .busload import DEFAULT_BITRATE, DEFAULT_DATA_BITRATE, BitTimes, parse_bitrate
from .screen import Monitor
from .sources import LiveSource, ReplaySource, Source, read_error

_ended_by: List[int] = []  # the signal that ended the screen


def _terminate(signum: int, frame: Optional[FrameType]) -> None:
    _ended_by.append(signum)
    raise SystemExit(128 + signum)


def run(args: argparse.Namespace) -> int:
    """The `monitor` sub-command: 0 on quit, 1 with a reason on stderr when
    the interface failed or could not be opened."""
    source: Source
    if args.replay:
        try:
            source = ReplaySource(args.replay, args.speed)
        except (OSError, ValueError) as e:  # ValueError: LogError, TraceError
            print("vartel monitor: %s" % read_error(args.replay, e), file=sys.stderr)
            return 1
    else:
        try:
            source = LiveSource(args, open_host, scan=not args.no_scan)
        except CliError as e:
            print("vartel monitor: %s" % e, file=sys.stderr)
            return 1
    if not sys.stdout.isatty():
        source.close()
        print("vartel monitor: needs a terminal (use `vartel dump` in pipes)", file=sys.stderr)
        return 1
    # SIGTERM and SIGHUP (a closed SSH session) end it as q does, through
    # curses.wrapper's restore of the terminal; exit 128 + the signal.
    old: Dict[int, Union[Any, int, None]] = {
        sig: signal.signal(sig, _terminate) for sig in stop_signals() if sig != signal.SIGINT}
    mon = Monitor(source, parse_nodes, BitTimes(args.bitrate, args.data_bitrate))
    if sys.stderr.isatty():
        # The bus line says where the link stands; the host's warnings (the
        # link gone and back) would tear the screen.
        logging.getLogger("vavazuve").setLevel(logging.ERROR)
    try:
        failure = curses.wrapper(mon.run)
    except curses.error:
        # Restoring a terminal that is gone fails; there is nothing to restore.
        if _ended_by:
            raise SystemExit(128 + _ended_by[0]) from None
        if not mon.hung_up:
            raise
        failure = "the terminal hung up"
    finally:
        for sig, handler in old.items():
            signal.signal(sig, handler)
        source.close()
    if failure:
        try:
            print("vartel monitor: %s" % failure, file=sys.stderr)
        except OSError:
            pass  # stderr was the terminal that hung up
        return 1
    return 0


def _bitrate(text: str) -> int:
    try:
        return parse_bitrate(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def add_parser(sub: Any) -> argparse.ArgumentParser:
    """Adds `monitor` to the sub-command parsers `sub`."""
    p: argparse.ArgumentParser = command_parser(
        sub, "monitor", "full-screen live view of the fleet, with commands",
        "Shows the fleet on one screen, redrawn at a fixed rate: a row per node (emergency "
        "stop, limit switches, buttons, doors, each axis), the latest decoded fields per "
        "node and type with their rate, and the bus counts; the command pane sends to the "
        "selected node and shows its answer. Keys: ? in the program. Needs a terminal.",
        ["vartel monitor", "vartel monitor -c can1 --no-scan", "vartel monitor --sim 1-4",
         "vartel monitor --replay run.log --speed 4"])
    add_live_options(p)
    p.add_argument("--no-scan", action="store_true", help="no heartbeat at start")
    p.add_argument("--replay", metavar="TRACE",
                   help="show a trace (any format decode reads) instead of a bus")
    p.add_argument("--speed", type=positive_seconds, default=1.0,
                   help="replay time factor, 2 = twice as fast (default: 1)")
    p.add_argument("--bitrate", type=_bitrate, default=DEFAULT_BITRATE, metavar="BIT/S",
                   help="the bus's nominal bit rate, for the load line (500k, 1M; default 500k)")
    p.add_argument("--data-bitrate", type=_bitrate, default=DEFAULT_DATA_BITRATE,
                   metavar="BIT/S", help="the data phase's bit rate of CAN FD frames with "
                   "bit rate switch, for the load line (default 2M)")
    p.set_defaults(func=lambda args, out: run(args))
    return p
