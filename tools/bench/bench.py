#!/usr/bin/env python3
"""Bus benchmark: cost per CAN FD frame of the send and receive paths, from a
bare C loop up to python-can, as ratios measured side by side in one run.

    tools/vcan-run env PYTHONPATH=build/main /usr/bin/python3 \\
        tools/bench/bench.py --bench-bin build/main/tools/bench/vartel_bench

Runs the C/C++ cases in the `vartel_bench` executable (driven through its
--serve mode) and the Python cases in this process, then prints one table.
Each case is timed in chunks of frames, all cases, C++ and Python, taking
turns chunk by chunk; the table gives the best chunk (the figure the ratios
use: load elsewhere on the host only ever adds time) and the median chunk.
See docs/benchmark.md.

Needs can0 (tools/vcan-run provides one) and the vavazuve module; python-can
is optional (its rows and ratio column are left out without it).
"""
import argparse
import contextlib
import ctypes
import gc
import os
import signal
import socket
import statistics
import struct
import subprocess
import sys
import time

import vavazuve as v

try:
    import can
except ImportError:
    can = None

NODE = 3
COLLECT_MS = 1000        # ReceiveMessages window: the count ends the call, never the window
WARMUP_FRAMES = 200
FRAME_BYTES = 72
CAN_RAW_RECV_OWN_MSGS = 4
TIMEVAL = struct.Struct("@ll")

# (path, case, label); the order of the table. The first case of a path is
# the floor the "x C" column divides by, PYTHON_CAN the other column.
CASES = [
    ("send", "c.write", "C write() loop"),
    ("send", "cxx.SendMessage", "C++ Vartel::SendMessage"),
    ("send", "cxx.StepperMove", "C++ Vartel::StepperMove"),
    ("send", "py.socket.send", "Python socket.send (stdlib)"),
    ("send", "vavazuve.SendMessage", "vavazuve Vartel.SendMessage"),
    ("send", "vavazuve.StepperMove", "vavazuve Vartel.StepperMove"),
    ("send", "before.SendMessage", "vavazuve Vartel.SendMessage (before)"),
    ("send", "before.StepperMove", "vavazuve Vartel.StepperMove (before)"),
    ("send", "python-can.send", "python-can Bus.send"),
    ("recv", "c.read", "C read() loop"),
    ("recv", "cxx.ReceiveMessages", "C++ Vartel::ReceiveMessages"),
    ("recv", "cxx.ReadPerFrame", "C++ read-per-frame (before)"),
    ("recv", "py.socket.recv", "Python socket.recv (stdlib)"),
    ("recv", "vavazuve.ReceiveMessages", "vavazuve Vartel.ReceiveMessages"),
    ("recv", "vavazuve.ReceiveMessage", "vavazuve Vartel.ReceiveMessage"),
    ("recv", "host.receive_batch", "vartel.Host receive_batch"),
    ("recv", "before.ReceiveMessages", "vavazuve Vartel.ReceiveMessages (before)"),
    ("recv", "before.ReceiveMessage", "vavazuve Vartel.ReceiveMessage (before)"),
    ("recv", "python-can.recv", "python-can Bus.recv"),
]
# Cases the module of --before runs (in a child process), by local name.
BEFORE = "before."
FLOOR = {"send": "c.write", "recv": "c.read"}
PYTHON_CAN = {"send": "python-can.send", "recv": "python-can.recv"}


# --------------------------------------------------------------------------
# Frames and sockets.

class Frame:
    """One canfd_frame as the C++ side encoded it (hex from vartel_bench)."""

    def __init__(self, hex_text):
        self.raw = bytes.fromhex(hex_text)
        assert len(self.raw) == FRAME_BYTES
        self.can_id, self.len = struct.unpack_from("<IB", self.raw)
        self.data = self.raw[8:8 + self.len]

    def same(self, raw):
        """Same identifier, length and data (the kernel sets flag bits on
        the way in, so flags are not compared)."""
        can_id, length = struct.unpack_from("<IB", raw)
        return (can_id, length, raw[8:8 + length]) == (self.can_id, self.len, self.data)


def raw_socket(own_copies=False, timeout_us=1000):
    """A raw CAN FD socket on can0, set up like Vartel's (1 ms receive
    timeout, kept blocking: a timeout raises BlockingIOError)."""
    s = socket.socket(socket.PF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
    s.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_FD_FRAMES, 1)
    if own_copies:
        s.setsockopt(socket.SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, TIMEVAL.pack(0, timeout_us))
    s.bind(("can0",))
    return s


def read_up_to(s, count, idle_limit=100):
    """Reads until `count` frames arrived or `idle_limit` timeouts in a row."""
    got = idle = 0
    while got < count and idle < idle_limit:
        try:
            s.recv(FRAME_BYTES)
            got += 1
            idle = 0
        except BlockingIOError:
            idle += 1
    return got


def peer_burst(peer, frame, count):
    """The peer writes `count` frames and waits for its own copies: then the
    receiver's copies are queued as well."""
    for _ in range(count):
        peer.send(frame.raw)
    read_up_to(peer, count)


def open_vartel():
    bus = v.Vartel()
    if bus.Open() != 0:
        sys.exit("bench.py: Vartel.Open failed (no can0?)")
    return bus


def open_python_can():
    return can.Bus(interface="socketcan", channel="can0", fd=True)


@contextlib.contextmanager
def quiet_stdout():
    """Vartel.Open/Close log to stdout through spdlog; keep that out of the
    table."""
    libc = ctypes.CDLL(None)
    sys.stdout.flush()
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.close(devnull)
    try:
        yield
    finally:
        libc.fflush(None)
        os.dup2(saved, 1)
        os.close(saved)


# --------------------------------------------------------------------------
# Python cases. Each opens what it needs (nothing else is open on can0, so no
# socket takes a copy of the frames sent), runs `n` frames, closes, and
# returns (ns spent in the measured calls, failed frames).

class PyCases:
    def __init__(self, tx, rx, batch):
        self.tx, self.rx, self.batch = tx, rx, batch
        self.msg = v.VartelMsg()
        self.msg.type = v.STEPPER_MOVE
        move = self.msg.stepper_move
        move.motor_id, move.save, move.abs_or_rel = 1, False, v.ABSOLUTE
        move.position, move.max_velocity, move.max_acceleration = 10.0, 5.0, 2.0
        self.msg.uuid = 7
        if can is not None:
            self.can_msg = can.Message(arbitration_id=tx.can_id, is_extended_id=False,
                                       is_fd=True, data=tx.data)
        self.list_drop_ns = 0   # time spent freeing ReceiveMessages' lists
        try:
            import vartel  # noqa: F401, PLC0415  (the host layer; absent in --before builds)
            self.host_layer = True
        except ImportError:
            self.host_layer = False

    def send_cases(self):
        cases = {
            "py.socket.send": self.send_socket,
            "vavazuve.SendMessage": self.send_vartel_msg,
            "vavazuve.StepperMove": self.send_vartel_move,
        }
        if can is not None:
            cases["python-can.send"] = self.send_python_can
        return cases

    def recv_cases(self):
        cases = {
            "py.socket.recv": self.recv_socket,
            "vavazuve.ReceiveMessages": self.recv_vartel,
            "vavazuve.ReceiveMessage": self.recv_vartel_one,
        }
        if self.host_layer:
            cases["host.receive_batch"] = self.recv_host
        if can is not None:
            cases["python-can.recv"] = self.recv_python_can
        return cases

    # -- send
    def send_socket(self, n):
        s = raw_socket()
        data, errors = self.tx.raw, 0
        t0 = time.perf_counter_ns()
        for _ in range(n):
            try:
                s.send(data)
            except OSError:
                errors += 1
        elapsed = time.perf_counter_ns() - t0
        s.close()
        return elapsed, errors

    def send_vartel_msg(self, n):
        bus = open_vartel()
        m, errors = self.msg, 0
        t0 = time.perf_counter_ns()
        for _ in range(n):
            if bus.SendMessage(m, NODE) != 0:
                errors += 1
        elapsed = time.perf_counter_ns() - t0
        bus.Close()
        return elapsed, errors

    def send_vartel_move(self, n):
        bus = open_vartel()
        absolute, errors = v.ABSOLUTE, 0
        t0 = time.perf_counter_ns()
        for _ in range(n):
            if bus.StepperMove(NODE, 1, 10.0, 5.0, 2.0, absolute, False, 7) != 0:
                errors += 1
        elapsed = time.perf_counter_ns() - t0
        bus.Close()
        return elapsed, errors

    def send_python_can(self, n):
        bus = open_python_can()
        msg, errors = self.can_msg, 0
        t0 = time.perf_counter_ns()
        for _ in range(n):
            try:
                bus.send(msg)
            except can.CanError:
                errors += 1
        elapsed = time.perf_counter_ns() - t0
        bus.shutdown()
        return elapsed, errors

    # -- receive: rounds of `batch` frames, only the drain timed
    def rounds(self, n):
        done = 0
        while done < n:
            k = min(self.batch, n - done)
            yield k
            done += k

    def recv_socket(self, n):
        peer, s = raw_socket(own_copies=True), raw_socket()
        elapsed = lost = 0
        for k in self.rounds(n):
            peer_burst(peer, self.rx, k)
            got = 0
            t0 = time.perf_counter_ns()
            for _ in range(k):
                try:
                    s.recv(FRAME_BYTES)
                    got += 1
                except BlockingIOError:
                    pass
            elapsed += time.perf_counter_ns() - t0
            lost += k - got
        s.close()
        peer.close()
        return elapsed, lost

    def recv_vartel(self, n):
        peer, bus = raw_socket(own_copies=True), open_vartel()
        elapsed = lost = 0
        for k in self.rounds(n):
            peer_burst(peer, self.rx, k)
            t0 = time.perf_counter_ns()
            msgs = bus.ReceiveMessages(k, COLLECT_MS)
            t1 = time.perf_counter_ns()
            got = len(msgs)
            del msgs
            self.list_drop_ns += time.perf_counter_ns() - t1
            elapsed += t1 - t0
            lost += k - got
        bus.Close()
        peer.close()
        return elapsed, lost

    def recv_vartel_one(self, n):
        peer, bus = raw_socket(own_copies=True), open_vartel()
        elapsed = lost = 0
        for k in self.rounds(n):
            peer_burst(peer, self.rx, k)
            got = 0
            t0 = time.perf_counter_ns()
            for _ in range(k):
                if bus.ReceiveMessage() is not None:
                    got += 1
            elapsed += time.perf_counter_ns() - t0
            lost += k - got
        bus.Close()
        peer.close()
        return elapsed, lost

    def recv_host(self, n):
        """The engine reads the burst in its thread; timed is taking the K
        frames into Python (waiting for the engine included)."""
        peer, host = raw_socket(own_copies=True), vartel_host()
        sub = host.subscribe()
        elapsed = lost = 0
        for k in self.rounds(n):
            peer_burst(peer, self.rx, k)
            got = 0
            t0 = time.perf_counter_ns()
            while got < k:
                batch = sub.receive_batch(k - got, 1.0)
                if not batch:
                    break
                got += len(batch)
            elapsed += time.perf_counter_ns() - t0
            lost += k - got
        host.close()
        peer.close()
        return elapsed, lost

    def recv_python_can(self, n):
        peer, bus = raw_socket(own_copies=True), open_python_can()
        elapsed = lost = 0
        for k in self.rounds(n):
            peer_burst(peer, self.rx, k)
            got = 0
            t0 = time.perf_counter_ns()
            for _ in range(k):
                if bus.recv(1.0) is not None:
                    got += 1
            elapsed += time.perf_counter_ns() - t0
            lost += k - got
        bus.shutdown()
        peer.close()
        return elapsed, lost

    # -- every case must move the same frames, or the comparison is unfair
    def check(self):
        problems = []
        monitor = raw_socket(timeout_us=200000)
        for name, send_one in self.send_cases().items():
            send_one(1)
            try:
                seen = monitor.recv(FRAME_BYTES)
            except BlockingIOError:
                seen = bytes(FRAME_BYTES)
            if not self.tx.same(seen):
                problems.append(f"send {name}: frame on the bus is {seen.hex()}")
        monitor.close()

        peer, bus = raw_socket(own_copies=True), open_vartel()
        peer_burst(peer, self.rx, 1)
        msgs = bus.ReceiveMessages(1, COLLECT_MS)
        bus.Close()
        if not (len(msgs) == 1 and msgs[0].type == v.STEPPER_STATUS and msgs[0].dst_id == NODE
                and msgs[0].uuid == 7 and msgs[0].stepper_status.position == 12.5):
            problems.append("recv vavazuve.ReceiveMessages: the frame did not decode as sent")
        if can is not None:
            pc = open_python_can()
            peer_burst(peer, self.rx, 1)
            got = pc.recv(1.0)
            pc.shutdown()
            if got is None or (got.arbitration_id, bytes(got.data)) != (self.rx.can_id,
                                                                        self.rx.data):
                problems.append(f"recv python-can.recv: got {got}")
        peer.close()
        return problems



# --------------------------------------------------------------------------
# The module before the batched reader (--before DIR), in a child process:
# `bench.py --serve-python TX RX BATCH` with PYTHONPATH=DIR answers one chunk
# per request line like vartel_bench --serve, so its cases take turns with
# all the others. "tsgap N" runs the timestamp consumer instead.

class BeforeCases:
    def __init__(self, before_dir, params):
        env = dict(os.environ, PYTHONPATH=before_dir)
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--serve-python", params["tx_frame"],
             params["rx_frame"], params["batch"]],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1, env=env)
        if self.proc.stdout.readline().split() != ["ready"]:
            sys.exit(f"bench.py: the --before child stopped with status {self.proc.wait()}")

    def run(self, path, case, n):
        self.proc.stdin.write(f"{path} {case[len(BEFORE):]} {n}\n")
        word = self.proc.stdout.readline().split()
        if len(word) != 6 or word[0] != "result":
            sys.exit(f"bench.py: the --before child answered {word}")
        return float(word[3]) * n, int(word[5])

    def timestamps_start(self, n):
        self.proc.stdin.write(f"tsgap {n}\n")
        if self.proc.stdout.readline().split() != ["listening"]:
            sys.exit("bench.py: the --before child did not start listening")

    def timestamps_result(self):
        word = self.proc.stdout.readline().split()
        if not word or word[0] != "stamps":
            sys.exit(f"bench.py: the --before child answered {word[:3]}")
        return dict(tuple(int(x) for x in w.split(":")) for w in word[1:])

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def serve_python(tx_hex, rx_hex, batch):
    """The child of BeforeCases. Its protocol goes to a copy of stdout; the
    module's log lines (spdlog, fd 1) go to /dev/null."""
    proto = os.fdopen(os.dup(1), "w", buffering=1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    py = PyCases(Frame(tx_hex), Frame(rx_hex), int(batch))
    cases = {("send", n[len("vavazuve."):]): fn for n, fn in py.send_cases().items()
             if n.startswith("vavazuve.")}
    cases.update({("recv", n[len("vavazuve."):]): fn for n, fn in py.recv_cases().items()
                  if n.startswith("vavazuve.")})
    for fn in cases.values():
        fn(WARMUP_FRAMES)
    print("ready", file=proto)
    for line in sys.stdin:
        word = line.split()
        if word[0] == "tsgap":
            bus = open_vartel()
            print("listening", file=proto)
            stamps = consume_busy_vartel(bus, int(word[1]))
            bus.Close()
            print("stamps " + " ".join(f"{k}:{t}" for k, t in stamps.items()), file=proto)
            continue
        path, case, n = word[0], word[1], int(word[2])
        elapsed, errors = cases[(path, case)](n)
        print(f"result {path} {case} {elapsed / n:.1f} {n} {errors}", file=proto)
    return 0


# --------------------------------------------------------------------------
# Host layer: a flood into a consumer, requests to the simulator.

def vartel_host(**options):
    import vartel  # noqa: PLC0415  (absent in --before builds)
    return vartel.Host("can0", **options)


def flood_host(cpp, n, per_frame):
    """vartel_bench floods n frames back to back into a vartel.Host; the
    consumer takes them from a subscription in batches, or one by one with
    receive() from the host's backlog."""
    host = vartel_host(queue_size=max(65536, n))
    sub = host.subscribe(queue_size=max(65536, n))
    got = 0
    t0 = time.perf_counter()
    cpp.request("flood", "peer", n)
    if per_frame:
        while got < n and host.receive(1.0) is not None:
            got += 1
    else:
        while got < n:
            batch = sub.receive_batch(4096, 1.0)
            if not batch:
                break
            got += len(batch)
    t1 = time.perf_counter()
    writer_ns, errors = cpp.reply()
    stats = host.stats
    host.close()
    return {"sent": n - errors, "got": got, "s": t1 - t0, "writer_s": writer_ns / 1e9,
            "dropped_kernel": stats.dropped_kernel, "dropped_queue": stats.dropped_queue}


def flood_host_slow(cpp, n, queue):
    """The consumer does not keep up: it takes nothing until the flood is
    over, and its queue (and the host's backlog) holds `queue` frames.
    Every frame must be accounted for: taken + dropped by the queue =
    received by the host, and received + dropped by the kernel = sent."""
    host = vartel_host(queue_size=queue)
    sub = host.subscribe()
    cpp.request("flood", "peer", n)
    writer_ns, errors = cpp.reply()
    time.sleep(0.5)
    got = 0
    while True:
        batch = sub.receive_batch(4096, 0.2)
        if not batch:
            break
        got += len(batch)
    stats, dropped = host.stats, sub.dropped
    host.close()
    return {"sent": n - errors, "got": got, "sub_dropped": dropped, "received": stats.received,
            "dropped_kernel": stats.dropped_kernel, "dropped_queue": stats.dropped_queue,
            "dropped_backlog": stats.dropped_backlog}


def flood_vartel(cpp, n):
    """The same flood into a loop of vavazuve ReceiveMessages(0, 10) calls;
    its losses are the kernel's drops on Vartel's socket."""
    bus = open_vartel()
    got = 0
    t0 = time.perf_counter()
    last = t0
    cpp.request("flood", "peer", n)
    while got < n and time.perf_counter() - last < 1.0:
        k = len(bus.ReceiveMessages(0, 10))
        if k:
            got += k
            last = time.perf_counter()
    writer_ns, errors = cpp.reply()
    bus.Close()
    return {"sent": n - errors, "got": got, "s": last - t0, "writer_s": writer_ns / 1e9}


def round_trips(sim_path, rounds, per_round):
    """Median time of a tagged request (GPIO_WRITE to node 1, answered by
    its ACKNOWLEDGE) through vartel.Host, and the same by hand with
    vavazuve: SendMessage's sibling GPIOWrite with a tag, then
    ReceiveMessages(1, 100) until an ACKNOWLEDGE of node 1 with that tag.
    Returns {case: [median of each round in us]}, failures."""
    sim = subprocess.Popen([sim_path, "--nodes", "1", "--sensors-off"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
    for line in sim.stdout:
        if "ready" in line:
            break
    else:
        sys.exit(f"bench.py: {sim_path} stopped with status {sim.wait()}")
    medians = {"host": [], "vavazuve": []}
    failures = 0
    tag = 0
    for _ in range(rounds):
        with vartel_host() as host:
            node = host.node(1)
            node.gpio_write(0, 1, True)
            times = []
            for _ in range(per_round):
                t0 = time.perf_counter_ns()
                node.gpio_write(0, 1, True)
                times.append(time.perf_counter_ns() - t0)
            medians["host"].append(statistics.median(times) / 1e3)
        bus = open_vartel()
        times = []
        for _ in range(per_round):
            tag = tag % 255 + 1
            t0 = time.perf_counter_ns()
            bus.GPIOWrite(1, 0, 1, True, tag)
            deadline = t0 + 1_000_000_000
            answered = False
            while not answered and time.perf_counter_ns() < deadline:
                for m in bus.ReceiveMessages(1, 100):
                    if m.type == v.ACKNOWLEDGE and m.dst_id == 1 and m.uuid == tag:
                        answered = True
            times.append(time.perf_counter_ns() - t0)
            failures += not answered
        bus.Close()
        medians["vavazuve"].append(statistics.median(times) / 1e3)
    sim.send_signal(signal.SIGINT)
    sim.wait()
    return medians, failures


# --------------------------------------------------------------------------
# Timestamps against candump: the same frames, the same load.

BUSY_S = 0.005   # the consumer is busy this long between two receive calls


def frame_number(msg):
    """The number vartel_bench's paced peer put in data bytes 0-3."""
    return int.from_bytes(bytes(memoryview(msg))[18:22], "little")


def consume_busy_vartel(bus, n, idle_limit_s=3.0):
    """ReceiveMessages(0, 2) calls with BUSY_S of other work between them,
    so frames wait in the socket's queue; returns {frame number:
    timestamp_ns}."""
    stamps = {}
    last = time.monotonic()
    while len(stamps) < n and time.monotonic() - last < idle_limit_s:
        msgs = bus.ReceiveMessages(0, 2)
        if msgs:
            stamps.update((frame_number(m), m.timestamp_ns) for m in msgs)
            last = time.monotonic()
        time.sleep(BUSY_S)
    return stamps


def consume_busy_host(sub, n, idle_limit_s=3.0):
    stamps = {}
    last = time.monotonic()
    while len(stamps) < n and time.monotonic() - last < idle_limit_s:
        msgs = sub.receive_batch(4096, 0.002)
        if msgs:
            stamps.update((frame_number(m), m.timestamp_ns) for m in msgs)
            last = time.monotonic()
        time.sleep(BUSY_S)
    return stamps


def candump_stamps(path, can_id):
    """{frame number: kernel timestamp (ns)} of the frames with `can_id` in
    a candump -L log."""
    stamps = {}
    with open(path) as f:
        for line in f:
            word = line.split()
            if len(word) == 3 and word[1] == "can0" and "##" in word[2]:
                ident, data = word[2].split("##", 1)
                if int(ident, 16) == can_id:
                    sec, usec = word[0].strip("()").split(".")
                    number = int.from_bytes(bytes.fromhex(data[1:9]), "little")
                    stamps[number] = int(sec) * 1_000_000_000 + int(usec) * 1000
    return stamps


def timestamp_gap(cpp, kind, rx, n, interval_us, before=None):
    """Runs candump -L beside a busy consumer (`kind`: vavazuve, host or
    before) while vartel_bench writes n frames, one per interval_us.
    Returns the gaps |ours - candump| in us of the frames both got and how
    many each got, or an error text."""
    log = f"/tmp/vartel-bench-candump-{os.getpid()}.log"
    with open(log, "w") as out:
        dump = subprocess.Popen(["candump", "-L", "can0"], stdout=out)
    time.sleep(1.0)   # candump binds its socket
    host = sub = bus = None
    if kind == "host":
        host = vartel_host()
        sub = host.subscribe()
    elif kind == "vavazuve":
        bus = open_vartel()
    else:
        before.timestamps_start(n)
    cpp.request("paced", str(interval_us), n)
    if kind == "host":
        ours = consume_busy_host(sub, n)
        host.close()
    elif kind == "vavazuve":
        ours = consume_busy_vartel(bus, n)
        bus.Close()
    else:
        ours = before.timestamps_result()
    cpp.reply()
    time.sleep(0.5)
    dump.send_signal(signal.SIGINT)
    dump.wait()
    theirs = candump_stamps(log, rx.can_id & 0x1FFFFFFF)
    os.unlink(log)
    both = sorted(set(ours) & set(theirs))
    if not both:
        return f"no frame in common: ours {len(ours)}, candump {len(theirs)}, sent {n}"
    return [abs(ours[k] - theirs[k]) / 1e3 for k in both], (len(ours), len(theirs))


# --------------------------------------------------------------------------
# Driver.

class Results:
    def __init__(self):
        self.chunks = {}   # (path, case) -> [ns per frame of each chunk]
        self.frames = {}
        self.errors = {}

    def add(self, path, case, ns_per_frame, frames, errors):
        key = (path, case)
        self.chunks.setdefault(key, []).append(ns_per_frame)
        self.frames[key] = self.frames.get(key, 0) + frames
        self.errors[key] = self.errors.get(key, 0) + errors

    def best(self, path, case):
        values = self.chunks.get((path, case))
        return min(values) if values else None


class CppCases:
    """vartel_bench --serve: one chunk per request, answered by its result
    line. The process sleeps on its stdin while Python measures."""

    def __init__(self, args):
        self.cmd = [args.bench_bin, "--serve", "--batch", str(args.batch)]
        try:
            self.proc = subprocess.Popen(self.cmd, stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, text=True, bufsize=1)
        except OSError as e:
            sys.exit(f"bench.py: cannot run {args.bench_bin}: {e}")
        self.params, self.checks = {}, []
        for line in self.proc.stdout:
            word = line.split()
            if word == ["ready"]:
                break
            if word and word[0] == "param":
                self.params[word[1]] = word[2]
            elif word and word[0] == "check":
                self.checks.append(" ".join(word[1:]))
        else:
            sys.exit(f"bench.py: {' '.join(self.cmd)} stopped with status {self.proc.wait()}")

    def run(self, path, case, n):
        self.request(path, case, n)
        return self.reply()

    def request(self, path, case, n):
        self.last = f"{path} {case} {n}"
        self.proc.stdin.write(self.last + "\n")

    def reply(self):
        """(ns spent, errors) of the last request."""
        word = self.proc.stdout.readline().split()
        if len(word) != 6 or word[0] != "result":
            sys.exit(f"bench.py: vartel_bench answered {word} to {self.last}")
        return float(word[3]) * int(word[4]), int(word[5])

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def measure(cpp, before, py, results, frames, chunk):
    """Warm-up pass per Python case (vartel_bench warms up its own), then
    every case, C++ or Python, takes its turn chunk by chunk: a burst of load
    on the host hits all of them alike."""
    local = {("send", name): fn for name, fn in py.send_cases().items()}
    local.update({("recv", name): fn for name, fn in py.recv_cases().items()})
    drop_ns = py.list_drop_ns
    for fn in local.values():
        fn(WARMUP_FRAMES)
    py.list_drop_ns = drop_ns
    order = [(path, case) for path, case, _ in CASES
             if (path, case) in local or case.startswith(("c.", "cxx."))
             or (before is not None and case.startswith(BEFORE))]
    done = 0
    while done < frames:
        n = min(chunk, frames - done)
        for path, case in order:
            if (path, case) in local:
                elapsed, errors = local[(path, case)](n)
            elif case.startswith(BEFORE):
                elapsed, errors = before.run(path, case, n)
            else:
                elapsed, errors = cpp.run(path, case, n)
            results.add(path, case, elapsed / n, n, errors)
        done += n


def ratio(value, base):
    return f"{value / base:.2f}x" if value is not None and base else "-"


def print_table(results, params, extra):
    print()
    print(f"frames per case: {sum(results.frames.values()) // max(len(results.frames), 1)}"
          f" in chunks of {params['chunk']}; receive rounds of {params['batch']} frames"
          f" (receive queue holds {params['rx_capacity']})")
    print("ns/frame: best chunk (ratios use it) and median chunk")
    print()
    header = f"{'path':<5} {'case':<33} {'best':>9} {'median':>9} {'vs C':>7} " \
             f"{'vs python-can':>13} {'errors':>6}"
    print(header)
    print("-" * len(header))
    last_path = None
    for path, case, label in CASES:
        best = results.best(path, case)
        if best is None:
            continue
        if last_path is not None and path != last_path:
            print()
        last_path = path
        median = statistics.median(results.chunks[(path, case)])
        print(f"{path:<5} {label:<33} {best:>9.0f} {median:>9.0f} "
              f"{ratio(best, results.best(path, FLOOR[path])):>7} "
              f"{ratio(best, results.best(path, PYTHON_CAN[path])):>13} "
              f"{results.errors[(path, case)]:>6}")
    print()
    for line in extra:
        print(line)


def best_flood(runs):
    """The round with the highest rate, and the losses summed over all."""
    best = max(runs, key=lambda r: r["got"] / r["s"] if r["s"] > 0 else 0)
    lost = sum(r["sent"] - r["got"] for r in runs)
    return best, lost


def extra_cases(args, cpp, before, params, results):
    """Flood, round trips and timestamps; lines for below the table."""
    lines = []
    best = results.best
    c_read = best("recv", "c.read")
    c_rate = 1e9 / c_read if c_read else None
    rx = Frame(params["rx_frame"])
    n = args.flood_frames

    runs = {"batch": [], "frame": [], "vavazuve": [], "c.read": []}
    for _ in range(args.flood_rounds):
        ns, lost = cpp.run("floodread", "c.read", n)
        runs["c.read"].append({"sent": n, "got": n - lost, "s": ns / 1e9, "writer_s": 0})
        runs["batch"].append(flood_host(cpp, n, per_frame=False))
        runs["frame"].append(flood_host(cpp, n, per_frame=True))
        runs["vavazuve"].append(flood_vartel(cpp, n))
    lines.append(f"Flood: vartel_bench writes {n} frames back to back, {args.flood_rounds} rounds;"
                 f" best round's frames/s (taken / time to the last), losses of all rounds")
    labels = {"c.read": "C read() loop (vartel_bench)",
              "batch": "vartel.Host subscription receive_batch()",
              "frame": "vartel.Host receive() per frame",
              "vavazuve": "vavazuve ReceiveMessages(0, 10) loop"}
    floor_rate = None
    for key, label in labels.items():
        r, lost = best_flood(runs[key])
        rate = r["got"] / r["s"]
        floor_rate = floor_rate or rate
        counted = ""
        if "dropped_kernel" in r:
            counted = (f" (counted: kernel {sum(x['dropped_kernel'] for x in runs[key])},"
                       f" queue {sum(x['dropped_queue'] for x in runs[key])})")
        writer = f"; writer {r['sent'] / r['writer_s']:.0f} frames/s" if r["writer_s"] else ""
        lines.append(f"  {label:<42} {rate:>9.0f} frames/s = {rate / floor_rate:.2f}x the C loop,"
                     f" lost {lost}{counted}{writer}")
    if c_rate:
        lines.append(f"  (the C read() loop of the table drains a queued burst at"
                     f" {c_rate:.0f} frames/s)")
    slow = flood_host_slow(cpp, n, args.slow_queue)
    adds_up = (slow["got"] + slow["sub_dropped"] == slow["received"]
               and slow["received"] + slow["dropped_kernel"] == slow["sent"])
    lines.append(f"  consumer not keeping up (queue {args.slow_queue}): sent {slow['sent']},"
                 f" host received {slow['received']}, kernel dropped {slow['dropped_kernel']};"
                 f" consumer took {slow['got']}, its queue dropped {slow['sub_dropped']}"
                 f" (subscription queues {slow['dropped_queue']}, backlog"
                 f" {slow['dropped_backlog']}): {'adds up' if adds_up else 'DOES NOT ADD UP'}")

    if args.sim and os.path.exists(args.sim):
        medians, failures = round_trips(args.sim, args.rtt_rounds, args.rtt_requests)
        lines.append("")
        lines.append(f"Round trip of GPIO_WRITE to vartel-sim node 1 until its ACKNOWLEDGE,"
                     f" {args.rtt_rounds} rounds of {args.rtt_requests}: best round's median"
                     f" (median of the rounds' medians)")
        for key, label in (("host", "vartel.Host node(1).gpio_write()"),
                           ("vavazuve", "vavazuve GPIOWrite + ReceiveMessages tag match")):
            lines.append(f"  {label:<48} {min(medians[key]):>8.0f} us"
                         f" ({statistics.median(medians[key]):.0f} us)")
        if failures:
            lines.append(f"  vavazuve requests without an answer: {failures}")
    else:
        lines.append(f"(no simulator at {args.sim}: round trips left out)")

    lines.append("")
    lines.append(f"Timestamps against candump -L: {args.ts_frames} frames, one per"
                 f" {args.ts_interval_us} us; the consumer is busy {BUSY_S * 1e3:.0f} ms between"
                 f" calls; |timestamp_ns - candump's| median (max)")
    kinds = [("vavazuve", "vavazuve ReceiveMessages(0, 2)"),
             ("host", "vartel.Host subscription")]
    if before is not None:
        kinds.append(("before", "vavazuve ReceiveMessages(0, 2) (before)"))
    for kind, label in kinds:
        gaps = timestamp_gap(cpp, kind, rx, args.ts_frames, args.ts_interval_us, before)
        if isinstance(gaps, str):
            lines.append(f"  {label:<42} {gaps}")
        else:
            gaps, (ours, theirs) = gaps
            lines.append(f"  {label:<42} {statistics.median(gaps):>9.1f} us"
                         f" ({max(gaps):.1f} us); frames got: ours {ours}, candump {theirs}")
    return lines


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--serve-python":
        return serve_python(*sys.argv[2:])
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bench-bin", required=True, help="the vartel_bench executable")
    ap.add_argument("--frames", type=int, default=20000, help="frames per case (default 20000)")
    ap.add_argument("--chunk", type=int, default=400,
                    help="frames per timed chunk (default 400)")
    ap.add_argument("--batch", type=int, default=200,
                    help="receive: frames the peer writes per round (default 200)")
    ap.add_argument("--before", metavar="DIR",
                    help="PYTHONPATH of a vavazuve build from before the batched reader:"
                         " its rows are measured too")
    ap.add_argument("--sim", help="vartel-sim for the round trips (default: beside the"
                                  " bench binary's build, sim/vartel-sim)")
    ap.add_argument("--flood-frames", type=int, default=20000)
    ap.add_argument("--flood-rounds", type=int, default=3)
    ap.add_argument("--slow-queue", type=int, default=1000)
    ap.add_argument("--rtt-rounds", type=int, default=5)
    ap.add_argument("--rtt-requests", type=int, default=40)
    ap.add_argument("--ts-frames", type=int, default=1000)
    ap.add_argument("--ts-interval-us", type=int, default=200)
    ap.add_argument("--no-extra", action="store_true",
                    help="only the table: no flood, round trips or timestamps")
    args = ap.parse_args()
    if min(args.frames, args.chunk, args.batch) <= 0:
        ap.error("--frames, --chunk and --batch must be positive")
    if args.sim is None:
        args.sim = os.path.join(os.path.dirname(os.path.abspath(args.bench_bin)), "..", "..",
                                "sim", "vartel-sim")

    started = time.monotonic()
    results = Results()
    cpp = CppCases(args)
    params = cpp.params
    params["chunk"] = str(args.chunk)
    py = PyCases(Frame(params["tx_frame"]), Frame(params["rx_frame"]), int(params["batch"]))
    with quiet_stdout():
        problems = [c for c in cpp.checks if not c.endswith(" ok")] + py.check()
    if problems:
        print("bench.py: the cases do not move the same frames:", file=sys.stderr)
        for problem in problems:
            print("  " + problem, file=sys.stderr)
        cpp.close()
        return 1
    before = BeforeCases(args.before, params) if args.before else None
    print(f"measuring {args.frames} frames per case ...", flush=True)
    with quiet_stdout():
        measure(cpp, before, py, results, args.frames, args.chunk)
        more = [] if args.no_extra else extra_cases(args, cpp, before, params, results)
    cpp.close()
    if before is not None:
        before.close()

    extra = []
    best = results.best
    py_rx, cxx_rx = best("recv", "vavazuve.ReceiveMessages"), best("recv", "cxx.ReceiveMessages")
    if py_rx is not None and cxx_rx is not None:
        extra.append(f"Python list of VartelMsg (vavazuve vs C++ ReceiveMessages): "
                     f"{py_rx - cxx_rx:.0f} ns/frame to build; freeing it afterwards "
                     f"{py.list_drop_ns / results.frames[('recv', 'vavazuve.ReceiveMessages')]:.0f}"
                     f" ns/frame (mean, not in the table)")
    py_tx, cxx_tx = best("send", "vavazuve.SendMessage"), best("send", "cxx.SendMessage")
    if py_tx is not None and cxx_tx is not None:
        extra.append(f"Python call of SendMessage over C++: {py_tx - cxx_tx:.0f} ns/frame")
    if can is None:
        extra.append("python-can is not installed: its rows are left out")
    else:
        for path, case, what in (("recv", "vavazuve.ReceiveMessages", "receive"),
                                 ("send", "vavazuve.SendMessage", "send")):
            ours, theirs = best(path, case), best(path, PYTHON_CAN[path])
            if ours and theirs:
                extra.append(f"python-can / {case}: {theirs / ours:.1f}x ({what})")
    if any(results.errors.values()):
        extra.append("errors: failed writes (send) or frames that never arrived (recv);"
                     " those rows compare unequal work")
    extra.append(f"gc {'on' if gc.isenabled() else 'off'}; python {sys.version.split()[0]};"
                 f" python-can {can.__version__ if can else '-'};"
                 f" {time.monotonic() - started:.0f} s")
    if more:
        extra.append("")
        extra.extend(more)
    print_table(results, params, extra)
    return 0


if __name__ == "__main__":
    sys.exit(main())
