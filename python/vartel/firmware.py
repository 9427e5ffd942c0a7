"""The firmware image format of the nodes' bootloader.

An image travels as 64-byte blocks: sequence (u16 LE), fill count, 0, 56
fill bytes, CRC-32 (zlib's) of bytes 0-59 (u32 LE). Block 0 is the header:
b"VTFW", major, minor, patch, 0, image length (u32 LE), image CRC-32 (u32
LE), fill count 16. Blocks 1..N carry the image, 56 bytes each, the last
the remainder. An image file (".vtfw") is those blocks back to back.
"""
from __future__ import annotations

import struct
import zlib
from typing import List, Optional, Sequence, Tuple

from .wire import PAYLOAD_BYTES

Version = Tuple[int, ...]

BLOCK_BYTES = PAYLOAD_BYTES  # a block is a BOOTLOADER_DATA payload: a full one, no tag
BLOCK_FILL = 56
IMAGE_MAGIC = b"VTFW"
MAX_IMAGE_BYTES = 256 * 1024
# The largest image file: the header and MAX_IMAGE_BYTES in blocks.
MAX_FILE_BYTES = (1 + (MAX_IMAGE_BYTES + BLOCK_FILL - 1) // BLOCK_FILL) * BLOCK_BYTES

__all__ = ["BLOCK_BYTES", "BLOCK_FILL", "IMAGE_MAGIC", "ImageError", "seal", "image_blocks",
           "read_image_file", "read_image_path", "write_image", "parse_version", "header_info", "MAX_FILE_BYTES"]


class ImageError(ValueError):
    pass


def seal(block: bytes) -> bytes:
    """The 64-byte block with bytes 60-63 set to the CRC of bytes 0-59."""
    body = bytes(block[:60]).ljust(60, b"\0")
    return body + struct.pack("<I", zlib.crc32(body) & 0xFFFFFFFF)


def _block(seq: int, fill: bytes) -> bytes:
    return seal(struct.pack("<HBB", seq, len(fill), 0) + bytes(fill).ljust(BLOCK_FILL, b"\0"))


def parse_version(text: str) -> Version:
    """'1.2.3' -> (1, 2, 3); ImageError unless three numbers 0-255."""
    parts = text.split(".")
    version: Version
    try:
        version = tuple(int(p) for p in parts)
    except ValueError:
        version = ()
    if len(version) != 3 or not all(0 <= v <= 255 for v in version):
        raise ImageError("version %r is not X.Y.Z with numbers 0-255" % text)
    return version


def image_blocks(version: Sequence[int], image: bytes) -> List[bytes]:
    """The header block and the image blocks for `image` (bytes) of
    `version` (major, minor, patch)."""
    image = bytes(image)
    if not image or len(image) > MAX_IMAGE_BYTES:
        raise ImageError("image of %d bytes (1 to %d)" % (len(image), MAX_IMAGE_BYTES))
    header = IMAGE_MAGIC + bytes(version) + b"\0" + struct.pack(
        "<II", len(image), zlib.crc32(image) & 0xFFFFFFFF)
    blocks = [_block(0, header)]
    for seq, offset in enumerate(range(0, len(image), BLOCK_FILL), start=1):
        blocks.append(_block(seq, image[offset:offset + BLOCK_FILL]))
    return blocks


def header_info(block: bytes) -> Optional[Tuple[Version, int, int]]:
    """(version, image length, image CRC) from a header block, or None when
    it does not start with the magic."""
    if len(block) < 20 or block[4:8] != IMAGE_MAGIC:
        return None
    version = tuple(block[8:11])
    length, crc = struct.unpack_from("<II", block, 12)
    return version, length, crc


def read_image_file(data: bytes,
                    version: Optional[Sequence[int]] = None) -> Tuple[List[bytes], Version]:
    """Blocks to send for the contents of an image file.

    A file whose first block is a header (".vtfw") is split into its 64-byte
    blocks as they are; it must be complete and laid out as the node takes
    it (as many blocks as its header's image length needs, numbered in
    order, the header's fill count 16, every image block full, 56 fill
    bytes, but the last, which holds the rest) but block and image checksums
    are left to the node to judge. `version`, if given,
    must match its header. Any other file is a raw image: `version` is then
    required and the blocks are built from it."""
    data = bytes(data)
    if not data:
        raise ImageError("empty file")
    if header_info(data[:BLOCK_BYTES]) is not None:
        if len(data) % BLOCK_BYTES:
            raise ImageError("image file of %d bytes is not whole 64-byte blocks" % len(data))
        blocks = [data[i:i + BLOCK_BYTES] for i in range(0, len(data), BLOCK_BYTES)]
        info = header_info(blocks[0])
        assert info is not None
        file_version, length, _ = info
        _check_complete(blocks, length)
        if version is not None and tuple(version) != file_version:
            raise ImageError("image file holds version %d.%d.%d, not %d.%d.%d"
                             % (file_version + tuple(version)))
        return blocks, file_version
    if version is None:
        raise ImageError("raw image without a header: give --version X.Y.Z")
    return image_blocks(version, data), tuple(version)


def _check_complete(blocks: List[bytes], length: int) -> None:
    want = 1 + (length + BLOCK_FILL - 1) // BLOCK_FILL
    if not 0 < length <= MAX_IMAGE_BYTES:
        raise ImageError("header gives an image length of %d bytes (1 to %d)"
                         % (length, MAX_IMAGE_BYTES))
    if len(blocks) != want:
        raise ImageError("incomplete image file: %d blocks, its header's %d-byte image needs %d"
                         % (len(blocks), length, want))
    for index, block in enumerate(blocks):
        seq, fill = struct.unpack_from("<HB", block)
        if seq != index:
            raise ImageError("block %d of the image file is numbered %d" % (index, seq))
        # The node stores each block's fill bytes after the last's: every
        # block but the last is full, the last holds the rest.
        if index == 0:
            want = 16
        elif index < len(blocks) - 1:
            want = BLOCK_FILL
        else:
            want = length - (len(blocks) - 2) * BLOCK_FILL
        if fill != want:
            raise ImageError("block %d of the image file holds %d fill bytes, not %d"
                             % (index, fill, want))


def read_image_path(path: str, version: Optional[Sequence[int]] = None
                    ) -> Tuple[List[bytes], Version]:
    """read_image_file() of a file by its path; a file too large to be an
    image is refused before it is read."""
    with open(path, "rb") as fh:
        data = fh.read(MAX_FILE_BYTES + 1)
    if len(data) > MAX_FILE_BYTES:
        raise ImageError("%s is larger than any image (%d bytes at most)" % (path, MAX_FILE_BYTES))
    return read_image_file(data, version)


def write_image(path: str, version: Sequence[int], image: bytes) -> int:
    """Writes the .vtfw file of `image` (bytes) for `version`; returns the
    number of blocks."""
    blocks = image_blocks(version, image)
    with open(path, "wb") as fh:
        fh.write(b"".join(blocks))
    return len(blocks)
