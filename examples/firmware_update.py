#!/usr/bin/env python3
"""Firmware update of one node: transfer an image block by block with a
progress line, finalize, reboot, and check the version the node runs.

The image is synthetic (deterministic bytes); its version is the running
version with the patch number raised by one unless --version is given.
--corrupt-block K sends block K damaged once, to show the refusal and the
resume. (`python3 -m vartel flash` does the same for an image file.)
"""
import argparse
import random
import struct
import sys
import time

import vavazuve as vz
import vartel
from vartel import firmware
from vartel.flash import Flasher, FlashError, SubCommand


class CorruptOnce:
    """The node's commands, with block `seq` damaged on its first send."""

    def __init__(self, node: vartel.Node, seq: int) -> None:
        self.node, self.seq = node, seq

    def bootloader_command(self, subcmd: SubCommand) -> vz.VartelMsg:
        return self.node.bootloader_command(subcmd)

    def bootloader_data(self, block: bytes) -> vz.VartelMsg:
        if struct.unpack_from("<H", block)[0] == self.seq:
            self.seq = -1
            block = block[:30] + bytes([block[30] ^ 0xFF]) + block[31:]
        return self.node.bootloader_data(block)


def progress(done: int, total: int) -> None:
    """A progress line, redrawn at every tenth of the transfer."""
    if done == total or (done * 10 // total) != ((done - 1) * 10 // total):
        sys.stdout.write("\rblock %d/%d  %3d%%" % (done, total, done * 100 // total))
        sys.stdout.flush()


def main() -> int:
    ap = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    ap.add_argument("--node", type=int, default=1)
    ap.add_argument("--size", type=int, default=4096, help="image bytes")
    ap.add_argument("--version", help="new version X.Y.Z")
    ap.add_argument("--corrupt-block", type=int, default=-1)
    ap.add_argument("--sim", metavar="NODES",
                    help="no CAN: vartel-sim's nodes NODES (e.g. 1-4) in this process")
    args = ap.parse_args()
    try:
        with (vartel.Host.simulated(args.sim, timeout=1.0) if args.sim
              else vartel.Host(timeout=1.0)) as host:
            node = host.node(args.node)
            flasher = Flasher(CorruptOnce(node, args.corrupt_block), args.node, [],
                              progress=progress, log=lambda text: print("\n" + text))
            running, slot1 = flasher.read_versions()
            print("node %d runs %d.%d.%d, slot 1 holds %d.%d.%d" % ((args.node,) + running + slot1))
            new = (firmware.parse_version(args.version) if args.version
                   else (running[0], running[1], (running[2] + 1) % 256))
            image = bytes(random.Random(sum(new)).getrandbits(8) for _ in range(args.size))
            flasher.blocks = firmware.image_blocks(new, image)
            print("image %d.%d.%d: %d bytes in %d blocks"
                  % (new + (len(image), len(flasher.blocks))))

            def reboot() -> None:
                # The node announces itself with STATUS when it is back.
                with host.subscribe(types=[vz.VartelCmdType.STATUS], nodes=[args.node]) as sub:
                    flasher.command(SubCommand.REBOOT)
                    print("\nrebooting node %d ..." % args.node)
                    if sub.receive(10.0) is None:
                        raise FlashError("node %d did not come back after reboot" % args.node)

            t0 = time.monotonic()
            flasher.run(new, reboot=reboot)
            print("node %d now runs %d.%d.%d: update verified (%d frames, %d refused, %.1f s)"
                  % ((args.node,) + new + (flasher.frames_sent, flasher.refusals,
                                           time.monotonic() - t0)))
    except (FlashError, vartel.VartelError, OSError) as e:
        print("\nfirmware_update: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
