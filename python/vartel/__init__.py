"""vartel: the host layer over the Vartel CAN FD protocol.

`vavazuve` is the byte-exact module (one call, one frame); `vartel` builds
on the same core: a background receiver that loses nothing without counting
it, requests that wait for their answer, decoding and traffic tools.
"""
from . import _native  # noqa: F401  (imports vavazuve, shares its classes)
from .errors import (RESULT_NAMES, BusError, Closed, NoAnswer, NotArrived,
                     Refused, Stopped, VartelError)
from .host import Gaps, Host, Node, RawFrame, Stats, Subscription
from .simulated import SimBus

# asyncio: awaitable commands, the emergency stop held for a block.
from . import aio as aio
from .aio import AsyncHost, AsyncNode, estop_held

# Traffic tools: the protocol table, decoding and the can-utils formats.
from .protocol import NotOurs, decode, describe, encode, to_dict, units

# Logging and version.
from ._logging import restore_logging, route_logging
from ._version import __version__

__all__ = [
    "__version__", "restore_logging", "route_logging",
    "RESULT_NAMES", "BusError", "Closed", "NoAnswer", "NotArrived", "Refused", "Stopped",
    "VartelError",
    "Host", "Node", "RawFrame", "Stats", "Subscription", "Gaps", "SimBus",
    "AsyncHost", "AsyncNode", "estop_held",
    "NotOurs", "decode", "describe", "encode", "to_dict", "units",
]
