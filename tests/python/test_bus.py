"""Vartel on a real can0, seen from Python: open/close results and log lines,
frames as an independent raw socket sees them, decoding of injected frames,
the collection window, signals, threads and timestamps."""
import os
import re
import signal
import stat
import subprocess
import sys
import threading
import time

import pytest

import vavazuve as v
from vavazuve import VartelCmdType, VartelMsg
from conftest import CAN_EFF_FLAG, UNDER_SANITIZER, Peer, assert_not_before, require_can
from recorddata import PAYLOAD_OFFSET, UNASSIGNED_CODE, UUID_OFFSET

CANFD_FDF = 0x04  # set by the kernel on every CAN FD frame a reader gets

# A window that a call which should end early (on its count, a signal) never
# reaches however busy the machine is, and that one which does not always
# runs out: the verdict is "ended before the window", not a guess at speed.
LONG_WINDOW_MS = 30000


def log_lines(text):
    """spdlog default-format lines as (level, message)."""
    return re.findall(r"^\[[^\]]+\] \[(\w+)\] (.*)$", text, re.M)


def open_sockets():
    """Descriptors of this process that are sockets (listing /proc/self/fd
    briefly opens a descriptor of its own, which is not one)."""
    found = set()
    for name in os.listdir("/proc/self/fd"):
        try:
            if stat.S_ISSOCK(os.fstat(int(name)).st_mode):
                found.add(int(name))
        except OSError:
            pass
    return found


# --------------------------------------------------------------------------
# Open and Close.

def test_open_close_results_and_log_lines(capfd):
    require_can()
    bus = v.Vartel()
    assert bus.Open() == 0
    assert bus.Close() == 0
    assert bus.Close() == -9
    lines = log_lines(capfd.readouterr().out)
    assert [lvl for lvl, _ in lines] == ["info", "info", "info", "error"]
    fd = re.fullmatch(r"Opened CAN socket: (\d+)", lines[0][1]).group(1)
    assert lines[1:] == [("info", "Bound CAN socket"), ("info", "Closed CAN socket: " + fd),
                         ("error", "Failed to close CAN socket: 9")]


@pytest.mark.parametrize("warm_logger", [False, True], ids=["first-log-line", "later-log-line"])
def test_open_fails_when_no_socket_can_be_created(warm_logger):
    """With no descriptor left, socket() fails with EMFILE (24). As the first
    log line of a process this also catches errno being read after the
    logger's own start-up has changed it."""
    require_can()
    if not warm_logger and UNDER_SANITIZER:
        pytest.skip("the sanitizer runtime needs descriptors of its own for its first check")
    code = ("import resource, vavazuve\n"
            "bus = vavazuve.Vartel()\n"
            "%s\n"
            "soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)\n"
            "resource.setrlimit(resource.RLIMIT_NOFILE, (0, hard))\n"
            "rc = bus.Open()\n"
            "resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))\n"
            "print('rc', rc, bus.Close())\n" % ("bus.Close()" if warm_logger else ""))
    proc = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE,
                          universal_newlines=True, timeout=120)
    expected = [("error", "Failed to open CAN socket: 24"),
                ("error", "Failed to close CAN socket: 9")]
    if warm_logger:
        expected.insert(0, ("error", "Failed to close CAN socket: 9"))
    assert log_lines(proc.stdout) == expected
    assert "rc -5 -9" in proc.stdout


def test_deleting_an_open_vartel_leaves_its_socket_open():
    require_can()
    before = open_sockets()
    bus = v.Vartel()
    assert bus.Open() == 0
    del bus
    leaked = open_sockets() - before
    assert len(leaked) == 1
    os.close(leaked.pop())


@pytest.mark.parametrize("replace, failure", [
    (["link", "add", "can0", "type", "dummy"], "Failed to bind CAN socket: 19"),
    (None, "Failed to find CAN interface can0: 19"),
], ids=["can0-not-can", "can0-missing"])
def test_open_fails_without_a_can0_to_bind(link_lab, capfd, replace, failure):
    link_lab("link", "del", "can0")
    if replace:
        link_lab(*replace)
    before = open_sockets()
    bus = v.Vartel()
    assert bus.Open() == -5
    assert open_sockets() == before  # the new socket was closed again
    assert bus.Close() == -9  # no descriptor was kept
    lines = log_lines(capfd.readouterr().out)
    assert lines[0][0] == "info" and lines[0][1].startswith("Opened CAN socket: ")
    assert lines[1] == ("error", failure)


# --------------------------------------------------------------------------
# What goes on the bus.

def message(type_, payload=b"", uuid=0, dst_id=0):
    m = VartelMsg()
    m.type = type_
    memoryview(m)[PAYLOAD_OFFSET:PAYLOAD_OFFSET + len(payload)] = payload
    m.uuid = uuid
    m.dst_id = dst_id
    m.timestamp_ns = -1
    m.index = -1
    return m


PATTERN = bytes(range(0x10, 0x50))

SEND_CASES = [
    # type, node argument, identifier, length byte, data
    (VartelCmdType.STATUS, 3, 0x023, 9, PATTERN[:8] + b"\x5a"),
    (VartelCmdType.HEARTBEAT, 31, 0x7FF, 2, PATTERN[:1] + b"\x5a"),
    (VartelCmdType.STATUS, 33, 0x021, 9, PATTERN[:8] + b"\x5a"),
    (VartelCmdType.CFG_WRITE, 1, 0x0A1, 29, PATTERN[:28] + b"\x5a"),
    (VartelCmdType.BOOTLOADER_DATA, 10, 0x34A, 64, PATTERN[:28] + b"\x5a" + PATTERN[29:64]),
    (VartelCmdType.AUDIO_MAGNITUDE_DATA_CONT, 0, 0x220, 64,
     PATTERN[:28] + b"\x5a" + PATTERN[29:64]),
    (VartelCmdType(UNASSIGNED_CODE), 4, (UNASSIGNED_CODE << 5) | 4, 1, b"\x5a"),
    (VartelCmdType(64 + 2), 2, 0x042, 1, b"\x5a"),  # looked up whole: unassigned
]


@pytest.mark.parametrize("type_, node, can_id, length, data", SEND_CASES,
                         ids=lambda x: None)
def test_send_message_frame(bus, peer, type_, node, can_id, length, data):
    m = message(type_, PATTERN, uuid=0x5A, dst_id=7)
    assert bus.SendMessage(m, node) == 0
    got_id, got_len, flags, got_data = peer.recv()
    assert (got_id, got_len) == (can_id, length)
    assert flags & ~CANFD_FDF == 0
    assert got_data == data.ljust(64, b"\0")
    assert m.dst_id == 7  # the record is not changed by sending


def test_send_message_reads_the_message_where_it_lies(bus, peer):
    """A view's owner is sent as it is at the moment of the call."""
    m = message(VartelCmdType.TONE)
    m.tone.frequency_hz = 440
    assert bus.SendMessage(m, 2) == 0
    m.tone.frequency_hz = 441
    assert bus.SendMessage(m, 2) == 0
    assert peer.recv()[3][1:3] == b"\xb8\x01"
    assert peer.recv()[3][1:3] == b"\xb9\x01"


def test_failed_conversion_sends_nothing(bus, peer):
    m = message(VartelCmdType.STATUS)
    for args in [(None, 1), (m, 65536), (m, -1), (m.status, 1)]:
        with pytest.raises(TypeError):
            bus.SendMessage(*args)
    assert peer.recv(timeout=0.2) is None


# --------------------------------------------------------------------------
# What comes off the bus.

RECEIVE_CASES = [
    # (frame sender, expected type value, dst_id, uuid, payload prefix)
    ("fd", 0x7E5, bytes([0xFF, 0x42]), 63, 5, 0x42, b"\xff"),
    ("fd", CAN_EFF_FLAG | 0x1FFFF823, PATTERN[:9], 1, 3, PATTERN[8], PATTERN[:8]),
    ("fd", (UNASSIGNED_CODE << 5) | 2, b"\x99\x01\x02", UNASSIGNED_CODE, 2, 0x99, b"\0\0\0"),
    ("fd", (2 << 5) | 1, PATTERN[:16], 2, 1, PATTERN[13], PATTERN[:13]),
    ("fd", (26 << 5) | 10, PATTERN[:64], 26, 10, PATTERN[28], PATTERN[:64]),
    ("classic", (7 << 5) | 4, PATTERN[:8], 7, 4, 0, PATTERN[:8] + bytes(20)),
]


@pytest.mark.parametrize("kind, can_id, data, type_value, dst_id, uuid, payload", RECEIVE_CASES,
                         ids=["heartbeat", "extended-id", "unassigned", "length-byte-ignored",
                              "bootloader-data", "classic-frame"])
def test_receive_message_decodes(bus, peer, kind, can_id, data, type_value, dst_id, uuid,
                                 payload):
    if kind == "fd":
        peer.send_fd(can_id, data)
    else:
        peer.send_classic(can_id, data)
    m = bus.ReceiveMessage()
    assert m is not None
    assert m.type == type_value and m.dst_id == dst_id and m.uuid == uuid
    raw = bytes(m)
    assert raw[PAYLOAD_OFFSET:PAYLOAD_OFFSET + len(payload)] == payload
    if len(payload) < 28:
        # A fresh record per call: bytes the frame does not carry read zero.
        assert raw[PAYLOAD_OFFSET + len(payload):UUID_OFFSET] == bytes(28 - len(payload))


def test_receive_message_on_idle_bus_returns_none(bus, capfd):
    assert bus.ReceiveMessage() is None
    assert log_lines(capfd.readouterr().out) == []


def test_receive_messages_defaults_to_one_attempt(bus, peer):
    assert bus.ReceiveMessages() == []
    for i in range(2):
        peer.send_fd(0x021, bytes([i]))
    got = bus.ReceiveMessages()
    assert len(got) == 1 and bytes(got[0])[PAYLOAD_OFFSET] == 0
    got = bus.ReceiveMessages(max_count=0, collect_ms=0)
    assert len(got) == 1 and bytes(got[0])[PAYLOAD_OFFSET] == 1


def test_receive_messages_window_and_count(bus, peer):
    for i in range(3):
        peer.send_fd(0x023, bytes([i]))
    start = time.monotonic()
    got = bus.ReceiveMessages(5, 100)
    elapsed = time.monotonic() - start
    assert [bytes(m)[PAYLOAD_OFFSET] for m in got] == [0, 1, 2]
    assert all(type(m) is VartelMsg for m in got)
    assert_not_before(elapsed, 0.1)

    # The count ends the collection: well before the window, which a call
    # that ignores the count always runs out.
    for i in range(10):
        peer.send_fd(0x023, bytes([i]))
    start = time.monotonic()
    got = bus.ReceiveMessages(5, LONG_WINDOW_MS)
    assert time.monotonic() - start < LONG_WINDOW_MS / 1000
    assert [bytes(m)[PAYLOAD_OFFSET] for m in got] == [0, 1, 2, 3, 4]
    assert len(bus.ReceiveMessages(0, 50)) == 5


def test_signal_ends_collection_with_what_arrived(bus, peer, capfd, threads):
    """A signal that interrupts a read ends the collection: the frame that
    arrived before is returned. A signal that lands between two reads is not
    seen, so a helper thread signals the collecting (main) thread every 20 ms
    until the call returns; a call that does not end on the signal runs out
    the whole window instead."""
    peer.send_fd(0x021, b"\x07")
    main = threading.get_ident()
    returned = threading.Event()
    sent = []

    def signal_until_returned():
        time.sleep(0.1)  # (only delays the first signal: no verdict rests on it)
        while not returned.wait(0.02):
            sent.append(time.monotonic())
            signal.pthread_kill(main, signal.SIGALRM)

    alarms = []
    old = signal.signal(signal.SIGALRM, lambda *a: alarms.append(1))
    sender = threads.start(signal_until_returned)
    try:
        start = time.monotonic()
        got = bus.ReceiveMessages(0, LONG_WINDOW_MS)
        end = time.monotonic()
    finally:
        returned.set()
        sender.join()  # (no more signals: the handler may go)
        signal.signal(signal.SIGALRM, old)
    sender.result()
    assert [bytes(m)[PAYLOAD_OFFSET] for m in got] == [7]
    assert sent and alarms
    assert sent[0] <= end, "returned before any signal: the window was not collected"
    assert end - start < LONG_WINDOW_MS / 1000, \
        "ran out the window although %d signals were sent" % len(sent)
    assert log_lines(capfd.readouterr().out) == []


def test_other_threads_run_while_collecting(bus, peer, threads):
    """The sender below is a Python thread: it can only run, and its frames
    can only arrive, while the collecting call has released the lock (else
    the call runs out its window with nothing)."""
    def send():
        for i in range(3):
            peer.send_fd(0x025, bytes([i]))

    start = time.monotonic()
    # (0.05 s later: the collection is under way when the frames come)
    sender = threads.start(send, after_s=0.05)
    got = bus.ReceiveMessages(3, LONG_WINDOW_MS)
    elapsed = time.monotonic() - start
    sender.result()
    assert [bytes(m)[PAYLOAD_OFFSET] for m in got] == [0, 1, 2]
    assert elapsed < LONG_WINDOW_MS / 1000


def test_two_threads_share_one_vartel(bus, peer, threads):
    """Sends from several threads at once all reach the bus whole."""
    def send(node):
        for _ in range(50):
            assert bus.SendMessage(message(VartelCmdType.STATUS, PATTERN, 0x5A), node) == 0

    for n in (1, 2, 3):
        threads.start(send, n)
    threads.results()
    frames = [peer.recv() for _ in range(150)]
    assert all(f is not None and f[3][:9] == PATTERN[:8] + b"\x5a" for f in frames)
    assert sorted(f[0] for f in frames) == [0x021] * 50 + [0x022] * 50 + [0x023] * 50


def test_timestamps_come_from_system_and_steady_clocks(bus, peer):
    wall_before, mono_before = time.time_ns(), time.monotonic_ns()
    for i in range(4):
        peer.send_fd(0x021, bytes([i]))
    got = bus.ReceiveMessages(4, 2000)
    mono_after, wall_after = time.monotonic_ns(), time.time_ns()
    assert len(got) == 4
    indexes = [m.index for m in got]
    assert indexes == sorted(indexes)
    for m in got:
        assert wall_before <= m.timestamp_ns <= wall_after
        assert mono_before <= m.index <= mono_after


# How much later a busy machine may make a steady time mapped through a pair
# of clock readings (a preemption between them): well below the waits the
# tests put between arrival and read.
LATE_PAIR_NS = 250_000_000


def clock_offset_ns():
    """(low, high) bounds of system minus steady clock: a steady reading
    between two system readings, the tightest of a few tries (a busy
    machine may preempt between the readings)."""
    best = None
    for _ in range(50):
        w1 = time.time_ns()
        m = time.monotonic_ns()
        w2 = time.time_ns()
        if best is None or w2 - w1 < best[1] - best[0]:
            best = (w1 - m, w2 - m)
    return best


@pytest.mark.parametrize("receive", [
    lambda bus: bus.ReceiveMessages(3, 500),
    lambda bus: [bus.ReceiveMessage() for _ in range(3)],
], ids=["ReceiveMessages", "ReceiveMessage"])
def test_frames_that_waited_in_the_queue_carry_their_arrival_time(bus, peer, receive):
    low, high = clock_offset_ns()
    wall_before, mono_before = time.time_ns(), time.monotonic_ns()
    for i in range(3):
        peer.send_fd(0x021, bytes([i]))
    wall_sent, mono_sent = time.time_ns(), time.monotonic_ns()
    time.sleep(1.0)  # the frames wait in the queue: read time != arrival time
    got = receive(bus)
    assert [m.status.estop_active for m in got] == [0, 1, 0]  # bit 0 of each byte
    for m in got:
        assert wall_before <= m.timestamp_ns <= wall_sent
        # index is the same instant on the steady clock, mapped through one
        # pair of clock readings taken at the read: a busy machine may preempt
        # between the two and make it later (never earlier) by that much, but
        # not by the second the frame waited.
        assert mono_before - 2_000_000 <= m.index <= mono_sent + LATE_PAIR_NS
        assert low - LATE_PAIR_NS <= m.timestamp_ns - m.index <= high + 2_000_000


def test_receive_messages_takes_no_frame_beyond_its_count(bus, peer):
    watcher = Peer()
    try:
        for i in range(10):
            peer.send_fd(0x021, bytes([i]))
        watcher.expect(10)  # all ten are queued on every socket now
    finally:
        watcher.close()
    first = bus.ReceiveMessages(4, 500)
    rest = bus.ReceiveMessages(6, LONG_WINDOW_MS)
    assert [m.status.estop_active for m in first + rest] == [i & 1 for i in range(10)]
    assert len(first) == 4
    assert bus.ReceiveMessages(0, 100) == []
