"""`vartel convert`: the frames of a trace copied into another format."""
from __future__ import annotations

import argparse
import sys
from typing import Any, TextIO

from ..io.formats import FORMATS, format_or_candump
from ..io.traces import TraceWriter
from ._common import CliError, command_parser, open_trace


def run(args: argparse.Namespace, out: TextIO) -> int:
    reader = open_trace(args.input, "convert", args.input_format)
    fmt = format_or_candump(args.output, args.output_format)
    if args.output == "-" and fmt != "candump":
        raise CliError("convert writes %s to a file, not stdout" % fmt)
    try:
        writer = TraceWriter(args.output, fmt)
    except OSError as e:
        reader.close()
        raise CliError("cannot write %s: %s" % (args.output, e.strerror or e)) from None
    except BaseException:
        reader.close()
        raise
    try:
        for f in reader:
            writer.write(f)
    finally:
        writer.close()
        reader.close()
    print("convert: %d frames, %s -> %s" % (writer.count, reader.format, fmt), file=sys.stderr)
    return reader.verdict()


def add_parser(sub: Any) -> argparse.ArgumentParser:
    p = command_parser(sub, "convert", "copy a trace into another format",
                       "Reads a trace (candump log, python-can's ASC, BLF, CSV, SQLite, TRC, or "
                       "pcapng) and writes its frames in another format, chosen by the output's "
                       "suffix or --to. A format that cannot hold a frame (TRC: CAN FD) is an "
                       "error, not a silent drop.",
                       ["vartel convert run.log run.pcapng   # then: tshark -r run.pcapng",
                        "vartel convert bench.asc bench.log"])
    p.add_argument("input", help="trace to read ('-': a candump log on stdin)")
    p.add_argument("output", help="trace to write ('-': a candump log on stdout)")
    p.add_argument("--from", dest="input_format", choices=FORMATS,
                   help="input format (default: from the suffix, else candump)")
    p.add_argument("--to", dest="output_format", choices=FORMATS,
                   help="output format (default: from the suffix, else candump)")
    p.set_defaults(func=run)
    return p
