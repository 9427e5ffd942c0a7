"""The host layer (vartel.Host) on a real vcan can0: requests against the
simulator, the receiver's counts, consumers, failures and interruption."""
import asyncio
import decimal
import errno
import fractions
import gc
import os
import signal
import time

import pytest

import vavazuve as vz
import vartel
from conftest import (ack_frame, assert_not_before, check_requests_from_threads, needs_link_tests,
                      needs_shortcut, require_can, wait_for, waiting_in)
from vartel import _native

T = vz.VartelCmdType
Sub = vz.VartelBootloaderCmd.SubCommand


# ---------------------------------------------------------------- requests

def test_requests_from_many_threads_each_get_their_own_answer(host, sim):
    check_requests_from_threads(host)


def move_motor_3_unchecked(n):
    """Motor 3 past the host's own check, for the node's refusal."""
    return n.host.request(_native.build_stepper_move(3, 1.0, 1.0, 1.0, vz.ABSOLUTE, False), n.id)


@pytest.mark.parametrize("call, code, command", [
    (move_motor_3_unchecked, 1, "STEPPER_MOVE"),                   # motor index
    (lambda n: n.analog_out_write(0, 6000), 6, "ANALOG_OUT"),       # bad argument
    (lambda n: n.tone_write(5, 440, 10), 7, "TONE"),                # no such instance
    (lambda n: n.servo_move(0, 10.0, 10.0, 10.0), 3, "SERVO_MOVE"),  # servo detached
    (lambda n: n.host.request(_native.build_servo_attach(3), n.id, reply="servo", index=3),
     1, "SERVO_ATTACH"),                                           # an answer of two kinds
])
def test_refused_commands_raise_refused_with_the_nodes_code(host, sim, call, code, command):
    with pytest.raises(vartel.Refused) as info:
        call(host.node(2))
    assert info.value.code == code
    assert info.value.node == 2
    assert info.value.command == command  # named from the sent message's type
    assert info.value.reply.type == T.ACKNOWLEDGE


def test_answers_of_each_kind(host, sim):
    n = host.node(3)
    cfg = n.stepper_cfg_read(1)
    assert cfg.type == T.CFG_RESPONSE and cfg.cfg_response.stepper.microsteps == 16
    status = n.heartbeat()
    assert status.type == T.STATUS and status.dst_id == 3
    version = n.bootloader_command(Sub.VERSION)
    assert version.bootloader_response.type == Sub.VERSION
    assert version.bootloader_response.version.running_version_major == 1
    attached = n.servo_attach(0)
    assert attached.type == T.SERVO_STATUS
    with pytest.raises(vartel.Refused) as info:  # past the host's own check
        host.request(_native.build_servo_attach(3), 3, reply="servo", index=3)
    assert info.value.code == 1
    assert sorted(host.heartbeat(1.0)) == [1, 2, 3, 4]


def test_a_silent_node_raises_no_answer_within_the_timeout(host, sims):
    sims("--nodes", "5", "--sensors-off", "--silent", "5")
    t0 = time.monotonic()
    with pytest.raises(vartel.NoAnswer) as info:
        host.node(5).delay(1, timeout=0.3, resends=2)
    took = time.monotonic() - t0
    assert isinstance(info.value, TimeoutError)
    assert info.value.tries == 3
    assert info.value.command == "DELAY"
    assert_not_before(took, 0.85, "three tries of 0.3 s")


def test_resends_get_through_a_lossy_node(host, sims):
    sims("--nodes", "6", "--sensors-off", "--drop-in", "0.5", "--seed", "7")
    for i in range(10):
        host.node(6).rgb_led_write(i, 0, 0, timeout=0.3, resends=12)
    assert host.stats.sent > 10


def test_wrong_tags_and_duplicate_acks_do_not_satisfy_a_request(host, peer, threads):
    """No simulator: the peer plays node 9 and answers by hand."""
    def fake_node():
        frame = peer.recv(5.0)
        assert frame is not None, "no request came"
        tag = frame[3][2]                     # delay record: 2 bytes, then the tag
        can_id, data = ack_frame(9, (tag % 255) + 1)
        peer.send_fd(can_id, data)            # wrong tag
        can_id, data = ack_frame(8, tag)
        peer.send_fd(can_id, data)            # right tag, wrong node
        time.sleep(0.2)  # the scenario: the answer comes late, after the wrong ones
        can_id, data = ack_frame(9, tag, error=0)
        peer.send_fd(can_id, data)            # the answer
        peer.send_fd(can_id, data)            # its duplicate
        return tag

    node = threads.start(fake_node)
    t0 = time.monotonic()
    ack = host.node(9).delay(5, timeout=3.0)
    tag = node.result()
    assert time.monotonic() - t0 >= 0.2, "answered before the right answer came"
    assert ack.uuid == tag and ack.dst_id == 9
    # The duplicate must not answer the next request (a new tag, unanswered).
    with pytest.raises(vartel.NoAnswer):
        host.node(9).delay(5, timeout=0.3)


# ---------------------------------------------------------------- bad input

@pytest.mark.parametrize("call", [
    lambda n: n.stepper_move("0", 1.0, 1.0, 1.0),
    lambda n: n.tone_write(0, 440.5, 10),
    lambda n: n.stepper_move(0, 1.0, 1.0, 1.0, abs_or_rel=1),
    lambda n: n.tone_write(0, decimal.Decimal("440.9"), 10),
    lambda n: n.rgb_led_write(fractions.Fraction(7, 2), 0, 0),
])
def test_wrong_types_raise_type_error_before_anything_is_sent(host, peer, call):
    peer.drain()
    with pytest.raises(TypeError):
        call(host.node(1))
    assert peer.recv(0.2) is None


def test_bad_node_ids_and_options_are_refused(host):
    for bad in (-1, 32, "3", 3.0, True):
        with pytest.raises(ValueError):
            host.node(bad)
    with pytest.raises(ValueError):
        host.receive(0, types=["NO_SUCH_TYPE"])
    with pytest.raises(TypeError):
        host.receive("soon")


def test_a_closed_host_raises_closed_and_ends_waits(peer, threads):
    require_can()
    h = vartel.Host("can0")
    waiter = threads.start(h.receive, None)
    wait_for(lambda: waiting_in(waiter, "receive"), 30, "receive() in its wait")
    h.close()
    got = waiter.exception(5)
    assert isinstance(got, vartel.Closed), "the wait ended with %r" % (got,)
    assert got.errno == errno.EBADF
    with pytest.raises(vartel.Closed):
        h.node(1).delay(1)
    with pytest.raises(vartel.Closed):
        h.send(vz.VartelMsg(), 1)
    h.close()  # idempotent


@pytest.mark.parametrize("channel, says, not_says", [
    ("nosuch0", "No such device", "not a CAN interface"),
    ("lo", "lo (the interface exists but is not a CAN interface: link type 772)", None),
])
def test_an_interface_that_is_missing_or_not_can_raises_bus_error(channel, says, not_says):
    require_can()
    with pytest.raises(vartel.BusError) as info:
        vartel.Host(channel)
    assert info.value.errno == errno.ENODEV
    assert says in str(info.value)
    assert not_says is None or not_says not in str(info.value)


def test_no_descriptor_leaks_over_many_hosts():
    require_can()
    before = len(os.listdir("/proc/self/fd"))
    for _ in range(50):
        with vartel.Host("can0") as h:
            h.subscribe().fileno()
    for _ in range(20):
        vartel.Host("can0")  # dropped without close
    gc.collect()
    assert len(os.listdir("/proc/self/fd")) <= before


@pytest.mark.parametrize("action, err", [("down", errno.ENETDOWN), ("delete", errno.ENODEV)])
def test_the_interface_vanishing_ends_waits_with_bus_error(vcan_link, threads, action, err):
    h = vartel.Host(vcan_link.name)
    waiter = threads.start(h.receive, 30.0)
    wait_for(lambda: waiting_in(waiter, "receive"), 30, "receive() in its wait")
    if action == "down":
        vcan_link.set("down")
    else:
        vcan_link.delete()
    got = waiter.exception(8)
    # Deleting takes the link down first; the wait still sees ENODEV only.
    assert isinstance(got, vartel.BusError) and got.errno == err, "the wait ended with %r" % (
        got,)
    if action == "delete":
        wait_for(lambda: h.failure != 0, 5, "the host's failure set")
        with pytest.raises(vartel.BusError):
            h.node(1).delay(1)
        assert h.failure == errno.ENODEV
    h.close()


def test_a_signal_handler_interrupts_any_wait(host):
    def handler(signum, frame):
        raise KeyboardInterrupt

    old = signal.signal(signal.SIGALRM, handler)
    try:
        for wait in (lambda: host.receive(None, types=["HEARTBEAT"]),
                     lambda: host.node(9).delay(1, timeout=30),
                     lambda: host.wait_for(lambda m: False, None)):
            signal.setitimer(signal.ITIMER_REAL, 0.2)
            t0 = time.monotonic()
            with pytest.raises(KeyboardInterrupt):
                wait()
            # Well before the request's 30 s timeout, however busy the machine.
            assert time.monotonic() - t0 < 25
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


# ------------------------------------ requests that read the socket themselves

def test_back_to_back_requests_read_their_answers_themselves(host, sim):
    """With no other thread waiting, a request reads the socket itself: its
    answer comes without a hand-over from the reader thread."""
    before = host._conn.requests_that_read
    for i in range(40):
        host.node(1 + i % 4).gpio_write(0, 1, i % 2 == 0)
    # Each request may find the reader thread in the middle of a batch, and
    # then waits as before; most do not.
    assert host._conn.requests_that_read - before >= 20


def pressure_frame(i):
    """PRESSURE_READ of node 5 (no node of the simulator): instance 0,
    pressure i."""
    return int(T.PRESSURE_READ) << 5 | 5, bytes([0]) + i.to_bytes(4, "little") + bytes(1)


def test_a_flood_during_requests_reaches_every_consumer_whole_and_in_order(host, sim, peer,
                                                                           threads):
    """Requests and the reader thread take turns at the socket: a flood that
    arrives meanwhile reaches a subscription and the backlog whole, once, in
    the order it was sent."""
    n = 3000
    sub = host.subscribe(types=["PRESSURE_READ"], queue_size=n)

    def flood():
        for i in range(n):
            peer.send_fd(*pressure_frame(i))

    led = host._conn.requests_that_read
    sender = threads.start(flood)
    while sender.is_alive():
        host.node(1).gpio_write(0, 1, True)
    sender.result()
    got = []
    deadline = time.monotonic() + 30
    while len(got) < n and time.monotonic() < deadline:
        got += sub.receive_batch(n, 1.0)
    backlog = list(host.messages(1.0, types=["PRESSURE_READ"]))
    assert host._conn.requests_that_read > led, "no request read the socket: nothing shown"
    assert [m.pressure_read.pressure for m in got] == list(range(n))
    assert [m.pressure_read.pressure for m in backlog] == list(range(n))
    assert host.stats.dropped_kernel == 0 and host.stats.dropped_queue == 0
    sub.close()


def test_after_the_last_request_frames_reach_the_backlog_unasked(host, sim, peer):
    """Once requests stop reading, the reader thread comes back by itself:
    a frame that nobody waits for reaches the counts and the backlog. (The
    reader parks only once it met a request reading: some rounds.)"""
    for _ in range(10):
        for _ in range(20):
            host.node(1).gpio_write(0, 1, True)
        received = host.stats.received
        peer.send_fd(int(T.STATUS) << 5 | 3, bytes(3))
        # (no wait of the host's: only the reader thread can read it)
        wait_for(lambda: host.stats.received != received, 10,  # noqa: B023  (wait_for calls it now)
                 "the frame counted")
        assert host.stats.received == received + 1
        assert host.receive(0, types=["STATUS"]) is not None


def test_closing_ends_a_request_that_reads_the_socket_at_once(peer, threads):
    """Close during a request that reads the socket itself (short tries to a
    silent node, resent for 18 s): the request ends with Closed at once."""
    require_can()
    h = vartel.Host("can0")
    request = threads.start(lambda: h.node(9).delay(1, timeout=0.03, resends=600))
    wait_for(lambda: h._conn.requests_that_read >= 1, 10, "the request reading the socket")
    t0 = time.monotonic()
    h.close()
    got = request.exception(30)
    took = time.monotonic() - t0
    assert isinstance(got, vartel.Closed), "the request ended with %r, not Closed" % (got,)
    assert took < 10, "close took %.1f s: it waited for the request's tries" % took


@needs_link_tests
def test_setting_the_system_clock_keeps_answers_and_stamps_right(host, sim, peer):
    """The kernel stamps frames by the system clock and the host maps the
    stamps onto the steady clock by an offset it keeps: setting the clock
    back an hour must not make answers look older than their requests
    (they would time out), nor stamps wrong."""
    host.node(1).gpio_write(0, 1, True)
    step_s = 3600
    time.clock_settime(time.CLOCK_REALTIME, time.time() - step_s)
    try:
        for i in range(5):
            host.node(1 + i % 4).gpio_write(0, 1, True, timeout=5.0)
        # The reader thread is back on the socket (no request reads it now):
        # a frame that nobody waits for is counted.
        received = host.stats.received
        peer.send_fd(*pressure_frame(0))
        wait_for(lambda: host.stats.received != received, 10, "the reader thread reading")
        t_sys, t_mono = time.time_ns(), time.monotonic_ns()
        peer.send_fd(int(T.STATUS) << 5 | 3, bytes(3))
        sent_sys, sent_mono = time.time_ns(), time.monotonic_ns()
        m = host.receive(5.0, types=["STATUS"])
    finally:
        time.clock_settime(time.CLOCK_REALTIME, time.time() + step_s)
    assert m is not None
    assert t_sys <= m.timestamp_ns <= sent_sys
    assert t_mono - 2_000_000 <= m.index <= sent_mono + 250_000_000


# ---------------------------------------------------------------- receiving

def test_consumers_never_steal_each_others_frames(host, peer):
    a = host.subscribe(types=["PRESSURE_READ"])
    b = host.subscribe(nodes=[4])
    for i in range(5):
        peer.send_fd(int(T.PRESSURE_READ) << 5 | 4, bytes([0, i, 0, 0, 0, 0]))
    got_a = [a.receive(2.0) for _ in range(5)]
    got_b = [b.receive(2.0) for _ in range(5)]
    got_h = [host.receive(2.0) for _ in range(5)]
    for got in (got_a, got_b, got_h):
        assert [m.pressure_read.pressure for m in got] == list(range(5))
    assert a.receive(0) is None and host.receive(0) is None
    a.close()
    b.close()


def test_receive_with_a_filter_leaves_other_frames_in_the_backlog(host, peer):
    peer.send_fd(int(T.DOOR_SENSOR) << 5 | 1, bytes(2))
    peer.send_fd(int(T.GPIO_READ) << 5 | 2, bytes(6))
    m = host.receive(2.0, types=[T.GPIO_READ])
    assert m.type == T.GPIO_READ and m.dst_id == 2
    m = host.wait_for(lambda m: m.dst_id == 1, 2.0)
    assert m.type == T.DOOR_SENSOR
    assert host.receive(0.1) is None


def test_messages_takes_only_what_it_yields(host, peer):
    """messages() reads the backlog in batches: frames past where a loop
    stopped, and frames its filter passes over, are still there after it."""
    for i in range(10):
        peer.send_fd(int(T.PRESSURE_READ) << 5 | 4, bytes([0, i, 0, 0, 0, 0]))
        peer.send_fd(int(T.DOOR_SENSOR) << 5 | i % 4, bytes(2))
    wait_for(lambda: host.stats.received >= 20, 30, "the 20 frames in the backlog")
    first = []
    for m in host.messages(2.0, types=["PRESSURE_READ"]):
        first.append(m.pressure_read.pressure)
        if len(first) == 3:
            break
    assert first == [0, 1, 2]
    rest = [m.pressure_read.pressure for m in host.messages(0, types=["PRESSURE_READ"])]
    assert rest == list(range(3, 10))
    doors = list(host.messages(0))
    assert [(m.type, m.dst_id) for m in doors] == [(T.DOOR_SENSOR, i % 4) for i in range(10)]


def test_arrival_timestamps_are_the_kernels(host, peer):
    """Stamped when the frame arrived, not when it was taken: the frame then
    waits 1 s before it is read."""
    t_sys, t_mono = time.time_ns(), time.monotonic_ns()
    peer.send_fd(int(T.STATUS) << 5 | 3, bytes(3))
    sent_sys, sent_mono = time.time_ns(), time.monotonic_ns()
    time.sleep(1.0)  # the scenario: the frame waits in the queue, read 1 s after it came
    m = host.receive(1.0)
    assert t_sys <= m.timestamp_ns <= sent_sys
    # The steady time is mapped from the system stamp through a pair of clock
    # readings: a preemption between them (busy machine) makes it later, by
    # far less than the second the frame waited.
    assert t_mono - 2_000_000 <= m.index <= sent_mono + 250_000_000


def test_raw_subscriptions_see_every_frame_as_the_kernel_gave_it(host, peer):
    with host.subscribe(raw=True) as raw:
        peer.send_classic(0x123 | 0x80000000, b"\x01\x02")
        peer.send_fd(int(T.STATUS) << 5 | 3, bytes(3))
        first, second = raw.receive(2.0), raw.receive(2.0)
    assert first.can_id == 0x80000123 and first.data == b"\x01\x02" and first.flags == 0
    assert second.can_id == 0x023 and second.flags & 0x04 and second.data == bytes(3)
    # the extended frame is not ours: the backlog only has the STATUS frame
    assert host.receive(1.0).type == T.STATUS
    assert host.receive(0.1) is None


def test_a_flood_is_counted_received_plus_dropped_equals_sent(peer):
    require_can()
    n = 20000
    with vartel.Host("can0", queue_size=n) as h:
        slow = h.subscribe(queue_size=100)
        for i in range(n):
            peer.send_fd(int(T.PRESSURE_READ) << 5 | 1, i.to_bytes(4, "little") + bytes(2))
        got = 0
        deadline = time.monotonic() + 30
        while got < n and time.monotonic() < deadline:
            batch = h._backlog.take_batch(4096, 200_000_000)[1]
            got += len(batch)
            s = h.stats
            if s.received + s.dropped_kernel >= n and not batch:
                break
        s = h.stats
        assert s.received + s.dropped_kernel == n
        assert got == s.received
        assert slow.dropped == s.received - 100
        assert s.dropped_queue == slow.dropped


@pytest.mark.parametrize("end", ["subscription-closed", "host-closed"])
def test_drops_of_an_ended_subscription_stay_counted(peer, end):
    """stats.dropped_queue counts over all subscriptions ever made: one that
    was closed, or ended with its host, keeps its drops in the total."""
    require_can()
    with vartel.Host("can0") as h:
        sub = h.subscribe(queue_size=2)
        for i in range(7):
            peer.send_fd(int(T.STATUS) << 5 | 1, bytes([i, 0, 0]))
        wait_for(lambda: sub.dropped >= 5, 30, "5 frames dropped")
        assert sub.dropped == 5
        total = h.stats.dropped_queue
        assert total >= 5
        if end == "subscription-closed":
            sub.close()
        else:
            h.close()
        assert h.stats.dropped_queue == total


def test_asyncio_consumer(host, peer, monkeypatch):
    subscribed = []
    subscribe = host.subscribe

    def noted_subscribe(*args, **kwargs):  # aiter's: frames sent after it reach the loop
        sub = subscribe(*args, **kwargs)
        subscribed.append(sub)
        return sub

    monkeypatch.setattr(host, "subscribe", noted_subscribe)

    async def main():
        got = []

        async def consume():
            async for m in host.aiter(types=["LOAD_CELL_READ"]):
                got.append(m.load_cell_read.instance)
                if len(got) == 3:
                    return

        task = asyncio.ensure_future(consume())
        deadline = time.monotonic() + 30
        while not subscribed:  # (the loop's own wait: the task runs meanwhile)
            assert time.monotonic() < deadline, "aiter() made no subscription"
            await asyncio.sleep(0.001)
        for i in range(3):
            peer.send_fd(int(T.LOAD_CELL_READ) << 5 | 2, bytes([i, 0, 0, 0, 0, 0]))
        await asyncio.wait_for(task, 5)
        return got

    assert asyncio.run(main()) == [0, 1, 2]


def test_receive_own_shows_what_the_host_sent():
    require_can()
    with vartel.Host("can0", receive_own=True) as h:
        h.send(vartel._native.build_delay(7), 5)
        m = h.receive(2.0)
        assert m.type == T.DELAY and m.dst_id == 5 and m.delay.delay == 7
    with vartel.Host("can0") as h:
        h.send(vartel._native.build_delay(7), 5)
        assert h.receive(0.3) is None


def test_kernel_filters_by_type_and_node(peer):
    require_can()
    with vartel.Host("can0", types=["STATUS"], nodes=[2]) as h:
        peer.send_fd(int(T.STATUS) << 5 | 1, bytes(3))
        peer.send_fd(int(T.DOOR_SENSOR) << 5 | 2, bytes(2))
        peer.send_fd(int(T.STATUS) << 5 | 2, bytes(3))
        m = h.receive(2.0)
        assert (m.type, m.dst_id) == (T.STATUS, 2)
        assert h.receive(0.2) is None
        assert h.stats.received == 1


@needs_shortcut("fresh_value")
def test_native_objects_made_without_init_are_refused_or_fresh():
    """`__new__` alone must never hand a method uninitialised memory."""
    consumer = vartel._native.Consumer.__new__(vartel._native.Consumer)
    for use in (lambda: consumer.size, lambda: consumer.take(0), lambda: consumer.fileno()):
        with pytest.raises(RuntimeError):
            use()
    conn = vartel._native.Connection.__new__(vartel._native.Connection)
    assert not conn.is_open
    assert conn.send(vz.VartelMsg(), 1) == -errno.EBADF
    assert conn.stats() == (0,) * len(vartel.Stats._fields)
