"""`vartel convert`: the frames of a trace copied into another format."""
from __future__ import annotations

import argparse
from typing import Any, TextIO

from ..io.formats import FORMATS, TraceError
from ..io.traces import TraceWriter, output_format
from ._common import CliError, command_parser, open_trace, say


def run(args: argparse.Namespace, out: TextIO) -> int:
    reader = open_trace(args.input, "convert", args.input_format)
    fmt = output_format(args.output, args.output_format)
    if args.output == "-" and fmt != "candump":
        raise CliError("convert writes %s to a file, not stdout" % fmt)
    read = 0
    try:
        # Into a temporary file beside the target, renamed at the end: a
        # refused frame or an unreadable input leaves the target as it was.
        with TraceWriter(args.output, fmt) as writer:
            for f in reader:
                read += 1
                writer.write(f)
    except OSError as e:
        raise CliError("cannot write %s: %s" % (args.output, e.strerror or e)) from None
    except TraceError as e:
        raise TraceError("%s (nothing written to %s)" % (e, args.output)) from None
    finally:
        reader.close()
    say("convert: %d frames read, %d written, %s -> %s" % (read, writer.written, reader.format,
                                                           fmt))
    for note in writer.notes():
        say("vartel convert: %s" % note)
    return reader.verdict()


def add_parser(sub: Any) -> argparse.ArgumentParser:
    p = command_parser(sub, "convert", "copy a trace into another format",
                       "Reads a trace (candump log, python-can's ASC, BLF, CSV, SQLite, TRC, or "
                       "pcapng) and writes its frames in another format, chosen by the output's "
                       "suffix or --to (.gz, .bz2, .xz after it: compressed). A frame the output "
                       "cannot hold as it is goes in its nearest faithful form, counted in one "
                       "line at the end, or is refused (TRC: CAN FD); the output is written "
                       "whole or not at all.",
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
