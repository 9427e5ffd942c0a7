"""`python3 -m vartel COMMAND ...`: traffic tools on the can-utils formats.

    dump     live decoded view of the bus (text or --json lines)
    record   write the traffic as a candump -L log (canplayer reads it), or
             pcapng (Wireshark), ASC, BLF, CSV, SQLite, TRC
    decode   decode a trace (candump, or python-can's formats) to text, JSON or CSV
    replay   send a trace back with its original timing
    convert  copy a trace into another format
    scan     heartbeat; list the nodes that answer with their status
    export   the protocol as a DBC or KCD description for CAN tools
    flash    firmware update of one node through its bootloader
    monitor  full-screen live view of the fleet, with a command pane
    plot     time series of decoded fields of a log, to PNG/SVG
    sim      start the bundled node simulator on an interface
    wireshark  the Wireshark dissector: where it is, --install into the plugin folder

Results go to stdout; progress, warnings and errors to stderr. Every
command exits 0 on success, 1 with a one-line reason on bad input or a
failed operation, 2 on a usage error.

Each sub-command is a module here (dump.py, record.py, ...: `run(args, out)`
and `add_parser(sub)`); what they share is in _common.py, which imports none
of them. The file formats are vartel.io's.
"""
from __future__ import annotations

import argparse
import io
import logging
import os
import sys
from typing import Any, List, Optional, TextIO, cast

from .._logging import route_logging
from .._version import __version__
from . import (convert, decode, dump, export, flash, image, monitor, plot, record, replay, scan, sim,
               wireshark)
from ._common import FAILURES

# In the order of `vartel --help`.
COMMANDS = (dump, record, decode, replay, convert, scan, flash, image, export, monitor, plot,
            sim, wireshark)


def build_parser() -> argparse.ArgumentParser:
    ap = argparse.ArgumentParser(prog="vartel", description=(__doc__ or "").splitlines()[0])
    ap.add_argument("--version", action="version", version="vartel " + __version__)
    ap.add_argument("--log-level", default="warning",
                    choices=["debug", "info", "warning", "error"],
                    help="library log lines at or above this level go to stderr "
                         "(default: warning)")
    sub = ap.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True
    for command in COMMANDS:
        cast(Any, command).add_parser(sub)
    return ap


def _quiet_closed_stdout() -> None:
    """After a closed pipe on stdout: later writes and the flush at exit go
    to /dev/null, so no second error is printed."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError, io.UnsupportedOperation):
        pass


def main(argv: Optional[List[str]] = None, out: Optional[TextIO] = None) -> int:
    """The `vartel` command: the exit status of the sub-command in `argv`
    (sys.argv without), its results written to `out` (stdout without)."""
    out = out or sys.stdout
    parser = build_parser()
    args = parser.parse_args(argv)
    # The native code's log lines go to Python's logging, on stderr: stdout
    # carries only the command's own output.
    logging.basicConfig(stream=sys.stderr, level=getattr(logging, args.log_level.upper()),
                        format="%(name)s %(levelname)s: %(message)s")
    route_logging("vavazuve")
    try:
        rc: int = args.func(args, out)
        out.flush()
        return rc
    except BrokenPipeError:
        # `vartel decode log | head`: the reader has enough; stop quietly.
        _quiet_closed_stdout()
        return 0
    except FAILURES as e:
        print("vartel %s: %s" % (args.command, e), file=sys.stderr)
        return 1
    except OSError as e:  # the bus failed under a live command
        print("vartel %s: %s" % (args.command, e.strerror or e), file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
