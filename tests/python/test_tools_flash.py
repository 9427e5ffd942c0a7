"""Firmware images and the flash logic against a fake bootloader (no bus):
resume after a refused block, give up on a block refused again and again,
a corrupted image refused with the node's reason, silence retried."""
import resource
import struct
import zlib

import pytest

import vavazuve as vz
from vartel import firmware
from vartel.flash import FlashError, Flasher, SubCommand

ACK, NACK = SubCommand.ACK, SubCommand.NACK


class FakeNode:
    """The bootloader rules of docs/simulator.md, reduced: block CRC,
    sequence, image CRC at END; `refuse_once` blocks get one NACK (code 13),
    `silent` requests raise TimeoutError once each."""

    def __init__(self, refuse_once=(), silent=()):
        self.expected = 0
        self.received = {}
        self.refuse_once = set(refuse_once)
        self.silent = set(silent)
        self.header = None
        self.finalized = False
        self.log = []

    def _reply(self, kind, answered, result):
        m = vz.VartelMsg()
        m.type = vz.BOOTLOADER_RESPONSE
        m.bootloader_response.type = kind
        m.bootloader_response.status = struct.pack("<BHBB", answered, self.expected, result, 1)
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
            self.expected, self.received = 0, {}
        if sub == SubCommand.END:
            length, crc = struct.unpack_from("<II", self.header, 12)
            image = b"".join(self.received[i][4:4 + self.received[i][2]]
                             for i in range(1, len(self.received)))
            if zlib.crc32(image) != crc or len(image) != length:
                return self._reply(NACK, int(sub), 11)
        return self._reply(ACK, int(sub), 0)

    def bootloader_data(self, block):
        seq = struct.unpack_from("<H", block)[0]
        self.log.append(seq)
        if seq in self.silent:
            self.silent.discard(seq)
            raise TimeoutError("no answer")
        if zlib.crc32(block[:60]) != struct.unpack_from("<I", block, 60)[0]:
            return self._reply(NACK, 26, 8)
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
