#!/usr/bin/env python3
"""Trace benchmark: `vartel decode` against python-can's log reader on one
generated candump log, as ratios from one run. Needs no CAN.

    PYTHONPATH=build/main /usr/bin/python3 tools/bench/decode_bench.py [--lines N]

Every case runs in a process of its own, the cases taking turns round by
round; the table gives each case's best round: lines per CPU-second (user +
system of that process), its peak resident memory, and the time from start
to its first line of output (decode only; python-can's reader prints
nothing). The log holds what a busy fleet sends: status frames of every
node-sent type, with valid payloads, from 8 nodes.
"""
import argparse
import os
import random
import subprocess
import sys
import tempfile
import time

import vavazuve as vz
from vartel import protocol
from vartel.host import T
from vartel.io import candump

CASES = [
    # (name, command builder, prints lines)
    ("python-can CanutilsLogReader (parse only)",
     lambda log: [sys.executable, "-c",
                  "import can, sys\nn = 0\nfor m in can.CanutilsLogReader(sys.argv[1]):\n"
                  "    n += 1\nprint(n)", log], False),
    ("vartel decode (text)", lambda log: [sys.executable, "-m", "vartel", "decode", log], True),
    ("vartel decode --json", lambda log: [sys.executable, "-m", "vartel", "decode", "--json",
                                          log], True),
    ("vartel decode --csv", lambda log: [sys.executable, "-m", "vartel", "decode", "--csv",
                                         log], True),
]


def make_log(path, lines, seed=1):
    """A candump -L log of `lines` frames of node-sent types."""
    rnd = random.Random(seed)
    kinds = [c for c in protocol.COMMANDS if c.direction == "node_to_host"]
    samples = []
    for cmd in kinds:
        for k in range(4):
            m = vz.VartelMsg()
            m.type = T(cmd.code)
            view = memoryview(m)
            # payload bytes: small values keep floats finite and enums valid
            for i in range(18, 18 + 28):
                view[i] = rnd.randrange(0, 4)
            can_id, data = protocol.encode(m, 1 + k)
            samples.append((can_id, data))
    t = 1700000000000000000
    with open(path, "w") as out:
        for i in range(lines):
            can_id, data = samples[i % len(samples)]
            t += 97000
            out.write(candump.format_log_line(t, "can0", can_id, data, True, 0) + "\n")


def run_case(argv):
    """(cpu seconds, peak RSS bytes, seconds to the first output byte, lines out)."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            bufsize=0)
    first = proc.stdout.read(1)
    first_s = time.monotonic() - start if first else float("nan")
    lines = first.count(b"\n")
    while True:
        chunk = proc.stdout.read(1 << 20)
        if not chunk:
            break
        lines += chunk.count(b"\n")
    _, status, usage = os.wait4(proc.pid, 0)
    if status != 0:
        raise SystemExit("case failed (%s): %s" % (status, " ".join(argv[:4])))
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss * 1024, first_s, lines


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--lines", type=int, default=1000000, help="log lines (default 1000000)")
    ap.add_argument("--rounds", type=int, default=3, help="rounds (default 3)")
    ap.add_argument("--log", help="use this log instead of generating one")
    args = ap.parse_args()
    tmp = None
    log = args.log
    if log is None:
        tmp = tempfile.TemporaryDirectory()
        log = os.path.join(tmp.name, "flood.log")
        print("generating %d lines ..." % args.lines, file=sys.stderr)
        make_log(log, args.lines)
    size = os.path.getsize(log)
    best = {}
    for r in range(args.rounds):
        for name, build, _ in CASES:
            cpu, rss, first, out = run_case(build(log))
            print("round %d  %-42s %6.2f s CPU  %6.1f MB" % (r + 1, name, cpu, rss / 1e6),
                  file=sys.stderr)
            prev = best.get(name)
            if prev is None or cpu < prev[0]:
                best[name] = (cpu, rss, first, out)
    base = best[CASES[0][0]][0]
    print("\nlog: %d lines, %.1f MB; best of %d rounds\n" % (args.lines, size / 1e6,
                                                             args.rounds))
    print("| case | lines per CPU-s | x python-can | peak RSS | first line after |")
    print("|---|---|---|---|---|")
    for name, _, prints in CASES:
        cpu, rss, first, _ = best[name]
        print("| %s | %s | %.2f | %.0f MB | %s |" % (
            name, "{:,.0f}".format(args.lines / cpu), base / cpu, rss / 1e6,
            "%.3f s" % first if prints else "-"))
    if tmp is not None:
        tmp.cleanup()


if __name__ == "__main__":
    main()
