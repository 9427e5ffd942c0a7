#!/usr/bin/env python3
"""Firmware update of one node: transfer an image block by block with a
progress line, finalize, reboot, and check the version the node runs.

The image is synthetic (deterministic bytes); its version is the running
version with the patch number raised by one unless --version is given.
--corrupt-block K sends block K damaged once, to show the refusal and retry.
"""
import argparse
import random
import sys
import time

from vartel_host import (DATA_ANSWERED, RESULT_NAMES, Host, HostError, SubCommand, T,
                         boot_reply, boot_status, image_blocks, read_versions, send_block)

RETRIES_PER_BLOCK = 5


def command(host, node, subcmd):
    host.bus.BootloaderCommand(node, subcmd)
    m = boot_reply(host, node, int(subcmd), timeout_s=2.0)
    if m is None:
        raise HostError("no answer to %s" % subcmd.name)
    answered, next_seq, result, state = boot_status(m)
    if m.bootloader_response.type != SubCommand.ACK:
        raise HostError("%s refused: %s" % (subcmd.name, RESULT_NAMES.get(result, result)))
    return next_seq


def transfer(host, node, blocks, corrupt_block):
    seq, sent, retries = 0, 0, 0
    tries, shown = 0, 0
    while seq < len(blocks):
        block = blocks[seq]
        if seq == corrupt_block:
            block = block[:30] + bytes([block[30] ^ 0xFF]) + block[31:]
            corrupt_block = -1
        send_block(host.bus, node, block)
        sent += 1
        m = boot_reply(host, node, DATA_ANSWERED, timeout_s=1.0)
        if m is None or m.bootloader_response.type != SubCommand.ACK:
            tries += 1
            retries += 1
            if tries > RETRIES_PER_BLOCK:
                raise HostError("block %d refused %d times" % (seq, tries))
            if m is None:
                print("\nblock %d: no answer, sending again" % seq)
            else:
                _, next_seq, result, _ = boot_status(m)
                print("\nblock %d refused (%s); resuming at block %d"
                      % (seq, RESULT_NAMES.get(result, result), next_seq))
                seq = next_seq
            continue
        tries = 0
        seq = boot_status(m)[1]
        done = seq * 100 // len(blocks)
        if done // 10 != shown // 10 or seq == len(blocks):
            shown = done
            sys.stdout.write("\rblock %d/%d  %3d%%" % (seq, len(blocks), done))
            sys.stdout.flush()
    print()
    return sent, retries


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--node", type=int, default=1)
    ap.add_argument("--size", type=int, default=4096, help="image bytes")
    ap.add_argument("--version", help="new version X.Y.Z")
    ap.add_argument("--corrupt-block", type=int, default=-1)
    args = ap.parse_args()
    node = args.node
    try:
        with Host() as host:
            host.drain()
            versions = read_versions(host, node)
            if versions is None:
                raise HostError("node %d does not answer VERSION" % node)
            running, slot1 = versions
            print("node %d runs %d.%d.%d, slot 1 holds %d.%d.%d" % ((node,) + running + slot1))
            if args.version:
                new = tuple(int(p) for p in args.version.split("."))
            else:
                new = (running[0], running[1], (running[2] + 1) % 256)
            image = bytes(random.Random(sum(new)).getrandbits(8) for _ in range(args.size))
            blocks = image_blocks(new, image)
            print("image %d.%d.%d: %d bytes in %d blocks" % (new + (len(image), len(blocks))))

            t0 = time.monotonic()
            command(host, node, SubCommand.START)
            sent, retries = transfer(host, node, blocks, args.corrupt_block)
            command(host, node, SubCommand.END)
            command(host, node, SubCommand.FINALIZE)
            print("transferred in %.1f s: %d frames, %d retries" % (
                time.monotonic() - t0, sent, retries))
            command(host, node, SubCommand.REBOOT)
            print("rebooting node %d ..." % node)
            # The node announces itself with STATUS when it is back.
            if host.wait_for(lambda m: m.type == T.STATUS and m.dst_id == node, 10.0) is None:
                raise HostError("node %d did not come back after reboot" % node)
            versions = read_versions(host, node)
            if versions is None or versions[0] != new:
                raise HostError("node %d runs %s after reboot, expected %s"
                                % (node, versions and versions[0], new))
            print("node %d now runs %d.%d.%d: update verified" % ((node,) + new))
    except HostError as e:
        print("\nfirmware_update: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
