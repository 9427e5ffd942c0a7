"""The CAN identifier of a protocol frame, SocketCAN's flag bits and the CAN
FD frame's flags and lengths, for the Python side. The numbers are the C++
core's (protocol/can_id.h, protocol/vartel_msg.h, exported by the native
module), so the two languages cannot differ; tests/python/test_wire.py ties
them to the kernel's values as Python's socket module knows them.

A protocol frame has an 11-bit standard identifier: the command type's low
six bits above the node's five bits.
"""
from typing import Tuple

from . import _native

TYPE_SHIFT: int = _native.TYPE_SHIFT
TYPE_BITS: int = _native.TYPE_BITS  # after the shift
NODE_BITS: int = _native.NODE_BITS
BROADCAST_NODE: int = _native.BROADCAST_NODE  # every node takes frames sent to it

# SocketCAN: flags in can_id, and the CAN FD frame's flags byte.
CAN_EFF_FLAG: int = _native.CAN_EFF_FLAG  # extended (29-bit) identifier
CAN_RTR_FLAG: int = _native.CAN_RTR_FLAG  # remote request
CAN_ERR_FLAG: int = _native.CAN_ERR_FLAG  # error frame
CAN_EFF_MASK: int = _native.CAN_EFF_MASK
CAN_SFF_MASK: int = _native.CAN_SFF_MASK
CANFD_BRS: int = _native.CANFD_BRS  # bit rate switch
CANFD_ESI: int = _native.CANFD_ESI  # error state indicator
CANFD_FDF: int = _native.CANFD_FDF  # set by the kernel on every CAN FD frame received
CAN_MAX_DLEN: int = _native.CAN_MAX_DLEN  # data bytes of a classic frame, at most
CAN_MTU: int = _native.CAN_MTU  # bytes of a struct can_frame
CANFD_MTU: int = _native.CANFD_MTU  # bytes of a struct canfd_frame
# The CAN FD data lengths above 8 (0-8 are lengths too), ascending: a
# controller pads a frame to the next of them.
CANFD_LENGTHS_ABOVE_8: Tuple[int, ...] = _native.CANFD_LENGTHS_ABOVE_8
CANFD_MAX_DLEN = CANFD_LENGTHS_ABOVE_8[-1]  # data bytes of a CAN FD frame, at most
# Payload bytes of the largest record; a frame with a shorter payload
# carries the request tag after it.
PAYLOAD_BYTES: int = _native.PAYLOAD_BYTES
NODE_COUNT = NODE_BITS + 1  # node ids 0 .. NODE_COUNT - 1
TYPE_COUNT = TYPE_BITS + 1  # command type codes on the wire


def can_id(type_code: int, node: int) -> int:
    """The identifier of a frame of command type `type_code` to/from `node`."""
    return (type_code & TYPE_BITS) << TYPE_SHIFT | (node & NODE_BITS)


def type_of(ident: int) -> int:
    """The command type code of an identifier."""
    return (ident >> TYPE_SHIFT) & TYPE_BITS


def node_of(ident: int) -> int:
    """The node of an identifier."""
    return ident & NODE_BITS


def padded_length(n: int) -> int:
    """The smallest CAN FD data length that holds `n` bytes (0-64)."""
    if n <= CAN_MAX_DLEN:
        return n
    return next((step for step in CANFD_LENGTHS_ABOVE_8 if n <= step), CANFD_LENGTHS_ABOVE_8[-1])
