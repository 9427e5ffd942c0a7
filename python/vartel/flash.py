"""Firmware update of one node through its bootloader.

The transfer logic talks to a `node` object with two calls, as
`vartel.Host.node(n)` provides them:
    bootloader_command(subcmd) -> BOOTLOADER_RESPONSE message
    bootloader_data(block: bytes) -> BOOTLOADER_RESPONSE message
both raising TimeoutError (vartel.NoAnswer) when the node stays silent,
OSError (vartel.BusError) when the bus fails, and vartel.Refused carrying
the NACK response as `reply` when it refuses (a plain NACK return is taken
as well).
A response of type ACK or NACK carries five status bytes: the request it
answers (sub-command code; for a data block DATA_ANSWERED, the code of
BOOTLOADER_DATA), the next block the node expects (u16 LE), a result code
and the bootloader state. A NACK names the block to send next, so the
transfer resumes there; a block before the expected one is a repeat, ACKed
with the block expected: resending the last block the node named is how
the host asks where it stands after the link was away.

The link may go away under a transfer: sends that fail with ENETDOWN,
ENOBUFS (the link is down, the controller's queue full) or ENODEV/ENXIO
(the interface was deleted; the host is opened again by `reopen`), and
silence, are waited out for up to `link_timeout_s` from the first failed
request, and the transfer goes on from the node's expected block.
"""
from __future__ import annotations

import errno
import functools
import os
import struct
import time
from typing import Any, Callable, Iterable, Optional, Protocol, Sequence, Tuple

import vavazuve
from vavazuve import VartelMsg

from .commands import DATA_ANSWERED as DATA_ANSWERED
from .errors import RESULT_NAMES, Refused
from .host import Host, Node

SubCommand = vavazuve.VartelBootloaderCmd.SubCommand

# Send errors that mean the link is away for now: waited out.
LINK_ERRNOS = frozenset({errno.ENETDOWN, errno.ENOBUFS, errno.ENODEV, errno.ENXIO,
                         errno.ENETUNREACH})
# Of those, the ones after which the host's socket is dead: opened again.
REOPEN_ERRNOS = frozenset({errno.ENODEV, errno.ENXIO})
LINK_POLL_S = 0.2  # pause between tries while the link is down

# Bootloader state (status byte 4) and the result codes the update acts on.
STATE_NAMES = {0: "idle", 1: "receiving", 2: "complete", 3: "finalized"}
STATE_IDLE, STATE_RECEIVING, STATE_COMPLETE, STATE_FINALIZED = 0, 1, 2, 3
_CODES = {name: code for code, name in RESULT_NAMES.items()}
BOOT_STATE_CODE = _CODES.get("bootloader state", 12)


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


def state_name(state: int) -> str:
    return STATE_NAMES.get(state, "state %d" % state)


class FlashError(RuntimeError):
    """The update failed; the message is the verdict. `block`: the block
    the node expected when it failed (None before the transfer)."""

    def __init__(self, text: str, block: Optional[int] = None) -> None:
        RuntimeError.__init__(self, text)
        self.block = block


class Interrupted(FlashError):
    """stop() said so: the transfer ended between two blocks, at `block`
    (the block the node expects next; running again resumes there)."""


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


def _send_block(node: BootloaderNode, block: bytes) -> VartelMsg:
    return node.bootloader_data(block)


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


class Flasher:
    """One update. `progress(sent_blocks, total_blocks)` is called after
    every accepted block; `log(text)` for events worth a line (refusals,
    the link going and coming back, a resume).

    `link_timeout_s`: how long a link that is down or a node that is silent
    is waited for, from the first request that failed, before the update
    ends (FlashError naming node and block). `reopen()`: called (again every
    LINK_POLL_S while it raises OSError) after a send failed with ENODEV or
    ENXIO; returns the node to use from then on (a new host's). Without it
    those errors end the update at once. `stop()`: checked before every
    request; true ends the update with Interrupted. `clock` and `sleep`
    (seconds) are the waits' time."""

    def __init__(self, node: BootloaderNode, node_id: int, blocks: Iterable[bytes],
                 retries: int = 5, progress: Optional[Callable[[int, int], Any]] = None,
                 log: Optional[Callable[[str], Any]] = None, link_timeout_s: float = 30.0,
                 reopen: Optional[Callable[[], BootloaderNode]] = None,
                 stop: Optional[Callable[[], bool]] = None,
                 clock: Callable[[], float] = time.monotonic,
                 sleep: Callable[[float], Any] = time.sleep) -> None:
        self.node = node
        self.node_id = node_id
        self.blocks = list(blocks)
        self.retries = retries
        self.progress: Callable[[int, int], Any] = progress or (lambda done, total: None)
        self.log: Callable[[str], Any] = log or (lambda text: None)
        self.link_timeout_s = link_timeout_s
        self.reopen = reopen
        self.stop: Callable[[], bool] = stop or (lambda: False)
        self.clock, self.sleep = clock, sleep
        self.frames_sent = 0  # blocks that went out (a send that failed is not one)
        self.refusals = 0
        self.outages = 0  # times the link or the node went away and came back
        self.resumed_at: Optional[int] = None  # block a resumed update went on at
        self.block: Optional[int] = None  # the block the node expects, once known

    # ------------------------------------------------------------ one exchange
    def _where(self) -> str:
        return "" if self.block is None else " at block %d" % self.block

    def _check_stop(self) -> None:
        if self.stop():
            raise Interrupted("node %d: update interrupted%s" % (self.node_id, self._where()),
                              self.block)

    def _exchange(self, send: Callable[[BootloaderNode], VartelMsg],
                  silent_tries: Optional[int] = None, what: str = "",
                  data: bool = False) -> VartelMsg:
        """The node's answer to send(node), a NACK included. A link that is
        down and a silent node are waited for up to link_timeout_s (or, for
        silence, `silent_tries` requests when given); the interface gone is
        reopened. FlashError names node and block. `data`: a block goes
        out (counted in frames_sent)."""
        away_since: Optional[float] = None
        cause = ""
        silent = 0
        while True:
            self._check_stop()
            sent_at = self.clock()
            self.frames_sent += data
            try:
                msg = _answer(functools.partial(send, self.node))
            except TimeoutError:
                silent += 1
                cause = "silent"
                if silent_tries is not None and silent >= silent_tries:
                    raise FlashError("node %d: no answer%s%s after %d tries"
                                     % (self.node_id, what and " to " + what, self._where(),
                                        silent), self.block) from None
            except OSError as e:
                self.frames_sent -= data  # refused by the send: never on the bus
                if e.errno not in LINK_ERRNOS:
                    raise FlashError("node %d%s: %s" % (self.node_id, self._where(), e.strerror or e),
                                     self.block) from None
                cause = os.strerror(e.errno)
                if e.errno in REOPEN_ERRNOS:
                    if self.reopen is None:
                        raise FlashError("node %d%s: %s" % (self.node_id, self._where(), e.strerror or e),
                                         self.block) from None
                    away_since = self._note_away(away_since, sent_at, cause)
                    self.sleep(LINK_POLL_S)
                    self._reopen(away_since)
                    continue
            else:
                if away_since is not None:
                    self.outages += 1
                    self.log("node %d: answering again after %.1f s%s"
                             % (self.node_id, self.clock() - away_since, self._where()))
                return msg
            away_since = self._note_away(away_since, sent_at, cause)
            if cause != "silent":
                self.sleep(LINK_POLL_S)

    def _note_away(self, away_since: Optional[float], sent_at: float, cause: str) -> float:
        """The start of this outage; ends the update once it lasted
        link_timeout_s."""
        if away_since is None:
            away_since = sent_at
            what = "silent" if cause == "silent" else "link down (%s)" % cause
            self.log("node %d: %s%s; waiting up to %g s"
                     % (self.node_id, what, self._where(), self.link_timeout_s))
        lasted = self.clock() - away_since
        if lasted >= self.link_timeout_s:
            if cause == "silent":
                raise FlashError("node %d silent for %.1f s%s"
                                 % (self.node_id, lasted, self._where()), self.block)
            raise FlashError("node %d: link down for %.1f s%s (%s)"
                             % (self.node_id, lasted, self._where(), cause), self.block)
        return away_since

    def _reopen(self, away_since: float) -> None:
        assert self.reopen is not None
        while True:
            self._check_stop()
            try:
                self.node = self.reopen()
                return
            except OSError as e:
                self._note_away(away_since, away_since, os.strerror(e.errno or errno.ENODEV))
            self.sleep(LINK_POLL_S)

    # ------------------------------------------------------------ commands
    def read_versions(self) -> Tuple[VersionTriple, VersionTriple]:
        """(running, slot 1) of the node; silence ends it after `retries` + 1
        tries (a node that is not there is told quickly)."""
        msg = self._exchange(lambda n: n.bootloader_command(SubCommand.VERSION),
                             silent_tries=self.retries + 1, what="VERSION")
        if msg.bootloader_response.type != SubCommand.VERSION:
            raise FlashError("node %d answered VERSION with %s"
                             % (self.node_id, msg.bootloader_response.type.name))
        return versions(msg)

    def command(self, subcmd: vavazuve.VartelBootloaderCmd.SubCommand) -> int:
        """Sends `subcmd` until the node answers; returns the block it
        expects. A refused END or FINALIZE whose state shows it done (the
        first ACK was lost with the link) counts as accepted."""
        msg = self._exchange(lambda n: n.bootloader_command(subcmd))
        _, next_block, result, state = boot_status(msg)
        kind = msg.bootloader_response.type
        done_state = {SubCommand.END: STATE_COMPLETE, SubCommand.FINALIZE: STATE_FINALIZED}
        if kind == SubCommand.NACK and result == BOOT_STATE_CODE and \
                done_state.get(subcmd) == state:
            return next_block
        if kind != SubCommand.ACK:
            raise FlashError("node %d refused %s%s: %s"
                             % (self.node_id, subcmd.name, self._where(), result_name(result)),
                             self.block)
        return next_block

    def begin(self, resume: Optional[bool] = None) -> int:
        """Where the transfer starts: the block to send first. Resuming
        (`resume` None: when the node allows it; True: or FlashError; False:
        never) sends the header block first: a node receiving this image
        answers it as a repeat naming the block it expects (a node holding
        another image refuses it); otherwise START and block 0."""
        if resume is not False and self.blocks:
            self.block = 0
            msg = self._exchange(lambda n: n.bootloader_data(self.blocks[0]), data=True)
            _, next_block, result, state = boot_status(msg)
            if msg.bootloader_response.type == SubCommand.ACK and 0 < next_block <= len(self.blocks):
                if next_block > 1:
                    self.resumed_at = next_block
                    self.log("node %d: resuming the interrupted update at block %d of %d"
                             % (self.node_id, next_block, len(self.blocks)))
                self.block = next_block
                return next_block
            if resume:
                raise FlashError("node %d holds no interrupted update of this image "
                                 "(state %s: %s); run without --resume to start at block 0"
                                 % (self.node_id, state_name(state), result_name(result)), 0)
        self.block = None
        self.command(SubCommand.START)
        self.block = 0
        return 0

    def transfer(self, seq: int = 0) -> None:
        """Sends every block from `seq` on; resumes where a NACK says. Gives
        up when the node's next expected block has not passed its highest
        point so far within `retries` + 1 answers in a row (refusals or ACKs
        that do not advance; silence and a link that is down are waited for
        up to link_timeout_s instead), when the node names a block outside
        the image, and when it is no longer receiving (it restarted): a
        transfer always ends, and only with every block taken."""
        tries, reached = 0, seq
        total = len(self.blocks)
        self.block = seq
        while seq < total:
            self.block = seq
            msg = self._exchange(functools.partial(_send_block, block=self.blocks[seq]),
                                 data=True)
            kind = msg.bootloader_response.type
            _, next_block, result, state = boot_status(msg)
            if kind not in (SubCommand.ACK, SubCommand.NACK):
                raise FlashError("node %d answered block %d with %s"
                                 % (self.node_id, seq, kind.name), seq)
            if kind == SubCommand.NACK and result == BOOT_STATE_CODE:
                raise FlashError("node %d is no longer receiving at block %d (state %s: it "
                                 "restarted?); run again to start over"
                                 % (self.node_id, seq, state_name(state)), seq)
            # An ACK may name the block after the last; a NACK names one
            # to send again.
            limit = total if kind == SubCommand.ACK else total - 1
            if next_block > limit:
                raise FlashError("node %d %s block %d and asks for block %d of a %d-block "
                                 "image" % (self.node_id, "acknowledged" if kind ==
                                            SubCommand.ACK else "refused", seq, next_block,
                                            total), seq)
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
                    if kind == SubCommand.ACK else \
                    "refused block %d %d times: %s" % (seq, tries, reason)
                raise FlashError("node %d %s" % (self.node_id, what), seq)
            seq = next_block
        self.block = total

    def run(self, expected_version: Sequence[int],
            reboot: Optional[Callable[[], Any]] = None,
            resume: Optional[bool] = None) -> Optional[VersionTriple]:
        """The whole update: START (or a resume, see begin()), blocks, END,
        FINALIZE, then `reboot()` (REBOOT and waiting for the node to come
        back; skipped when None) and a VERSION check. Returns the version
        the node then runs."""
        self.transfer(self.begin(resume))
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


class HostSession:
    """The host an update runs on, opened again when its interface was
    deleted and made again (a Host stays on ENODEV then: its socket is
    unbound for good). Owns `host` (the first one is the caller's, handed
    over) and closes it on close(). `open_host()` makes a new one, raising
    OSError while the interface is missing; None: never reopened."""

    def __init__(self, host: Host, node_id: int,
                 open_host: Optional[Callable[[], Host]] = None) -> None:
        self.host, self.node_id, self._open = host, node_id, open_host
        self.reopened = 0

    def node(self) -> Node:
        return self.host.node(self.node_id)

    @property
    def reopen(self) -> Optional[Callable[[], BootloaderNode]]:
        """Flasher's `reopen`, or None when this session cannot."""
        return None if self._open is None else self._reopen

    def _reopen(self) -> BootloaderNode:
        assert self._open is not None
        self.host.close()
        self.host = self._open()
        self.reopened += 1
        return self.node()

    def close(self) -> None:
        self.host.close()

    def __enter__(self) -> HostSession:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
