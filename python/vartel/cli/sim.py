"""The node simulator from the package: `vartel-sim` and `vartel sim`.

    vartel sim --nodes 1-4 [--interface vcan0] [simulator options]
    vartel-sim --help

Both run the simulator binary in place of the Python process (exec), so
signals, exit status and its `ready` line are the binary's own. The binary
is looked up in this order: $VARTEL_SIM, the copy installed inside the
package (`pip install .` puts it at vartel/_bin/vartel-sim), the build
tree beside the `vavazuve` module (`build/main/sim/vartel-sim`).
"""
from __future__ import annotations

import argparse
import os
import sys
from typing import Any, List, Optional, Sequence

import vavazuve

from ._common import command_parser

NAME = "vartel-sim"


def binary() -> Optional[str]:
    """Path of the simulator binary, or None when there is none."""
    env = os.environ.get("VARTEL_SIM")
    if env:
        return env
    package = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # vartel/
    candidates = [os.path.join(package, "_bin", NAME),
                  os.path.join(os.path.dirname(os.path.abspath(vavazuve.__file__)), "sim", NAME)]
    for path in candidates:
        if os.access(path, os.X_OK):
            return path
    return None


def exec_sim(args: Sequence[str]) -> int:
    """Replaces this process by the simulator with `args`; returns 127 with
    a reason on stderr only when it cannot."""
    path = binary()
    if path is None:
        print("vartel-sim: no simulator binary in this installation (set VARTEL_SIM)",
              file=sys.stderr)
        return 127
    sys.stdout.flush()
    sys.stderr.flush()
    try:
        os.execv(path, [path] + list(args))
    except OSError as e:
        print("vartel-sim: cannot run %s: %s" % (path, e.strerror), file=sys.stderr)
        return 127
    return 127  # not reached


def main(argv: Optional[List[str]] = None) -> int:
    """The `vartel-sim` console script."""
    return exec_sim(sys.argv[1:] if argv is None else argv)


def add_parser(sub: Any) -> argparse.ArgumentParser:
    # Every argument goes to the simulator as it is: its own --help lists them.
    p = command_parser(
        sub, "sim", "run the bundled node simulator (its --help: the options)",
        "Runs the node simulator installed with the package (also the vartel-sim "
        "command) with these options, on a CAN interface such as a vcan.",
        ["vartel sim --nodes 1-4 -i vcan0", "vartel sim --help"],
        prefix_chars="+", add_help=False)
    p.add_argument("args", nargs="*", help="simulator options, e.g. --nodes 1-4 -i vcan0")
    p.set_defaults(func=lambda args, out: exec_sim(args.args))
    return p
