"""The dissector claims only standard data frames: the same identifier with
an error, remote or extended flag, classic or CAN FD, is left to the CAN
dissector. Runs tshark on a pcap written here (no bus needed)."""
import shutil
import struct

import pytest

import tshark_run

LINKTYPE_CAN_SOCKETCAN = 227
CAN_EFF_FLAG, CAN_RTR_FLAG, CAN_ERR_FLAG = 0x80000000, 0x40000000, 0x20000000
STATUS_NODE1 = 1 << 5 | 1
STATUS_BYTES = 9  # payload 8 + the tag byte, as our senders write it


def record(can_id, data, fd):
    """One pcap record: SocketCAN header (identifier big-endian) + data."""
    body = struct.pack(">IBBBB", can_id, len(data), 0x04 if fd else 0, 0, 0) + data
    return struct.pack("<IIII", 0, 0, len(body), len(body)) + body


CASES = [
    ("fd", STATUS_NODE1, True, True),
    ("fd-error-flag", STATUS_NODE1 | CAN_ERR_FLAG, True, False),
    ("fd-extended", STATUS_NODE1 | CAN_EFF_FLAG, True, False),
    ("classic-remote", STATUS_NODE1 | CAN_RTR_FLAG, False, False),
]


def test_flagged_frames_are_not_claimed(tmp_path):
    if shutil.which("tshark") is None:
        pytest.skip("no tshark")
    pcap = tmp_path / "flags.pcap"
    header = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, LINKTYPE_CAN_SOCKETCAN)
    frames = b"".join(record(can_id, bytes(STATUS_BYTES if fd else 8), fd)
                      for _, can_id, fd, _ in CASES)
    pcap.write_bytes(header + frames)
    r = tshark_run.run(pcap, ["-T", "fields", "-e", "frame.number", "-e", "vartel.type"])
    assert r.returncode == 0, r.stderr
    claimed = {}
    for line in r.stdout.splitlines():
        number, _, vartel_type = line.partition("\t")
        claimed[int(number)] = vartel_type.strip() != ""
    assert claimed == {i + 1: want for i, (_, _, _, want) in enumerate(CASES)}, r.stdout
