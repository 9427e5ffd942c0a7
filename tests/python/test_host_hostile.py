"""Hostile and careless use of vartel.Host on a real vcan can0: fork with a
live host, interpreter exit with threads still waiting, requests whose tags
could meet, answers of the wrong servo, takers racing on one backlog, link
flaps under an event loop, subscribe racing close, crowded backlogs, error
frames and out-of-range options. Each case is a fault the engine once had.

The long run (10^5 requests, 10^6 frames) runs only with VARTEL_LONG_RUN=1."""
import asyncio
import errno
import math
import os
import select
import statistics
import subprocess
import sys
import textwrap
import time

import pytest

import vavazuve as vz
import vartel
from conftest import CAN_EFF_FLAG, Sim, require_can, wait_for, waiting_in
from vartel import _native

T = vz.VartelCmdType
CAN_ERR_FLAG = 0x20000000
CAN_ERR_BUSOFF = 0x40

LONG_RUN = pytest.mark.skipif(os.environ.get("VARTEL_LONG_RUN") != "1",
                              reason="long run (set VARTEL_LONG_RUN=1)")


def run_script(source, timeout=300):
    """Runs `source` in a fresh interpreter with this test run's path. The
    bound is for a hang: the sanitizer build in its emulated VM takes tens
    of seconds for what takes one here."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(source)], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=timeout)


# ---------------------------------------------------------------- fork

FORK_SCRIPT = """
    import gc, os, sys, threading, warnings
    import vartel
    warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
    h = vartel.Host("can0", timeout=3.0)

    def wait():
        try:
            h.receive(None, types=["HEARTBEAT"])
        except vartel.Closed:
            pass  # at the parent's exit (else its traceback, printed then, can abort)

    waiting = threading.Thread(target=wait, daemon=True)
    waiting.start()                      # a wait under way while forking
    pid = os.fork()
    if pid == 0:
        try:
            assert h.closed, "the child's copy is open"
            try:
                h.receive(0)
                os._exit(3)
            except vartel.Closed:
                pass
            try:
                h.subscribe()
                os._exit(4)
            except vartel.Closed:
                pass
            {child}
        except BaseException as e:
            if isinstance(e, SystemExit):
                raise
            print("child:", repr(e), file=sys.stderr)
            os._exit(5)
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status), status
    print("child", os.WEXITSTATUS(status))
    assert not h.closed
    for i in range(3):
        ack = h.node(1).tone_write(0, 300 + i, 0)
        assert ack.dst_id == 1
    print("parent ok")
"""


@pytest.mark.parametrize("child", [
    "h.close()",
    "sys.exit(0)",
    "del h; gc.collect()",
    "pass",
], ids=["close", "sys.exit", "collected", "nothing"])
def test_a_forked_child_leaves_the_parents_host_working(child):
    require_can()
    sim = Sim("--nodes", "1", "--sensors-off")
    try:
        done = run_script(FORK_SCRIPT.replace("{child}", child))
    finally:
        sim.stop()
    assert done.returncode == 0, done.stderr
    assert "child 0" in done.stdout and "parent ok" in done.stdout, done.stdout + done.stderr
    assert "Traceback" not in done.stderr, done.stderr  # a thread's exception


# ---------------------------------------------------------------- exit

EXIT_SCRIPT = """
    import threading, time
    import vartel
    h = vartel.Host("can0", timeout=30.0)
    started = threading.Barrier(5)

    def wait(call):
        started.wait()
        try:
            call()
        except vartel.BusError:
            pass

    # (each call holds the host: a thread that looked the name up only after
    # "del h" would end in a NameError, whose traceback, printed while the
    # interpreter exits, can abort it)
    for call in (lambda h=h: h.receive(None, types=["HEARTBEAT"]),
                 lambda h=h: h.node(9).delay(1),
                 lambda h=h: h.subscribe(types=["HEARTBEAT"]).receive_batch(16, None),
                 lambda h=h: h.wait_for(lambda m: False, None)):
        threading.Thread(target=wait, args=(call,), daemon=True).start()
    started.wait()
    time.sleep({settle})   # into their waits (the fault shows either way, less often)
    {end}
"""


@pytest.mark.parametrize("end", ["pass", "h.close()", "del h"], ids=["open", "closed", "dropped"])
@pytest.mark.parametrize("settle", [0.0, 0.2])
def test_interpreter_exit_with_threads_in_waits_never_aborts(end, settle):
    require_can()
    for _ in range(3):
        done = run_script(EXIT_SCRIPT.replace("{end}", end).replace("{settle}", str(settle)))
        assert done.returncode == 0, (done.returncode, done.stderr)
        assert "terminate" not in done.stderr
        assert "Traceback" not in done.stderr, done.stderr  # a thread's exception


# ---------------------------------------------------------------- tags

def test_broadcast_and_node_requests_never_take_each_others_answer(host, sims, threads):
    """A broadcast (node 31) takes the first answer of any node; a request
    to that node meanwhile takes only its own."""
    # Answers come late (200 ms), so the requests overlap. The move names a
    # motor the nodes lack: past the host's own check, so the node refuses.
    def no_motor_3(**kw):
        move = _native.build_stepper_move(3, 1.0, 1.0, 1.0, vz.ABSOLUTE, False)
        return host.request(move, 31, **kw)

    sims("--nodes", "3", "--sensors-off", "--delay", "1.0", "--delay-ms", "200")
    for _ in range(3):
        broadcast = threads.start(no_motor_3)
        ack = host.node(3).gpio_write(0, 1, 1)  # valid: must not get the refusal
        refusal = broadcast.exception(30)
        assert isinstance(refusal, vartel.Refused), \
            "the broadcast did not take node 3's refusal: it ended with %r" % (refusal,)
        assert (refusal.code, refusal.node) == (1, 3), refusal
        assert ack.ack.error == 0, "the request to node 3 took the broadcast's refusal"
    # Sequentially: a broadcast that timed out is answered late.
    with pytest.raises(vartel.NoAnswer):
        no_motor_3(timeout=0.02)
    for _ in range(3):
        assert host.node(3).gpio_write(0, 2, 0).ack.error == 0


def test_servo_attach_and_detach_wait_for_their_own_servo(host, sims):
    sims("--nodes", "2", "--sensors-off", "--status-period-ms", "10")
    n = host.node(2)
    assert n.servo_attach(0).servo_status.motor_id == 0
    n.servo_move(0, 180.0, 5.0, 50.0)           # slow: status every 10 ms
    wait_for(lambda: host.receive(0, types=["SERVO_STATUS"]) is not None, 10,
             "a SERVO_STATUS of the move")
    for _ in range(5):
        for build in (_native.build_servo_attach, _native.build_servo_detach):
            with pytest.raises(vartel.Refused) as info:  # no servo 3; past the
                host.request(build(3), 2, reply="servo", index=3)  # host's check
            assert info.value.code == 1
    assert n.servo_attach(1).servo_status.motor_id == 1
    assert n.servo_detach(1).servo_status.motor_id == 1


# ---------------------------------------------------------------- backlog

def fill_backlog(host, peer, frames, node=5):
    """Queues `frames` unrelated PRESSURE_READ frames in the backlog."""
    for i in range(frames):
        peer.send_fd(int(T.PRESSURE_READ) << 5 | node, i.to_bytes(4, "little") + bytes(2))
    wait_for(lambda: host._backlog.size >= frames, 30, "%d frames in the backlog" % frames)


def test_a_filtered_receive_finds_its_frame_while_another_thread_takes(host, peer, threads):
    fill_backlog(host, peer, 50)
    for i in range(5):
        waiter = threads.start(lambda: host.receive(5.0, types=["GPIO_READ"]))
        wait_for(lambda: waiting_in(waiter, "receive"), 30,  # noqa: B023  (wait_for calls it now)
                 "receive() in its wait")
        before = host._backlog.size
        peer.send_fd(int(T.GPIO_READ) << 5 | 2, bytes([0, 0, 0, 0, 0, i]))
        # Another taker removes a frame ahead of it once it is queued.
        wait_for(
            lambda: not waiter.is_alive() or host._backlog.size == before + 1,  # noqa: B023  (wait_for calls it now)
            10, "the GPIO_READ queued")
        assert host.receive(0, types=["PRESSURE_READ"]) is not None
        peer.send_fd(int(T.PRESSURE_READ) << 5 | 5, bytes(6))  # keeps the size
        got = waiter.result(10)
        assert got is not None and got.type == T.GPIO_READ, (i, got)


def test_a_filtered_wait_wakes_on_its_frame_however_full_the_backlog(host, peer, threads):
    """A wait on the full backlog for one type wakes as soon as its frame
    comes, as fast as a wait on an empty subscription does (measured in
    the same rounds, so a busy or emulated machine slows both)."""
    fill_backlog(host, peer, 300)
    took = {"backlog": [], "subscription": []}
    with host.subscribe(types=["GPIO_READ"], nodes=[3]) as sub:
        waits = {"backlog": lambda: host.receive(5.0, types=["GPIO_READ"], nodes=[2]),
                 "subscription": lambda: sub.receive(5.0)}
        for i in range(21):
            for kind, node in (("backlog", 2), ("subscription", 3)):
                waiter = threads.start(waits[kind])
                wait_for(lambda: waiting_in(waiter, "receive"), 30,  # noqa: B023  (wait_for calls it now)
                         "the %s in its wait" % kind)
                t0 = time.monotonic()
                peer.send_fd(int(T.GPIO_READ) << 5 | node, bytes([0, 0, 0, 0, 0, i]))
                waiter.join(10)
                took[kind].append(time.monotonic() - t0)
                got = waiter.result()
                assert got is not None and got.dst_id == node, (kind, i, got)
    # A wait that woke only at the end of its 50 ms slice: 25 ms more.
    backlog, alone = (statistics.median(took[k]) for k in ("backlog", "subscription"))
    assert backlog < alone + 0.010, (sorted(took["backlog"]), sorted(took["subscription"]))


def test_wait_for_looks_only_at_its_types_on_a_full_backlog(peer):
    require_can()
    with vartel.Host("can0", queue_size=6000) as h:
        fill_backlog(h, peer, 5000)
        calls = []
        t0 = time.monotonic()
        assert h.wait_for(lambda m: calls.append(m) or False, 0, types=["GPIO_READ"]) is None
        assert calls == [] and time.monotonic() - t0 < 2.0
        peer.send_fd(int(T.GPIO_READ) << 5 | 2, bytes(6))
        m = h.wait_for(lambda m: True, math.inf, types=["GPIO_READ"])
        assert m.type == T.GPIO_READ
        assert h._backlog.size == 5000


def test_backlog_overflow_is_counted_apart_from_subscription_drops(peer):
    require_can()
    with vartel.Host("can0", queue_size=50) as h:
        with h.subscribe(types=["PRESSURE_READ"], queue_size=200) as sub:
            for i in range(118):
                peer.send_fd(int(T.PRESSURE_READ) << 5 | 1, i.to_bytes(4, "little") + bytes(2))
            got = []
            while len(got) < 118:
                batch = sub.receive_batch(200, 5.0)
                assert batch, len(got)
                got += batch
            s = h.stats
            assert (s.dropped_queue, s.dropped_backlog) == (0, 68)
            assert sub.dropped == 0


# ---------------------------------------------------------------- lifetime

def test_subscribe_racing_close_never_returns_an_open_consumer(threads):
    require_can()

    def subscribe_until_closed(h, subs):
        try:
            while True:
                subs.append(h.subscribe())
        except vartel.Closed:
            pass

    for _ in range(200):
        h = vartel.Host("can0", queue_size=16)
        subs = []
        subscriber = threads.start(subscribe_until_closed, h, subs)
        h.close()
        subscriber.result(10)
        assert all(s._consumer.closed for s in subs)
        if subs:
            with pytest.raises(vartel.Closed):
                subs[-1].receive(None)


def test_a_link_flap_leaves_no_event_loop_spinning(vcan_link, threads):
    with vartel.Host(vcan_link.name) as h:
        sub = h.subscribe()
        fd = sub.fileno()
        vcan_link.set("down")
        vcan_link.set("up")
        sub._consumer.clear_event()
        assert select.select([fd], [], [], 0.2)[0] == [], "readable with nothing queued"

        async def idle_aiter():
            async def consume():
                async for _ in h.aiter():
                    pass

            task = asyncio.ensure_future(consume())
            t0 = time.process_time()
            await asyncio.sleep(1.0)  # the scenario: a second of idling, its CPU time measured
            used = time.process_time() - t0
            task.cancel()
            return used

        # flap again under the event loop's eyes (0.1 s into its idle second)
        def flap():
            vcan_link.set("down")
            vcan_link.set("up")

        flapper = threads.start(flap, after_s=0.1)
        used = asyncio.run(idle_aiter())
        flapper.result()
        assert used < 0.5, "an idle aiter used %.2f s of CPU in 1 s" % used


@pytest.mark.parametrize("round_", range(3))
def test_a_deleted_interface_gives_one_outcome(vcan_link, threads, round_):
    """ENODEV with `failure` already set, for the wait under way and for the
    next request; never ENETDOWN first and ENXIO from a send after."""
    h = vartel.Host(vcan_link.name)

    def waiter():
        try:
            h.receive(30.0)
        except vartel.BusError as e:
            return e.errno, h.failure
        return None

    waiting = threads.start(waiter)
    # The scenario: deleted at once, or 0.1 s or 0.2 s into the wait.
    time.sleep(0.1 * round_)
    vcan_link.delete()
    assert waiting.result(8) == (errno.ENODEV, errno.ENODEV)
    with pytest.raises(vartel.BusError) as info:
        h.node(1).heartbeat()
    assert info.value.errno == errno.ENODEV and h.failure == errno.ENODEV
    h.close()


# ---------------------------------------------------------------- frames and options

def test_error_frames_reach_raw_subscriptions_only(host, peer):
    with host.subscribe(raw=True) as raw:
        peer.send_classic(CAN_ERR_FLAG | CAN_ERR_BUSOFF, bytes(8))
        peer.send_classic(0x7FF | CAN_EFF_FLAG, b"\x01")
        f = raw.receive(2.0)
        assert f is not None and f.can_id == CAN_ERR_FLAG | CAN_ERR_BUSOFF
        assert raw.receive(2.0).can_id == 0x7FF | CAN_EFF_FLAG
    assert host.receive(0.2) is None


@pytest.mark.parametrize("options, error, words", [
    (dict(batch_frames=10 ** 9), ValueError, "batch_frames is an int 1-65536"),
    (dict(batch_frames=0), ValueError, "batch_frames is an int 1-65536"),
    (dict(batch_frames=2.0), ValueError, "batch_frames"),
    (dict(queue_size=0), ValueError, "queue_size"),
    (dict(timeout=float("nan")), ValueError, "NaN"),
])
def test_out_of_range_options_are_refused_before_opening(options, error, words):
    require_can()
    with pytest.raises(error) as info:
        vartel.Host("can0", **options)
    assert words in str(info.value)


@pytest.mark.parametrize("timeout", [math.inf, 1e300, 2 ** 70])
def test_an_endless_timeout_waits_without_limit(host, peer, threads, timeout):
    def send_soon():
        peer.send_fd(int(T.STATUS) << 5 | 3, bytes(3))

    # Each frame comes 0.1 s after the wait began (the scenario: a wait
    # with that timeout is under way, not a zero or negative one).
    threads.start(send_soon, after_s=0.1)
    assert host.receive(timeout).type == T.STATUS
    threads.start(send_soon, after_s=0.1)
    assert host.wait_for(lambda m: True, timeout).type == T.STATUS
    with host.subscribe() as sub:
        threads.start(send_soon, after_s=0.1)
        assert sub.receive(timeout).type == T.STATUS
    # The backlog had its copy of the last one; below zero means no wait.
    assert host.receive(-math.inf).type == T.STATUS
    assert host.receive(-math.inf) is None


# ---------------------------------------------------------------- long run

@LONG_RUN
def test_long_run_requests_and_frames(peer, threads):
    """10^5 requests from 8 threads against the simulator, each with its own
    answer; then 10^6 frames, every one of them read or counted lost."""
    require_can()
    # The simulator logs a line per tone: to a file, as a pipe read only at
    # the end fills up and stops the simulator.
    sim = Sim("--nodes", "1-4", "--sensors-off", log=os.devnull)
    try:
        with vartel.Host("can0", timeout=2.0, resends=2) as h:
            def worker(k):
                node = h.node(1 + k % 4)
                wrong = []
                for i in range(100000 // 8):
                    ack = node.tone_write(0, 200 + (i % 1000), 0)
                    if ack.dst_id != node.id or ack.ack.error != 0:
                        wrong.append(ack)
                return wrong[:5]

            for k in range(8):
                threads.start(worker, k)
            assert threads.results(3600) == [[]] * 8
    finally:
        sim.stop()
    n = 10 ** 6
    with vartel.Host("can0", queue_size=1024) as h:
        with h.subscribe(types=["PRESSURE_READ"], queue_size=1 << 20) as sub:
            sender = subprocess.Popen(["cangen", "can0", "-g", "0", "-I", "%X" % (
                int(T.PRESSURE_READ) << 5 | 1), "-L", "6", "-D", "i", "-n", str(n), "-p", "10"])
            got = 0
            deadline = time.monotonic() + 1800
            while time.monotonic() < deadline:
                got += len(sub.receive_batch(65536, 0.5))
                s = h.stats
                if sender.poll() is not None and s.received + s.dropped_kernel >= n and \
                        got + sub.dropped >= s.received_ours:
                    break
            sender.wait(60)
            s = h.stats
            assert s.received + s.dropped_kernel == n
            assert got + sub.dropped == s.received_ours == s.received
            assert s.dropped_queue == sub.dropped
            assert s.dropped_backlog == s.received - 1024
