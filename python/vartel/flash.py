"""Firmware update of one node through its bootloader.

The transfer logic talks to a `node` object with two calls, as
`vartel.Host.node(n)` provides them:
    bootloader_command(subcmd) -> BOOTLOADER_RESPONSE message
    bootloader_data(block: bytes) -> BOOTLOADER_RESPONSE message
both raising TimeoutError (vartel.NoAnswer) when the node stays silent, and
vartel.Refused carrying the NACK response as `reply` when it refuses (a
plain NACK return is taken as well).
A response of type ACK or NACK carries five status bytes: the request it
answers (sub-command code; for a data block DATA_ANSWERED, the code of
BOOTLOADER_DATA), the next block the node expects (u16 LE), a result code
and the bootloader state. A NACK names the block to send next, so the
transfer resumes there.
"""
from __future__ import annotations

import functools
import struct
from typing import Any, Callable, Iterable, Optional, Protocol, Sequence, Tuple

import vavazuve
from vavazuve import VartelMsg

from .commands import DATA_ANSWERED as DATA_ANSWERED
from .errors import RESULT_NAMES, Refused

SubCommand = vavazuve.VartelBootloaderCmd.SubCommand


class BootloaderNode(Protocol):
    """What a Flasher needs of a node (vartel.Node has it)."""

    def bootloader_command(self, subcmd: vavazuve.VartelBootloaderCmd.SubCommand) -> VartelMsg:
        ...

    def bootloader_data(self, block: bytes) -> VartelMsg:
        ...


VersionTriple = Tuple[int, int, int]


def result_name(code: int) -> str:
    """The name of a result code (ACKNOWLEDGE.error, bootloader status byte 3)."""
    return RESULT_NAMES.get(code, "result %d" % code)


class FlashError(RuntimeError):
    """The update failed; the message is the verdict."""


def boot_status(msg: VartelMsg) -> Tuple[int, int, int, int]:
    """(answered, next_block, result, state) of an ACK/NACK response."""
    answered, next_block, result, state = struct.unpack(
        "<BHBB", bytes(msg.bootloader_response.status))
    return answered, next_block, result, state


def versions(msg: VartelMsg) -> Tuple[VersionTriple, VersionTriple]:
    """((running), (slot1)) version triples of a VERSION response."""
    v = msg.bootloader_response.version
    return ((v.running_version_major, v.running_version_minor, v.running_version_patch),
            (v.slot1_version_major, v.slot1_version_minor, v.slot1_version_patch))


def _answer(call: Callable[[], VartelMsg]) -> VartelMsg:
    """The node's response to `call()`, a refusal (NACK) included: the host
    layer raises Refused for a NACK, with the response as its `reply`."""
    try:
        return call()
    except Refused as e:
        if e.reply is None:
            raise
        reply: VartelMsg = e.reply
        return reply


def _ask(call: Callable[[], VartelMsg], what: str, retries: int, node_id: int) -> VartelMsg:
    for attempt in range(retries + 1):
        try:
            return _answer(call)
        except TimeoutError as e:
            if attempt == retries:
                raise FlashError("node %d: no answer to %s after %d tries"
                                 % (node_id, what, retries + 1)) from e
    raise AssertionError("unreachable")


class Flasher:
    """One update. `progress(sent_blocks, total_blocks)` is called after
    every accepted block; `log(text)` for events worth a line (refusals)."""

    def __init__(self, node: BootloaderNode, node_id: int, blocks: Iterable[bytes],
                 retries: int = 5, progress: Optional[Callable[[int, int], Any]] = None,
                 log: Optional[Callable[[str], Any]] = None) -> None:
        self.node = node
        self.node_id = node_id
        self.blocks = list(blocks)
        self.retries = retries
        self.progress: Callable[[int, int], Any] = progress or (lambda done, total: None)
        self.log: Callable[[str], Any] = log or (lambda text: None)
        self.frames_sent = 0
        self.refusals = 0

    def read_versions(self) -> Tuple[VersionTriple, VersionTriple]:
        msg = _ask(lambda: self.node.bootloader_command(SubCommand.VERSION), "VERSION",
                   self.retries, self.node_id)
        if msg.bootloader_response.type != SubCommand.VERSION:
            raise FlashError("node %d answered VERSION with %s"
                             % (self.node_id, msg.bootloader_response.type.name))
        return versions(msg)

    def command(self, subcmd: vavazuve.VartelBootloaderCmd.SubCommand) -> int:
        msg = _ask(lambda: self.node.bootloader_command(subcmd), subcmd.name, self.retries,
                   self.node_id)
        answered, next_block, result, _ = boot_status(msg)
        if msg.bootloader_response.type != SubCommand.ACK:
            raise FlashError("node %d refused %s: %s"
                             % (self.node_id, subcmd.name, result_name(result)))
        return next_block

    def transfer(self) -> None:
        """Sends every block; resumes where a NACK says. Gives up when the
        node's next expected block has not passed its highest point so far
        within `retries` + 1 answers in a row (refusals, silence, or ACKs
        that do not advance), and when the node names a block outside the
        image: a transfer always ends, and only with every block taken."""
        seq, tries, reached = 0, 0, 0
        total = len(self.blocks)
        while seq < total:
            self.frames_sent += 1
            msg: Optional[VartelMsg]
            try:
                msg = _answer(functools.partial(self.node.bootloader_data, self.blocks[seq]))
            except TimeoutError:
                msg = None
            if msg is None:
                reason, next_block = "no answer", seq
            else:
                kind = msg.bootloader_response.type
                _, next_block, result, _ = boot_status(msg)
                if kind not in (SubCommand.ACK, SubCommand.NACK):
                    raise FlashError("node %d answered block %d with %s"
                                     % (self.node_id, seq, kind.name))
                # An ACK may name the block after the last; a NACK names one
                # to send again.
                limit = total if kind == SubCommand.ACK else total - 1
                if next_block > limit:
                    raise FlashError("node %d %s block %d and asks for block %d of a %d-block "
                                     "image" % (self.node_id, "acknowledged" if kind ==
                                                SubCommand.ACK else "refused", seq, next_block,
                                                total))
                if kind == SubCommand.ACK and next_block > seq:
                    # Forward: a new high resets the count; catching up after
                    # a resume to an earlier block neither counts nor resets.
                    if next_block > reached:
                        reached, tries = next_block, 0
                    seq = next_block
                    self.progress(seq, total)
                    continue
                if kind == SubCommand.ACK:
                    reason = "acknowledged without advancing"
                else:
                    reason = result_name(result)
                    self.refusals += 1
                    self.log("node %d: block %d refused (%s); resuming at block %d"
                             % (self.node_id, seq, reason, next_block))
            tries += 1
            if tries > self.retries:
                what = "acknowledged block %d %d times without advancing" % (seq, tries) \
                    if reason == "acknowledged without advancing" else \
                    "refused block %d %d times: %s" % (seq, tries, reason)
                raise FlashError("node %d %s" % (self.node_id, what))
            seq = next_block

    def run(self, expected_version: Sequence[int],
            reboot: Optional[Callable[[], Any]] = None) -> Optional[VersionTriple]:
        """The whole update: START, blocks, END, FINALIZE, then `reboot()`
        (REBOOT and waiting for the node to come back; skipped when None)
        and a VERSION check. Returns the version the node then runs."""
        self.command(SubCommand.START)
        self.transfer()
        self.command(SubCommand.END)
        self.command(SubCommand.FINALIZE)
        if reboot is None:
            return None
        reboot()
        running, _ = self.read_versions()
        if running != tuple(expected_version):
            raise FlashError("node %d runs %d.%d.%d after the update, expected %d.%d.%d"
                             % ((self.node_id,) + running + tuple(expected_version)))
        return running
