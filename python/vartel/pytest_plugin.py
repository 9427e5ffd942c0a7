"""pytest plugin (installed with the package, entry point `pytest11`): a
simulated fleet per test, in this process by default, so tests of a
machine routine run on any laptop or CI runner without CAN.

Fixtures:
    vartel_fleet  a Fleet: vartel-sim's nodes for this test. In-process (a
                  vartel.SimBus) by default; with `--vartel-can`, vartel-sim
                  itself on a real CAN interface (`--vartel-interface`, can0)
                  when there is one (else the test is skipped).
    vartel_host   a vartel.Host on that fleet, closed after the test.

Options of the fleet (vartel-sim's, as keywords: nodes="1-4", silent=[3],
drop_out=0.1, nack_block=5, sensors_off=True, ...), from the first of:
    @pytest.mark.vartel_sim(nodes="1-2", silent=[2])       per test
    @pytest.mark.parametrize("vartel_fleet", [{...}, ...], indirect=True)
    the `vartel_sim_options` fixture (override it in a conftest.py)
and otherwise nodes "1-4" with the sensors off.

Markers:
    vartel_sim(**options)   the fleet's options for this test
    vartel_can              the test needs a real CAN interface: skipped
                            unless `--vartel-can` is given and the interface
                            exists (it then runs on vartel-sim there)
"""
from __future__ import annotations

import os
import select
import signal
import subprocess
import time
from typing import Any, Dict, Iterator, List, Optional

import pytest

from .cli.sim import binary
from .host import Host
from .simulated import SimBus, sim_args

__all__ = ["Fleet"]

DEFAULT_OPTIONS: Dict[str, Any] = {"nodes": "1-4", "sensors_off": True}
READY_TIMEOUT_S = 10.0  # how long vartel-sim may take to print its ready line


def pytest_addoption(parser: Any) -> None:
    group = parser.getgroup("vartel", "vartel simulated fleet")
    group.addoption("--vartel-can", action="store_true", default=False,
                    help="run vartel_fleet on vartel-sim on a real CAN interface (and run the "
                         "tests marked vartel_can); without it the fleet is in-process")
    group.addoption("--vartel-interface", default="can0", metavar="NAME",
                    help="the CAN interface of --vartel-can (default can0)")


def pytest_configure(config: Any) -> None:
    config.addinivalue_line(
        "markers", "vartel_sim(**options): vartel-sim's options for this test's vartel_fleet")
    config.addinivalue_line(
        "markers", "vartel_can: needs a real CAN interface (--vartel-can); skipped without one")


def interface_exists(name: str) -> bool:
    """True when a network interface `name` exists (Linux)."""
    return os.path.exists(os.path.join("/sys/class/net", name))


def _can_interface(config: Any) -> Optional[str]:
    """The interface to run on, or None (in-process). Skips the test when
    --vartel-can names an interface that does not exist."""
    if not config.getoption("vartel_can"):
        return None
    name: str = config.getoption("vartel_interface")
    if not interface_exists(name):
        pytest.skip("--vartel-can: no CAN interface %s" % name)
    return name


def pytest_runtest_setup(item: Any) -> None:
    if item.get_closest_marker("vartel_can") is None:
        return
    if not item.config.getoption("vartel_can"):
        pytest.skip("needs real CAN: run with --vartel-can")
    _can_interface(item.config)


def simulator_binary() -> Optional[str]:
    """vartel-sim's binary: $VARTEL_SIM, the package's copy, the build tree."""
    return binary()


class Fleet:
    """vartel-sim's nodes for one test: in-process (`transport` "inproc",
    `bus` the SimBus) or vartel-sim on a CAN interface (`transport` "can",
    `interface` its name). `host()` opens a Host on it (closed with the
    fleet); `args` is vartel-sim's command line for the options."""

    def __init__(self, options: Dict[str, Any], interface: Optional[str] = None) -> None:
        opts = dict(options)
        nodes = opts.pop("nodes", "1-4")
        self.options = dict(options)
        self.args: List[str] = sim_args(nodes, **opts)
        self.interface = interface
        self.transport = "inproc" if interface is None else "can"
        self.bus: Optional[SimBus] = None
        self._process: Optional["subprocess.Popen[bytes]"] = None
        self._hosts: List[Host] = []
        if interface is None:
            self.bus = SimBus(nodes, **opts)
        else:
            self._start(interface)

    def _start(self, interface: str) -> None:
        binary = simulator_binary()
        if binary is None:
            pytest.skip("no vartel-sim binary (set VARTEL_SIM)")
        self._process = process = subprocess.Popen(
            [binary, "-i", interface, "--log-level", "warn"] + self.args,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        assert process.stdout is not None
        deadline = time.monotonic() + READY_TIMEOUT_S
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([process.stdout], [], [], left)[0]:
                break
            chunk = os.read(process.stdout.fileno(), 256)
            if not chunk:
                break
            line += chunk
        if b"ready" not in line:
            self.close()
            raise RuntimeError("vartel-sim did not start on %s: %r" % (interface, line))

    def host(self, **options: Any) -> Host:
        """A Host on this fleet (Host's options: timeout, resends,
        receive_own, queue_size), closed with the fleet."""
        host = Host(sim=self.bus, **options) if self.bus is not None else Host(
            self.interface or "can0", **options)
        self._hosts.append(host)
        return host

    @property
    def process_id(self) -> int:
        """The process that plays the nodes: vartel-sim's, or this one."""
        return self._process.pid if self._process is not None else os.getpid()

    def link_down(self) -> None:
        """The bus's link goes down (in-process only: on a real interface
        that takes root, `ip link set IFACE down`)."""
        if self.bus is None:
            pytest.skip("link down/up is simulated in-process only")
        self.bus.link_down()

    def link_up(self) -> None:
        if self.bus is None:
            pytest.skip("link down/up is simulated in-process only")
        self.bus.link_up()

    def close(self) -> None:
        for host in self._hosts:
            host.close()
        self._hosts.clear()
        if self.bus is not None:
            self.bus.close()
        if self._process is not None:
            self._process.send_signal(signal.SIGTERM)
            try:
                self._process.wait(5.0)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
            if self._process.stdout is not None:
                self._process.stdout.close()
            self._process = None


@pytest.fixture
def vartel_sim_options() -> Dict[str, Any]:
    """The fleet's options when neither a vartel_sim marker nor a parameter
    gives them; override it in a conftest.py."""
    return dict(DEFAULT_OPTIONS)


@pytest.fixture
def vartel_fleet(request: Any, vartel_sim_options: Dict[str, Any]) -> Iterator[Fleet]:
    """vartel-sim's nodes for this test (see the module's text)."""
    options = dict(vartel_sim_options)
    param = getattr(request, "param", None)
    if param is not None:
        options = dict(DEFAULT_OPTIONS)
        options.update(param)
    marker = request.node.get_closest_marker("vartel_sim")
    if marker is not None:
        if marker.args:
            raise TypeError("vartel_sim takes keywords only (nodes=..., silent=...)")
        options = dict(DEFAULT_OPTIONS)
        options.update(marker.kwargs)
    fleet = Fleet(options, _can_interface(request.config))
    try:
        yield fleet
    finally:
        fleet.close()


@pytest.fixture
def vartel_host(vartel_fleet: Fleet) -> Host:
    """A vartel.Host on this test's fleet."""
    return vartel_fleet.host()
