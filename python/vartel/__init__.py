"""vartel: the host layer over the Vartel CAN FD protocol.

`vavazuve` is the byte-exact module (one call, one frame); `vartel` builds
on the same core: a background receiver that loses nothing without counting
it, requests that wait for their answer, decoding and traffic tools.
"""
from . import _native  # noqa: F401  (imports vavazuve, shares its classes)
from .errors import (RESULT_NAMES, BusError, Closed, NoAnswer, Refused,  # noqa: F401
                     VartelError)
from .host import Host, Node, RawFrame, Stats, Subscription  # noqa: F401

# Traffic tools: the protocol table, decoding and the can-utils formats.
from .protocol import NotOurs, decode, describe, encode, to_dict  # noqa: F401

# Logging and version.
from ._logging import restore_logging, route_logging
from ._version import __version__

__all__ = [
    "__version__", "restore_logging", "route_logging",
    "RESULT_NAMES", "BusError", "Closed", "NoAnswer", "Refused", "VartelError",
    "Host", "Node", "RawFrame", "Stats", "Subscription",
    "NotOurs", "decode", "describe", "encode", "to_dict",
]
