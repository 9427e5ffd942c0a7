"""A Host opened with reconnect=True outliving its interface: can0 taken
down or deleted and made again while a subscription and a requester run.
Requests fail at once while it is away, the subscription waits on, both
carry on once it is back, the gap is counted and each transition logged.
Changes can0: only where VAVAZUVE_LINK_TESTS=1 (the rig)."""
import asyncio
import errno
import logging
import threading
import time

import pytest

import vartel
from conftest import Sim, require_link_tests, wait_for, waiting_in

# How can0 goes away and comes back, and the errno and state meanwhile.
OUTAGES = {
    "down": ([("link", "set", "can0", "down")], [("link", "set", "can0", "up")],
             errno.ENETDOWN, "down"),
    "deleted": ([("link", "del", "can0")],
                [("link", "add", "can0", "type", "vcan"), ("link", "set", "can0", "mtu", "72",
                                                           "up")],
                errno.ENODEV, "gone"),
}


class Lines(logging.Handler):
    """The native log lines routed to Python's logging."""

    def __init__(self):
        super().__init__()
        self.lines = []

    def emit(self, record):
        self.lines.append(record.getMessage())


@pytest.fixture
def native_log():
    handler = Lines()
    logger = vartel.route_logging("vartel.test.reconnect")
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    yield handler
    logger.removeHandler(handler)
    vartel.restore_logging()


@pytest.mark.parametrize("outage", sorted(OUTAGES))
def test_subscription_and_requester_carry_on_through_an_outage(link_lab, native_log, outage):
    away, back, err, state = OUTAGES[outage]
    # The simulator binds again by itself; pressure readings every 20 ms.
    sim = Sim("--nodes", "1", "--sensors-off", "--pressure-ms", "20")
    stop = threading.Event()
    got = {"frames": 0, "after": 0, "ok": 0, "ok_after": 0, "fast_failures": 0,
           "slow_failures": []}
    problems = []
    back_at = []

    def subscriber(sub):
        try:
            while not stop.is_set():
                m = sub.receive(0.5)
                if m is not None:
                    got["frames"] += 1
                    got["after"] += 1 if back_at else 0
        except BaseException as e:  # noqa: BLE001 - any exception is the test's failure
            problems.append(("subscriber", e))

    def requester(node):
        try:
            while not stop.is_set():
                t0 = time.monotonic()
                try:
                    node.tone_write(0, 440, 0)
                    got["ok"] += 1
                    got["ok_after"] += 1 if back_at else 0
                except vartel.NoAnswer:
                    pass  # sent as the link went, or before the simulator was bound again
                except vartel.BusError as e:
                    if e.errno not in (errno.ENETDOWN, errno.ENODEV):
                        raise
                    if time.monotonic() - t0 < 0.2:
                        got["fast_failures"] += 1
                    else:
                        got["slow_failures"].append(time.monotonic() - t0)
                    time.sleep(0.01)  # not a busy loop while the link is away
        except BaseException as e:  # noqa: BLE001 - any exception is the test's failure
            problems.append(("requester", e))

    try:
        with vartel.Host("can0", reconnect=True, timeout=0.5) as h, h.subscribe(
                types=["PRESSURE_READ"]) as sub:
            workers = [threading.Thread(target=subscriber, args=(sub,)),
                       threading.Thread(target=requester, args=(h.node(1),))]
            for w in workers:
                w.start()
            try:
                wait_for(lambda: got["ok"] >= 3 and got["frames"] >= 3, 30, "traffic before")
                for command in away:
                    link_lab(*command)
                wait_for(lambda: h.link == state, 10, "the host seeing the link %s" % state)
                wait_for(lambda: got["fast_failures"] >= 3, 10, "requests failing at once")
                with pytest.raises(vartel.BusError) as info:
                    h.node(1).tone_write(0, 440, 0, timeout=30.0)
                assert info.value.errno == err
                assert h.failure == 0 and h.stats.gaps == 0
                for command in back:
                    link_lab(*command)
                wait_for(lambda: h.link == "up", 10, "the host back on can0")
                back_at.append(time.monotonic())
                wait_for(lambda: got["ok_after"] >= 3 and got["after"] >= 3, 30,
                         "requests answered and readings received after the outage")
            finally:
                stop.set()
                for w in workers:
                    w.join(10)
            assert not any(w.is_alive() for w in workers), "a worker hangs"
            assert problems == []
            assert got["slow_failures"] == []
            s = h.stats
            assert s.gaps == 1 and s.gap_ns > 0
            gaps = sub.gaps
            assert gaps.count == 1 and gaps.total_ns == s.gap_ns
            assert 0 < gaps.last_start_ns < gaps.last_end_ns
            assert h.node(1).tone_write(0, 440, 0).ack.error == 0
    finally:
        sim.stop()
    opened = [line for line in native_log.lines if "requests fail until" in line]
    closed = [line for line in native_log.lines if "is back after" in line]
    assert len(closed) == 1, native_log.lines
    assert opened and len(opened) <= 2, native_log.lines  # deleting: down, then gone


def ask_silent_node(h, kind):
    """A request to a node nobody plays, with a long timeout: it waits until
    something ends it. Blocking, or awaited on an AsyncHost."""
    if kind == "blocking":
        return h.node(9).tone_write(0, 440, 0, timeout=30.0)

    async def ask():
        return await vartel.AsyncHost(h).node(9).tone_write(0, 440, 0, timeout=30.0)

    return asyncio.run(ask())


@pytest.mark.parametrize("kind", ["blocking", "async"])
@pytest.mark.parametrize("outage", sorted(OUTAGES))
def test_a_request_under_way_ends_when_the_link_goes(link_lab, threads, outage, kind):
    away, back, err, _ = OUTAGES[outage]
    with vartel.Host("can0", reconnect=True) as h:
        asking = threads.start(ask_silent_node, h, kind)
        # (an event loop with nothing else to do sleeps in its selector's select)
        where = "request" if kind == "blocking" else "select"
        wait_for(lambda: waiting_in(asking, where), 30, "the request in its wait")
        t0 = time.monotonic()
        for command in away:
            link_lab(*command)
        got = asking.exception(10)
        assert isinstance(got, vartel.BusError) and got.errno == err, got
        assert time.monotonic() - t0 < 5.0
        for command in back:
            link_lab(*command)
        wait_for(lambda: h.link == "up", 10, "the host back on can0")


def test_reconnect_is_for_socketcan_only():
    require_link_tests()
    can = pytest.importorskip("can")
    bus = can.Bus(interface="virtual", channel="reconnect-test")
    try:
        with pytest.raises(ValueError, match="reconnect"):
            vartel.Host(bus=bus, reconnect=True)
    finally:
        bus.shutdown()


@pytest.mark.parametrize("outage", sorted(OUTAGES))
def test_close_during_a_gap_ends_the_waits_and_returns(link_lab, threads, outage):
    away, _, _, state = OUTAGES[outage]
    h = vartel.Host("can0", reconnect=True)
    sub = h.subscribe()
    reading = threads.start(lambda: list(sub))  # ends when the host closes
    wait_for(lambda: waiting_in(reading, "receive_batch"), 30, "the subscription in its wait")
    for command in away:
        link_lab(*command)
    wait_for(lambda: h.link == state, 10, "the host seeing the link %s" % state)
    assert reading.is_alive(), "the subscription's wait ended with the link"
    t0 = time.monotonic()
    h.close()
    assert time.monotonic() - t0 < 2.0
    assert reading.result(10) == []
    with pytest.raises(vartel.Closed):
        h.node(1).tone_write(0, 440, 0)
