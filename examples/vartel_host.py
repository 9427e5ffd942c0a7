"""Helpers shared by the example host programs.

A thin layer over `vavazuve.Vartel`: a receive backlog so that waiting for
one frame does not lose the others, tagged commands that wait for their
ACKNOWLEDGE, and the firmware image format of the nodes' bootloader
(docs/simulator.md). Standard library and vavazuve only; Python 3.8+.
"""
import collections
import struct
import time
import zlib

import vavazuve as vz

T = vz.VartelCmdType
SubCommand = vz.VartelBootloaderCmd.SubCommand

# Result codes of ACKNOWLEDGE.error and of bootloader ACK/NACK status byte 3.
RESULT_NAMES = {
    0: "ok",
    1: "motor index out of range",
    2: "emergency stop active",
    3: "servo detached",
    4: "block out of sequence",
    5: "motion queue full",
    6: "bad argument",
    7: "no such instance",
    8: "block checksum wrong",
    9: "bad image header",
    10: "image incomplete",
    11: "image checksum wrong",
    12: "not valid in this bootloader state",
    13: "injected fault",
}

# Stepper and servo status codes.
STEPPER_IDLE, STEPPER_MOVING, STEPPER_HOMING, STEPPER_STOPPED = 0, 1, 2, 3
HOMED = 2
SERVO_DETACHED, SERVO_HOLDING, SERVO_MOVING, SERVO_STOPPED = 0, 1, 2, 3

PAYLOAD_OFFSET = 18  # payload bytes inside the 82-byte VartelMsg buffer
DATA_ANSWERED = 26   # bootloader status byte 0 for a data block


class HostError(RuntimeError):
    pass


class Host:
    """One open bus connection with a backlog of received frames."""

    def __init__(self, backlog=20000):
        self.bus = vz.Vartel()
        rc = self.bus.Open()
        if rc != 0:
            raise HostError("cannot open can0 (status %d)" % rc)
        self.backlog = collections.deque(maxlen=backlog)
        self._tag = 0

    def close(self):
        self.bus.Close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def next_tag(self):
        self._tag = self._tag % 255 + 1
        return self._tag

    def poll(self, window_ms=10):
        """Receives for `window_ms` into the backlog; returns what arrived."""
        got = self.bus.ReceiveMessages(0, window_ms)
        self.backlog.extend(got)
        return got

    def wait_for(self, match, timeout_s):
        """Removes and returns the first frame for which `match` is true,
        from the backlog or arriving within `timeout_s`; None on timeout."""
        deadline = time.monotonic() + timeout_s
        while True:
            for m in self.backlog:
                if match(m):
                    self.backlog.remove(m)
                    return m
            if time.monotonic() >= deadline:
                return None
            self.poll()

    def take_all(self, match):
        """Removes and returns every backlog frame for which `match` is true."""
        taken = [m for m in self.backlog if match(m)]
        for m in taken:
            self.backlog.remove(m)
        return taken

    def drain(self, window_ms=50):
        self.poll(window_ms)
        self.backlog.clear()

    def tagged(self, node, send, timeout_s=2.0):
        """Calls send(tag) and waits for the node's ACKNOWLEDGE with that
        tag; returns its error code."""
        tag = self.next_tag()
        rc = send(tag)
        if rc != 0:
            raise HostError("send failed with status %d" % rc)
        ack = self.wait_for(
            lambda m: m.type == T.ACKNOWLEDGE and m.dst_id == node and m.uuid == tag, timeout_s)
        if ack is None:
            raise HostError("node %d did not acknowledge tag %d" % (node, tag))
        return ack.ack.error

    def require_ok(self, node, send, what, timeout_s=2.0):
        error = self.tagged(node, send, timeout_s)
        if error != 0:
            raise HostError("node %d refused %s: %d (%s)"
                            % (node, what, error, RESULT_NAMES.get(error, "?")))


# ---------------------------------------------------------------------------
# Firmware images: 64-byte blocks = sequence (u16), fill count, 0, 56 fill
# bytes, CRC-32 of bytes 0-59. Block 0 is the header.

BLOCK_FILL = 56
IMAGE_MAGIC = b"VTFW"


def seal(block):
    """Returns the 64-byte block with bytes 60-63 set to the CRC of 0-59."""
    body = bytes(block[:60])
    return body + struct.pack("<I", zlib.crc32(body) & 0xFFFFFFFF)


def _block(seq, fill):
    return seal(struct.pack("<HBB", seq, len(fill), 0) + fill.ljust(BLOCK_FILL, b"\0"))


def image_blocks(version, image):
    """The header block and the image blocks for `image` (bytes) of version
    (major, minor, patch)."""
    header = IMAGE_MAGIC + bytes(version) + b"\0" + struct.pack(
        "<II", len(image), zlib.crc32(image) & 0xFFFFFFFF)
    blocks = [_block(0, header)]
    for seq, offset in enumerate(range(0, len(image), BLOCK_FILL), start=1):
        blocks.append(_block(seq, image[offset:offset + BLOCK_FILL]))
    return blocks


def send_block(bus, node, block):
    """Sends one BOOTLOADER_DATA frame; the Python binding has no method for
    it, so the message is built through its buffer."""
    msg = vz.VartelMsg()
    msg.type = T.BOOTLOADER_DATA
    memoryview(msg)[PAYLOAD_OFFSET:PAYLOAD_OFFSET + 64] = block
    return bus.SendMessage(msg, node)


def boot_status(msg):
    """(answered, next_sequence, result, state) of a BOOTLOADER_RESPONSE."""
    return struct.unpack("<BHBB", msg.bootloader_response.status)


def boot_reply(host, node, answered, timeout_s=1.0):
    return host.wait_for(
        lambda m: m.type == T.BOOTLOADER_RESPONSE and m.dst_id == node
        and m.bootloader_response.type in (SubCommand.ACK, SubCommand.NACK)
        and boot_status(m)[0] == answered, timeout_s)


def read_versions(host, node, timeout_s=1.0):
    """((running), (slot1)) version triples, or None without an answer."""
    host.bus.BootloaderCommand(node, SubCommand.VERSION)
    m = host.wait_for(
        lambda m: m.type == T.BOOTLOADER_RESPONSE and m.dst_id == node
        and m.bootloader_response.type == SubCommand.VERSION, timeout_s)
    if m is None:
        return None
    v = m.bootloader_response.version
    return ((v.running_version_major, v.running_version_minor, v.running_version_patch),
            (v.slot1_version_major, v.slot1_version_minor, v.slot1_version_patch))
