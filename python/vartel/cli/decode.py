"""`vartel decode`: a trace decoded to text, JSON lines or CSV."""
from __future__ import annotations

import argparse
import csv
import json
from typing import Any, Iterable, List, Optional, TextIO

from ..export import annotate
from ..io.formats import FORMATS
from ..protocol import flat, flat_columns
from ._common import (CliError, Filter, add_filter_options, command_parser, json_object,
                      line_writer, open_trace, text_line)


def csv_columns(types: Optional[Iterable[int]]) -> List[str]:
    """The CSV header: the frame's own columns, then every field of the
    command types `types` (all without), then the raw frame's."""
    columns = ["timestamp_ns", "channel", "node", "command", "tag"]
    for name in flat_columns(types):
        if name not in columns:
            columns.append(name)
    return columns + ["frame", "not_ours"]


def run(args: argparse.Namespace, out: TextIO) -> int:
    filt = Filter(args.types, args.nodes)
    reader = open_trace(args.file, "decode", args.format)
    # From a pipe or terminal every line goes out at once (`candump -L can0 |
    # vartel decode -`); from a file the output is block buffered.
    follow = reader.interactive
    if args.annotate:  # code names and units (vartel/export/annotate.py)
        if args.csv:
            raise CliError("--annotate: for the text and the --json form only")
        plain = line_writer("json" if args.json else "text", ())
        try:
            for f in (f for f in reader if filt.passes(f.can_id)):
                out.write(annotate.frame_line(f, args.json) or plain(f))
                if follow:
                    out.flush()
        finally:
            reader.close()
        return reader.verdict()
    try:
        columns: List[str] = []
        if args.csv:
            columns = csv_columns(args.types)
            writer = csv.DictWriter(out, columns, lineterminator="\n")
            writer.writeheader()
        if reader.format == "candump" and not follow:
            form = "csv" if args.csv else "json" if args.json else "text"
            for text in reader.text_lines(filt, form, columns, line_writer(form, columns)):
                out.write(text)
            return reader.verdict()
        for f in reader:
            if not filt.passes(f.can_id):
                continue
            if args.csv:
                writer.writerow(flat(json_object(f.timestamp_ns, f.channel, f.can_id, f.data,
                                                 f.fd, f.flags)))
            elif args.json:
                out.write(json.dumps(json_object(f.timestamp_ns, f.channel, f.can_id, f.data,
                                                 f.fd, f.flags)) + "\n")
            else:
                out.write(text_line(f.timestamp_ns, f.channel, f.can_id, f.data, f.fd, f.flags)
                          + "\n")
            if follow:
                out.flush()
    finally:
        reader.close()
    return reader.verdict()


def add_parser(sub: Any) -> argparse.ArgumentParser:
    p = command_parser(sub, "decode", "decode a candump log",
                       "Decodes a candump log (the -L form, cansend syntax, or the default text "
                       "form) line by line. Unreadable lines are reported on stderr and skipped; "
                       "the exit status is then 1, as it is for an incomplete last line (a log "
                       "cut off) or a pcapng file cut inside a block.",
                       ["vartel decode run.log --types STATUS --nodes 1-3",
                        "vartel decode run.log --csv > run.csv",
                        "candump -L can0 | vartel decode - --json"])
    p.add_argument("file", help="log file, or - for stdin")
    p.add_argument("--format", choices=FORMATS,
                   help="trace format (default: from the file's suffix, else a candump log): "
                        + ", ".join(FORMATS))
    add_filter_options(p)
    form = p.add_mutually_exclusive_group()
    form.add_argument("--json", action="store_true", help="JSON lines (default: text)")
    form.add_argument("--csv", action="store_true",
                      help="CSV, one row per frame, a column per field of the types asked for")
    p.add_argument("--annotate", action="store_true",
                   help="text or JSON with the names of codes and the units of fields")
    p.set_defaults(func=run)
    return p
