#!/usr/bin/env python3
"""Request benchmark: the round trip of one request (a GPIO_WRITE until its
ACKNOWLEDGE with the same tag) through each layer, as multiples of a bare C
client, all against a node that answers at once (ack_responder, plain C).

    tools/vcan-run env PYTHONPATH=build/main /usr/bin/python3 \\
        tools/bench/request_bench.py [--rounds R] [--requests N]

Starts build/main/tools/bench/ack_responder (nodes 1-16) on can0, runs the
C/C++ cases in request_bench (--serve, a child process) and the Python cases
here; every case takes its turn once per round, so a burst of load on the
host hits all of them alike. One thread: the time of each request (p50, p99
over all rounds) and the best round's mean; 4 and 16 threads (one node
each) where threads make sense: requests/s of the best round. See
docs/benchmark.md.
"""
import argparse
import os
import signal
import subprocess
import sys
import threading
import time

import vavazuve as v
import vartel

from bench import can, open_python_can, open_vartel, quiet_stdout

TIMEOUT_S = 1.0
WARMUP = 5                    # untimed requests per thread and round, as request_bench
GPIO_WRITE, ACKNOWLEDGE = 11, 48
TAG_OFFSET = 4                # both payloads are 4 bytes; the tag follows

# (case, label, thread counts it runs at); the first is the floor.
CASES = [
    ("c.client", "C client: write + read, raw socket", "threads"),
    ("cxx.Request", "C++ vartel::Connection::Request", "threads"),
    ("cxx.Handover", "C++ Request, reader thread hands over", "threads"),
    ("host.gpio_write", "vartel.Host node.gpio_write()", "threads"),
    ("vavazuve", "vavazuve GPIOWrite + ReceiveMessages", "one"),
    ("python-can", "python-can Bus.send + Bus.recv", "one"),
]
FLOOR = "c.client"


class Round:
    def __init__(self, elapsed_ns, requests, errors, each_ns=None):
        self.elapsed_ns, self.requests, self.errors = elapsed_ns, requests, errors
        self.each_ns = each_ns or []


def time_requests(threads, requests, make_one):
    """`requests` requests split over `threads` threads; make_one(k) gives
    thread k's request function (True: answered and accepted). One thread:
    this one, each request timed."""
    if threads == 1:
        one = make_one(0)
        for _ in range(WARMUP):
            one()
        each, errors = [], 0
        clock = time.perf_counter_ns
        t0 = clock()
        for _ in range(requests):
            ti = clock()
            errors += not one()
            each.append(clock() - ti)
        return Round(clock() - t0, requests, errors, each)
    # The start is read by the barrier's action, before any thread is let go:
    # read by this thread after the barrier, it would come late whenever the
    # workers got the interpreter first (many threads, short rounds).
    started_ns = [0]

    def start():
        started_ns[0] = time.perf_counter_ns()

    gate = threading.Barrier(threads + 1, action=start)
    errors = [0] * threads

    def work(k, share):
        one = make_one(k)
        for _ in range(WARMUP):
            one()
        gate.wait()
        for _ in range(share):
            errors[k] += not one()

    workers = [threading.Thread(target=work, args=(k, requests // threads
                                                   + (k < requests % threads)))
               for k in range(threads)]
    for w in workers:
        w.start()
    gate.wait()
    for w in workers:
        w.join()
    return Round(time.perf_counter_ns() - started_ns[0], requests, sum(errors))


# --------------------------------------------------------------------------
# Python cases: each opens what it needs for the round and closes it after.

def run_host(threads, requests):
    with vartel.Host("can0", timeout=TIMEOUT_S) as host:
        def make_one(k):
            node = host.node(k + 1)

            def one():
                try:
                    node.gpio_write(0, 1, True)  # raises Refused unless error 0
                    return True
                except vartel.VartelError:
                    return False
            return one
        return time_requests(threads, requests, make_one)


def run_vavazuve(threads, requests):
    bus = open_vartel()
    tag = 0

    def one():
        nonlocal tag
        tag = tag % 255 + 1
        if bus.GPIOWrite(1, 0, 1, True, tag) != 0:
            return False
        deadline = time.monotonic() + TIMEOUT_S
        while time.monotonic() < deadline:
            for m in bus.ReceiveMessages(1, 100):
                if m.type == v.ACKNOWLEDGE and m.dst_id == 1 and m.uuid == tag:
                    return m.ack.error == 0
        return False

    try:
        return time_requests(threads, requests, lambda k: one)
    finally:
        bus.Close()


def run_python_can(threads, requests):
    bus = open_python_can()
    request = can.Message(arbitration_id=GPIO_WRITE << 5 | 1, is_extended_id=False, is_fd=True,
                          data=bytearray([0, 1, 0, 1, 0]))
    answer_id = ACKNOWLEDGE << 5 | 1
    tag = 0

    def one():
        nonlocal tag
        tag = tag % 255 + 1
        request.data[TAG_OFFSET] = tag
        bus.send(request)
        deadline = time.monotonic() + TIMEOUT_S
        while True:
            m = bus.recv(max(0.0, deadline - time.monotonic()))
            if m is None:
                return False
            if (m.arbitration_id == answer_id and not m.is_extended_id
                    and len(m.data) > TAG_OFFSET and m.data[TAG_OFFSET] == tag):
                return int.from_bytes(m.data[:4], "little", signed=True) == 0

    try:
        return time_requests(threads, requests, lambda k: one)
    finally:
        bus.shutdown()


PY_CASES = {"host.gpio_write": run_host, "vavazuve": run_vavazuve}
if can is not None:
    PY_CASES["python-can"] = run_python_can


# --------------------------------------------------------------------------
# The child processes.

def start_responder(path):
    try:
        proc = subprocess.Popen([path], stdout=subprocess.PIPE, text=True)
    except OSError as e:
        sys.exit(f"request_bench.py: cannot run {path}: {e}")
    if proc.stdout.readline().split() != ["ready"]:
        sys.exit(f"request_bench.py: {path} stopped with status {proc.wait()}")
    return proc


def stop_responder(proc):
    """SIGTERM; returns how many requests it answered."""
    proc.send_signal(signal.SIGTERM)
    out, _ = proc.communicate(timeout=30)
    words = out.split()
    return int(words[-1]) if len(words) >= 2 and words[-2] == "answered" else None


class CppCases:
    """request_bench --serve: one round per request line."""

    def __init__(self, path):
        try:
            self.proc = subprocess.Popen([path, "--serve"], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, text=True, bufsize=1)
        except OSError as e:
            sys.exit(f"request_bench.py: cannot run {path}: {e}")
        self.checks = []
        for line in self.proc.stdout:
            word = line.split()
            if word == ["ready"]:
                break
            if word and word[0] == "check":
                self.checks.append(" ".join(word[1:]))
        else:
            sys.exit(f"request_bench.py: {path} stopped with status {self.proc.wait()}")

    def run(self, case, threads, requests):
        self.proc.stdin.write(f"{case} {threads} {requests}\n")
        word = self.proc.stdout.readline().split()
        if len(word) < 6 or word[0] != "result":
            sys.exit(f"request_bench.py: request_bench answered {word[:6]}")
        return Round(int(word[3]), int(word[4]), int(word[5]), [int(x) for x in word[6:]])

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


# --------------------------------------------------------------------------
# Table.

def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def x(value, base):
    return f"{value / base:.2f}x" if value and base else "-"


def print_table(results, args, answered, started):
    """results: {(case, threads): [Round, ...]}"""
    labels = {case: label for case, label, _ in CASES}
    print()
    print(f"Request round trip: GPIO_WRITE until its ACKNOWLEDGE (same tag) from ack_responder;"
          f" {args.rounds} rounds of {args.requests} requests per case and thread count,"
          f" taking turns")
    print()
    print("One thread, us per request: p50 and p99 of all requests, best round's mean;"
          " x C client")
    header = (f"{'case':<38} {'p50':>8} {'p99':>8} {'best':>8} {'p50':>7} {'p99':>7}"
              f" {'best':>7} {'errors':>6}")
    print(header)
    print("-" * len(header))
    summary = {}
    for case, _, _ in CASES:
        rounds = results.get((case, 1))
        if not rounds:
            continue
        each = [ns for r in rounds for ns in r.each_ns]
        summary[case] = (percentile(each, 0.5) / 1e3, percentile(each, 0.99) / 1e3,
                         min(r.elapsed_ns / r.requests for r in rounds) / 1e3,
                         sum(r.errors for r in rounds))
    floor = summary.get(FLOOR)
    for case, (p50, p99, best, errors) in summary.items():
        print(f"{labels[case]:<38} {p50:>8.0f} {p99:>8.0f} {best:>8.0f}"
              f" {x(p50, floor and floor[0]):>7} {x(p99, floor and floor[1]):>7}"
              f" {x(best, floor and floor[2]):>7} {errors:>6}")
    print()
    counts = [1] + args.threads
    print("Requests/s, best round (rate / C client's rate at the same thread count)")
    header = f"{'case':<38}" + "".join(f" {f'{t} thread' + ('s' if t > 1 else ''):>18}"
                                         for t in counts) + f" {'errors':>6}"
    print(header)
    print("-" * len(header))
    for case, label, kind in CASES:
        if kind != "threads" or (case, 1) not in results:
            continue
        cells, errors = [], 0
        for t in counts:
            rounds = results.get((case, t), [])
            rate = max((r.requests * 1e9 / r.elapsed_ns for r in rounds), default=None)
            base = max((r.requests * 1e9 / r.elapsed_ns for r in results.get((FLOOR, t), [])),
                       default=None)
            errors += sum(r.errors for r in rounds)
            cells.append(f" {rate:>9.0f} ({x(rate, base)})" if rate else f" {'-':>18}")
        print(f"{label:<38}" + "".join(f"{c:>19}" for c in cells) + f" {errors:>6}")
    print()
    if can is None:
        print("python-can is not installed: its row is left out")
    print(f"ack_responder answered {answered} requests; errors = requests without an accepting"
          f" answer within {TIMEOUT_S:.0f} s; python {sys.version.split()[0]};"
          f" python-can {can.__version__ if can else '-'}; {time.monotonic() - started:.0f} s")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default_bin = os.path.join(here, "..", "..", "build", "main", "tools", "bench")
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin-dir", default=default_bin,
                    help="where request_bench and ack_responder are"
                         " (default build/main/tools/bench)")
    ap.add_argument("--rounds", type=int, default=10, help="rounds (default 10)")
    ap.add_argument("--requests", type=int, default=200,
                    help="requests per case, thread count and round (default 200)")
    ap.add_argument("--threads", default="4,16",
                    help="thread counts besides 1, comma-separated, at most 16 (default 4,16)")
    args = ap.parse_args()
    args.threads = [int(t) for t in args.threads.split(",") if t]
    if min([args.rounds, args.requests] + args.threads) < 1 or max(args.threads + [1]) > 16 \
            or args.requests < max(args.threads + [1]):
        ap.error("--rounds and --requests positive, threads 1-16 and at most --requests")

    started = time.monotonic()
    responder = start_responder(os.path.join(args.bin_dir, "ack_responder"))
    try:
        cpp = CppCases(os.path.join(args.bin_dir, "request_bench"))
        problems = [c for c in cpp.checks if not c.endswith(" ok")]
        with quiet_stdout():
            for case, run in PY_CASES.items():
                if run(1, 1).errors:
                    problems.append(f"{case} mismatch")
        if problems:
            print("request_bench.py: requests not answered as expected:", file=sys.stderr)
            for problem in problems:
                print("  " + problem, file=sys.stderr)
            cpp.close()
            return 1
        order = [(case, 1) for case, _, _ in CASES
                 if case in PY_CASES or case in (FLOOR, "cxx.Request", "cxx.Handover")]
        order += [(case, t) for t in args.threads for case, _, kind in CASES
                  if kind == "threads" and (case, 1) in order]
        results = {}
        print(f"measuring {len(order)} cases, {args.rounds} rounds ...", file=sys.stderr,
              flush=True)
        with quiet_stdout():
            for _ in range(args.rounds):
                for case, threads in order:
                    if case in PY_CASES:
                        r = PY_CASES[case](threads, args.requests)
                    else:
                        r = cpp.run(case, threads, args.requests)
                    results.setdefault((case, threads), []).append(r)
        cpp.close()
    finally:
        answered = stop_responder(responder)
    print_table(results, args, answered, started)
    return 0


if __name__ == "__main__":
    sys.exit(main())
