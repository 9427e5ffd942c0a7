"""`vartel export`: the protocol as a description file that CAN tools read
(DBC, KCD), generated from the command table.

    from vartel import export
    text = export.render("dbc", types={2, 3}, nodes=[1, 2])

The sub-command only parses its options and calls `render`.
"""
from __future__ import annotations

import argparse
import sys
from typing import Any, Callable, Dict, Optional, Sequence, Set, TextIO

from . import dbc, kcd, layout

__all__ = ["FORMATS", "render", "add_parser", "run", "layout", "dbc", "kcd"]

FORMATS: Dict[str, Callable[[layout.Protocol], str]] = {"dbc": dbc.render, "kcd": kcd.render}


def render(fmt: str, types: Optional[Set[int]] = None,
           nodes: Optional[Sequence[int]] = None) -> str:
    """The description in format `fmt` ("dbc" or "kcd") of the command types
    `types` (codes; all without) at the nodes `nodes` (0-31; all without)."""
    return FORMATS[fmt](layout.build(types, nodes))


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


def add_parser(sub: Any) -> Any:
    """The `export` sub-command on an argparse sub-parser set."""
    from ..cli import _common as cli  # noqa: PLC0415
    p = cli.command_parser(
        sub, "export", "write the protocol as a DBC or KCD description",
        "Writes a description of every message of the protocol (each command type at each "
        "node) for CAN tools: a DBC file (Vector, PCAN, Kvaser, SavvyCAN, cantools, "
        "canmatrix) or a KCD file (Kayak, canmatrix). Generated from the command table.",
        ["vartel export --format dbc -o vartel.dbc",
         "vartel export --format kcd --nodes 1-4 --types STATUS,STEPPER_STATUS -o fleet.kcd"])
    p.add_argument("--format", choices=sorted(FORMATS), default="dbc",
                   help="description format (default: dbc)")
    p.add_argument("--types", type=cli.parse_types,
                   help="only these command types, names or codes (default: all)")
    p.add_argument("--nodes", type=cli.parse_nodes,
                   help="only these nodes, e.g. 1,3-5 (default: 0-31)")
    p.add_argument("-o", "--output", help="file to write (default: stdout)")
    p.set_defaults(func=run)
    return p
