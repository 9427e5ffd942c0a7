"""A simulated CAN bus inside this process: vartel-sim's nodes (the same
model, options and frames) answering Hosts without kernel CAN, root or a
rig, wherever the package installs.

    with vartel.Host.simulated("1-4", silent=[3]) as host:   # a bus of its own
        host.node(1).stepper_home(0)

    with vartel.SimBus("1-4", drop_out=0.1) as bus:          # shared, like one can0
        a, b = vartel.Host(sim=bus), vartel.Host(sim=bus)

The options are vartel-sim's command-line options as keywords (`--drop-in
0.1` is `drop_in=0.1`, `--sensors-off` is `sensors_off=True`, lists as
lists or "1,3" text); `sim_args` turns them into that command line, which
the native side parses with vartel-sim's own parser, so the defaults, the
ranges and the error texts are the same (a bad one raises ValueError). One
default differs: the nodes log warnings only (`log_level="info"` shows
every move, as vartel-sim does); their lines go where the library's go
(stdout, or Python's logging after vartel.route_logging).
`bus.args` is that command line: `vartel-sim -i can0 *bus.args` plays the
same fleet on a real interface.

Threads and time (sim/inproc/sim_bus.h): a frame a Host sends is handled in
the sending thread, and the answers due at once are in every Host's queues
before the send returns; one native thread serves what comes later,
sleeping until the next simulated event (no polling). Real time, on the
steady clock; frames are stamped when they are handed over.
"""
from __future__ import annotations

import weakref
from typing import Any, Dict, Iterable, List, Sequence, Union

from . import _native

__all__ = ["SimBus", "sim_args"]

NodeList = Union[str, int, Iterable[int]]


def _text(value: Any) -> str:
    if isinstance(value, (list, tuple, set, frozenset, range)):
        items = sorted(value) if isinstance(value, (set, frozenset)) else list(value)
        return ",".join(_text(v) for v in items)
    if isinstance(value, float):
        return repr(value)
    return str(value)


def sim_args(nodes: NodeList = "1", **options: Any) -> List[str]:
    """vartel-sim's command line (without the program and the interface) for
    `nodes` ("1-4,7", 3 or [1, 2]) and `options` (keywords for its long
    options: underscores for dashes; True for a flag, False or None leaves
    an option out)."""
    if "interface" in options:
        raise ValueError("interface: a simulated bus has none (vartel-sim's -i)")
    args = ["--nodes", _text(nodes)]
    for name, value in options.items():
        if value is None or value is False:
            continue
        flag = "--" + name.replace("_", "-")
        if value is True:
            args.append(flag)
        else:
            args += [flag, _text(value)]
    return args


def _no_such_node(nodes: NodeList) -> bool:
    return isinstance(nodes, str) and not nodes.strip()


class SimBus:
    """A simulated bus of vartel-sim's nodes in this process (see the
    module's text). Several Hosts share it as programs share one can0:
    each sees the nodes' frames and the other Hosts' frames (its own with
    receive_own). `link_down()`/`link_up()` act as the interface going down
    and up: waits under way end with BusError(ENETDOWN), sends fail with it,
    node frames are discarded meanwhile. Closing the bus (or leaving its
    `with` block) ends every Host's waits, now and later, with
    BusError(ENODEV), as an interface deleted; Hosts close on their own."""

    def __init__(self, nodes: NodeList = "1", *, extra_args: Sequence[str] = (),
                 **options: Any) -> None:
        """`extra_args`: more of vartel-sim's command line as words
        (["--nack-block", "3"]), after the options."""
        if _no_such_node(nodes):
            raise ValueError("nodes: an empty node list")
        self.args: List[str] = sim_args(nodes, **options) + [str(a) for a in extra_args]
        self.nodes_text = _text(nodes)
        # The nodes' lines share the library's logger here: warnings only,
        # unless log_level says otherwise.
        given = "log_level" in options or "--log-level" in self.args
        quiet = [] if given else ["--log-level", "warn"]
        self._bus = _native.SimBus(self.args + quiet)
        self._finalizer = weakref.finalize(self, self._bus.close)

    @property
    def name(self) -> str:
        """The channel name of Hosts on this bus: "sim:<nodes>"."""
        return "sim:" + self.nodes_text

    def attach(self, conn: Any, receive_own: bool = False) -> int:
        """Opens the fresh native connection `conn` on this bus; 0 or
        -errno (ENODEV once the bus is closed). Host(sim=bus) calls it."""
        status: int = self._bus.attach(conn, self.name, bool(receive_own))
        return status

    def link_down(self) -> None:
        self._bus.set_link(False)

    def link_up(self) -> None:
        self._bus.set_link(True)

    @property
    def is_link_up(self) -> bool:
        return bool(self._bus.link_up)

    @property
    def attached(self) -> int:
        """Connections on the bus that are not yet closed and released."""
        return int(self._bus.attached)

    @property
    def stats(self) -> Dict[str, int]:
        """Counts since the bus started: received, ignored, dropped_in,
        produced, dropped_out, delayed (the nodes' side, as vartel-sim's
        stats line), host_frames (frames Hosts sent), sent (node frames put
        on the bus), discarded_link_down."""
        return dict(self._bus.stats())

    @property
    def closed(self) -> bool:
        return not self._finalizer.alive

    def close(self) -> None:
        """Stops the nodes; every Host on the bus then fails with ENODEV.
        Idempotent."""
        self._finalizer()

    def __enter__(self) -> SimBus:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return "<vartel.SimBus %s %s>" % (self.nodes_text, "closed" if self.closed else "open")


def close_on(conn: Any, owned: List[SimBus]) -> None:
    """A Host's finalizer on a simulated bus: closes its connection (which
    unties it from the bus), then the buses in `owned` (the one
    Host.simulated made for it)."""
    conn.close()
    for bus in owned:
        bus.close()

