"""vartel.Host over a python-can bus (Host(bus=...)): python-can's socketcan
interface on vcan can0 against the simulator, its `virtual` bus against a
Python responder (no CAN needed), and udp_multicast between two processes."""
import asyncio
import errno
import gc
import io
import os
import subprocess
import sys
import threading
import time
import weakref

import pytest

import vavazuve as vz
import vartel
from conftest import (CAN_EFF_FLAG, Worker, bus_reader_threads, check_requests_from_threads,
                      require_can, wait_for)
from vartel import _native, cli

try:
    import can
except Exception as e:  # noqa: BLE001 - Debian's python-can 4.1 fails on 3.13 with TypeError
    pytest.skip("python-can cannot be imported here: %s" % e, allow_module_level=True)
from can.interfaces.udp_multicast import UdpMulticastBus

T = vz.VartelCmdType
FDF, BRS = 0x04, 0x01


# ---------------------------------------------------------------- a responder

def acknowledge(cmd_id, data, error=0):
    """(can_id, data) of the ACKNOWLEDGE that the node a command went to
    sends back: the command's tag, `error`."""
    cmd = vartel.decode(cmd_id, data)
    ack = vz.VartelMsg()
    ack.type = T.ACKNOWLEDGE
    ack.uuid = cmd.uuid
    ack.ack.error = error
    return vartel.encode(ack, cmd_id & 31)


class Responder:
    """Answers commands on its own bus with the ACKNOWLEDGE carrying their
    tag; collects `hold` commands first and answers them in reverse order
    (so an answer matched by arrival instead of tag goes to the wrong
    caller). A TONE of instance 5 is refused with 7; node 9 is silent.
    `seen` maps each (node, tag) to the command."""

    def __init__(self, bus, hold=1):
        self.bus, self.hold = bus, hold
        self.seen = {}
        self.stop = threading.Event()
        self.worker = Worker(self.run, name="responder")

    def run(self):
        held = []
        while not self.stop.is_set():
            m = self.bus.recv(0.05)
            if m is None or m.arbitration_id & 31 == 9:
                continue
            cmd = vartel.decode(m.arbitration_id, m.data)
            if cmd.type == T.ACKNOWLEDGE:
                continue  # its own answer, looped back (udp_multicast)
            self.seen[m.arbitration_id & 31, cmd.uuid] = cmd
            held.append(m)
            if len(held) < self.hold:
                continue
            for c in reversed(held):
                refused = vartel.decode(c.arbitration_id, c.data)
                error = 7 if refused.type == T.TONE and refused.tone.instance == 5 else 0
                can_id, data = acknowledge(c.arbitration_id, c.data, error)
                self.bus.send(can.Message(arbitration_id=can_id, data=data, is_fd=True,
                                          is_extended_id=False))
            held = []

    def close(self):
        """Stops it; raises what its thread raised."""
        self.stop.set()
        self.worker.result(30)


@pytest.fixture
def virtual():
    """A Host over a virtual bus, and a Responder on another bus of the
    same channel; (host, responder, host's bus)."""
    channel = "vartel-test-%d-%d" % (os.getpid(), id(object()))
    theirs = can.Bus(interface="virtual", channel=channel)
    ours = can.Bus(interface="virtual", channel=channel)
    responder = Responder(theirs, hold=2)
    host = vartel.Host(bus=ours, timeout=5.0)
    yield host, responder, ours
    host.close()
    responder.close()
    ours.shutdown()
    theirs.shutdown()


# ---------------------------------------------------------------- virtual bus

def test_concurrent_requests_get_the_answer_with_their_own_tag(virtual, threads):
    host, responder, _ = virtual

    def ask(delay):
        before = time.time_ns()
        ack = host.node(3).delay(delay)
        return delay, (ack, before, time.time_ns())

    for _ in range(5):
        results = dict(w.result() for w in [threads.start(ask, d) for d in (11, 22)])
        for delay, (ack, before, after) in results.items():
            assert ack.type == T.ACKNOWLEDGE and ack.dst_id == 3
            assert responder.seen[3, ack.uuid].delay.delay == delay  # answered in reverse order
            assert before <= ack.timestamp_ns <= after  # the bus's msg.timestamp
    stats = host.stats
    assert stats.sent == 10 and stats.dropped_kernel == 0


def test_refused_and_unanswered_commands(virtual):
    host, responder, _ = virtual
    responder.hold = 1
    with pytest.raises(vartel.Refused) as info:
        host.node(2).tone_write(5, 440, 10)
    assert info.value.code == 7 and info.value.node == 2
    with pytest.raises(vartel.NoAnswer) as silent:
        host.node(9).delay(1, timeout=0.2, resends=1)
    assert silent.value.tries == 2


class FailingBus(can.BusABC):
    """A bus whose send or recv fails the way `fail` says."""

    def __init__(self, fail_send=None, fail_recv=None, on_send=None):
        super().__init__(channel="failing")
        self.fail_send, self.fail_recv, self.on_send = fail_send, fail_recv, on_send
        self.sends = 0
        self.recv_may_fail = threading.Event()

    def send(self, msg, timeout=None):
        self.sends += 1
        if self.on_send is not None:
            self.on_send()
        if self.fail_send is not None:
            raise self.fail_send

    def _recv_internal(self, timeout):
        if self.fail_recv is not None and self.recv_may_fail.wait(timeout):
            raise self.fail_recv
        time.sleep(timeout or 0)  # a bus's recv: nothing came within its timeout
        return None, False


@pytest.mark.parametrize("error, code", [
    (can.CanOperationError("no buffer space", error_code=errno.ENOBUFS), errno.ENOBUFS),
    (RuntimeError("adapter unplugged"), errno.EIO),
])
def test_a_failing_send_raises_bus_error_caused_by_the_buses_exception(error, code):
    bus = FailingBus(fail_send=error)
    with vartel.Host(bus=bus, timeout=0.5) as host:
        for call in (lambda: host.node(1).delay(1), lambda: host.send_raw(0x123, b"x")):
            with pytest.raises(vartel.BusError) as info:
                call()
            assert info.value.errno == code
            assert info.value.__cause__ is error
        assert host.stats.sent == 0


def test_a_failing_recv_ends_waits_now_and_later(threads):
    bus = FailingBus(fail_recv=can.CanOperationError("gone", error_code=errno.ENODEV))
    with vartel.Host(bus=bus, timeout=30.0) as host:
        waiter = threads.start(host.receive, None)
        bus.recv_may_fail.set()
        outcome = waiter.exception(30)
        assert isinstance(outcome, vartel.BusError) and outcome.errno == errno.ENODEV, outcome
        assert host.failure == errno.ENODEV
        with pytest.raises(vartel.BusError) as info:
            host.node(1).delay(1)
        assert info.value.errno == errno.ENODEV
        wait_for(lambda: not bus_reader_threads(), 30, "end of the reader thread")


def test_close_ends_waits_stops_the_reader_and_leaves_the_bus_open(threads):
    bus = FailingBus()
    host = vartel.Host(bus=bus, timeout=30.0)
    waiters = [threads.start(c) for c in (lambda: host.receive(None),
                                          lambda: host.node(4).delay(1))]
    wait_for(lambda: bus.sends == 1, 30, "the request sent")
    host.close()
    outcome = [w.exception(30) for w in waiters]
    assert all(isinstance(e, vartel.Closed) for e in outcome), outcome
    assert not bus_reader_threads()
    with pytest.raises(vartel.Closed):
        host.send_raw(0x123, b"x")
    assert bus.sends == 1  # nothing reaches the bus after close
    bus.send(can.Message(arbitration_id=1))  # and it is still open: the caller's
    assert bus.sends == 2
    host.close()


def test_a_send_that_closes_the_host_ends_its_own_request():
    bus = FailingBus()
    host = vartel.Host(bus=bus, timeout=30.0)
    bus.on_send = host.close
    with pytest.raises(vartel.Closed):
        host.node(1).delay(1)
    assert host.closed and not bus_reader_threads()


def test_a_host_nobody_holds_is_closed_and_its_reader_ends():
    bus = FailingBus()
    host = vartel.Host(bus=bus)
    gone = weakref.ref(host)
    del host
    gc.collect()
    assert gone() is None
    wait_for(lambda: not bus_reader_threads(), 30, "end of the reader thread")


@pytest.mark.parametrize("options, error", [
    ({"receive_own": True}, ValueError),
    ({"types": ["STATUS"]}, ValueError),
    ({"nodes": [1]}, ValueError),
    ({"bus": object()}, TypeError),
])
def test_kernel_options_and_non_buses_are_refused(options, error):
    with pytest.raises(error):
        vartel.Host(**dict({"bus": FailingBus()}, **options))
    assert not bus_reader_threads()


def test_async_requests_over_a_bus(virtual):
    host, responder, _ = virtual
    responder.hold = 2

    async def main():
        ah = vartel.AsyncHost(host)
        return await asyncio.gather(ah.node(1).delay(5), ah.node(2).delay(6))

    acks = asyncio.run(main())
    assert [a.dst_id for a in acks] == [1, 2]
    assert [responder.seen[a.dst_id, a.uuid].delay.delay for a in acks] == [5, 6]


# ---------------------------------------------------------------- socketcan on vcan

@pytest.fixture
def sc_bus():
    require_can()
    bus = can.Bus(interface="socketcan", channel="can0", fd=True)
    yield bus
    bus.shutdown()


@pytest.fixture
def sc_host(sc_bus):
    with vartel.Host(bus=sc_bus, timeout=2.0) as h:
        yield h


def test_socketcan_requests_from_many_threads_against_the_simulator(sc_host, sim):
    check_requests_from_threads(sc_host)
    assert sorted(sc_host.heartbeat(1.0)) == [1, 2, 3, 4]
    cfg = sc_host.node(3).stepper_cfg_read(1)
    assert cfg.type == T.CFG_RESPONSE and cfg.cfg_response.stepper.microsteps == 16


@pytest.mark.parametrize("call, code", [
    (lambda n: n.analog_out_write(0, 6000), 6),
    (lambda n: n.tone_write(5, 440, 10), 7),
])
def test_socketcan_refusals_and_silence(sc_host, sim, call, code):
    with pytest.raises(vartel.Refused) as info:
        call(sc_host.node(2))
    assert info.value.code == code and info.value.node == 2
    with pytest.raises(vartel.NoAnswer) as silent:
        sc_host.node(7).delay(1, timeout=0.2)
    assert silent.value.tries == 1


def test_socketcan_frames_in_and_out_keep_ids_flags_and_stamps(sc_host, peer):
    """Received: FD flags (FDF, BRS) and classic frames as the kernel gave
    them, arrival stamps from the bus. Sent: extended ids, BRS and classic
    frames reach the wire as asked."""
    raw = sc_host.subscribe(raw=True)
    status_id = int(T.STATUS) << 5 | 3
    before = time.time_ns()
    peer.send_fd(status_id, bytes(12), flags=BRS)
    peer.send_classic(0x5 | CAN_EFF_FLAG, b"\x01\x02")
    got = [raw.receive(10.0), raw.receive(10.0)]
    after = time.time_ns()
    assert [(f.can_id, f.flags, f.data) for f in got] == [
        (status_id, FDF | BRS, bytes(12)), (0x5 | CAN_EFF_FLAG, 0, b"\x01\x02")]
    assert all(before <= f.timestamp_ns <= after for f in got)
    msg = sc_host.receive(10.0, types=["STATUS"])
    assert msg is not None and msg.dst_id == 3 and before <= msg.timestamp_ns <= after

    sc_host.send_raw(0x1234 | CAN_EFF_FLAG, b"\xaa" * 20, brs=True)
    sc_host.send_raw(0x77, b"\xbb" * 3, fd=False)
    sc_host.send(_native.build_heartbeat(), 31)
    frames = peer.expect(3)
    assert [(i, n, fl & ~FDF, d[:n]) for i, n, fl, d in frames[:2]] == [
        (0x1234 | CAN_EFF_FLAG, 20, BRS, b"\xaa" * 20), (0x77, 3, 0, b"\xbb" * 3)]
    hb_id, hb_data = vartel.encode(_native.build_heartbeat(), 31)
    assert frames[2][0] == hb_id and frames[2][3][:len(hb_data)] == hb_data
    assert sc_host.stats.sent == 3


# ---------------------------------------------------------------- udp_multicast

RESPONDER = """
import sys
sys.path[:0] = {path!r}  # where this run found python-can and the module
import can
import test_host_pcan as t
bus = can.Bus(interface="udp_multicast", channel={group!r}, fd=True)
print("ready", flush=True)
r = t.Responder(bus)
sys.stdin.read()
r.close()
bus.shutdown()
"""


def test_udp_multicast_between_two_processes():
    group = UdpMulticastBus.DEFAULT_GROUP_IPv4
    try:
        bus = can.Bus(interface="udp_multicast", channel=group, fd=True)
    except can.CanInitializationError as e:
        pytest.skip("no IPv4 multicast here (a VM with no multicast route): %s"
                    % (e.__cause__ or e))
    here = os.path.dirname(os.path.abspath(__file__))
    code = RESPONDER.format(path=[here] + sys.path, group=group)
    proc = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        with vartel.Host(bus=bus, timeout=2.0, resends=5) as host:
            ack = host.node(4).delay(3)
            assert ack.type == T.ACKNOWLEDGE and ack.dst_id == 4 and ack.ack.error == 0
            with pytest.raises(vartel.Refused) as info:
                host.node(4).tone_write(5, 440, 10)
            assert info.value.code == 7
    finally:
        proc.stdin.close()
        proc.wait(30)
        bus.shutdown()


# ---------------------------------------------------------------- the command line

def test_shutdown_bus_closes_the_bus_with_the_host():
    channel = "vartel-test-own-%d" % os.getpid()
    kept, owned = (can.Bus(interface="virtual", channel=channel) for _ in range(2))
    vartel.Host(bus=kept).close()
    kept.send(can.Message(arbitration_id=0x101, data=b"\x00" * 6, is_extended_id=False))
    vartel.Host(bus=owned, shutdown_bus=True).close()
    with pytest.raises(can.CanOperationError):
        owned.send(can.Message(arbitration_id=0x101, data=b"\x00" * 6, is_extended_id=False))
    kept.shutdown()


def test_cli_reads_a_python_can_bus_with_interface(threads):
    """`vartel dump --interface virtual -c CHANNEL`: the frames another bus
    of the channel sends, decoded; the bus the command made is shut down."""
    channel = "vartel-test-cli-%d" % os.getpid()
    sender = can.Bus(interface="virtual", channel=channel)
    stop = threading.Event()

    def send():  # until the dump has its frames: it may open after the first
        i = 0
        while not stop.is_set():
            data = bytes([0]) + (101000 + i).to_bytes(4, "little") + b"\0"
            sender.send(can.Message(arbitration_id=int(T.PRESSURE_READ) << 5 | 3, data=data,
                                    is_extended_id=False))
            i += 1
            stop.wait(0.01)  # a frame every 10 ms, as a node sends them

    sending = threads.start(send)
    out = io.StringIO()
    try:
        rc = cli.main(["dump", "--interface", "virtual", "-c", channel, "--count", "3"], out=out)
    finally:
        stop.set()
        sending.join(30)
        sender.shutdown()
    sending.result()
    assert rc == 0
    lines = out.getvalue().splitlines()
    assert len(lines) == 3
    assert all(" 3 PRESSURE_READ " in line and "pressure=101" in line for line in lines), lines
    assert not bus_reader_threads()


def test_cli_names_an_interface_it_cannot_open(capsys):
    assert cli.main(["scan", "--interface", "no-such-interface", "-c", "x"]) == 1
    assert "cannot open no-such-interface bus x: " in capsys.readouterr().err
