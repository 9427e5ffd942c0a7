"""pcapng with the SocketCAN link type (227): the identifier in network byte
order and CAN FD frames at their full 72 bytes, as dumpcap writes a capture
of a CAN interface: `tshark -r` and Wireshark open these files with the
dissector. Timestamps are integers in ns since the epoch.
"""
from __future__ import annotations

import os
import struct
from typing import IO, Callable, Dict, Iterator, List, Optional, Protocol, Tuple

from ..wire import CANFD_BRS, CANFD_ESI, CANFD_FDF, CANFD_MTU
from .candump import MAX_TIMESTAMP_NS, LogFrame
from .formats import TraceError, check_frame

LINKTYPE_CAN_SOCKETCAN = 227
_BYTE_ORDER_MAGIC = 0x1A2B3C4D
_SHB, _IDB, _EPB = 0x0A0D0D0A, 0x00000001, 0x00000006
_OPT_IF_NAME, _OPT_IF_TSRESOL, _OPT_END = 2, 9, 0


def _pad4(b: bytes) -> bytes:
    return b + bytes(-len(b) % 4)


def _block(kind: int, body: bytes) -> bytes:
    length = 12 + len(body)
    return struct.pack("<II", kind, length) + body + struct.pack("<I", length)


def _option(code: int, value: bytes) -> bytes:
    return struct.pack("<HH", code, len(value)) + _pad4(value)


def socketcan_bytes(can_id: int, data: bytes, fd: bool, flags: int,
                    dlc: Optional[int] = None) -> bytes:
    """A frame as a capture of a CAN socket holds it: identifier with flags
    (big-endian), length, FD flags, two reserved bytes (a classic frame's
    last one: its DLC 9-15, `len8_dlc`), then the data padded to 8
    (classic) or 64 (CAN FD) bytes."""
    data = bytes(data)
    if fd:
        return struct.pack(">IBBxx", can_id, len(data), (flags & 0x0F) | CANFD_FDF) + \
            data.ljust(64, b"\0")
    len8_dlc = dlc if dlc is not None and 9 <= dlc <= 15 and len(data) == 8 else 0
    return struct.pack(">IBxxB", can_id, len(data), len8_dlc) + data.ljust(8, b"\0")


class BlockSink(Protocol):
    """Where a PcapngWriter writes: a binary file, or a BlockFile."""

    def write(self, block: bytes) -> int: ...

    def flush(self) -> None: ...


class PcapngWriter:
    """Writes frames to a pcapng file: one section, one interface per
    channel name (the first frame's, or `channel`), ns timestamps."""

    def __init__(self, out: BlockSink, channel: Optional[str] = None) -> None:
        self._out = out
        self._interfaces: Dict[str, int] = {}
        self._default = channel
        shb = struct.pack("<IHHq", _BYTE_ORDER_MAGIC, 1, 0, -1) + _option(_OPT_END, b"")
        out.write(_block(_SHB, shb))

    def _interface(self, channel: Optional[str]) -> int:
        name = channel or self._default or "can"
        index = self._interfaces.get(name)
        if index is None:
            index = self._interfaces[name] = len(self._interfaces)
            body = struct.pack("<HHI", LINKTYPE_CAN_SOCKETCAN, 0, CANFD_MTU)
            body += _option(_OPT_IF_NAME, name.encode()) + _option(_OPT_IF_TSRESOL, b"\x09")
            body += _option(_OPT_END, b"")
            self._out.write(_block(_IDB, body))
        return index

    def write(self, frame: LogFrame) -> None:
        check_frame(frame)
        index = self._interface(frame.channel)
        packet = socketcan_bytes(frame.can_id, frame.data, frame.fd, frame.flags, frame.dlc)
        ts = max(0, frame.timestamp_ns or 0)
        body = struct.pack("<IIIII", index, ts >> 32, ts & 0xFFFFFFFF, len(packet), len(packet))
        self._out.write(_block(_EPB, body + _pad4(packet)))

    def close(self) -> None:
        self._out.flush()


# Blocks this reader holds whole (section and interface headers, packets of
# CAN interfaces) are at most this long; other blocks are skipped in pieces.
MAX_BLOCK_BYTES = 1 << 20
_SKIP_PIECE = 1 << 16


def read_pcapng(data_in: IO[bytes], name: str = "pcapng") -> Iterator[LogFrame]:
    """The CAN frames of a pcapng file (SocketCAN link type; other
    interfaces' packets are skipped), streamed with bounded memory. Raises
    TraceError on a broken file, naming `name` and the byte offset of the
    block: no section header first, a block length that is not a multiple
    of 4 or too short for its kind, a body too short for its fields, an
    option or packet running past its block, a block cut off by the end of
    the file, an interface name that is not UTF-8, a frame of more data
    bytes than CAN (8) or CAN FD (64) holds or than its packet has, a
    timestamp beyond a signed 64-bit count of ns."""
    interfaces: List[Tuple[int, int, Optional[str]]] = []
    order = "<"
    count = 0
    offset = 0  # of the block being read

    def fail(reason: str) -> TraceError:
        return TraceError("%s: byte %d: %s" % (name, offset, reason))

    def read(size: int) -> bytes:
        data = data_in.read(size)
        if len(data) != size:
            raise fail("block cut off by the end of the file (pcapng truncated)")
        return data

    def skip(size: int) -> None:
        while size > 0:
            size -= len(read(min(size, _SKIP_PIECE)))

    while True:
        head = data_in.read(8)
        if not head:
            if offset == 0:
                raise fail("empty file, no pcapng section header")
            return
        if len(head) < 8:
            raise fail("block header cut off by the end of the file (pcapng truncated)")
        kind = struct.unpack("<I", head[:4])[0]
        if kind == _SHB:
            magic = read(4)
            if magic == struct.pack("<I", _BYTE_ORDER_MAGIC):
                order = "<"
            elif magic == struct.pack(">I", _BYTE_ORDER_MAGIC):
                order = ">"
            else:
                raise fail("section header without the byte-order magic: not pcapng")
            length = struct.unpack(order + "I", head[4:])[0]
            if length < 28 or length % 4:
                raise fail("section header of %d bytes (28 or more, a multiple of 4)" % length)
            if length > MAX_BLOCK_BYTES:
                raise fail("section header of %d bytes (%d at most)" % (length, MAX_BLOCK_BYTES))
            body = magic + read(length - 16)
            major = struct.unpack(order + "H", body[4:6])[0]
            if major != 1:
                raise fail("pcapng version %d (this reader knows 1)" % major)
            interfaces = []
        elif offset == 0:
            raise fail("no section header first: not a pcapng file")
        else:
            length = struct.unpack(order + "I", head[4:])[0]
            if length < 12 or length % 4:
                raise fail("block length %d (12 or more, a multiple of 4)" % length)
            if kind not in (_IDB, _EPB):
                skip(length - 12)  # a block of a kind not read here
                offset += length
                continue
            if length > MAX_BLOCK_BYTES:
                raise fail("block of %d bytes (%d at most)" % (length, MAX_BLOCK_BYTES))
            body = read(length - 12)
        if struct.unpack(order + "I", read(4))[0] != length:
            raise fail("block length at its end differs from its start")
        if kind == _IDB:
            if len(body) < 8:
                raise fail("interface block of %d bytes (20 or more)" % length)
            linktype = struct.unpack(order + "H", body[:2])[0]
            tsresol = 6
            ifname = None
            pos = 8
            while pos + 4 <= len(body):
                code, size = struct.unpack(order + "HH", body[pos:pos + 4])
                if code == _OPT_END:
                    break
                if pos + 4 + size > len(body):
                    raise fail("interface option %d runs past its block" % code)
                value = body[pos + 4:pos + 4 + size]
                if code == _OPT_IF_TSRESOL and size == 1:
                    tsresol = value[0]
                elif code == _OPT_IF_NAME:
                    try:
                        ifname = value.rstrip(b"\0").decode("utf-8")
                    except UnicodeDecodeError:
                        raise fail("interface name %r is not UTF-8" % (value,)) from None
                pos += 4 + size + (-size % 4)
            interfaces.append((linktype, tsresol, ifname))
        elif kind == _EPB:
            if len(body) < 20:
                raise fail("packet block of %d bytes (32 or more)" % length)
            index, hi, lo, caplen = struct.unpack(order + "IIII", body[:16])
            if index >= len(interfaces):
                raise fail("packet of interface %d, which no block declared" % index)
            linktype, tsresol, ifname = interfaces[index]
            if linktype == LINKTYPE_CAN_SOCKETCAN:
                if 20 + caplen > len(body):
                    raise fail("packet of %d bytes runs past its block" % caplen)
                count += 1
                yield _can_packet(body[20:20 + caplen], hi << 32 | lo, tsresol, ifname, count,
                                  fail)
        offset += length


def _can_packet(packet: bytes, ticks: int, tsresol: int, ifname: Optional[str], count: int,
                fail: Callable[[str], TraceError]) -> LogFrame:
    """The frame of one captured SocketCAN packet, checked."""
    if len(packet) < 8:
        raise fail("CAN packet of %d bytes (8 or more)" % len(packet))
    can_id, length, fdflags = struct.unpack(">IBB", packet[:6])
    if tsresol & 0x80:
        ts_ns = ticks * 10**9 >> (tsresol & 0x7F)
    else:
        ts_ns = ticks * 10**9 // 10**tsresol if tsresol <= 9 else \
            ticks // 10**(tsresol - 9)
    if ts_ns > MAX_TIMESTAMP_NS:
        raise fail("timestamp beyond a signed 64-bit count of ns (%d ns)" % ts_ns)
    fd = len(packet) == CANFD_MTU or bool(fdflags & CANFD_FDF)
    most = 64 if fd else 8
    if length > most:
        raise fail("frame of %d data bytes (%s holds %d)" % (length, "CAN FD" if fd else "CAN",
                                                             most))
    if 8 + length > len(packet):
        raise fail("frame of %d data bytes in a packet of %d" % (length, len(packet)))
    len8_dlc = packet[7] if not fd and length == 8 and 9 <= packet[7] <= 15 else None
    return LogFrame(ts_ns, ifname, can_id, packet[8:8 + length], fd,
                    (fdflags & (CANFD_BRS | CANFD_ESI)) if fd else 0, count, len8_dlc)


class BlockFile:
    """The file a PcapngWriter writes to, whole blocks each call: buffered
    here and written with os.write, so that the packet blocks in the file
    are known (`frames`) and a write that fails midway (a full disk) is cut
    back to the end of the last whole block."""

    BUFFER_BYTES = 1 << 16
    _PACKET = struct.pack("<I", _EPB)

    def __init__(self, name: str) -> None:
        self.fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o666)
        self.frames = 0
        self.failed = False
        self._size = 0
        self._pending: List[bytes] = []
        self._pending_bytes = 0

    def write(self, block: bytes) -> int:
        self._pending.append(block)
        self._pending_bytes += len(block)
        if self._pending_bytes >= self.BUFFER_BYTES:
            self.flush()
        return len(block)

    def flush(self) -> None:
        if self.failed or not self._pending:
            return
        blocks, self._pending, self._pending_bytes = self._pending, [], 0
        data = b"".join(blocks)
        view = memoryview(data)
        done = 0
        try:
            while done < len(data):
                done += os.write(self.fd, view[done:])
        except OSError:
            self.failed = True
            whole = 0
            for block in blocks:
                if whole + len(block) > done:
                    break
                whole += len(block)
                self.frames += block[:4] == self._PACKET
            if whole < done:
                try:
                    os.ftruncate(self.fd, self._size + whole)
                except OSError:
                    pass  # the block cut short stays: the reader reports it
            raise
        self._size += len(data)
        self.frames += sum(block[:4] == self._PACKET for block in blocks)

    def close(self) -> None:
        try:
            self.flush()
        finally:
            os.close(self.fd)

