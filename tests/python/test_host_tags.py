"""Request tags and arrival stamps of vartel.Host on a real vcan can0, with
a raw socket playing the nodes: an answer that comes late or twice never
answers a later request; a node whose tags are all in flight makes a
request wait for one, while a request loop takes answered requests' tags
again without waiting; and answers keep their stamps while the system clock is set
an hour forward and back every 20 ms (in a test guest only)."""
import asyncio
import os
import threading
import time

import pytest

import vavazuve as vz
import vartel
from conftest import ack_frame, require_can
from vartel import _native, aio

T = vz.VartelCmdType


def delay_request(peer):
    """The next DELAY request the host sent: (node, tag)."""
    while True:
        frame = peer.recv(10.0)
        assert frame is not None, "no request came"
        can_id, _, _, data = frame
        if can_id >> 5 == int(T.DELAY):
            return can_id & 31, data[2]   # delay record: 2 bytes, then the tag


def test_late_answers_of_a_broadcast_never_answer_the_next_request(host, peer, threads):
    """Node 31 is answered by nodes 1-3, 20 ms apart; the first answer
    ends it. The next request goes to node 3, which answers only the
    broadcast, while the other answers come: it must get none."""
    def nodes(peer):
        node, tag = delay_request(peer)
        assert node == 31
        peer.send_fd(*ack_frame(1, tag))
        assert delay_request(peer)[0] == 3
        peer.send_fd(*ack_frame(2, tag))
        time.sleep(0.02)  # the nodes' pace, as on the bus
        peer.send_fd(*ack_frame(3, tag))

    nodes_played = threads.start(nodes, peer, name="nodes")
    assert host.node(31).delay(1).dst_id == 1
    with pytest.raises(vartel.NoAnswer):
        host.node(3).delay(1, timeout=0.5)
    nodes_played.result(30)


def test_a_repeated_answer_never_answers_the_next_broadcast(host, peer, threads):
    def nodes(peer):
        node, tag = delay_request(peer)
        assert node == 1
        peer.send_fd(*ack_frame(1, tag))
        assert delay_request(peer)[0] == 31
        peer.send_fd(*ack_frame(1, tag))  # the same answer again

    nodes_played = threads.start(nodes, peer, name="nodes")
    assert host.node(1).delay(1).dst_id == 1
    with pytest.raises(vartel.NoAnswer):
        host.node(31).delay(1, timeout=0.5)
    nodes_played.result(30)


def test_async_requests_beyond_a_nodes_tags_wait_for_one(host, peer, threads):
    """256 requests to one node at once, the node answering only once it
    has 255 and the last has found no tag: those 255 hold all its tags in
    flight, so the last request waits for one (until the first is
    answered) instead of failing or going out."""
    timeout = 5.0
    count = 256
    waits_before, _ = _native.tag_stats(host._conn)

    def nodes(peer):
        first = [delay_request(peer) for _ in range(count - 1)]
        deadline = time.monotonic() + 10.0
        while _native.tag_stats(host._conn)[0] == waits_before:
            assert time.monotonic() < deadline, "the last request neither waited nor went out"
            frame = peer.recv(0.01)
            assert frame is None or frame[0] >> 5 != int(T.DELAY), \
                "a 256th request went out while 255 were in flight"
        for node, tag in first:
            peer.send_fd(*ack_frame(node, tag))
        node, tag = delay_request(peer)
        peer.send_fd(*ack_frame(node, tag))

    nodes_played = threads.start(nodes, peer, name="nodes")
    ahost = aio.AsyncHost(host)

    async def main():
        return await asyncio.gather(
            *(ahost.node(9).delay(1, timeout=timeout) for _ in range(count)))

    acks = asyncio.run(main())
    nodes_played.result(30)
    assert all(a.dst_id == 9 and a.ack.error == 0 for a in acks)
    assert _native.tag_stats(host._conn)[0] > waits_before, "the 256th did not wait for a tag"


def test_a_request_loop_beyond_a_nodes_tags_keeps_its_pace(host, peer, threads):
    """300 requests to one node in turn, each answered, with a 5 s timeout:
    once its 255 tags are held by answered requests, the oldest is taken
    again, so no request waits for a tag."""
    count = 300

    def nodes(peer):
        for _ in range(count):
            node, tag = delay_request(peer)
            peer.send_fd(*ack_frame(node, tag))

    waits_before, reuses_before = _native.tag_stats(host._conn)
    nodes_played = threads.start(nodes, peer, name="nodes")
    acks = [host.node(7).delay(1, timeout=5.0) for _ in range(count)]
    nodes_played.result(30)
    assert all(a.dst_id == 7 and a.ack.error == 0 for a in acks)
    waits, reuses = _native.tag_stats(host._conn)
    assert waits == waits_before, "a request waited for a tag"
    assert reuses - reuses_before == count - 255


@pytest.mark.skipif(os.environ.get("VCAN_RUN_INSIDE_VM") != "1" or os.geteuid() != 0,
                    reason="sets the system clock: as root in a test guest only")
def test_answers_keep_their_stamps_while_the_clock_is_set_every_20_ms(host, sims, threads):
    require_can()
    base = time.clock_gettime_ns(time.CLOCK_REALTIME) - time.monotonic_ns()
    hour = 3600 * 10 ** 9
    stop = threading.Event()
    steps = []

    def step():
        for k in range(10 ** 9):
            if stop.is_set():
                break
            by = (hour, 0, -hour, 0)[k % 4]
            time.clock_settime_ns(time.CLOCK_REALTIME, time.monotonic_ns() + base + by)
            steps.append(by)
            stop.wait(0.02)

    # (its log to a file: a line per GPIO write would fill a pipe)
    sims("--nodes", "1-4", "--sensors-off")
    stepper = threads.start(step)
    outside, no_answer, answered = [], 0, 0
    try:
        deadline = time.monotonic() + 1.5
        k = 0
        while time.monotonic() < deadline:
            k += 1
            t0 = time.monotonic_ns()
            try:
                ack = host.node(1 + k % 4).gpio_write(0, 1, True, timeout=0.5)
            except vartel.NoAnswer:
                no_answer += 1
                continue
            t1 = time.monotonic_ns()
            answered += 1
            if not t0 <= ack.index <= t1:
                outside.append((ack.index - t0) / 1e6)
    finally:
        stop.set()
        stepper.join(10)
        time.clock_settime_ns(time.CLOCK_REALTIME, time.monotonic_ns() + base)
    stepper.result()
    assert len(steps) > 4
    assert no_answer == 0 and answered > 0
    assert not outside, "stamps this many ms after their request's start: %s" % outside[:5]
