"""Firmware images and the flash logic against a fake bootloader (no bus):
resume after a refused block, give up on a block refused again and again,
a corrupted image refused with the node's reason, silence and a link that
is down waited out up to the link timeout (on a fake clock), a deleted
interface reopened, a stop between blocks, an interrupted update resumed.
The same on can0 with the simulator: test_tools_flash_link.py."""
import errno
import re
import resource
import struct
import zlib

import pytest

import vavazuve as vz
from vartel import firmware
from vartel.errors import BusError
from vartel.flash import FlashError, Flasher, Interrupted, SubCommand

ACK, NACK = SubCommand.ACK, SubCommand.NACK


class FakeNode:
    """The bootloader rules of docs/simulator.md, reduced: state, block
    CRC, sequence (a repeat is ACKed), image CRC at END; `refuse_once`
    blocks get one NACK (code 13), `silent` requests raise TimeoutError once
    each."""

    def __init__(self, refuse_once=(), silent=()):
        self.expected = 0
        self.received = {}
        self.refuse_once = set(refuse_once)
        self.silent = set(silent)
        self.header = None
        self.state = 0
        self.log = []

    def _reply(self, kind, answered, result):
        m = vz.VartelMsg()
        m.type = vz.BOOTLOADER_RESPONSE
        m.bootloader_response.type = kind
        m.bootloader_response.status = struct.pack("<BHBB", answered, self.expected, result,
                                                   self.state)
        return m

    def bootloader_command(self, sub):
        self.log.append(sub.name)
        if sub == SubCommand.VERSION:
            m = vz.VartelMsg()
            m.type = vz.BOOTLOADER_RESPONSE
            m.bootloader_response.type = SubCommand.VERSION
            m.bootloader_response.version.running_version_major = 1
            return m
        if sub == SubCommand.START:
            self.expected, self.received, self.state = 0, {}, 1
        if sub == SubCommand.END:
            if self.state != 1:
                return self._reply(NACK, int(sub), 12)
            length, crc = struct.unpack_from("<II", self.header, 12)
            image = b"".join(self.received[i][4:4 + self.received[i][2]]
                             for i in range(1, len(self.received)))
            if zlib.crc32(image) != crc or len(image) != length:
                return self._reply(NACK, int(sub), 11)
            self.state = 2
        if sub == SubCommand.FINALIZE:
            if self.state != 2:
                return self._reply(NACK, int(sub), 12)
            self.state = 3
        return self._reply(ACK, int(sub), 0)

    def bootloader_data(self, block):
        seq = struct.unpack_from("<H", block)[0]
        self.log.append(seq)
        if seq in self.silent:
            self.silent.discard(seq)
            raise TimeoutError("no answer")
        if self.state != 1:
            return self._reply(NACK, 26, 12)
        if zlib.crc32(block[:60]) != struct.unpack_from("<I", block, 60)[0]:
            return self._reply(NACK, 26, 8)
        if seq < self.expected:
            if seq == 0 and block != self.header:
                return self._reply(NACK, 26, 9)  # another image's header
            return self._reply(ACK, 26, 0)  # a repeat: already stored
        if seq != self.expected:
            return self._reply(NACK, 26, 4)
        if seq in self.refuse_once:
            self.refuse_once.discard(seq)
            return self._reply(NACK, 26, 13)
        if seq == 0:
            self.header = block
        self.received[seq] = block
        self.expected += 1
        return self._reply(ACK, 26, 0)


IMAGE = bytes(range(256)) * 3


def test_image_blocks_layout():
    blocks = firmware.image_blocks((1, 2, 3), IMAGE)
    assert len(blocks) == 1 + (len(IMAGE) + 55) // 56
    assert all(len(b) == 64 for b in blocks)
    assert firmware.header_info(blocks[0]) == ((1, 2, 3), len(IMAGE), zlib.crc32(IMAGE))
    assert blocks[-1][2] == len(IMAGE) % 56  # fill count of the last block
    # A written .vtfw file reads back as the same blocks; raw needs a version.
    assert firmware.read_image_file(b"".join(blocks)) == (blocks, (1, 2, 3))
    assert firmware.read_image_file(IMAGE, (1, 2, 3))[0] == blocks
    with pytest.raises(firmware.ImageError, match="64-byte blocks"):
        firmware.read_image_file(b"".join(blocks)[:-1])
    with pytest.raises(firmware.ImageError, match="holds version 1.2.3"):
        firmware.read_image_file(b"".join(blocks), (1, 2, 4))


def run(node, blocks, **kw):
    progress = []
    fl = Flasher(node, 1, blocks, progress=lambda d, t: progress.append((d, t)), **kw)
    fl.run((1, 2, 3))
    return fl, progress


def test_resumes_after_a_refused_block():
    blocks = firmware.image_blocks((1, 2, 3), IMAGE)
    node = FakeNode(refuse_once={3})
    fl, progress = run(node, blocks)
    assert node.log.count(3) == 2 and fl.refusals == 1
    assert progress[-1] == (len(blocks), len(blocks))
    assert node.log[-2:] == ["END", "FINALIZE"]


def test_silence_is_retried():
    blocks = firmware.image_blocks((1, 2, 3), IMAGE)
    node = FakeNode(silent={2})
    fl, _ = run(node, blocks)
    assert node.log.count(2) == 2


def test_corrupted_block_is_refused_with_the_nodes_reason():
    blocks = firmware.image_blocks((1, 2, 3), IMAGE)
    bad = bytearray(blocks[4])
    bad[30] ^= 0xFF
    blocks[4] = bytes(bad)
    with pytest.raises(FlashError, match="refused block 4 6 times: block checksum wrong"):
        run(FakeNode(), blocks)


def test_image_checksum_mismatch_is_refused_at_end():
    blocks = firmware.image_blocks((1, 2, 3), IMAGE)
    other = firmware.image_blocks((1, 2, 3), IMAGE[:-1] + b"\x00")
    with pytest.raises(FlashError, match="refused END at block 15: image checksum wrong"):
        run(FakeNode(), blocks[:1] + other[1:])


class MisbehavingNode(FakeNode):
    """A FakeNode whose answer to data block `seq` may be replaced:
    `answers(node, seq)` returns (kind, next_block, result) or None for the
    honest answer."""

    def __init__(self, answers):
        super().__init__()
        self.answers = answers

    def bootloader_data(self, block):
        if len(self.log) > 1000:
            raise AssertionError("the transfer does not end")
        seq = struct.unpack_from("<H", block)[0]
        forced = self.answers(self, seq)
        if forced is None:
            return super().bootloader_data(block)
        self.log.append(seq)
        kind, next_block, result = forced
        m = self._reply(kind, 26, result)
        m.bootloader_response.status = struct.pack("<BHBB", 26, next_block, result, 1)
        return m


def _ack_without_advancing(node, seq):
    return (ACK, 3, 0) if seq >= 3 else None


def _loop_back_to_start(node, seq):
    if seq == 5:
        node.expected = 0
        return (NACK, 0, 13)
    return None


@pytest.mark.parametrize("answers, verdict", [
    (_ack_without_advancing, "node 1 acknowledged block 3 6 times without advancing"),
    (lambda node, seq: (NACK, 65535, 13) if seq == 2 else None,
     "node 1 refused block 2 and asks for block 65535 of a 15-block image"),
    (lambda node, seq: (ACK, 65535, 0) if seq == 2 else None,
     "node 1 acknowledged block 2 and asks for block 65535 of a 15-block image"),
    (lambda node, seq: (NACK, 15, 13) if seq == 2 else None,
     "asks for block 15 of a 15-block image"),
    (_loop_back_to_start, "node 1 refused block 5 6 times: injected fault"),
], ids=["ack-stall", "nack-65535", "ack-65535", "nack-past-end", "loops-back"])
def test_a_node_that_stalls_or_names_a_bad_block_ends_the_update(answers, verdict):
    """Every stall ends with the node's name and never with END/FINALIZE."""
    blocks = firmware.image_blocks((1, 2, 3), IMAGE)
    assert len(blocks) == 15
    node = MisbehavingNode(answers)
    with pytest.raises(FlashError, match=verdict):
        run(node, blocks)
    assert "END" not in node.log and "FINALIZE" not in node.log
    assert len(node.log) < 15 * 7  # bounded: no endless loop


def test_catching_up_after_a_resume_far_back_is_not_a_retry():
    """A NACK that sends the transfer back to block 0 from block 12, then
    honest answers: with retries=1 the update still completes."""
    sent_back = []

    def once_back(node, seq):
        if seq == 12 and not sent_back:
            sent_back.append(seq)
            node.expected = 0
            return (NACK, 0, 13)
        return None

    blocks = firmware.image_blocks((1, 2, 3), IMAGE)
    node = MisbehavingNode(once_back)
    fl, progress = run(node, blocks, retries=1)
    assert node.log[-2:] == ["END", "FINALIZE"] and fl.refusals == 1
    assert progress[-1] == (15, 15)


def test_silence_names_the_node():
    class Mute(FakeNode):
        def bootloader_command(self, sub):
            raise TimeoutError("no answer")

    with pytest.raises(FlashError, match="node 1: no answer to VERSION after 3 tries"):
        Flasher(Mute(), 1, [], retries=2).read_versions()


def _vtfw(blocks):
    return b"".join(blocks)


BLOCKS = firmware.image_blocks((1, 2, 3), IMAGE)


def refill(block, fill):
    """`block` with its fill count set to `fill` (mod 256), sealed again."""
    return firmware.seal(block[:2] + bytes([fill % 256]) + block[3:60])


@pytest.mark.parametrize("data, reason", [
    (b"", "empty file"),
    (_vtfw(BLOCKS[:-1]), "incomplete image file: 14 blocks, its header's 768-byte image needs 15"),
    (_vtfw(BLOCKS[:3] + BLOCKS[4:] + BLOCKS[3:4]), "block 3 of the image file is numbered 4"),
    (_vtfw(BLOCKS[:-1] + firmware.image_blocks((1, 2, 3), IMAGE[:-1])[-1:]),
     "block 14 of the image file holds 39 fill bytes, not 40"),
    # The total matches the header, but a block claims more than a block
    # holds (57 of 56) and the last one less: the node would refuse it.
    (_vtfw(BLOCKS[:1] + [refill(BLOCKS[1], 57)] + BLOCKS[2:-1] + [refill(BLOCKS[-1], 39)]),
     "block 1 of the image file holds 57 fill bytes, not 56"),
    (_vtfw(BLOCKS[:1] + [refill(BLOCKS[1], 255)] + BLOCKS[2:-1] + [refill(BLOCKS[-1], 40 - 199)]),
     "block 1 of the image file holds 255 fill bytes, not 56"),
    (_vtfw([refill(BLOCKS[0], 20)] + BLOCKS[1:]), "block 0 of the image file holds 20 fill bytes, "
                                                  "not 16"),
], ids=["empty", "cut", "reordered", "short-fill", "overfull-57", "overfull-255", "header-fill"])
def test_incomplete_image_files_are_refused_before_sending(data, reason):
    with pytest.raises(firmware.ImageError, match=reason):
        firmware.read_image_file(data)


def test_oversized_file_is_refused_without_reading_it(tmp_path):
    big = tmp_path / "big.bin"
    with open(big, "wb") as fh:
        fh.truncate(200 * 1024 * 1024)  # sparse: reading it whole would take 200 MB
    before_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with pytest.raises(firmware.ImageError, match="larger than any image"):
        firmware.read_image_path(str(big), (1, 2, 3))
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before_kib < 50 * 1024


class Clock:
    """A fake monotonic clock: sleep() and every unanswered request (the
    request's 1 s timeout) move it on."""

    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now

    def sleep(self, seconds):
        self.now += seconds


class Outage(FakeNode):
    """A FakeNode whose link fails at block `at`: `kind` "silent" (each
    request times out, taking 1 s), or an errno that each send raises, for
    `seconds` of the fake clock from the first failure."""

    def __init__(self, clock, at, kind, seconds):
        super().__init__()
        self.clock, self.at, self.kind, self.seconds = clock, at, kind, seconds
        self.began = None

    def _away(self, seq):
        if seq != self.at or self.began == "over":
            return False
        if self.began is None:
            self.began = self.clock.now
        if self.clock.now - self.began >= self.seconds:
            self.began = "over"
            return False
        return True

    def bootloader_data(self, block):
        seq = struct.unpack_from("<H", block)[0]
        if self._away(seq):
            self.log.append(("away", seq))
            if self.kind == "silent":
                self.clock.sleep(1.0)
                raise TimeoutError("no answer")
            raise BusError(self.kind, "BOOTLOADER_DATA")
        return super().bootloader_data(block)


def flasher(node, clock, **kw):
    lines = []
    fl = Flasher(node, 1, BLOCKS, clock=clock, sleep=clock.sleep, log=lines.append, **kw)
    return fl, lines


@pytest.mark.parametrize("kind, seconds, waited", [
    ("silent", 3, "node 1: silent at block 7; waiting up to 30 s"),
    (errno.ENETDOWN, 1, "node 1: link down (Network is down) at block 7; waiting up to 30 s"),
    (errno.ENOBUFS, 20, "node 1: link down (No buffer space available) at block 7"),
], ids=["silent-3s", "down-1s", "enobufs-20s"])
def test_an_outage_shorter_than_the_link_timeout_is_waited_out(kind, seconds, waited):
    clock = Clock()
    node = Outage(clock, 7, kind, seconds)
    fl, lines = flasher(node, clock)
    fl.run((1, 2, 3))
    assert node.log[-2:] == ["END", "FINALIZE"] and node.log.count("START") == 1
    assert lines[0].startswith(waited)
    assert lines[1] == "node 1: answering again after %.1f s at block 7" % seconds
    assert fl.outages == 1 and fl.refusals == 0
    assert node.log.count(7) == 1  # stored once, then on from block 8


@pytest.mark.parametrize("kind, verdict", [
    ("silent", "node 1 silent for 30.0 s at block 7"),
    (errno.ENETDOWN, "node 1: link down for 30.0 s at block 7 (Network is down)"),
], ids=["silent", "down"])
def test_an_outage_longer_than_the_link_timeout_ends_naming_node_and_block(kind, verdict):
    clock = Clock()
    fl, _ = flasher(Outage(clock, 7, kind, 1000), clock)
    with pytest.raises(FlashError, match=re.escape(verdict)) as info:
        fl.run((1, 2, 3))
    assert info.value.block == 7


def test_a_deleted_interface_is_reopened_and_the_transfer_goes_on_on_the_new_node():
    clock = Clock()
    gone = Outage(clock, 5, errno.ENODEV, 1000)  # this host's socket is dead for good
    opens = []

    def reopen():
        opens.append(clock.now)
        if len(opens) < 3:  # the interface is not back yet
            raise BusError(errno.ENODEV, "cannot open can0")
        gone.began = "over"  # a new host: the same node's bootloader, reached again
        return gone

    fl, lines = flasher(gone, clock, reopen=reopen)
    fl.run((1, 2, 3))
    assert len(opens) == 3 and gone.log[-2:] == ["END", "FINALIZE"]
    assert lines[0].startswith("node 1: link down (No such device) at block 5")
    # Without a way to reopen, the error names node and block at once.
    clock = Clock()
    fl, _ = flasher(Outage(clock, 5, errno.ENODEV, 1000), clock)
    with pytest.raises(FlashError, match="^node 1 at block 5: BOOTLOADER_DATA: No such device$"):
        fl.run((1, 2, 3))


def test_a_bus_error_that_is_no_outage_ends_at_once():
    clock = Clock()
    fl, _ = flasher(Outage(clock, 4, errno.EPERM, 1000), clock)
    with pytest.raises(FlashError, match="^node 1 at block 4: BOOTLOADER_DATA: Operation not permitted$"):
        fl.run((1, 2, 3))
    assert clock.now == 100.0  # no waiting


def test_stop_ends_between_blocks_and_a_rerun_resumes_where_the_node_stands():
    node = FakeNode()
    fl = Flasher(node, 1, BLOCKS, stop=lambda: node.expected >= 6)
    with pytest.raises(Interrupted, match="node 1: update interrupted at block 6") as info:
        fl.run((1, 2, 3))
    assert info.value.block == 6 and "END" not in node.log
    node.log.clear()
    fl = Flasher(node, 1, BLOCKS)
    fl.run((1, 2, 3))
    assert fl.resumed_at == 6 and "START" not in node.log
    assert node.log[:2] == [0, 6]  # the header as a question, then on from block 6
    assert node.log[-2:] == ["END", "FINALIZE"]


@pytest.mark.parametrize("resume, started, outcome", [
    (None, True, None),
    (False, True, None),
    (True, False, "node 1 holds no interrupted update of this image \\(state receiving: "
                  "bad image header\\)"),
], ids=["auto", "restart", "resume"])
def test_another_images_interrupted_update_is_not_resumed(resume, started, outcome):
    node = FakeNode()
    other = firmware.image_blocks((1, 2, 3), IMAGE[::-1])
    with pytest.raises(Interrupted):
        Flasher(node, 1, other, stop=lambda: node.expected >= 4).run((1, 2, 3))
    node.log.clear()
    fl = Flasher(node, 1, BLOCKS)
    if outcome:
        with pytest.raises(FlashError, match=outcome):
            fl.run((1, 2, 3), resume=resume)
    else:
        fl.run((1, 2, 3), resume=resume)
        assert node.log[-2:] == ["END", "FINALIZE"] and fl.resumed_at is None
    assert ("START" in node.log) == started


def test_an_end_or_finalize_whose_ack_was_lost_counts_as_done():
    class LosesFirstAck(FakeNode):
        def bootloader_command(self, sub):
            reply = super().bootloader_command(sub)
            if sub in (SubCommand.END, SubCommand.FINALIZE) and self.log.count(sub.name) == 1:
                raise TimeoutError("the ACK was lost")
            return reply

    node = LosesFirstAck()
    clock = Clock()
    fl, _ = flasher(node, clock)
    fl.run((1, 2, 3))
    assert node.log[-4:] == ["END", "END", "FINALIZE", "FINALIZE"]


def test_a_node_that_restarted_mid_transfer_ends_it_at_once():
    class Restarts(FakeNode):
        def bootloader_data(self, block):
            if struct.unpack_from("<H", block)[0] == 5:
                self.state, self.expected = 0, 0
            return super().bootloader_data(block)

    with pytest.raises(FlashError, match="node 1 is no longer receiving at block 5 "
                                         "\\(state idle"):
        run(Restarts(), BLOCKS)
