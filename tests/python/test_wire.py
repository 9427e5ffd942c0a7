"""The Python side's identifier layout and flag bits (vartel.wire) agree
with the native codec's: every command type to every node encodes to the
identifier wire.can_id gives and decodes back, and each SocketCAN flag makes
a frame not ours. The numbers (protocol/can_id.h through the native module)
are the kernel's; the padded lengths are CAN FD's and the frame check's."""
import os
import re
import socket

import pytest

import vavazuve as vz
import vartel
from vartel import _native, codes, protocol, wire


def test_every_type_and_node_has_the_identifier_of_the_layout():
    for cmd in protocol.COMMANDS:
        for node in range(32):
            m = vz.VartelMsg()
            m.type = vz.VartelCmdType(cmd.code)
            ident, data = protocol.encode(m, node)
            assert ident == wire.can_id(cmd.code, node)
            assert (wire.type_of(ident), wire.node_of(ident)) == (cmd.code, node)
            back = vartel.decode(ident, data)
            assert (int(back.type), back.dst_id) == (cmd.code, node)


@pytest.mark.parametrize("flag, reason", [
    (wire.CAN_EFF_FLAG, "extended"), (wire.CAN_RTR_FLAG, "remote"), (wire.CAN_ERR_FLAG, "error"),
])
def test_each_flag_makes_a_frame_not_ours(flag, reason):
    m = vz.VartelMsg()
    m.type = vz.HEARTBEAT
    ident, data = protocol.encode(m, 3)
    with pytest.raises(vartel.NotOurs, match=reason):
        vartel.decode(ident | flag, data)


# SocketCAN's values as the kernel's header defines them, independent of
# this code: Python's socket module has the identifier flags and masks.
KERNEL_NAMES = ["CAN_EFF_FLAG", "CAN_RTR_FLAG", "CAN_ERR_FLAG", "CAN_EFF_MASK", "CAN_SFF_MASK"]
# ... and linux/can.h, where the machine has it, the CAN FD flags and sizes too.
HEADER_NAMES = KERNEL_NAMES + ["CANFD_BRS", "CANFD_ESI", "CANFD_FDF", "CAN_MAX_DLEN", "CAN_MTU",
                               "CANFD_MTU"]
LINUX_CAN_H = "/usr/include/linux/can.h"


def header_defines(path):
    """{name: value} of the plain numeric #defines of a C header; the MTUs
    (sizeof expressions) are left out."""
    found = {}
    with open(path) as fh:
        for line in fh:
            m = re.match(r"#define\s+(\w+)\s+(0x[0-9A-Fa-f]+|\d+)U?\b", line)
            if m:
                found[m.group(1)] = int(m.group(2), 0)
    return found


@pytest.mark.parametrize("name", KERNEL_NAMES)
def test_identifier_flags_are_the_kernels(name):
    # wire takes them from the native module, i.e. from protocol/can_id.h.
    assert getattr(wire, name) == getattr(_native, name) == getattr(socket, name), name


@pytest.mark.skipif(not os.path.exists(LINUX_CAN_H), reason="no kernel headers here")
def test_every_number_is_the_kernel_headers():
    defined = header_defines(LINUX_CAN_H)
    defined.setdefault("CANFD_FDF", 0x04)  # kernel headers before 5.14 lack it
    defined.update(CAN_MTU=16, CANFD_MTU=72)  # sizeof(struct can_frame), canfd_frame
    wrong = {n: (getattr(wire, n), defined[n]) for n in HEADER_NAMES
             if getattr(wire, n) != defined[n]}
    assert not wrong, "vartel.wire differs from linux/can.h (ours, kernel's): %r" % wrong
    assert wire.CANFD_MAX_DLEN == defined["CANFD_MAX_DLEN"]


def test_layout_constants_describe_an_11_bit_identifier():
    assert wire.TYPE_BITS << wire.TYPE_SHIFT | wire.NODE_BITS == wire.CAN_SFF_MASK
    assert wire.BROADCAST_NODE == wire.NODE_COUNT - 1 == 31
    assert wire.TYPE_COUNT == 64


# The CAN FD data lengths (ISO 11898-1's DLC table), written here on purpose.
FD_LENGTHS = (0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64)


def test_padded_lengths_are_the_fd_lengths_and_agree_with_the_frame_check():
    assert tuple(range(wire.CAN_MAX_DLEN + 1)) + wire.CANFD_LENGTHS_ABOVE_8 == FD_LENGTHS
    for n in range(65):
        assert wire.padded_length(n) == min(x for x in FD_LENGTHS if x >= n), n
    # The native frame check pads the same way: a frame of each command is
    # ours from payload + tag bytes up to the padded length, not one more.
    for cmd in protocol.COMMANDS:
        sent = cmd.length + 1 if cmd.length < wire.PAYLOAD_BYTES else cmd.length
        ident = wire.can_id(cmd.code, 3)
        ours = [n for n in range(65) if _native.check_frame(ident, n) == ""]
        assert ours == list(range(sent, wire.padded_length(sent) + 1)), cmd.name


def test_named_codes_by_enumerator_are_the_named_codes():
    assert set(codes.ENUMERATORS) == set(codes.NAMES)
    for name, by_enumerator in codes.ENUMERATORS.items():
        assert sorted(by_enumerator.values()) == sorted(codes.NAMES[name]), name
    assert vartel.RESULT_NAMES[codes.RESULT_OK] == "ok"
    assert codes.STEPPER_STATE_NAMES[codes.STEPPER_STOPPED] == "stopped"
    assert codes.SERVO_STATE_NAMES[codes.SERVO_HOLDING] == "holding"
