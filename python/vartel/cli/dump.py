"""`vartel dump`: the live decoded view of the bus, a line (or a JSON
object) per frame, with candump's identifier filters, the direction of
each frame and its raw bytes where asked; `dump: N frames` on stderr at the
end, however it ends (--count, --seconds, SIGINT, SIGTERM, SIGHUP)."""
from __future__ import annotations

import argparse
import json
import time
from typing import (Any, Callable, Iterator, List, NamedTuple, Optional, Sequence, TextIO,
                    Tuple)

from ..host import Host
from ..io.candump import format_frame, is_fd
from ..protocol import BY_CODE
from ..wire import (CAN_EFF_FLAG, CAN_EFF_MASK, CAN_ERR_FLAG, CAN_RTR_FLAG, CAN_SFF_MASK,
                    type_of)
from ._common import (BadArgument, Filter, StopOnSignal, add_bounded_options, add_filter_options,
                      add_live_options, command_parser, json_object, open_host, say, text_line)

# The identifier bits a filter compares: the kernel's CAN_RAW_FILTER takes
# the extended and remote flags into the comparison, never the error flag
# (candump clears it from every mask).
_FILTER_BITS = CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_EFF_MASK

FILTER_HELP = """\
identifier filters, as candump takes them (hex):
  ID:MASK   frames whose identifier & MASK == ID & MASK
  ID~MASK   frames whose identifier & MASK != ID & MASK
A frame passes when any filter matches (candump -j: all of them, --join).
An ID of 8 digits is an extended (29-bit) one, as in candump; a MASK
compares the extended and remote flags only where it has their bits
(0x80000000, 0x40000000), so 123:7FF also passes the extended id 00000123,
as the kernel's filter does (123:C00007FF takes the standard frame only).
Filters come with --filter (repeatable, or comma-separated) or after the
interface, candump's way: --channel can0,123:7FF,400~700. They apply
together with --types and --nodes: a frame must pass both."""


class IdFilter(NamedTuple):
    """candump's `ID:MASK` (inverted: `ID~MASK`): passes(can_id) is true for
    frames whose identifier (SocketCAN's, with its flag bits) agrees with
    `can_id` in the bits of `mask`, or for `inverted` ones disagrees."""
    can_id: int
    mask: int
    inverted: bool

    def passes(self, frame_id: int) -> bool:
        same = (frame_id & self.mask) == (self.can_id & self.mask)
        return same != self.inverted

    def __str__(self) -> str:
        ident = self.can_id & ~CAN_EFF_FLAG
        return "%s%s%X" % ("%08X" % ident if self.can_id & CAN_EFF_FLAG else "%03X" % ident,
                           "~" if self.inverted else ":", self.mask)


def parse_filter(text: str) -> IdFilter:
    """'123:7FF', '00000123:1FFFFFFF' or '400~700' -> IdFilter; BadArgument
    for anything else."""
    text = text.strip()
    sep = ":" if ":" in text else "~"
    ident, found, mask = text.partition(sep)
    try:
        if not found or not ident or not mask:
            raise ValueError
        can_id, can_mask = int(ident, 16), int(mask, 16)
    except ValueError:
        raise BadArgument("bad filter %r (ID:MASK or ID~MASK in hex, e.g. 123:7FF)"
                          % text) from None
    if not 0 <= can_id <= CAN_EFF_MASK or not 0 <= can_mask <= 0xFFFFFFFF:
        raise BadArgument("bad filter %r: an identifier is 0-1FFFFFFF, a mask 0-FFFFFFFF" % text)
    if len(ident) == 8:
        can_id |= CAN_EFF_FLAG
    can_mask &= _FILTER_BITS
    if can_mask & CAN_EFF_FLAG and not can_id & CAN_EFF_FLAG:
        # The kernel's rule for a standard id that asks for the extended
        # flag: the standard frame only, on its 11 bits.
        can_mask &= CAN_SFF_MASK | CAN_EFF_FLAG | CAN_RTR_FLAG
    return IdFilter(can_id, can_mask, sep == "~")


def parse_filters(text: str) -> List[IdFilter]:
    """A comma-separated list of filters (parse_filter)."""
    got = [parse_filter(part) for part in text.split(",") if part.strip()]
    if not got:
        raise BadArgument("no filter in %r" % text)
    return got


class IdFilters:
    """Several IdFilters: a frame passes when any passes (`join`: all); no
    filter passes every frame."""

    def __init__(self, filters: Sequence[IdFilter], join: bool = False) -> None:
        self.filters = list(filters)
        self.join = join

    def passes(self, can_id: int) -> bool:
        if not self.filters:
            return True
        if self.join:
            return all(f.passes(can_id) for f in self.filters)
        return any(f.passes(can_id) for f in self.filters)


def split_channel(channel: str) -> Tuple[str, List[IdFilter]]:
    """candump's 'can0,123:7FF,400~700' -> ('can0', its filters)."""
    name, _, rest = channel.partition(",")
    return name, (parse_filters(rest) if rest.strip() else [])


def direction(can_id: int) -> str:
    """'TX' for a frame whose identifier names a command type hosts send
    (host to node), 'RX' for one nodes send, '-' where the identifier says
    neither (an extended, remote or error frame, an unassigned type)."""
    if can_id & (CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_ERR_FLAG):
        return "-"
    cmd = BY_CODE.get(type_of(can_id))
    if cmd is None:
        return "-"
    return "TX" if cmd.direction == "host_to_node" else "RX"


def raw_frames(host: Host, args: argparse.Namespace,
               keep: Optional[Callable[[Any], bool]] = None,
               ready: Optional[Callable[[], None]] = None,
               stop: Optional[StopOnSignal] = None) -> Iterator[Any]:
    """Raw frames (vartel.RawFrame) for which `keep(frame)` is true (all
    without it), until --count of them, --seconds have passed or `stop`
    took a signal. `ready()` is called once the subscription takes
    frames."""
    deadline = time.monotonic() + args.seconds if args.seconds else None
    got = 0
    with host.subscribe(raw=True) as sub:
        if ready is not None:
            ready()
        while (args.count is None or got < args.count) and (stop is None or stop.signum is None):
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


def frame_line(f: Any, channel: str, form_json: bool, show_direction: bool,
               show_raw: bool) -> str:
    """The output line of one received frame: decode's text line or JSON
    object, with the direction after the interface (JSON: "direction") and
    the frame in candump -L syntax after the fields (JSON: "raw")."""
    fd = is_fd(f)
    if form_json:
        obj = json_object(f.timestamp_ns, channel, f.can_id, f.data, fd, f.flags)
        if show_direction:
            obj["direction"] = direction(f.can_id)
        if show_raw:
            obj["raw"] = format_frame(f.can_id, f.data, fd, f.flags)
        return json.dumps(obj)
    line = text_line(f.timestamp_ns, channel, f.can_id, f.data, fd, f.flags)
    if show_direction:
        stamp, chan, rest = line.split(" ", 2)
        line = "%s %s %-2s %s" % (stamp, chan, direction(f.can_id), rest)
    if show_raw and "  not ours: " not in line:  # a frame not ours shows its bytes already
        line += "  raw=" + format_frame(f.can_id, f.data, fd, f.flags)
    return line


def run(args: argparse.Namespace, out: TextIO) -> int:
    try:
        channel, in_channel = split_channel(args.channel)
    except BadArgument as e:  # a usage error, as argparse reports one
        say("vartel dump: %s" % e)
        return 2
    args.channel = channel
    ids = IdFilters(in_channel + [f for group in (args.filter or []) for f in group],
                    join=args.join)
    filt = Filter(args.types, args.nodes)
    shown = 0
    with StopOnSignal() as stop, open_host(args, reconnect=True) as host:
        try:  # the count once the interface is open, however the dump ends
            for f in raw_frames(host, args,
                                keep=lambda f: ids.passes(f.can_id) and filt.passes(f.can_id),
                                stop=stop):
                out.write(frame_line(f, channel, args.json, args.direction, args.raw) + "\n")
                out.flush()
                shown += 1
        finally:
            say("dump: %d frames" % shown)
    return 0


def add_parser(sub: Any) -> argparse.ArgumentParser:
    p = command_parser(sub, "dump", "live decoded view",
                       "Prints every frame on the interface decoded, one line each (or one JSON\n"
                       "object with --json), until --count, --seconds, SIGINT (Ctrl-C), SIGTERM\n"
                       "or SIGHUP, and exits 0; ends with 'dump: N frames' (the frames shown)\n"
                       "on stderr.\n\n" + FILTER_HELP,
                       ["vartel dump --types STEPPER_STATUS --nodes 1-3",
                        "vartel dump -c can0,2C0:7E0 -x --raw     # STEPPER_STATUS (type 22) "
                        "of every node",
                        "vartel dump --filter 000:7E0 --filter 7FF~7FF -x",
                        "vartel dump --seconds 5 --json > frames.jsonl"])
    add_live_options(p)
    add_bounded_options(p)
    add_filter_options(p)
    p.add_argument("--filter", action="append", type=parse_filters, metavar="ID:MASK[,...]",
                   help="candump's identifier filter, ID:MASK or ID~MASK in hex (repeatable; "
                        "see above)")
    p.add_argument("--join", "-j", action="store_true",
                   help="a frame must pass every identifier filter, not one (candump -j)")
    p.add_argument("--direction", "-x", action="store_true",
                   help="show each frame's direction after the interface: TX for a type hosts "
                        "send (to a node), RX for one nodes send, '-' where the identifier "
                        "names neither")
    p.add_argument("--raw", action="store_true",
                   help="add the frame's bytes in candump -L syntax after the fields "
                        "(raw=2C1##0...)")
    p.add_argument("--json", action="store_true", help="one JSON object per line")
    p.set_defaults(func=run)
    return p
