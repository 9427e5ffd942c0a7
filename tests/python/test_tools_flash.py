"""Firmware images and the flash logic against a fake bootloader (no bus):
resume after a refused block, give up on a block refused again and again,
a corrupted image refused with the node's reason, silence retried."""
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
    with pytest.raises(FlashError, match="refused END: image checksum wrong"):
        run(FakeNode(), blocks[:1] + other[1:])
