"""`vartel flash`: the firmware update of one node through its bootloader
(vartel.flash does the work; this is its command line and its screen)."""
from __future__ import annotations

import argparse
import sys
import time
from typing import Any, Optional, TextIO

from vavazuve import VartelCmdType

from .. import firmware
from .. import flash as flashing
from ..wire import BROADCAST_NODE
from ._common import (CliError, Progress, add_live_options, command_parser, nonneg_int,
                      open_host, parse_node, positive_seconds)


def run(args: argparse.Namespace, out: TextIO) -> int:
    try:
        version = firmware.parse_version(args.version) if args.version else None
        blocks, version = firmware.read_image_path(args.image, version)
    except OSError as e:
        raise CliError("cannot read %s: %s" % (args.image, e.strerror)) from None
    except firmware.ImageError as e:
        raise CliError("%s: %s" % (args.image, e)) from None
    node_id = args.node
    with open_host(args, timeout=args.timeout) as host:
        node = host.node(node_id)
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

        fl = flashing.Flasher(node, node_id, blocks, retries=args.retries, progress=progress,
                              log=lambda text: print(("\n" if bar else "") + text,
                                                     file=sys.stderr))
        try:
            running, slot1 = fl.read_versions()
            out.write("node %d runs %d.%d.%d, slot 1 holds %d.%d.%d\n"
                      % ((node_id,) + running + slot1))
            out.write("image %d.%d.%d: %d blocks\n" % (version + (len(blocks),)))
            out.flush()
            t0 = time.monotonic()

            def reboot() -> None:
                close_bar()
                with host.subscribe(types=[VartelCmdType.STATUS], nodes=[node_id]) as sub:
                    fl.command(flashing.SubCommand.REBOOT)
                    if sub.receive(timeout=args.reboot_timeout) is None:
                        raise flashing.FlashError("node %d did not come back after reboot"
                                                  % node_id)

            fl.run(version, reboot=None if args.no_reboot else reboot)
        except flashing.FlashError as e:
            raise CliError(str(e)) from None
        finally:
            close_bar()
    took = time.monotonic() - t0
    if args.no_reboot:
        out.write("node %d: image %d.%d.%d finalized in slot 1 (%d frames, %d refused, %.1f s)\n"
                  % ((node_id,) + version + (fl.frames_sent, fl.refusals, took)))
    else:
        out.write("node %d now runs %d.%d.%d: update verified (%d frames, %d refused, %.1f s)\n"
                  % ((node_id,) + version + (fl.frames_sent, fl.refusals, took)))
    return 0


def add_parser(sub: Any) -> argparse.ArgumentParser:
    p = command_parser(sub, "flash", "firmware update of one node",
                       "Updates one node through its bootloader: START, the blocks, END, "
                       "FINALIZE, REBOOT, then checks the version it runs.",
                       ["vartel flash --node 2 fw.vtfw",
                        "vartel flash --node 2 fw.bin --version 1.4.0 --no-reboot"])
    add_live_options(p)
    p.add_argument("--node", type=parse_node, required=True,
                   help="node id 0-%d" % (BROADCAST_NODE - 1))
    p.add_argument("image", help=".vtfw image file, or a raw image with --version")
    p.add_argument("--version", dest="version", help="X.Y.Z (required for a raw image)")
    p.add_argument("--retries", type=nonneg_int, default=5,
                   help="answers without progress before giving up (default: 5)")
    p.add_argument("--timeout", type=positive_seconds, default=1.0,
                   help="seconds per answer (default: 1)")
    p.add_argument("--reboot-timeout", type=positive_seconds, default=10.0,
                   help="seconds for the node to come back after REBOOT (default: 10)")
    p.add_argument("--no-reboot", action="store_true", help="stop after FINALIZE")
    p.set_defaults(func=run)
    return p
