#!/usr/bin/env python3
"""In-process simulated bus beside vcan: the same Host calls against
vartel-sim's nodes 1-4 in this process (vartel.SimBus) and against
vartel-sim on can0, cases taking turns round by round. Needs can0 for the
vcan side (run it inside tools/vcan-run; without can0 only the in-process
side runs):

    tools/vcan-run env PYTHONPATH=$PWD/build/main VARTEL_SIM=$PWD/build/main/sim/vartel-sim \\
        /usr/bin/python3 tools/bench/sim_bus_bench.py [--seconds S] [--rounds N]

Cases:
  round trip   one thread: a DELAY request until its ACKNOWLEDGE; the
               median time of a request (us)
  4 threads    requests per second from 4 threads, one node each
  flood        a Host sends 20,000 HEARTBEAT frames to node 1 without
               waiting; a second Host on the bus counts them and node 1's
               STATUS answers: frames per second seen by that Host
  idle CPU     nodes 1-4 with their default sensors for 2 s: CPU of the
               process playing the nodes, as a share of one CPU
The table gives each case's best round and the in-process value as a ratio
of vcan's (for times: vcan's time / in-process time, so both ratios read
"times faster").
"""
import argparse
import os
import statistics
import sys
import threading
import time

import vavazuve

import vartel
from vartel.pytest_plugin import Fleet, interface_exists

FLOOD_FRAMES = 20000
OPTIONS = {"nodes": "1-4", "sensors_off": True}


def round_trip_us(host, seconds):
    node = host.node(1)
    times = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t = time.perf_counter()
        node.delay(0)
        times.append(time.perf_counter() - t)
    return statistics.median(times) * 1e6


def threaded_rate(host, seconds):
    counts = [0] * 4
    end = time.monotonic() + seconds

    def work(k):
        node = host.node(1 + k)
        while time.monotonic() < end:
            node.delay(0)
            counts[k] += 1

    workers = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return sum(counts) / seconds


def flood_rate(fleet, _seconds):
    sender, observer = fleet.host(), fleet.host(queue_size=1 << 17)
    sub = observer.subscribe(types=["HEARTBEAT", "STATUS"])
    msg = vavazuve.VartelMsg()
    msg.type = vavazuve.HEARTBEAT
    want = 2 * FLOOD_FRAMES
    seen = 0
    t = time.perf_counter()

    def send():
        for _ in range(FLOOD_FRAMES):
            while True:
                try:
                    sender.send(msg, 1)
                    break
                except vartel.BusError:  # ENOBUFS on vcan: the queue is full
                    time.sleep(0.0001)

    writer = threading.Thread(target=send)
    writer.start()
    while seen < want:
        batch = sub.receive_batch(4096, 2.0)
        if not batch:
            break
        seen += len(batch)
    elapsed = time.perf_counter() - t
    writer.join()
    sub.close()
    sender.close()
    observer.close()
    return seen / elapsed


def cpu_share(fleet, seconds):
    pid = fleet.process_id

    def ticks():
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])

    start, t = ticks(), time.monotonic()
    time.sleep(seconds)  # the case: idle time
    return (ticks() - start) / os.sysconf("SC_CLK_TCK") / (time.monotonic() - t)


CASES = [
    ("round trip", "us", round_trip_us, "host"),
    ("4 threads", "req/s", threaded_rate, "host"),
    ("flood", "frames/s", flood_rate, "fleet"),
    ("idle CPU", "of a CPU", cpu_share, "idle"),
]


def measure(case, interface, seconds):
    _, _, fn, takes = case
    options = dict(OPTIONS)
    if takes == "idle":
        options = {"nodes": "1-4"}  # default sensor rates
    fleet = Fleet(options, interface)
    try:
        if takes == "host":
            return fn(fleet.host(), seconds)
        return fn(fleet, 2.0 if takes == "idle" else seconds)
    finally:
        fleet.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=2.0, help="per case and round (default 2)")
    ap.add_argument("--rounds", type=int, default=3, help="rounds (default 3)")
    args = ap.parse_args()
    sides = [("in-process", None)]
    if interface_exists("can0"):
        sides.append(("vcan", "can0"))
    else:
        print("sim_bus_bench: no can0, the in-process side only", file=sys.stderr)
    best = {}
    for r in range(args.rounds):
        for case in CASES:
            for side, interface in sides:
                value = measure(case, interface, args.seconds)
                lower_is_better = case[1] in ("us", "of a CPU")
                key = (case[0], side)
                if key not in best or (value < best[key] if lower_is_better else value > best[key]):
                    best[key] = value
                print("round %d %-10s %-10s %.6g %s" % (r + 1, case[0], side, value, case[1]),
                      file=sys.stderr)
    print("| case | in-process | vcan | in-process vs vcan |")
    print("|---|---|---|---|")
    for name, unit, _, _ in CASES:
        inproc = best[(name, "in-process")]
        vcan = best.get((name, "vcan"))
        if vcan is None:
            ratio = "-"
        elif unit == "of a CPU":
            ratio = "%.2f of vcan's" % (inproc / vcan) if vcan else "-"
        elif unit == "us":
            ratio = "%.1fx faster" % (vcan / inproc)
        else:
            ratio = "%.1fx" % (inproc / vcan)
        fmt = "%.4f %s" if unit == "of a CPU" else "%.0f %s"
        print("| %s | %s | %s | %s |" % (name, fmt % (inproc, unit),
                                          "-" if vcan is None else fmt % (vcan, unit), ratio))


if __name__ == "__main__":
    main()
