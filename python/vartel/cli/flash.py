"""`vartel flash`: the firmware update of one node through its bootloader
(vartel.flash does the work; this is its command line and its screen)."""
from __future__ import annotations

import argparse
import shlex
import signal
import sys
import time
from typing import Any, Optional, TextIO

from vavazuve import VartelCmdType

from .. import firmware
from .. import flash as flashing
from ..host import Host
from ..wire import BROADCAST_NODE
from ._common import (CliError, Progress, StopOnSignal, add_live_options, command_parser,
                      nonneg_int, open_host, parse_node, positive_seconds)


def _rerun_hint(args: argparse.Namespace) -> str:
    """The command line that resumes an interrupted update."""
    words = ["vartel", "flash", "--node", str(args.node), args.image]
    if args.channel != "can0":
        words += ["--channel", args.channel]
    if getattr(args, "interface", None):
        words += ["--interface", args.interface]
    if args.version:
        words += ["--version", args.version]
    return " ".join(shlex.quote(w) for w in words)


def run(args: argparse.Namespace, out: TextIO) -> int:
    try:
        version = firmware.parse_version(args.version) if args.version else None
        blocks, version = firmware.read_image_path(args.image, version)
    except OSError as e:
        raise CliError("cannot read %s: %s" % (args.image, e.strerror)) from None
    except firmware.ImageError as e:
        raise CliError("%s: %s" % (args.image, e)) from None
    node_id = args.node
    resume = True if args.resume else False if args.restart else None
    # Over SocketCAN the update opens its host again when the interface is
    # deleted and made again; a python-can bus is the bus's to keep, and
    # simulated nodes (--sim) live as long as their host.
    reopen = None if getattr(args, "interface", None) or getattr(args, "sim", None) else \
        (lambda: Host(args.channel, timeout=args.timeout))
    with flashing.HostSession(open_host(args, timeout=args.timeout), node_id, reopen) as session, \
            StopOnSignal() as stop:
        bar: Optional[Progress] = None

        def progress(done: int, total: int) -> None:
            nonlocal bar
            if bar is None:
                bar = Progress(total)
            bar.update(done, total)

        def close_bar() -> None:
            nonlocal bar
            if bar is not None:
                bar.close()
                bar = None

        fl = flashing.Flasher(session.node(), node_id, blocks, retries=args.retries,
                              progress=progress, link_timeout_s=args.link_timeout,
                              reopen=session.reopen, stop=lambda: stop.signum is not None,
                              log=lambda text: print(("\n" if bar else "") + text,
                                                     file=sys.stderr))
        t0 = time.monotonic()
        try:
            running, slot1 = fl.read_versions()
            out.write("node %d runs %d.%d.%d, slot 1 holds %d.%d.%d\n"
                      % ((node_id,) + running + slot1))
            out.write("image %d.%d.%d: %d blocks\n" % (version + (len(blocks),)))
            out.flush()
            t0 = time.monotonic()

            def reboot() -> None:
                close_bar()
                with session.host.subscribe(types=[VartelCmdType.STATUS], nodes=[node_id]) as sub:
                    fl.command(flashing.SubCommand.REBOOT)
                    if sub.receive(timeout=args.reboot_timeout) is None:
                        raise flashing.FlashError("node %d did not come back after reboot"
                                                  % node_id)

            fl.run(version, reboot=None if args.no_reboot else reboot, resume=resume)
        except flashing.Interrupted as e:
            close_bar()
            signum = stop.signum or signal.SIGINT
            where = "" if e.block is None else " at block %d of %d" % (e.block, len(blocks))
            hint = "; run `%s` to resume there" % _rerun_hint(args) if e.block else ""
            print("vartel flash: node %d: stopped by %s%s%s"
                  % (node_id, signal.Signals(signum).name, where, hint), file=sys.stderr)
            return 128 + signum
        except flashing.FlashError as e:
            raise CliError(str(e)) from None
        finally:
            close_bar()
    took = time.monotonic() - t0
    extra = ""
    if fl.resumed_at:
        extra += ", resumed at block %d" % fl.resumed_at
    if fl.outages:
        extra += ", %d outage%s waited out" % (fl.outages, "" if fl.outages == 1 else "s")
    counts = (fl.frames_sent, fl.refusals, extra, took)
    if args.no_reboot:
        out.write("node %d: image %d.%d.%d finalized in slot 1 (%d frames, %d refused%s, %.1f s)\n"
                  % ((node_id,) + version + counts))
    else:
        out.write("node %d now runs %d.%d.%d: update verified (%d frames, %d refused%s, %.1f s)\n"
                  % ((node_id,) + version + counts))
    return 0


def add_parser(sub: Any) -> argparse.ArgumentParser:
    p = command_parser(sub, "flash", "firmware update of one node",
                       "Updates one node through its bootloader: START, the blocks, END, "
                       "FINALIZE, REBOOT, then checks the version it runs. An update that "
                       "was interrupted (Ctrl-C, a lost link) goes on where the node stands "
                       "when run again with the same image.",
                       ["vartel flash --node 2 fw.vtfw",
                        "vartel flash --node 2 fw.bin --version 1.4.0 --no-reboot"])
    add_live_options(p)
    p.add_argument("--node", type=parse_node, required=True,
                   help="node id 0-%d" % (BROADCAST_NODE - 1))
    p.add_argument("image", help=".vtfw image file, or a raw image with --version")
    p.add_argument("--version", dest="version", help="X.Y.Z (required for a raw image)")
    p.add_argument("--retries", type=nonneg_int, default=5,
                   help="refusals without progress before giving up (default: 5)")
    p.add_argument("--timeout", type=positive_seconds, default=1.0,
                   help="seconds per answer (default: 1)")
    p.add_argument("--link-timeout", type=positive_seconds, default=30.0,
                   help="seconds a link that is down or a silent node is waited for "
                        "(default: 30)")
    p.add_argument("--reboot-timeout", type=positive_seconds, default=10.0,
                   help="seconds for the node to come back after REBOOT (default: 10)")
    p.add_argument("--no-reboot", action="store_true", help="stop after FINALIZE")
    how = p.add_mutually_exclusive_group()
    how.add_argument("--resume", action="store_true",
                     help="go on with an interrupted update of this image, or fail "
                          "(default: go on when the node holds one, else start at block 0)")
    how.add_argument("--restart", action="store_true",
                     help="start at block 0 even when the node holds an interrupted update")
    p.set_defaults(func=run)
    return p
