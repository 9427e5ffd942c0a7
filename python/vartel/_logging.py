"""Log lines of the native code (vavazuve, the bus client, vartel's native
module) in Python's `logging` instead of on stdout.

All of them log through spdlog's default logger, one per process, which
writes to stdout unless routed. spdlog's own level (info by default) still
filters before Python sees a line.
"""
import atexit
import logging
from typing import Union

from . import _native

_exit_hook_registered = False


def route_logging(logger: Union[str, logging.Logger] = "vavazuve") -> logging.Logger:
    """Send every line of spdlog's default logger to `logger` (a name or a
    logging.Logger) at the matching level: trace 5, debug 10, info 20,
    warn 30, error 40, critical 50. Lines logged by native threads arrive
    from those threads. Calling it again changes the target. Returns the
    logger.

    Until the interpreter exits (or restore_logging() is called), nothing
    reaches stdout; at exit the lines go back to stdout.
    """
    global _exit_hook_registered
    if isinstance(logger, str):
        logger = logging.getLogger(logger)
    _native.route_logging(logger)
    if not _exit_hook_registered:
        # Registered after `logging` registered its own shutdown hook, so it
        # runs first: no line reaches a handler that has been closed.
        atexit.register(_native.restore_logging)
        _exit_hook_registered = True
    return logger


def restore_logging() -> None:
    """Send spdlog's lines to stdout again (its original sinks)."""
    _native.restore_logging()
