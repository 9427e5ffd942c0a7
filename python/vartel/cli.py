"""`python3 -m vartel COMMAND ...`: traffic tools on the can-utils formats.

    dump     live decoded view of the bus (text or --json lines)
    record   write the traffic as a candump -L log (canplayer reads it)
    decode   decode a candump log (-L or default text form) to text, JSON or CSV
    replay   send a log back with its original timing
    scan     heartbeat; list the nodes that answer with their status
    flash    firmware update of one node through its bootloader
    monitor  full-screen live view of the fleet, with a command pane
    plot     time series of decoded fields of a log, to PNG/SVG
    sim      start the bundled node simulator on an interface

Results go to stdout; progress, warnings and errors to stderr. Every
command exits 0 on success, 1 with a one-line reason on bad input or a
failed operation, 2 on a usage error.
"""
import argparse
import csv
import json
import logging
import os
import sys
import time

from . import candump, firmware
from ._logging import route_logging
from . import flash as flashing
from .protocol import NotOurs, decode, describe, flat, parse_types, to_dict

CANFD_FDF = 0x04
CANFD_BRS = 0x01


class CliError(Exception):
    """A one-line reason; main() prints it and exits 1."""


# ---------------------------------------------------------------------------
# Output of decoded frames (shared by dump and decode)


def _stamp(ts_ns):
    if ts_ns is None:
        return "(-)"
    sec, ns = divmod(int(ts_ns), 1000000000)
    return "(%010d.%06d)" % (sec, ns // 1000)


def text_line(ts_ns, channel, can_id, data, fd, flags):
    """The text line of one frame: time, interface, then the decoded
    message, or the raw frame and why it is not ours."""
    head = "%s %s" % (_stamp(ts_ns), channel or "-")
    try:
        msg = decode(can_id, data, ts_ns)
    except NotOurs as e:
        return "%s %s  not ours: %s" % (head, candump.format_frame(can_id, data, fd, flags),
                                        e.reason)
    return "%s %s" % (head, describe(msg))


def json_object(ts_ns, channel, can_id, data, fd, flags):
    try:
        msg = decode(can_id, data, ts_ns)
    except NotOurs as e:
        d = {"timestamp_ns": ts_ns, "channel": channel,
             "frame": candump.format_frame(can_id, data, fd, flags), "not_ours": e.reason}
        return d
    d = to_dict(msg)
    if ts_ns is None:
        d["timestamp_ns"] = None
    d["channel"] = channel
    d.move_to_end("channel", last=False)
    d.move_to_end("timestamp_ns", last=False)
    return d


class Filter:
    def __init__(self, types=None, nodes=None):
        self.types = parse_types(types) if types else None
        self.nodes = _parse_nodes(nodes) if nodes else None

    def passes(self, can_id):
        """Frames that are not ours pass only without a filter."""
        if self.types is None and self.nodes is None:
            return True
        if can_id & (candump.CAN_EFF_FLAG | candump.CAN_RTR_FLAG | candump.CAN_ERR_FLAG):
            return False
        if self.types is not None and (can_id >> 5) & 0x3F not in self.types:
            return False
        return self.nodes is None or can_id & 0x1F in self.nodes


def _parse_nodes(text):
    nodes = set()
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        lo, _, hi = part.partition("-")
        try:
            lo_n, hi_n = int(lo), int(hi or lo)
        except ValueError:
            raise ValueError("bad node %r (numbers 0-31, ranges like 1-3)" % part) from None
        if not 0 <= lo_n <= hi_n <= 31:
            raise ValueError("bad node %r (numbers 0-31, ranges like 1-3)" % part)
        nodes.update(range(lo_n, hi_n + 1))
    return nodes


# ---------------------------------------------------------------------------
# Live commands (need the host layer)


def _host(channel, **kw):
    try:
        from . import Host  # noqa: PLC0415  (the host layer is optional here)
    except ImportError:
        raise CliError("this build has no vartel.Host") from None
    try:
        return Host(channel, **kw)
    except OSError as e:
        raise CliError("cannot open %s: %s" % (channel, e.strerror or e)) from None


def _is_fd(frame):
    return bool(frame.flags & CANFD_FDF) or len(frame.data) > 8


def _raw_frames(host, args, keep=None, ready=None):
    """Raw frames for which `keep(frame)` is true (all without it), until
    --count of them or --seconds have passed. `ready()` is called once the
    subscription takes frames."""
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


def cmd_dump(args, out):
    filt = Filter(args.types, args.nodes)
    with _host(args.channel) as host:
        for f in _raw_frames(host, args, keep=lambda f: filt.passes(f.can_id)):
            fd = _is_fd(f)
            if args.json:
                line = json.dumps(json_object(f.timestamp_ns, args.channel, f.can_id, f.data, fd,
                                              f.flags))
            else:
                line = text_line(f.timestamp_ns, args.channel, f.can_id, f.data, fd, f.flags)
            out.write(line + "\n")
            out.flush()
    return 0


def cmd_record(args, out):
    target = out if args.output == "-" else None
    try:
        if target is None:
            target = open(args.output, "w", buffering=1)
    except OSError as e:
        raise CliError("cannot write %s: %s" % (args.output, e.strerror)) from None
    n = 0
    try:
        with _host(args.channel) as host:
            def ready():
                print("record: recording %s to %s" % (args.channel, args.output),
                      file=sys.stderr, flush=True)

            for f in _raw_frames(host, args, ready=ready):
                target.write(candump.format_log_line(f.timestamp_ns, args.channel, f.can_id,
                                                     f.data, _is_fd(f), f.flags) + "\n")
                n += 1
    finally:
        if target is not out:
            target.close()
        print("record: %d frames" % n, file=sys.stderr)
    return 0


def _read_log_file(path):
    try:
        if path == "-":
            text = sys.stdin.read()
        else:
            with open(path, "r", errors="replace") as fh:
                text = fh.read()
    except OSError as e:
        raise CliError("cannot read %s: %s" % (path, e.strerror)) from None
    name = "<stdin>" if path == "-" else path
    try:
        return list(candump.read_log(text.splitlines()))
    except candump.LogError as e:
        raise CliError("%s line %d: %s" % (name, e.lineno, e.reason)) from None


def cmd_decode(args, out):
    frames = _read_log_file(args.file)
    filt = Filter(args.types, args.nodes)
    frames = [f for f in frames if filt.passes(f.can_id)]
    if args.csv:
        rows = []
        for f in frames:
            rows.append(flat(json_object(f.timestamp_ns, f.channel, f.can_id, f.data, f.fd,
                                         f.flags)))
        columns = ["timestamp_ns", "channel", "node", "command", "tag"]
        for row in rows:
            for k in row:
                if k not in columns and k not in ("frame", "not_ours"):
                    columns.append(k)
        columns += ["frame", "not_ours"]
        writer = csv.DictWriter(out, columns, lineterminator="\n")
        writer.writeheader()
        for row in rows:
            writer.writerow(row)
        return 0
    for f in frames:
        if args.json:
            out.write(json.dumps(json_object(f.timestamp_ns, f.channel, f.can_id, f.data, f.fd,
                                             f.flags)) + "\n")
        else:
            out.write(text_line(f.timestamp_ns, f.channel, f.can_id, f.data, f.fd, f.flags) + "\n")
    return 0


def replay_schedule(frames, speed):
    """(delay_s before the frame, frame) pairs with canplayer's timing:
    each frame at its log time relative to the first, divided by `speed`;
    frames without a timestamp go at once."""
    if speed <= 0:
        raise CliError("--speed must be above 0")
    start = None
    last = 0.0
    out = []
    for f in frames:
        if f.timestamp_ns is not None:
            if start is None:
                start = f.timestamp_ns
            last = (f.timestamp_ns - start) / 1e9 / speed
        out.append((last, f))
    return out


def cmd_replay(args, out):
    frames = _read_log_file(args.file)
    sendable = [f for f in frames if not f.can_id & candump.CAN_ERR_FLAG]
    skipped = len(frames) - len(sendable)
    plan = replay_schedule(sendable, args.speed)
    with _host(args.channel) as host:
        t0 = time.monotonic()
        for at, f in plan:
            wait = t0 + at - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            host.send_raw(f.can_id, f.data, fd=f.fd, brs=bool(f.flags & CANFD_BRS))
    print("replay: %d frames sent%s" % (len(plan), ", %d error frames skipped" % skipped
                                        if skipped else ""), file=sys.stderr)
    return 0


def cmd_scan(args, out):
    with _host(args.channel) as host:
        answers = host.heartbeat(timeout=args.timeout)
    for node in sorted(answers):
        msg = answers[node]
        if args.json:
            out.write(json.dumps(to_dict(msg)) + "\n")
        else:
            out.write(describe(msg) + "\n")
    if not args.json:
        print("scan: %d node%s answered" % (len(answers), "" if len(answers) == 1 else "s"),
              file=sys.stderr)
    return 0


class _Progress:
    """tqdm on stderr when it is installed, else a plain line on stderr."""

    def __init__(self, total):
        self.total = total
        try:
            import tqdm  # type: ignore[import]  # noqa: PLC0415
            self.bar = tqdm.tqdm(total=total, unit="block", file=sys.stderr, leave=True)
        except ImportError:
            self.bar = None
        self.done = 0

    def update(self, done, total):
        if self.bar is not None:
            self.bar.update(done - self.done)
        else:
            sys.stderr.write("\rblock %d/%d %3d%%" % (done, total, done * 100 // total))
            sys.stderr.flush()
        self.done = done

    def close(self):
        if self.bar is not None:
            self.bar.close()
        else:
            sys.stderr.write("\n")


def cmd_flash(args, out):
    from vavazuve import VartelCmdType  # noqa: PLC0415

    try:
        with open(args.image, "rb") as fh:
            data = fh.read()
    except OSError as e:
        raise CliError("cannot read %s: %s" % (args.image, e.strerror)) from None
    try:
        version = firmware.parse_version(args.version) if args.version else None
        blocks, version = firmware.read_image_file(data, version)
    except firmware.ImageError as e:
        raise CliError(str(e)) from None
    node_id = args.node
    with _host(args.channel, timeout=args.timeout) as host:
        node = host.node(node_id)
        bar = _Progress(len(blocks))
        fl = flashing.Flasher(node, node_id, blocks, retries=args.retries, progress=bar.update,
                              log=lambda text: print("\n" + text, file=sys.stderr))
        try:
            running, slot1 = fl.read_versions()
            out.write("node %d runs %d.%d.%d, slot 1 holds %d.%d.%d\n"
                      % ((node_id,) + running + slot1))
            out.write("image %d.%d.%d: %d blocks\n" % (version + (len(blocks),)))
            out.flush()
            t0 = time.monotonic()

            def reboot():
                bar.close()
                with host.subscribe(types=[VartelCmdType.STATUS], nodes=[node_id]) as sub:
                    fl.command(flashing.SubCommand.REBOOT)
                    if sub.receive(timeout=args.reboot_timeout) is None:
                        raise flashing.FlashError("node %d did not come back after reboot"
                                                  % node_id)

            fl.run(version, reboot=None if args.no_reboot else reboot)
        except flashing.FlashError as e:
            bar.close()
            raise CliError(str(e)) from None
    took = time.monotonic() - t0
    if args.no_reboot:
        out.write("node %d: image %d.%d.%d finalized in slot 1 (%d frames, %d refused, %.1f s)\n"
                  % ((node_id,) + version + (fl.frames_sent, fl.refusals, took)))
    else:
        out.write("node %d now runs %d.%d.%d: update verified (%d frames, %d refused, %.1f s)\n"
                  % ((node_id,) + version + (fl.frames_sent, fl.refusals, took)))
    return 0


# ---------------------------------------------------------------------------


def _nonneg_int(text):
    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number: %r" % text) from None
    if v < 0:
        raise argparse.ArgumentTypeError("must be 0 or more: %r" % text)
    return v


def _node(text):
    v = _nonneg_int(text)
    if v > 31:
        raise argparse.ArgumentTypeError("node %d out of range 0-31" % v)
    return v


def build_parser():
    from . import __version__  # noqa: PLC0415

    ap = argparse.ArgumentParser(prog="vartel", description=__doc__.splitlines()[0])
    ap.add_argument("--version", action="version", version="vartel " + __version__)
    ap.add_argument("--log-level", default="warning",
                    choices=["debug", "info", "warning", "error"],
                    help="library log lines at or above this level go to stderr "
                         "(default: warning)")
    sub = ap.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

    def live(p):
        p.add_argument("--channel", "-c", default="can0", help="CAN interface (default can0)")

    def bounded(p):
        p.add_argument("--count", "-n", type=_nonneg_int, help="stop after N frames")
        p.add_argument("--seconds", type=float, help="stop after S seconds")

    p = sub.add_parser("dump", help="live decoded view")
    live(p)
    bounded(p)
    p.add_argument("--types", help="command types, e.g. STATUS,ACKNOWLEDGE")
    p.add_argument("--nodes", help="nodes, e.g. 1,3-5")
    p.add_argument("--json", action="store_true", help="one JSON object per line")
    p.set_defaults(func=cmd_dump)

    p = sub.add_parser("record", help="write a candump -L log")
    live(p)
    bounded(p)
    p.add_argument("-o", "--output", required=True, help="log file ('-' for stdout)")
    p.set_defaults(func=cmd_record)

    p = sub.add_parser("decode", help="decode a candump log")
    p.add_argument("file", help="log file, or - for stdin")
    p.add_argument("--types", help="only these command types")
    p.add_argument("--nodes", help="only these nodes")
    fmt = p.add_mutually_exclusive_group()
    fmt.add_argument("--json", action="store_true", help="JSON lines")
    fmt.add_argument("--csv", action="store_true", help="CSV, one row per frame")
    p.set_defaults(func=cmd_decode)

    p = sub.add_parser("replay", help="send a log with its timing")
    live(p)
    p.add_argument("file", help="log file, or - for stdin")
    p.add_argument("--speed", type=float, default=1.0, help="time factor (2 = twice as fast)")
    p.set_defaults(func=cmd_replay)

    p = sub.add_parser("scan", help="list the nodes that answer a heartbeat")
    live(p)
    p.add_argument("--timeout", type=float, default=0.2, help="seconds to wait for answers")
    p.add_argument("--json", action="store_true")
    p.set_defaults(func=cmd_scan)

    p = sub.add_parser("flash", help="firmware update of one node")
    live(p)
    p.add_argument("--node", type=_node, required=True)
    p.add_argument("image", help=".vtfw image file, or a raw image with --version")
    p.add_argument("--version", dest="version", help="X.Y.Z (required for a raw image)")
    p.add_argument("--retries", type=_nonneg_int, default=5, help="per block (default 5)")
    p.add_argument("--timeout", type=float, default=1.0, help="seconds per answer")
    p.add_argument("--reboot-timeout", type=float, default=10.0)
    p.add_argument("--no-reboot", action="store_true", help="stop after FINALIZE")
    p.set_defaults(func=cmd_flash)

    # Screens, plots and the simulator: sub-commands in modules of their own.
    from . import monitor, plot, sim  # noqa: PLC0415
    monitor.add_parser(sub)
    plot.add_parser(sub)
    sim.add_parser(sub)
    return ap


def main(argv=None, out=None):
    out = out or sys.stdout
    parser = build_parser()
    args = parser.parse_args(argv)
    # The native code's log lines go to Python's logging, on stderr: stdout
    # carries only the command's own output.
    logging.basicConfig(stream=sys.stderr, level=getattr(logging, args.log_level.upper()),
                        format="%(name)s %(levelname)s: %(message)s")
    route_logging("vavazuve")
    try:
        return args.func(args, out)
    except CliError as e:
        print("vartel %s: %s" % (args.command, e), file=sys.stderr)
        return 1
    except ValueError as e:  # bad --types / --nodes
        print("vartel %s: %s" % (args.command, e), file=sys.stderr)
        return 1
    except OSError as e:  # the bus failed under a live command
        print("vartel %s: %s" % (args.command, e.strerror or e), file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # `vartel decode log | head`: stop quietly.
        try:
            sys.stdout = open(os.devnull, "w")
        except OSError:
            pass
        return 0
