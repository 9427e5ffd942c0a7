"""The in-process simulated bus (vartel.SimBus, Host.simulated): vartel-sim's
nodes and options without CAN, Hosts sharing one bus, link down and up,
close, idle CPU. Needs no CAN: runs everywhere."""
import asyncio
import errno
import gc
import os
import threading
import time

import pytest

import vartel
from vartel.host import T
from vartel.simulated import sim_args

from conftest import wait_for


@pytest.mark.parametrize("nodes, options, args", [
    ("1-4", {}, ["--nodes", "1-4"]),
    ([1, 3], {"silent": [3], "drop_in": 0.25}, ["--nodes", "1,3", "--silent", "3",
                                               "--drop-in", "0.25"]),
    (2, {"sensors_off": True, "nack_block": 4, "park": (1.0, 2.0, 0.5)},
     ["--nodes", "2", "--sensors-off", "--nack-block", "4", "--park", "1.0,2.0,0.5"]),
    ("1", {"sensors_off": False, "delay": None}, ["--nodes", "1"]),
])
def test_options_are_vartel_sims_command_line(nodes, options, args):
    assert sim_args(nodes, **options) == args


@pytest.mark.parametrize("options, error", [
    ({"drop_in": 2}, "--drop-in: a share is 0..1"),
    ({"nodes": "31"}, "node id: '31' is not a number in 0..30"),
    ({"bogus": 1}, "unknown option '--bogus'"),
    ({"interface": "can0"}, "interface: a simulated bus has none"),
    ({"help": True}, "--help is not an option"),
])
def test_bad_options_raise_with_vartel_sims_text(options, error):
    with pytest.raises(ValueError, match=error):
        vartel.SimBus(**options)


def test_two_hosts_share_one_bus_like_one_can0():
    with vartel.SimBus("1-2", sensors_off=True) as bus:
        a = vartel.Host(sim=bus)
        b = vartel.Host(sim=bus)
        own = vartel.Host(sim=bus, receive_own=True)
        assert a.channel == "sim:1-2" and bus.attached == 3
        raw_a, raw_b, raw_own = (h.subscribe(raw=True) for h in (a, b, own))
        ack = a.node(2).delay(1)
        assert (ack.type, ack.dst_id) == (T.ACKNOWLEDGE, 2)
        # b sees a's command, then the answer; a only the answer; `own`
        # (receive_own) sees its own frames too.
        seen = [vartel.decode(f.can_id, f.data) for f in raw_b.receive_batch(10, 1.0)]
        assert [(m.type, m.dst_id) for m in seen] == [(T.DELAY, 2),
                                                      (T.ACKNOWLEDGE, 2)]
        assert [vartel.decode(f.can_id, f.data).type for f in raw_a.receive_batch(10, 1.0)] == [
            T.ACKNOWLEDGE]
        own.node(1).heartbeat()
        types = [vartel.decode(f.can_id, f.data).type for f in raw_own.receive_batch(10, 1.0)]
        assert T.HEARTBEAT in types
        for h in (a, b, own):
            h.close()
        wait_for(lambda: bus.attached == 0, 5.0, "closed hosts untied from the bus")


def test_link_down_ends_waits_and_sends_until_up(threads):
    with vartel.Host.simulated("1-2", sensors_off=True, silent=[2], timeout=30.0) as host:
        bus = host.sim
        waiting = threads.start(lambda: host.node(2).delay(1))  # silent: never answered
        wait_for(lambda: bus.stats["received"] == 1, 5.0, "request sent")
        bus.link_down()
        with pytest.raises(vartel.BusError) as down:
            waiting.result(5.0)
        assert down.value.errno == errno.ENETDOWN
        with pytest.raises(vartel.BusError) as send:
            host.node(1).delay(1)
        assert send.value.errno == errno.ENETDOWN and not bus.is_link_up
        bus.link_up()
        assert host.node(1).delay(1).ack.error == 0
        assert bus.stats["received"] == 2  # the frame sent while down reached nobody


def test_closing_the_bus_fails_its_hosts_with_enodev(threads):
    bus = vartel.SimBus("1", sensors_off=True)
    host = vartel.Host(sim=bus)
    waiting = threads.start(lambda: host.receive(30.0))
    wait_for(lambda: bus.attached == 1, 1.0, "attached")
    time.sleep(0.05)  # the scenario: the bus goes while the host waits
    bus.close()
    with pytest.raises(vartel.BusError) as gone:
        waiting.result(5.0)
    assert gone.value.errno == errno.ENODEV
    with pytest.raises(vartel.BusError):
        vartel.Host(sim=bus)
    host.close()


def test_host_simulated_owns_its_bus_and_collection_unties():
    host = vartel.Host.simulated("1", sensors_off=True)
    bus = host.sim
    host.close()
    assert bus.closed
    with vartel.SimBus("1", sensors_off=True) as shared:
        vartel.Host(sim=shared).node(1).heartbeat()
        gc.collect()
        wait_for(lambda: shared.attached == 0, 5.0, "a collected host untied")
        assert not shared.closed


def test_frames_due_later_come_from_the_fleet_in_real_time():
    with vartel.Host.simulated("1", sensors_off=True, home_distance=0.2) as host:
        node = host.node(1)
        start = time.monotonic()
        node.stepper_home(0)
        homed = node.wait_arrived(0, timeout=5.0)
        took = time.monotonic() - start
        assert homed.stepper_status.homing_status == 2
        # 0.2 rev at the homing velocity (2 rev/s, 40 rev/s^2): 0.15 s.
        assert 0.12 < took < 1.0
        assert homed.index >= 0 and homed.timestamp_ns > 0


def test_idle_fleet_costs_no_cpu():
    with vartel.Host.simulated("1-8", sensors_off=True) as host:
        host.node(1).heartbeat()
        cpu, wall = time.process_time(), time.monotonic()
        time.sleep(1.0)  # the scenario: an idle second
        share = (time.process_time() - cpu) / (time.monotonic() - wall)
        assert share < 0.02, "idle simulated bus used %.1f%% CPU" % (share * 100)


def test_async_host_and_threads_on_a_simulated_bus():
    async def main(host):
        async with vartel.AsyncHost(host) as ah:
            acks = await asyncio.gather(*(ah.node(n).delay(1) for n in (1, 2, 3)))
            return sorted(a.dst_id for a in acks)

    with vartel.Host.simulated("1-3", sensors_off=True) as host:
        assert asyncio.run(main(host)) == [1, 2, 3]
        errors = []

        def loop(n):
            try:
                for _ in range(200):
                    host.node(n).stepper_cfg_read(0)
            except Exception as e:  # noqa: BLE001  (handed to the test below)
                errors.append(e)
        workers = [threading.Thread(target=loop, args=(n,)) for n in (1, 2, 3)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        assert errors == []
        assert host.stats.dropped_queue == 0


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # 3.12+: fork with threads
def test_a_forked_child_finds_its_copy_closed_and_the_parent_goes_on():
    with vartel.Host.simulated("1-2", sensors_off=True) as host:
        host.node(1).heartbeat()
        pid = os.fork()
        if pid == 0:  # the child: its copy is closed; closing it must not hang
            code = 1
            try:
                host.node(1).heartbeat()
            except vartel.Closed:
                code = 0
            host.close()
            os._exit(code)
        deadline = time.monotonic() + 10.0
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                pytest.fail("the forked child hung closing its simulated host")
            time.sleep(0.01)  # polling the child's exit
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
        assert host.node(2).heartbeat().dst_id == 2
