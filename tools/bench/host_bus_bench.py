#!/usr/bin/env python3
"""Host-layer benchmark: requests per second through the native engine on
can0 against the same Host over python-can's `socketcan` bus on can0
(Host(bus=can.Bus(...))), with 1 and 4 requesting threads, against the
simulator's nodes 1-4. Needs can0 (run it inside tools/vcan-run):

    tools/vcan-run env PYTHONPATH=$PWD/build/main VARTEL_SIM=$PWD/build/main/sim/vartel-sim \\
        /usr/bin/python3 tools/bench/host_bus_bench.py [--seconds S] [--rounds N]

Each request is a TONE write answered by its ACKNOWLEDGE (matched by tag).
The cases take turns round by round; the table gives each case's best
round and the python-can bus as a ratio of the native engine's rate.
"""
import argparse
import os
import subprocess
import sys
import threading
import time

import can

import vartel


def rate(host, threads, seconds):
    counts = [0] * threads
    end = time.monotonic() + seconds

    def work(k):
        node = host.node(1 + k % 4)
        while time.monotonic() < end:
            node.tone_write(0, 440, 0)
            counts[k] += 1

    workers = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return sum(counts) / seconds


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=3.0, help="per case and round (default 3)")
    ap.add_argument("--rounds", type=int, default=3, help="rounds (default 3)")
    args = ap.parse_args()
    sim_path = os.environ.get("VARTEL_SIM", "build/main/sim/vartel-sim")
    sim = subprocess.Popen([sim_path, "--nodes", "1-4", "--sensors-off"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           universal_newlines=True)
    if "ready" not in sim.stdout.readline():
        sys.exit("host_bus_bench: the simulator did not start")
    bus = can.Bus(interface="socketcan", channel="can0", fd=True)
    best = {}
    try:
        for r in range(args.rounds):
            for threads in (1, 4):
                for name in ("native engine", "python-can socketcan bus"):
                    host = (vartel.Host("can0", timeout=2.0) if name == "native engine"
                            else vartel.Host(bus=bus, timeout=2.0))
                    with host:
                        got = rate(host, threads, args.seconds)
                    key = (threads, name)
                    best[key] = max(best.get(key, 0.0), got)
                    print("round %d: %-26s %d thread(s): %6.0f requests/s"
                          % (r + 1, name, threads, got), file=sys.stderr)
    finally:
        bus.shutdown()
        sim.terminate()
        sim.wait(timeout=30)
    print("| threads | native engine | python-can socketcan bus | ratio |")
    print("|---|---|---|---|")
    for threads in (1, 4):
        native = best[threads, "native engine"]
        pcan = best[threads, "python-can socketcan bus"]
        print("| %d | %.0f req/s | %.0f req/s | %.2f |" % (threads, native, pcan, pcan / native))


if __name__ == "__main__":
    main()
