"""`vartel wireshark`: the Wireshark dissector that comes with the package
(vartel/_data/vartel.lua, generated from the command table as
tools/wireshark/vartel.lua), and its installation where Wireshark loads it.

Wireshark loads every `.lua` file of the personal Lua plugin folder at
start: `~/.local/lib/wireshark/plugins` on Linux and macOS (Wireshark 2.5
and later; `tshark -G folders` names it "Personal Lua Plugins"), and
`%APPDATA%\\Wireshark\\plugins` on Windows. Its versioned subfolders (`4.0/epan`)
hold compiled plugins only; a Lua file goes in the folder itself.
"""
from __future__ import annotations

import argparse
import filecmp
import os
import shutil
import sys
from typing import Any, Optional, TextIO

from ._common import CliError, command_parser, say

DISSECTOR_NAME = "vartel.lua"


def bundled_dissector() -> str:
    """The path of the dissector inside the package (beside the modules:
    in an installation, a wheel, and a build tree of tools/build). CliError
    when the package has none (a copy of the sources without a build)."""
    package = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    path = os.path.join(package, "_data", DISSECTOR_NAME)
    if not os.path.isfile(path):
        raise CliError("this vartel has no dissector at %s (it is built from "
                       "tools/wireshark/vartel.lua by pip install or tools/build)" % path)
    return path


def plugin_folder(platform: Optional[str] = None) -> str:
    """Wireshark's personal Lua plugin folder for this user: from HOME (or
    APPDATA on Windows), as Wireshark finds it."""
    if (platform or sys.platform).startswith("win"):
        appdata = os.environ.get("APPDATA")
        if not appdata:
            raise CliError("APPDATA is not set: no personal plugin folder (use --dir)")
        return os.path.join(appdata, "Wireshark", "plugins")
    home = os.path.expanduser("~")
    if home == "~":
        raise CliError("no home folder (HOME is not set): no personal plugin folder (use --dir)")
    return os.path.join(home, ".local", "lib", "wireshark", "plugins")


def target(args: argparse.Namespace) -> str:
    return os.path.join(args.dir or plugin_folder(), DISSECTOR_NAME)


def install(source: str, dest: str, force: bool) -> str:
    """Copies `source` to `dest` (folders made as needed); what was done, in
    a word: "installed", "replaced" or "unchanged" (the same file there).
    CliError for a different file at `dest` without `force`."""
    existed = os.path.lexists(dest)
    if existed and os.path.isfile(dest) and filecmp.cmp(source, dest, shallow=False):
        return "unchanged"
    if existed and not force:
        raise CliError("%s exists and differs from this vartel's dissector (another "
                       "version, or another file); --force replaces it" % dest)
    try:
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        partial = dest + ".partial"
        shutil.copyfile(source, partial)  # whole, or not at all, under Wireshark's eyes
        os.replace(partial, dest)
    except OSError as e:
        raise CliError("cannot write %s: %s" % (dest, e.strerror or e)) from None
    return "replaced" if existed else "installed"


def uninstall(source: str, dest: str, force: bool) -> str:
    """Removes `dest` if it is this dissector (any file with `force`):
    "removed", or "absent" where there was none."""
    if not os.path.lexists(dest):
        return "absent"
    if not force and not (os.path.isfile(dest) and filecmp.cmp(source, dest, shallow=False)):
        raise CliError("%s differs from this vartel's dissector; --force removes it" % dest)
    try:
        os.remove(dest)
    except OSError as e:
        raise CliError("cannot remove %s: %s" % (dest, e.strerror or e)) from None
    return "removed"


def run(args: argparse.Namespace, out: TextIO) -> int:
    if args.path:
        out.write(target(args) + "\n")
        return 0
    source = bundled_dissector()
    if args.install:
        dest = target(args)
        done = install(source, dest, args.force)
        say("wireshark: %s %s" % (done, dest))
        if done != "unchanged" and hasattr(os, "geteuid") and os.geteuid() == 0:
            say("wireshark: note: Wireshark runs personal Lua plugins for an unprivileged "
                "user only (as root: tshark -X lua_script:%s)" % dest)
        return 0
    if args.uninstall:
        dest = target(args)
        say("wireshark: %s %s" % (uninstall(source, dest, args.force), dest))
        return 0
    out.write(source + "\n")
    return 0


def add_parser(sub: Any) -> argparse.ArgumentParser:
    p = command_parser(
        sub, "wireshark", "install the Wireshark dissector",
        "The Wireshark dissector of this vartel (generated from its command table):\n"
        "without an option, prints where the package holds it (for tshark -X\n"
        "lua_script:FILE); --install copies it into Wireshark's personal Lua plugin\n"
        "folder (~/.local/lib/wireshark/plugins; %APPDATA%\\Wireshark\\plugins on\n"
        "Windows), where Wireshark and tshark load it at start. A different file\n"
        "there is left alone without --force (an older dissector: replace it).",
        ["vartel wireshark --install",
         "vartel wireshark --path",
         "tshark -r run.pcapng -X lua_script:$(vartel wireshark) -Y vartel"])
    action = p.add_mutually_exclusive_group()
    action.add_argument("--install", action="store_true",
                        help="copy the dissector into the plugin folder")
    action.add_argument("--uninstall", action="store_true",
                        help="remove it from there (only this dissector, unless --force)")
    action.add_argument("--path", action="store_true",
                        help="print where --install puts it, and stop")
    p.add_argument("--dir", metavar="FOLDER",
                   help="another plugin folder (default: the personal one, from HOME)")
    p.add_argument("--force", action="store_true",
                   help="replace (or remove) a file of that name that differs")
    p.set_defaults(func=run)
    return p
