"""The `vartel` command (also `python3 -m vartel`).

Log lines of the native code go to Python's logging, which writes them to
stderr: stdout carries only the command's own output.
"""
import argparse
import logging
import sys
from typing import Callable, List, Optional

from . import route_logging
from ._version import __version__

# A subcommand's run(args) returns the exit status.
Run = Callable[[argparse.Namespace], int]


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="vartel", description="Tools for the Vartel CAN FD protocol."
    )
    parser.add_argument("--version", action="version", version="vartel " + __version__)
    parser.add_argument(
        "--log-level",
        default="warning",
        choices=["debug", "info", "warning", "error"],
        help="log lines at or above this level go to stderr (default: warning)",
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    register_commands(commands)
    return parser


def register_commands(commands: "argparse._SubParsersAction[argparse.ArgumentParser]") -> None:
    """Each subcommand adds its parser here and sets `run` on it:
    commands.add_parser(NAME, help=...).set_defaults(run=FUNCTION)."""


def main(argv: Optional[List[str]] = None) -> int:
    args = build_parser().parse_args(argv)
    logging.basicConfig(
        stream=sys.stderr,
        level=getattr(logging, args.log_level.upper()),
        format="%(name)s %(levelname)s: %(message)s",
    )
    route_logging("vavazuve")
    run: Optional[Run] = getattr(args, "run", None)
    if run is None:
        build_parser().print_usage(sys.stderr)
        return 2
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
