#!/usr/bin/env python3
"""Recording benchmark: `vartel record` against `candump -L` under the same
flood, as ratios from one run. Needs can0 (run it inside tools/vcan-run):

    tools/vcan-run env PYTHONPATH=$PWD/build/main /usr/bin/python3 \\
        tools/bench/record_bench.py [--frames N] [--rounds R] [--burst B] [--gap-ms G]

Per round, candump -L and vartel record both listen on can0; can-utils'
cangen then writes N CAN FD frames (B frames every G ms; --gap-ms 0: as fast
as it can, waiting when the interface's queue is full). Once the writer is
done and both files have stopped growing, both are stopped with SIGINT and
their lines are counted: lost = N - lines. CPU is each recorder's own (user
+ system, from /proc at its end) divided by the frames it wrote. Rounds take
turns; the table gives every round and the best one (fewest lost, then least
CPU). record's own summary line (frames, drops counted by the kernel and its
queue) is shown beside.
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

TICKS_S = os.sysconf("SC_CLK_TCK")


def cpu_s(pid):
    with open("/proc/%d/stat" % pid) as fh:
        fields = fh.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS_S   # utime, stime


def lines_in(path):
    with open(path, "rb") as fh:
        return sum(1 for _ in fh)


def settle(paths, quiet_s=1.0, limit_s=120.0):
    """Waits until no file has grown for quiet_s."""
    sizes = None
    still = time.monotonic()
    end = still + limit_s
    while time.monotonic() < end:
        now = [os.path.getsize(p) for p in paths]
        if now != sizes:
            sizes, still = now, time.monotonic()
        elif time.monotonic() - still >= quiet_s:
            return
        time.sleep(0.1)


def stop(proc):
    """SIGINT, then its CPU seconds just before it exits (read while it
    still runs: after SIGINT the process may need a moment to flush)."""
    used = cpu_s(proc.pid)
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    return used


def one_round(args, workdir, k):
    theirs = os.path.join(workdir, "candump-%d.log" % k)
    ours = os.path.join(workdir, "record-%d.log" % k)
    with open(theirs, "wb") as out:
        dump = subprocess.Popen(["candump", "-L", "can0"], stdout=out)
    rec = subprocess.Popen([sys.executable, "-m", "vartel", "record", "-o", ours,
                            "--allow-drops"], stderr=subprocess.PIPE, universal_newlines=True)
    assert "recording" in rec.stderr.readline()
    time.sleep(0.5)   # candump has no ready line: give it time to bind
    gen = ["cangen", "can0", "-f", "-I", "021", "-L", "f", "-D", "i", "-n", str(args.frames),
           "-c", str(args.burst), "-g", str(args.gap_ms)]
    if args.gap_ms == 0:
        gen += ["-p", "10"]
    start = time.monotonic()
    subprocess.run(gen, check=True)
    written_s = time.monotonic() - start
    settle([theirs, ours])
    cpu_theirs = stop(dump)
    cpu_ours = stop(rec)
    summary = rec.stderr.read().strip().splitlines()
    n_theirs, n_ours = lines_in(theirs), lines_in(ours)
    os.unlink(theirs)
    os.unlink(ours)
    return {
        "rate": args.frames / written_s,
        "candump": (args.frames - n_theirs, cpu_theirs / max(n_theirs, 1)),
        "record": (args.frames - n_ours, cpu_ours / max(n_ours, 1)),
        "summary": summary[-1] if summary else "",
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--frames", type=int, default=100000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--burst", type=int, default=10, help="frames per write burst")
    ap.add_argument("--gap-ms", type=float, default=1.0, help="ms between bursts (0: flood)")
    args = ap.parse_args()
    start = time.monotonic()
    with tempfile.TemporaryDirectory(dir=os.getcwd(), prefix=".record-bench-") as workdir:
        rounds = [one_round(args, workdir, k) for k in range(args.rounds)]
    print("Recording under a flood: %d CAN FD frames from cangen, %d every %g ms, %d rounds"
          % (args.frames, args.burst, args.gap_ms, args.rounds))
    print("%-6s %12s  %-26s %-26s %s" % ("round", "frames/s", "candump -L: lost, CPU/frame",
                                         "vartel record: lost, CPU", "record's summary"))
    for k, r in enumerate(rounds, 1):
        print("%-6d %12.0f  %8d %12.2f us    %8d %12.2f us    %s"
              % (k, r["rate"], r["candump"][0], r["candump"][1] * 1e6, r["record"][0],
                 r["record"][1] * 1e6, r["summary"]))
    best = min(rounds, key=lambda r: (r["record"][0], r["record"][1]))
    their_best = min(rounds, key=lambda r: (r["candump"][0], r["candump"][1]))
    print("best rounds: record lost %d at %.2fx candump's CPU per frame; candump lost %d"
          % (best["record"][0], best["record"][1] / max(their_best["candump"][1], 1e-12),
             their_best["candump"][0]))
    print("python %s; %.0f s" % (sys.version.split()[0], time.monotonic() - start))


if __name__ == "__main__":
    main()
