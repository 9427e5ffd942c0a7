"""`vartel dump`: the live decoded view of the bus, a line (or a JSON
object) per frame."""
from __future__ import annotations

import argparse
import json
import time
from typing import Any, Callable, Iterator, Optional, TextIO

from ..host import Host
from ..io.candump import is_fd
from ._common import (Filter, add_bounded_options, add_filter_options, add_live_options,
                      command_parser, json_object, open_host, text_line)


def raw_frames(host: Host, args: argparse.Namespace,
               keep: Optional[Callable[[Any], bool]] = None,
               ready: Optional[Callable[[], None]] = None) -> Iterator[Any]:
    """Raw frames (vartel.RawFrame) for which `keep(frame)` is true (all
    without it), until --count of them or --seconds have passed. `ready()`
    is called once the subscription takes frames."""
    deadline = time.monotonic() + args.seconds if args.seconds else None
    got = 0
    with host.subscribe(raw=True) as sub:
        if ready is not None:
            ready()
        while args.count is None or got < args.count:
            wait = 0.2
            if deadline is not None:
                wait = min(wait, deadline - time.monotonic())
                if wait <= 0:
                    return
            frame = sub.receive(timeout=wait)
            if frame is None or (keep is not None and not keep(frame)):
                continue
            got += 1
            yield frame


def run(args: argparse.Namespace, out: TextIO) -> int:
    filt = Filter(args.types, args.nodes)
    with open_host(args) as host:
        for f in raw_frames(host, args, keep=lambda f: filt.passes(f.can_id)):
            fd = is_fd(f)
            if args.json:
                line = json.dumps(json_object(f.timestamp_ns, args.channel, f.can_id, f.data, fd,
                                              f.flags))
            else:
                line = text_line(f.timestamp_ns, args.channel, f.can_id, f.data, fd, f.flags)
            out.write(line + "\n")
            out.flush()
    return 0


def add_parser(sub: Any) -> argparse.ArgumentParser:
    p = command_parser(sub, "dump", "live decoded view",
                       "Prints every frame on the interface decoded, one line each (or one JSON "
                       "object with --json), until --count, --seconds or Ctrl-C; ends with the "
                       "count of frames shown on stderr.",
                       ["vartel dump --types STEPPER_STATUS --nodes 1-3",
                        "vartel dump --seconds 5 --json > frames.jsonl"])
    add_live_options(p)
    add_bounded_options(p)
    add_filter_options(p)
    p.add_argument("--json", action="store_true", help="one JSON object per line")
    p.set_defaults(func=run)
    return p
