"""vartel: the host layer over the Vartel CAN FD protocol.

`vavazuve` is the specified, byte-exact module (one call, one frame);
`vartel` builds on the same core: a background receiver that loses nothing
silently, requests that wait for their answer, decoding and traffic tools.
"""
from . import _native  # noqa: F401  (imports vavazuve, shares its classes)
from ._logging import restore_logging, route_logging
from ._version import __version__

__all__ = ["__version__", "restore_logging", "route_logging"]
