"""`vartel scan`: one heartbeat, and every node that answers it."""
from __future__ import annotations

import argparse
import json
import sys
from typing import Any, TextIO

from .._bus import IN_PROCESS_HINT, in_process_only
from ..protocol import describe, to_dict
from ._common import CliError, add_live_options, command_parser, open_host, positive_seconds


def run(args: argparse.Namespace, out: TextIO) -> int:
    with open_host(args) as host:
        answers = host.heartbeat(timeout=args.timeout)
        if not answers and in_process_only(host.bus):
            raise CliError("no node answered on %s: %s" % (host.channel, IN_PROCESS_HINT))
    duplicates = answers.duplicates
    # Every answer is listed: two nodes on one id may differ in status.
    for node, msg in sorted(answers.every, key=lambda a: a[0]):
        if args.json:
            d = to_dict(msg)
            if node in duplicates:
                d["duplicate_id"] = True
            out.write(json.dumps(d) + "\n")
        else:
            out.write(describe(msg) + ("  (duplicate id)" if node in duplicates else "") + "\n")
    if not args.json:
        print("scan: %d node%s answered" % (len(answers), "" if len(answers) == 1 else "s"),
              file=sys.stderr)
    for node in sorted(duplicates):
        print("vartel scan: node id %d answered %d times: more than one node has that id"
              % (node, duplicates[node]), file=sys.stderr)
    return 1 if duplicates else 0


def add_parser(sub: Any) -> argparse.ArgumentParser:
    p = command_parser(sub, "scan", "list the nodes that answer a heartbeat",
                       "Sends one heartbeat and lists every STATUS answer. A node id that "
                       "answers more than once is marked and reported (exit 1): two nodes "
                       "share it.",
                       ["vartel scan", "vartel scan --timeout 1 --json"])
    add_live_options(p)
    p.add_argument("--timeout", type=positive_seconds, default=0.2,
                   help="seconds to wait for answers (default: 0.2)")
    p.add_argument("--json", action="store_true")
    p.set_defaults(func=run)
    return p
