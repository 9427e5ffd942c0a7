#!/usr/bin/env python3
"""tools/wheel_check.py WHEEL|DIR...

Checks that a repaired wheel (tools/wheels), or the site-packages folder it
was installed into, is self-contained: every ELF file of the package
(`vavazuve`, `vartel._native`, the simulator `vartel/_bin/vartel-sim`) needs
only the libraries a manylinux system has and those grafted into
`vartel.libs/`, found through its RUNPATH; spdlog and fmt are grafted once
and every file that needs spdlog needs that one copy (the modules share its
logger registry: vartel.route_logging); the package data (the Wireshark
dissector, vartel/_data/vartel.lua) is there. Prints one line per checked tree;
exit status 1 with the faults on stderr.

Pure Python (the ELF dynamic section of 64-bit little-endian files), so that
tests/installed can run it against an installation without binutils.
"""
import os
import struct
import sys
import tempfile
import zipfile
from typing import Dict, List, Optional, Tuple

# What manylinux lets a wheel take from the system (auditwheel's policy).
SYSTEM_LIBS = {
    "libc.so.6", "libm.so.6", "libdl.so.2", "librt.so.1", "libpthread.so.0",
    "libstdc++.so.6", "libgcc_s.so.1", "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1",
    "libutil.so.1", "libresolv.so.2",
}
PACKAGE_ELVES = ("vavazuve", "vartel/_native", "vartel/_bin/vartel-sim")
# Data files the package must hold beside them: the Wireshark dissector
# (`vartel wireshark --install`).
PACKAGE_DATA = ("vartel/_data/vartel.lua",)
LIBS_DIR = "vartel.libs"

DT_NEEDED, DT_RPATH, DT_RUNPATH = 1, 15, 29
SHT_DYNAMIC = 6


def _c_string(data: bytes, start: int) -> str:
    """The NUL-terminated string at `start` of `data`."""
    return data[start:data.index(b"\0", start)].decode()


def dynamic(path: str) -> Optional[Tuple[List[str], List[str]]]:
    """(DT_NEEDED names, RUNPATH entries or else RPATH entries) of an ELF
    file, or None when `path` is no ELF file."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF":
        return None
    if data[4] != 2 or data[5] != 1:
        raise ValueError("%s: not a 64-bit little-endian ELF file" % path)
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize)
                for i in range(shnum)]
    needed: List[str] = []
    runpath: List[str] = []
    rpath: List[str] = []
    for _, sh_type, _, _, offset, size, link, _, _, _ in sections:
        if sh_type != SHT_DYNAMIC:
            continue
        strtab = sections[link][4]
        for i in range(0, size, 16):
            tag, value = struct.unpack_from("<qQ", data, offset + i)
            if tag == DT_NEEDED:
                needed.append(_c_string(data, strtab + value))
            elif tag == DT_RUNPATH:
                runpath += _c_string(data, strtab + value).split(":")
            elif tag == DT_RPATH:
                rpath += _c_string(data, strtab + value).split(":")
    return needed, runpath or rpath


def elf_files(root: str) -> Dict[str, Tuple[List[str], List[str]]]:
    """The package's ELF files under a site-packages-like `root` (the
    top-level vavazuve module, vartel/, vartel.libs/), by path relative to
    it."""
    found = {}
    candidates = [n for n in os.listdir(root) if n.startswith("vavazuve.")]
    for top in ("vartel", LIBS_DIR):
        for dirpath, _, names in os.walk(os.path.join(root, top)):
            candidates += [os.path.relpath(os.path.join(dirpath, n), root) for n in names]
    for rel in candidates:
        info = dynamic(os.path.join(root, rel))
        if info is not None:
            found[rel] = info
    return found


def module_key(rel: str) -> str:
    """vartel/_native.cpython-311-x86_64-linux-gnu.so -> vartel/_native"""
    head, name = os.path.split(rel)
    return os.path.join(head, name.split(".", 1)[0]) if name.endswith(".so") else rel


def check_tree(root: str) -> List[str]:
    """The faults of the installed tree at `root` (empty: self-contained)."""
    faults = []
    files = elf_files(root)
    grafted = sorted(os.path.basename(p) for p in files if p.startswith(LIBS_DIR + os.sep))
    for lib in ("libspdlog", "libfmt"):
        copies = [g for g in grafted if g.startswith(lib + "-") or g.startswith(lib + ".")]
        if len(copies) != 1:
            faults.append("%s/: %d copies of %s (%s), expected one" % (LIBS_DIR, len(copies), lib,
                                                                        copies))
    present = {module_key(p) for p in files}
    for want in PACKAGE_ELVES:
        if want not in present:
            faults.append("%s: missing from the package" % want)
    for want in PACKAGE_DATA:
        if not os.path.isfile(os.path.join(root, want)):
            faults.append("%s: missing from the package" % want)
    spdlog_users = set()
    for rel, (needed, runpath) in sorted(files.items()):
        origin = os.path.dirname(os.path.join(root, rel))
        dirs = [os.path.normpath(d.replace("$ORIGIN", origin).replace("${ORIGIN}", origin))
                for d in runpath]
        for lib in needed:
            if lib in SYSTEM_LIBS:
                continue
            where = [d for d in dirs if os.path.isfile(os.path.join(d, lib))]
            if not where:
                faults.append("%s: needs %s, not found through its RUNPATH %s"
                              % (rel, lib, ":".join(runpath) or "(none)"))
            elif os.path.normpath(where[0]) != os.path.normpath(os.path.join(root, LIBS_DIR)):
                faults.append("%s: %s found outside %s/ (%s)" % (rel, lib, LIBS_DIR, where[0]))
            if lib.startswith("libspdlog"):
                spdlog_users.add(lib)
    if len(spdlog_users) > 1:
        faults.append("the files need different spdlog copies: %s" % sorted(spdlog_users))
    return faults


def check(target: str) -> List[str]:
    if os.path.isdir(target):
        return check_tree(target)
    faults = []
    if "-manylinux_" not in os.path.basename(target):
        faults.append("%s: no manylinux platform tag" % os.path.basename(target))
    with tempfile.TemporaryDirectory() as tmp:
        with zipfile.ZipFile(target) as z:
            z.extractall(tmp)
        return faults + check_tree(tmp)


def main(argv: List[str]) -> int:
    if not argv:
        print(__doc__.strip().splitlines()[0], file=sys.stderr)
        return 2
    status = 0
    for target in argv:
        faults = check(target)
        for fault in faults:
            print("%s: %s" % (target, fault), file=sys.stderr)
        if faults:
            status = 1
        else:
            print("%s: self-contained (spdlog and fmt once in %s/, every RUNPATH reaches them)"
                  % (target, LIBS_DIR))
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
