"""`vartel image`: a .vtfw image file built from a raw firmware image."""
from __future__ import annotations

import argparse
from typing import Any, TextIO

from .. import firmware
from ._common import CliError, command_parser


def run(args: argparse.Namespace, out: TextIO) -> int:
    try:
        with open(args.raw, "rb") as fh:
            data = fh.read(firmware.MAX_IMAGE_BYTES + 1)
    except OSError as e:
        raise CliError("cannot read %s: %s" % (args.raw, e.strerror)) from None
    try:
        version = firmware.parse_version(args.version)
        if not data:
            raise firmware.ImageError("empty file")
        count = firmware.write_image(args.output, version, data)
    except firmware.ImageError as e:
        raise CliError("%s: %s" % (args.raw, e)) from None
    except OSError as e:
        raise CliError("cannot write %s: %s" % (args.output, e.strerror)) from None
    out.write("%s: image %d.%d.%d, %d bytes in %d blocks\n"
              % ((args.output,) + version + (len(data), count)))
    return 0


def add_parser(sub: Any) -> argparse.ArgumentParser:
    p = command_parser(sub, "image", "build a .vtfw image file from a raw image",
                       "Splits a raw firmware image into the bootloader's blocks behind a "
                       "header with its version, length and checksum, as flash sends them.",
                       ["vartel image fw.bin --version 1.4.0 -o fw.vtfw"])
    p.add_argument("raw", help="raw firmware image")
    p.add_argument("--version", required=True, help="X.Y.Z")
    p.add_argument("-o", "--output", required=True, help=".vtfw file to write")
    p.set_defaults(func=run)
    return p
