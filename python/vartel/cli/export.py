"""`vartel export`: the protocol as a DBC or KCD description
(vartel.export.render)."""
from __future__ import annotations

import argparse
import sys
from typing import Any, TextIO

from ..export import FORMATS, render
from ..wire import BROADCAST_NODE
from ._common import command_parser, parse_nodes, parse_types


def run(args: argparse.Namespace, out: TextIO) -> int:
    text = render(args.format, args.types, sorted(args.nodes) if args.nodes else None)
    if args.output in (None, "-"):
        out.write(text)
        return 0
    try:
        with open(args.output, "w", encoding="ascii" if args.format == "dbc" else "utf-8",
                  newline="\n") as fh:
            fh.write(text)
    except OSError as e:
        print("vartel export: cannot write %s: %s" % (args.output, e.strerror), file=sys.stderr)
        return 1
    return 0


def add_parser(sub: Any) -> argparse.ArgumentParser:
    p = command_parser(
        sub, "export", "write the protocol as a DBC or KCD description",
        "Writes a description of every message of the protocol (each command type at each "
        "node) for CAN tools: a DBC file (Vector, PCAN, Kvaser, SavvyCAN, cantools, "
        "canmatrix) or a KCD file (Kayak, canmatrix). Generated from the command table.",
        ["vartel export --format dbc -o vartel.dbc",
         "vartel export --format kcd --nodes 1-4 --types STATUS,STEPPER_STATUS -o fleet.kcd"])
    p.add_argument("--format", choices=sorted(FORMATS), default="dbc",
                   help="description format (default: dbc)")
    p.add_argument("--types", type=parse_types,
                   help="only these command types, names or codes (default: all)")
    p.add_argument("--nodes", type=parse_nodes,
                   help="only these nodes, e.g. 1,3-5 (default: 0-%d)" % BROADCAST_NODE)
    p.add_argument("-o", "--output", help="file to write (default: stdout)")
    p.set_defaults(func=run)
    return p
