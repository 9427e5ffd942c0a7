"""vartel: the host layer over the Vartel CAN FD protocol.

`vavazuve` is the specified, byte-exact module (one call, one frame);
`vartel` builds on the same core: a background receiver that loses nothing
silently, requests that wait for their answer, decoding and traffic tools.
"""
from . import _native  # noqa: F401  (imports vavazuve, shares its classes)

# Traffic tools: the protocol table, decoding and the can-utils formats.
from .protocol import NotOurs, decode, describe, encode, to_dict  # noqa: F401

__version__ = "0.2.0"
