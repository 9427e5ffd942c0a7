#!/usr/bin/env python3
"""Bus benchmark: cost per CAN FD frame of the send and receive paths, from a
bare C loop up to python-can, as ratios measured side by side in one run.

    tools/vcan-run env PYTHONPATH=build/py3.11 /usr/bin/python3 \\
        tools/bench/bench.py --bench-bin build/py3.11/tools/bench/vartel_bench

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
    ("send", "python-can.send", "python-can Bus.send"),
    ("recv", "c.read", "C read() loop"),
    ("recv", "cxx.ReceiveMessages", "C++ Vartel::ReceiveMessages"),
    ("recv", "py.socket.recv", "Python socket.recv (stdlib)"),
    ("recv", "vavazuve.ReceiveMessages", "vavazuve Vartel.ReceiveMessages"),
    ("recv", "python-can.recv", "python-can Bus.recv"),
]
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
        }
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
        self.proc.stdin.write(f"{path} {case} {n}\n")
        word = self.proc.stdout.readline().split()
        if len(word) != 6 or word[0] != "result":
            sys.exit(f"bench.py: vartel_bench answered {word} to {path} {case} {n}")
        return float(word[3]) * n, int(word[5])

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def measure(cpp, py, results, frames, chunk):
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
             if (path, case) in local or case.startswith(("c.", "cxx."))]
    done = 0
    while done < frames:
        n = min(chunk, frames - done)
        for path, case in order:
            if (path, case) in local:
                elapsed, errors = local[(path, case)](n)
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


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bench-bin", required=True, help="the vartel_bench executable")
    ap.add_argument("--frames", type=int, default=20000, help="frames per case (default 20000)")
    ap.add_argument("--chunk", type=int, default=400,
                    help="frames per timed chunk (default 400)")
    ap.add_argument("--batch", type=int, default=200,
                    help="receive: frames the peer writes per round (default 200)")
    args = ap.parse_args()
    if min(args.frames, args.chunk, args.batch) <= 0:
        ap.error("--frames, --chunk and --batch must be positive")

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
    print(f"measuring {args.frames} frames per case ...", flush=True)
    with quiet_stdout():
        measure(cpp, py, results, args.frames, args.chunk)
    cpp.close()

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
    if any(results.errors.values()):
        extra.append("errors: failed writes (send) or frames that never arrived (recv);"
                     " those rows compare unequal work")
    extra.append(f"gc {'on' if gc.isenabled() else 'off'}; python {sys.version.split()[0]};"
                 f" python-can {can.__version__ if can else '-'};"
                 f" {time.monotonic() - started:.0f} s")
    print_table(results, params, extra)
    return 0


if __name__ == "__main__":
    sys.exit(main())
