"""The CAN identifier of a protocol frame and SocketCAN's flag bits, for the
Python side: the one place these numbers are written in the package (the
C++ side has protocol/can_id.h; a test checks that both agree).

A protocol frame has an 11-bit standard identifier: the command type's low
six bits above the node's five bits.
"""
TYPE_SHIFT = 5
TYPE_BITS = 0x3F  # after the shift
NODE_BITS = 0x1F
BROADCAST_NODE = 31  # every node takes frames sent to it

# SocketCAN: flags in can_id, and the CAN FD frame's flags byte.
CAN_EFF_FLAG = 0x80000000  # extended (29-bit) identifier
CAN_RTR_FLAG = 0x40000000  # remote request
CAN_ERR_FLAG = 0x20000000  # error frame
CAN_EFF_MASK = 0x1FFFFFFF
CAN_SFF_MASK = 0x7FF
CANFD_BRS = 0x01  # bit rate switch
CANFD_ESI = 0x02  # error state indicator
CANFD_FDF = 0x04  # set by the kernel on every CAN FD frame received
CAN_MTU = 16  # bytes of a struct can_frame
CANFD_MTU = 72  # bytes of a struct canfd_frame


def can_id(type_code: int, node: int) -> int:
    """The identifier of a frame of command type `type_code` to/from `node`."""
    return (type_code & TYPE_BITS) << TYPE_SHIFT | (node & NODE_BITS)


def type_of(ident: int) -> int:
    """The command type code of an identifier."""
    return (ident >> TYPE_SHIFT) & TYPE_BITS


def node_of(ident: int) -> int:
    """The node of an identifier."""
    return ident & NODE_BITS
