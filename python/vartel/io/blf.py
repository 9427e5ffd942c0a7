"""Vector's BLF (binary logging format) read as frames, from Vector's
description of its objects. Ours rather than python-can's: python-can 4.1
reads bytes beyond a CAN_FD_MESSAGE_64 object's data field (the next
object's header) into the data of a frame whose valid length is above the
field's size; every release makes a remote frame on an FD channel an FD
"remote" frame (SocketCAN has none) and an error object an error frame
without its class.

The file: a header ("LOGG", its size, the start as a SYSTEMTIME, local
time), then objects ("LOBJ", header size, header version, object size,
type), each padded to 4 bytes. LOG_CONTAINER objects hold further objects,
zlib-compressed (method 2) or not (0); an object may run on into the next
container. Header version 1 and 2 carry flags (1: 10 us units, 2: ns) and
a timestamp from the start.

Objects read (the rest are skipped: events, statistics, other buses):
    CAN_MESSAGE (1), CAN_MESSAGE2 (86)  channel, flags (0x80 remote), DLC, id
                                        (bit 31: extended), 8 data bytes
    CAN_FD_MESSAGE (100)                ... FD flags (1 EDL, 2 BRS, 4 ESI),
                                        valid bytes, 64 data bytes
    CAN_FD_MESSAGE_64 (101)             ... flags (0x10 remote, 0x1000 EDL,
                                        0x2000 BRS, 0x4000 ESI), the data up
                                        to the extension data (zero padded)
    CAN_ERROR (2), CAN_ERROR_EXT (73), CAN_FD_ERROR_64 (104)
                                        error frames: CAN_ERR_PROT |
                                        CAN_ERR_BUSERROR; from CAN_ERROR_EXT's
                                        error code capture the protocol error
                                        type (bit, form, stuff) in data[2];
                                        an identifier or data in CAN_ERROR_EXT
                                        (python-can's writer puts SocketCAN's
                                        class bits and data there): those
Channels: the channel less one, as text, as python-can gives it.
"""
from __future__ import annotations

import datetime
import struct
import zlib
from typing import IO, Iterator, Optional, Tuple

from ..wire import CANFD_BRS, CANFD_ESI
from .candump import LogFrame
from .foreign import (CAN_ERR_BUSERROR, CAN_ERR_PROT, CAN_ERR_PROT_BIT, CAN_ERR_PROT_FORM,
                      CAN_ERR_PROT_STUFF, Notes, make_frame)
from .formats import TraceError
from .pcapng import MAX_BLOCK_BYTES

MAX_OBJECT_BYTES = MAX_BLOCK_BYTES * 16  # a header saying more is a damaged file
_FILE_HEADER = struct.Struct("<4sL8BQQLL8H8H")
_BASE = struct.Struct("<4sHHLL")
_V1 = struct.Struct("<LHHQ")
_V2 = struct.Struct("<LBxHQ8x")
_CONTAINER = struct.Struct("<H6xL4x")
_CAN = struct.Struct("<HBBL8s")
_CAN_FD = struct.Struct("<HBBLLBBB5x64s")
_CAN_FD_64 = struct.Struct("<BBBBLLLLLLLHBBL")
_ERROR_EXT = struct.Struct("<HHLBBBxLLH2x8s")
CAN_MESSAGE, CAN_ERROR, LOG_CONTAINER, CAN_ERROR_EXT = 1, 2, 10, 73
CAN_MESSAGE2, CAN_FD_MESSAGE, CAN_FD_MESSAGE_64, CAN_FD_ERROR_64 = 86, 100, 101, 104
_ECC_TYPES = (CAN_ERR_PROT_BIT, CAN_ERR_PROT_FORM, CAN_ERR_PROT_STUFF, 0)


def _start_ns(words: Tuple[int, ...]) -> int:
    year, month, _, day, hour, minute, second, ms = words
    try:
        when = datetime.datetime(year, month, day, hour, minute, second)
    except ValueError:
        return 0  # no start time: offsets from 0, as python-can has them
    return int(when.timestamp()) * 10**9 + ms * 10**6


def read_blf(fh: IO[bytes], name: str, notes: Optional[Notes] = None) -> Iterator[LogFrame]:
    """The frames of the BLF file open in binary `fh`, named `name` in a
    TraceError for a damaged one; `notes` counts over-range identifiers."""
    head = fh.read(_FILE_HEADER.size)
    if len(head) < _FILE_HEADER.size or head[:4] != b"LOGG":
        raise TraceError("%s: not a BLF file (no LOGG header)" % name)
    fields = _FILE_HEADER.unpack(head)
    header_size = fields[1]
    if not _FILE_HEADER.size <= header_size <= MAX_OBJECT_BYTES:
        raise TraceError("%s: a BLF header of %d bytes" % (name, header_size))
    fh.read(header_size - _FILE_HEADER.size)
    start_ns = _start_ns(fields[14:22])
    pending = b""  # the start of an object that runs on into the next container
    number = 0
    for obj_type, body, where in _objects(fh, name):
        if obj_type != LOG_CONTAINER:
            number += 1
            frame = _frame(obj_type, body, start_ns, "%s %s" % (name, where), number, notes)
            if frame is not None:
                yield frame
            continue
        method, size = _CONTAINER.unpack_from(
            _need(body, _BASE.size + _CONTAINER.size, name, where), _BASE.size)
        packed = body[_BASE.size + _CONTAINER.size:]
        if method == 0:
            data = packed
        elif method == 2:
            try:
                data = zlib.decompress(packed, 15, max(size, 1))
            except zlib.error as e:
                raise TraceError("%s %s: damaged container (%s)" % (name, where, e)) from None
        else:
            raise TraceError("%s %s: container compression %d unknown" % (name, where, method))
        data = pending + data
        at = 0
        while at + _BASE.size <= len(data):
            sig, _, _, obj_size, inner_type = _BASE.unpack_from(data, at)
            if sig != b"LOBJ" or obj_size < _BASE.size or obj_size > MAX_OBJECT_BYTES:
                raise TraceError("%s %s: damaged object inside a container" % (name, where))
            if at + obj_size > len(data):
                break
            number += 1
            frame = _frame(inner_type, data[at:at + obj_size], start_ns,
                           "%s object %d" % (name, number), number, notes)
            if frame is not None:
                yield frame
            at += obj_size + obj_size % 4
        pending = data[min(at, len(data)):]
        if len(pending) > MAX_OBJECT_BYTES:
            raise TraceError("%s %s: damaged container" % (name, where))


def _objects(fh: IO[bytes], name: str) -> Iterator[Tuple[int, bytes, str]]:
    """(type, the whole object, where) of the top-level objects."""
    offset = 0
    while True:
        base = fh.read(_BASE.size)
        if not base:
            return
        where = "byte %d" % offset
        if len(base) < _BASE.size:
            raise TraceError("%s %s: cut inside an object header" % (name, where))
        sig, _, _, obj_size, obj_type = _BASE.unpack(base)
        if sig != b"LOBJ":
            raise TraceError("%s %s: no object signature" % (name, where))
        if not _BASE.size <= obj_size <= MAX_OBJECT_BYTES:
            raise TraceError("%s %s: an object of %d bytes" % (name, where, obj_size))
        rest = fh.read(obj_size - _BASE.size)
        if len(rest) < obj_size - _BASE.size:
            raise TraceError("%s %s: cut inside an object" % (name, where))
        fh.read(obj_size % 4)
        yield obj_type, base + rest, where
        offset += obj_size + obj_size % 4


def _need(body: bytes, size: int, name: str, where: str) -> bytes:
    if len(body) < size:
        raise TraceError("%s %s: object too short" % (name, where))
    return body


def _frame(obj_type: int, obj: bytes, start_ns: int, where: str, number: int,
           notes: Optional[Notes]) -> Optional[LogFrame]:
    if obj_type not in (CAN_MESSAGE, CAN_MESSAGE2, CAN_FD_MESSAGE, CAN_FD_MESSAGE_64,
                        CAN_ERROR, CAN_ERROR_EXT, CAN_FD_ERROR_64):
        return None
    _, header_size, version, obj_size, _ = _BASE.unpack_from(obj)
    if version == 1:
        flags, _, _, stamp = _V1.unpack_from(_need(obj, _BASE.size + _V1.size, where, ""),
                                             _BASE.size)
    elif version == 2:
        flags, _, _, stamp = _V2.unpack_from(_need(obj, _BASE.size + _V2.size, where, ""),
                                             _BASE.size)
    else:
        raise TraceError("%s: object header version %d" % (where, version))
    ts_ns = start_ns + stamp * (10000 if flags == 1 else 1)
    pos = header_size
    if obj_type in (CAN_ERROR, CAN_FD_ERROR_64):
        channel = struct.unpack_from("<H" if obj_type == CAN_ERROR else "<B",
                                     _need(obj, pos + 2, where, ""), pos)[0]
        return make_frame(where, ts_ns, _channel(channel), 0, False, b"", lineno=number,
                          error_classes=CAN_ERR_PROT | CAN_ERR_BUSERROR)
    if obj_type == CAN_ERROR_EXT:
        (channel, _, _, ecc, _, _, _, ident, _, raw) = _ERROR_EXT.unpack_from(
            _need(obj, pos + _ERROR_EXT.size, where, ""), pos)
        if ident or any(raw):  # SocketCAN's classes and data, as python-can writes them
            return make_frame(where, ts_ns, _channel(channel), 0, False, raw, lineno=number,
                              error_classes=ident & 0x1FFFFFFF)
        data = bytes([0, 0, _ECC_TYPES[(ecc >> 6) & 3] if ecc else 0, 0, 0, 0, 0, 0])
        return make_frame(where, ts_ns, _channel(channel), 0, False, data, lineno=number,
                          error_classes=CAN_ERR_PROT | CAN_ERR_BUSERROR)
    if obj_type in (CAN_MESSAGE, CAN_MESSAGE2):
        channel, msg_flags, dlc, can_id, data = _CAN.unpack_from(
            _need(obj, pos + _CAN.size, where, ""), pos)
        return make_frame(where, ts_ns, _channel(channel), can_id & 0x1FFFFFFF,
                          bool(can_id & 0x80000000), data[:min(dlc, 8)],
                          remote=bool(msg_flags & 0x80), dlc=dlc & 0xF, lineno=number,
                          notes=notes)
    if obj_type == CAN_FD_MESSAGE:
        channel, msg_flags, dlc, can_id, _, _, fd_flags, valid, data = _CAN_FD.unpack_from(
            _need(obj, pos + _CAN_FD.size, where, ""), pos)
        remote, edl = bool(msg_flags & 0x80), bool(fd_flags & 1)
        brs, esi = bool(fd_flags & 2), bool(fd_flags & 4)
        data = data[:min(valid, 64)]
    else:
        (channel, dlc, valid, _, can_id, _, msg_flags, _, _, _, _, _, _, ext_offset,
         _) = _CAN_FD_64.unpack_from(_need(obj, pos + _CAN_FD_64.size, where, ""), pos)
        remote, edl = bool(msg_flags & 0x10), bool(msg_flags & 0x1000)
        brs, esi = bool(msg_flags & 0x2000), bool(msg_flags & 0x4000)
        begin = pos + _CAN_FD_64.size
        end = min(begin + valid, ext_offset or obj_size, len(obj))
        data = obj[begin:max(begin, end)].ljust(valid, b"\0")
    ident, extended = can_id & 0x1FFFFFFF, bool(can_id & 0x80000000)
    if remote:
        return make_frame(where, ts_ns, _channel(channel), ident, extended, b"", remote=True,
                          dlc=dlc & 0xF, lineno=number, notes=notes)
    if not edl:
        return make_frame(where, ts_ns, _channel(channel), ident, extended,
                          data[:min(dlc & 0xF, 8)], dlc=dlc & 0xF, lineno=number, notes=notes)
    return make_frame(where, ts_ns, _channel(channel), ident, extended, data, fd=True,
                      flags=(CANFD_BRS if brs else 0) | (CANFD_ESI if esi else 0),
                      lineno=number, notes=notes)


def _channel(number: int) -> str:
    return str(number - 1)
