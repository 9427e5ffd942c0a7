"""One behaviour, two transports: each scenario runs against the in-process
fleet (vartel.SimBus) and against vartel-sim on can0 (the rig), and the
frames an observing Host sees on each are the same, timestamps aside. A
difference fails naming the first frame that differs.

Frames are compared as (identifier, flags, data). Host and node frames are
compared each in their own order (per sender: the host, each node): the
order of a node's answers between the host's frames of a flood depends on
when the simulator read them, on vcan as in a real bus, while what each
sender sent, and in which order, does not.

In-process only (no can0): each scenario runs twice and must give the same
frames both times (the fleet's faults are seeded)."""
import errno
import os
import subprocess
import time

import pytest
import vavazuve

import vartel
from vartel import firmware, wire
from vartel.flash import Flasher
from vartel.pytest_plugin import Fleet, interface_exists

from conftest import require_link_tests

SHARD_WHOLE = True  # one simulator on can0 at a time
QUIET_S = 0.3       # the bus is settled after this long without a frame
SubCommand = vavazuve.VartelBootloaderCmd.SubCommand
NODE_SENT = {c["code"] for c in vartel._native.commands() if c["direction"] == "node_to_host"}


def requests(host, fleet):
    for n in (1, 2):
        node = host.node(n)
        node.stepper_cfg_write(0, 8, 400.0, 6.0, 24.0, 2.0)
        cfg = node.stepper_cfg_read(0).cfg_response.stepper
        assert cfg.microsteps == 8
        node.gpio_write(0, 5, True)
        node.delay(2)
    assert sorted(host.heartbeat(timeout=0.3)) == [1, 2]


def refusals(host, fleet):
    node = host.node(1)
    for call, code in [(lambda: node.servo_move(0, 90.0, 120.0, 480.0), 3),
                       (lambda: node.analog_out_write(0, 6000), 6),
                       (lambda: node.gpio_write(3, 1, True), 7)]:
        with pytest.raises(vartel.Refused) as refused:
            call()
        assert refused.value.code == code
    host.estop(True)
    with pytest.raises(vartel.Refused) as refused:
        node.stepper_move(0, 1.0, 1.0, 1.0)
    assert refused.value.code == 2
    host.estop(False)
    node.heartbeat()


def silence(host, fleet):
    with pytest.raises(vartel.NoAnswer):
        host.node(3).delay(1, timeout=0.1, resends=2)
    host.node(1).delay(1)


def flood(host, fleet):
    msg = vavazuve.VartelMsg()
    msg.type = vavazuve.HEARTBEAT
    for _ in range(300):
        host.send(msg, 1)
    for _ in range(50):
        host.node(2).stepper_cfg_read(1, timeout=0.2, resends=5)


def flash(host, fleet):
    blocks = firmware.image_blocks((2, 1, 0), bytes(range(256)) * 2)
    flasher = Flasher(host.node(1), 1, blocks, retries=3)
    flasher.command(SubCommand.START)
    flasher.transfer()
    assert flasher.refusals == 1  # block 3, refused once (--nack-block 3)
    flasher.command(SubCommand.END)
    flasher.command(SubCommand.FINALIZE)


def link_down_up(host, fleet):
    host.node(1).delay(1)
    fleet.set_link(False)
    with pytest.raises(vartel.BusError) as down:
        host.node(1).delay(1)
    assert down.value.errno == errno.ENETDOWN
    fleet.set_link(True)
    # vartel-sim looks at a down link every 200 ms: let it see the link up.
    time.sleep(0.5)  # the scenario: the bus idle after the link came back
    host.node(1).delay(2)


SCENARIOS = {
    "requests": ({"nodes": "1-2"}, requests),
    "refusals": ({"nodes": "1"}, refusals),
    "silence": ({"nodes": "1,3", "silent": [3]}, silence),
    "flood": ({"nodes": "1-2", "drop_out": 0.05, "seed": 3}, flood),
    "flash": ({"nodes": "1", "nack_block": 3}, flash),
    "link": ({"nodes": "1"}, link_down_up),
}


class Transport:
    """A fleet for one scenario run, with the link switch of its kind."""

    def __init__(self, options, interface):
        self.fleet = Fleet(dict(options, sensors_off=True), interface)
        self.interface = interface

    def host(self, **options):
        return self.fleet.host(**options)

    def set_link(self, up):
        if self.interface is None:
            (self.fleet.link_up if up else self.fleet.link_down)()
            return
        subprocess.run(["ip", "link", "set", self.interface, "up" if up else "down"],
                       check=True)


def sender(frame):
    """'host' or 'node N': who put a frame on the bus."""
    can_id = frame[0]
    if wire.type_of(can_id) in NODE_SENT:
        return "node %d" % wire.node_of(can_id)
    return "host"


def run(name, interface):
    """The frames an observer saw while scenario `name` ran, by sender."""
    options, scenario = SCENARIOS[name]
    transport = Transport(options, interface)
    try:
        observer = transport.host()
        raw = observer.subscribe(raw=True)
        scenario(transport.host(timeout=1.0), transport)
        frames = []
        while True:
            batch = raw.receive_batch(4096, QUIET_S)
            if not batch:
                break
            frames += [(f.can_id, f.flags, bytes(f.data)) for f in batch]
    finally:
        transport.fleet.close()
    streams = {}
    for frame in frames:
        streams.setdefault(sender(frame), []).append(frame)
    return streams


def show(frame):
    if frame is None:
        return "nothing"
    can_id, flags, data = frame
    try:
        text = vartel.describe(vartel.decode(can_id, data))
    except vartel.NotOurs:
        text = "not ours"
    return "%03x [%d] flags %x %s  (%s)" % (can_id, len(data), flags, data.hex(), text.strip())


def first_difference(a, b, names):
    """None, or a text naming the first frame that differs between the
    streams `a` and `b` (dicts sender -> frames)."""
    for who in sorted(set(a) | set(b)):
        left, right = a.get(who, []), b.get(who, [])
        for i in range(max(len(left), len(right))):
            x = left[i] if i < len(left) else None
            y = right[i] if i < len(right) else None
            if x != y:
                return ("frame %d from %s differs (%d and %d frames from it):\n  %s: %s\n  %s: %s"
                        % (i, who, len(left), len(right), names[0], show(x), names[1], show(y)))
    return None


def test_first_difference_names_the_frame():
    a = {"host": [(0x3A1, 4, b"\x01\x02")], "node 1": [(0x7E1, 4, b"\x00")]}
    b = {"host": [(0x3A1, 4, b"\x01\x02")], "node 1": [(0x7E1, 4, b"\x05")]}
    text = first_difference(a, b, ("inproc", "vcan"))
    assert "frame 0 from node 1" in text and "inproc: 7e1 [1]" in text and "vcan: 7e1" in text
    assert first_difference(a, dict(a), ("x", "y")) is None
    assert "nothing" in first_difference(a, {"host": a["host"]}, ("x", "y"))


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_scenario_frames_are_the_same_on_both_transports(name):
    inproc = run(name, None)
    assert inproc.get("host") and len(inproc) >= 2, inproc
    if not interface_exists("can0"):
        again = run(name, None)
        difference = first_difference(inproc, again, ("in-process", "in-process again"))
        assert difference is None, difference
        if os.environ.get("VAVAZUVE_REQUIRE_CAN") == "1":
            pytest.fail("no can0 for the vartel-sim side")
        pytest.skip("no can0: the in-process side only (twice, the same frames)")
    if name == "link":
        require_link_tests()
    vcan = run(name, "can0")
    difference = first_difference(inproc, vcan, ("in-process", "vartel-sim on can0"))
    assert difference is None, difference


def test_the_flood_was_a_flood():
    streams = run("flood", None)
    assert len(streams["host"]) >= 350  # 300 heartbeats, 50 reads and their resends
    statuses = [f for f in streams["node 1"] if wire.type_of(f[0]) == vavazuve.STATUS]
    assert 250 < len(statuses) < 300  # about 5 % dropped by the fault
