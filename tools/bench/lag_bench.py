#!/usr/bin/env python3
"""Lag benchmark: how far behind each host-layer consumer is under a paced
flood, beside a C recvmmsg loop as the floor. Needs can0 (run it inside
tools/vcan-run):

    tools/vcan-run env PYTHONPATH=$PWD/build/main /usr/bin/python3 \\
        tools/bench/lag_bench.py [--frames N] [--rates R,R] [--rounds K]

A sender (C, compiled here with cc) writes N PRESSURE_READ frames of node 1
(CAN FD, identifier 0x101, 5 data bytes: instance 0, then the frame's
sequence number as a little-endian u32), a burst every --interval-us on an
absolute CLOCK_MONOTONIC schedule, so the rate is R frames/s. One consumer
at a time takes them: the C floor (recvmmsg on a raw CAN FD socket with the
8 MiB buffer vartel.Host asks for, in a process of its own) or a vartel.Host
in this process, through one of its calls. Per run:

  lag at end  when the consumer has the last frame (CLOCK_MONOTONIC) minus
              the frame's kernel arrival time (VartelMsg.index, the same
              instant on the steady clock; the C loop maps SO_TIMESTAMPNS);
  max lag     the largest (now - arrival) sampled during the run: once per
              batch (its first, oldest frame) for batch calls and the C loop,
              every --sample-th frame for the calls that give one frame;
  received    frames the consumer took (each sequence number once, else the
              run is not ok); dropped: what the Host counted (kernel + queue,
              + backlog for the backlog's callers; the C loop: SO_RXQ_OVFL);
              ok: received + dropped = sent, no duplicates;
  CPU         the consumer process's user + system time (for a Host: the
              engine's reader thread included) per frame received. Where
              the kernel counts CPU time in whole ticks (User-mode Linux:
              10 ms), the time the run took from a SCHED_IDLE loop counter
              instead, less the sender's own (a run of the sender alone).

Cases and rates take turns in every round; the table shows each case's best
round (counts adding up first, then the least lag at end) and lists the lag
at end of every round; CPU x C is the least CPU per frame of the case's
rounds over the C loop's least. See docs/benchmark.md.
"""
import argparse
import asyncio
import mmap
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import vartel

NODE_TYPE = "PRESSURE_READ"   # type 8, node-sent: identifier 8 << 5 | 1 = 0x101
NODE = 1
BATCH = 64                    # frames per recvmmsg: the C loop's, and vartel.Host's default
RCVBUF = 8 << 20              # the C loop's receive buffer: what vartel.Host asks for
KEEPS_UP_MS = 20.0            # the requirement: lag at the end under 20 ms, nothing lost

# The C sender and floor consumer, compiled by compile_c at the start of a run.
C_SOURCE_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lagc.c")


def compile_c(cc, workdir):
    exe = os.path.join(workdir, "lagc")
    done = subprocess.run([cc, "-O2", "-Wall", "-Wextra", "-o", exe, C_SOURCE_PATH],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True)
    if done.returncode != 0:
        sys.exit("lag_bench.py: %s failed:\n%s" % (cc, done.stdout))
    return exe


def cpu_ns():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return int((u.ru_utime + u.ru_stime) * 1e9)


def cpu_clock_is_exact():
    """False where the kernel counts CPU time in whole ticks (User-mode
    Linux: its scheduler clock is the jiffy counter, 10 ms)."""
    for _ in range(5):
        t0, w = time.process_time_ns(), time.perf_counter_ns()
        while time.perf_counter_ns() - w < 2_300_000:
            pass
        if (time.process_time_ns() - t0) % 1_000_000:
            return True
    return False


class OwnTime:
    """CPU from the kernel's accounting: this process's (rusage) for the
    Host cases, the C loop's own for the floor."""
    how = "user + system time of the consumer's process"

    def begin(self):
        return cpu_ns()

    def end(self, token, own_ns=None):
        return own_ns if own_ns is not None else cpu_ns() - token


class Soaker:
    """Where the accounting counts ticks: CPU time taken from a process at
    SCHED_IDLE that counts loops whenever nothing else runs (one CPU). What
    a run takes = its wall time x (1 - loops/s during it / loops/s idle);
    the sender's own share (a run of the sender alone) is taken off later."""
    how = ("CPU the run took from an idle-priority loop counter (the kernel counts CPU time"
           " in 10 ms ticks here), less the sender's own (the sender alone, median of rounds)")

    def __init__(self, exe, workdir):
        path = os.path.join(workdir, "soak")
        with open(path, "wb") as fh:
            fh.write(bytes(4096))
        self.proc = subprocess.Popen([exe, "soak", path], stdout=subprocess.PIPE,
                                     universal_newlines=True)
        if self.proc.stdout.readline().split() != ["ready"]:
            sys.exit("lag_bench.py: the idle loop did not start (status %s)" % self.proc.wait())
        with open(path, "r+b") as fh:
            self.map = mmap.mmap(fh.fileno(), 4096)
        self.idle = 0.0

    def count(self):
        return int.from_bytes(self.map[:8], "little"), time.monotonic_ns()

    def calibrate(self, seconds=0.3):
        """Loops per ns with nothing else to do; the best so far."""
        c0, t0 = self.count()
        time.sleep(seconds)
        c1, t1 = self.count()
        self.idle = max(self.idle, (c1 - c0) / (t1 - t0))

    def begin(self):
        return self.count()

    def end(self, token, own_ns=None):
        (c0, t0), (c1, t1) = token, self.count()
        return max(0.0, (t1 - t0) - (c1 - c0) / self.idle)

    def close(self):
        self.proc.kill()
        self.proc.wait()


def rx_dropped():
    """can0's own count of frames the kernel dropped before any socket."""
    try:
        with open("/sys/class/net/can0/statistics/rx_dropped") as fh:
            return int(fh.read())
    except OSError:
        return 0


class Sender:
    """lagc send, started before the consumer is set up; go() starts the
    flood, result() waits for its end."""

    def __init__(self, exe, frames, burst, interval_us):
        self.proc = subprocess.Popen([exe, "send", str(frames), str(burst), str(interval_us)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     universal_newlines=True, bufsize=1)
        if self.proc.stdout.readline().split() != ["ready"]:
            sys.exit("lag_bench.py: the sender did not start (status %s)" % self.proc.wait())
        self.done = None

    def go(self):
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()

    def result(self):
        """(sent, first write, last write, retries, rebased); blocks."""
        if self.done is None:
            word = self.proc.stdout.readline().split()
            if self.proc.wait() != 0 or len(word) != 6 or word[0] != "sent":
                raise RuntimeError("the sender failed (status %s)" % self.proc.returncode)
            self.done = tuple(int(w) for w in word[1:])
        return self.done


class Run:
    """What one consumer saw in one run."""

    def __init__(self, frames):
        self.n = frames
        self.seen = bytearray(frames)
        self.lag_end_ns = None      # None: the last frame never came
        self.max_lag_ns = 0
        self.progress = -1          # updated where the lag is sampled (the watchdog reads it)
        self.dropped = 0
        self.taken = self.dups = self.foreign = 0
        self.cpu_ns = 0
        self.sent = None
        self.cut = False            # the watchdog ended it

    def count(self):
        """From the consumer's marks: frames taken, duplicates (foreign
        frames were counted on the way)."""
        self.taken = self.n - self.seen.count(0)
        self.dups = sum(self.seen) - self.taken

    @property
    def ok(self):
        return (self.sent is not None and self.dups == 0 and self.foreign == 0
                and self.taken + self.dropped == self.sent[0])

    @property
    def cpu_per_frame(self):
        return self.cpu_ns / max(self.taken, 1)


# --------------------------------------------------------------------------
# The Python consumers. Each takes frames until the one numbered n - 1, marks
# every sequence number in run.seen and samples the lag; a watchdog stops it
# (stop()) if frames stop coming before that one.

def frame_step(run, mask):
    """(step, finish): step(m) counts one frame, samples the lag every
    mask + 1 frames and is true at the last one; finish() records the max
    lag. For the consumers that get one frame per step."""
    seen, n, last, mono = run.seen, run.n, run.n - 1, time.monotonic_ns
    max_lag = [0]

    def step(m):
        seq = m.pressure_read.pressure
        if seq < n:
            seen[seq] += 1
        else:
            run.foreign += 1
        if not seq & mask:
            lag = mono() - m.index
            if lag > max_lag[0]:
                max_lag[0] = lag
            run.progress = seq
        if seq == last:
            run.lag_end_ns = mono() - m.index
            return True
        return False

    def finish():
        run.max_lag_ns = max(max_lag[0], run.lag_end_ns or 0)
    return step, finish


def one_by_one(frames, run, mask):
    """The loop of the consumers that get one frame per step."""
    step, finish = frame_step(run, mask)
    try:
        for m in frames:
            if step(m):
                break
    finally:
        finish()


def batches(take, run):
    """The consumers that get a list per call."""
    seen, n, last, mono = run.seen, run.n, run.n - 1, time.monotonic_ns
    max_lag = 0
    try:
        while run.lag_end_ns is None:
            batch = take()
            now = mono()
            if not batch:
                continue
            lag = now - batch[0].index
            if lag > max_lag:
                max_lag = lag
            for m in batch:
                seq = m.pressure_read.pressure
                if seq < n:
                    seen[seq] += 1
                else:
                    run.foreign += 1
                if seq == last:
                    run.lag_end_ns = now - m.index
            run.progress = seq
    finally:
        run.max_lag_ns = max(max_lag, run.lag_end_ns or 0)


def results_of(call):
    """call(), again and again."""
    while True:
        yield call()


def case_receive(host, run, mask):
    one_by_one(results_of(host.receive), run, mask)


def case_messages(host, run, mask):
    one_by_one(host.messages(), run, mask)


def case_sub_receive(host, run, mask, sub):
    one_by_one(results_of(sub.receive), run, mask)


def case_sub_iter(host, run, mask, sub):
    one_by_one(sub, run, mask)


def case_sub_batch(host, run, mask, sub):
    batches(lambda: sub.receive_batch(BATCH * 16), run)


def case_aiter(host, run, mask, holder):
    async def consume():
        holder["task"] = asyncio.current_task()
        holder["loop"] = asyncio.get_running_loop()
        step, finish = frame_step(run, mask)
        # aiter subscribes when first asked for a frame: the flood starts
        # once that first step waits for its frame.
        frames = host.aiter(types=[NODE_TYPE], nodes=[NODE])
        first = asyncio.ensure_future(frames.__anext__())
        await asyncio.sleep(0)
        holder["go"]()
        m = await first
        try:
            while not step(m):
                try:
                    m = await frames.__anext__()   # what `async for` does
                except StopAsyncIteration:
                    break
        finally:
            finish()
    try:
        asyncio.run(consume())
    except asyncio.CancelledError:
        pass


# (key, label, what it reads from: "backlog" or "sub" or "aiter", function)
CASES = [
    ("c", "C recvmmsg loop (the floor)", None, None),
    ("receive", "Host.receive() loop", "backlog", case_receive),
    ("messages", "for m in Host.messages()", "backlog", case_messages),
    ("sub.receive", "Subscription.receive() loop", "sub", case_sub_receive),
    ("sub.iter", "for m in Subscription", "sub", case_sub_iter),
    ("sub.batch", "Subscription.receive_batch()", "sub", case_sub_batch),
    ("aiter", "async for m in Host.aiter()", "aiter", case_aiter),
]
FLOOR = "c"


def watch(sender, run, stop, idle_s):
    """Stops the consumer if, after the sender is done, no progress showed
    for idle_s (its last frame was lost, or it is stuck), or at once if the
    sender failed (the main thread then reads its failure)."""
    try:
        sender.result()
    except RuntimeError:
        run.cut = True
        stop()
        return
    seen, still = run.progress, time.monotonic()
    while run.lag_end_ns is None:
        time.sleep(0.1)
        if run.progress != seen:
            seen, still = run.progress, time.monotonic()
        elif time.monotonic() - still > idle_s:
            run.cut = True
            stop()
            return


def run_python(case, exe, args, rate, meter):
    key, _, source, consume = case
    burst = max(1, round(rate * args.interval_us / 1e6))
    run = Run(args.frames)
    sender = Sender(exe, args.frames, burst, args.interval_us)
    host = vartel.Host("can0")
    extra, holder, stats, token = (), {}, [], []
    if source == "sub":
        extra = (host.subscribe(types=[NODE_TYPE], nodes=[NODE]),)
    elif source == "aiter":
        extra = (holder,)

    def stop():
        stats.append(host.stats)
        if source == "aiter":
            holder["loop"].call_soon_threadsafe(holder["task"].cancel)
        else:
            host.close()
    dog = threading.Thread(target=watch, args=(sender, run, stop, args.idle_s),
                           daemon=True)
    drops0 = rx_dropped()

    def go():
        token.append(meter.begin())
        sender.go()
        dog.start()
    if source == "aiter":
        holder["go"] = go
    else:
        go()
    try:
        consume(host, run, args.sample - 1, *extra)
    except vartel.Closed:
        pass
    run.cpu_ns = meter.end(token[0])
    dog.join()                  # it has read the sender's result
    run.sent = sender.result()
    s = stats[0] if stats else host.stats
    host.close()
    run.dropped = s.dropped_kernel + s.dropped_queue
    if source == "backlog":
        run.dropped += s.dropped_backlog
    run.backlog_dropped = s.dropped_backlog if source != "backlog" else 0
    run.if_dropped = rx_dropped() - drops0
    run.count()
    return run


def run_c(exe, args, rate, meter):
    burst = max(1, round(rate * args.interval_us / 1e6))
    run = Run(args.frames)
    sender = Sender(exe, args.frames, burst, args.interval_us)
    recv = subprocess.Popen([exe, "recv", str(args.frames), str(int(args.idle_s * 1000))],
                            stdout=subprocess.PIPE, universal_newlines=True)
    if recv.stdout.readline().split() != ["ready"]:
        sys.exit("lag_bench.py: the C loop did not start (status %s)" % recv.wait())
    drops0 = rx_dropped()
    token = meter.begin()
    sender.go()
    word = recv.stdout.readline().split()
    if recv.wait() != 0 or len(word) != 8 or word[0] != "result":
        sys.exit("lag_bench.py: the C loop failed (status %s)" % recv.returncode)
    taken, run.dups, run.foreign, run.dropped, lag_end, max_lag, own = map(int, word[1:])
    run.cpu_ns = meter.end(token, own)
    run.sent = sender.result()
    run.taken = taken
    run.lag_end_ns = lag_end if lag_end >= 0 else None
    run.max_lag_ns = max_lag
    run.backlog_dropped = 0
    run.if_dropped = rx_dropped() - drops0
    return run


def run_sender_alone(exe, args, rate, meter):
    """What the sender alone takes (Soaker): its wall time's share."""
    sender = Sender(exe, args.frames, max(1, round(rate * args.interval_us / 1e6)),
                    args.interval_us)
    token = meter.begin()
    sender.go()
    sender.result()
    return meter.end(token)


# --------------------------------------------------------------------------
# Table.

def ms(ns):
    return "%.1f" % (ns / 1e6) if ns is not None else "lost"


def kept_up(r):
    return (r.ok and r.dropped == 0 and r.lag_end_ns is not None
            and r.lag_end_ns < KEEPS_UP_MS * 1e6)


def best_of(runs):
    return min(runs, key=lambda r: (not r.ok, r.lag_end_ns is None, r.lag_end_ns or 0))


def print_table(args, results, started, meter, alone):
    print("Consumer lag under a paced flood: %d PRESSURE_READ frames (CAN FD, node 1) per run,"
          " a burst every %d us, %d rounds, cases and rates taking turns"
          % (args.frames, args.interval_us, args.rounds))
    print("lag at end: the consumer has the last frame, minus its kernel arrival;"
          " max lag: sampled every %d frames or per batch" % args.sample)
    print("CPU: %s; CPU x C: least per frame of the case's rounds over the C loop's least"
          % meter.how)
    labels = {k: label for k, label, _, _ in CASES}
    for rate in args.rates:
        burst = max(1, round(rate * args.interval_us / 1e6))
        runs = {k: rs for (r, k), rs in results.items() if r == rate}
        achieved = [r.sent[0] * 1e9 / max(r.sent[2] - r.sent[1], 1)
                    for rs in runs.values() for r in rs]
        print()
        print("paced %d frames/s (%d every %d us): the sender wrote %.0f-%.0f frames/s%s"
              % (rate, burst, args.interval_us, min(achieved), max(achieved),
                 "; the sender alone took %s us of CPU per frame"
                 % "/".join("%.1f" % (a / args.frames / 1e3) for a in alone[rate])
                 if rate in alone else ""))
        header = ("%-30s %-24s %8s %8s %8s %7s %5s %7s %9s %7s"
                  % ("case", "rounds: lag at end ms", "lag end", "max lag", "received",
                     "dropped", "ok", "kept up", "CPU/frame", "CPU x C"))
        print(header)
        print("-" * len(header))
        floor = min((r.cpu_per_frame for r in runs.get(FLOOR, [])), default=None)
        for key, label, _, _ in CASES:
            rs = runs.get(key)
            if not rs:
                continue
            b = best_of(rs)
            cpu = min(r.cpu_per_frame for r in rs)
            print("%-30s %-24s %8s %8s %8d %7d %5s %7s %7.1fus %7s"
                  % (label, " ".join(ms(r.lag_end_ns) for r in rs), ms(b.lag_end_ns),
                     ms(b.max_lag_ns), b.taken, b.dropped,
                     "%d/%d" % (sum(r.ok for r in rs), len(rs)),
                     "%d/%d" % (sum(kept_up(r) for r in rs), len(rs)), cpu / 1e3,
                     "%.2fx" % (cpu / floor) if floor else "-"))
        behind = ["%s (%d/%d)" % (labels[k], sum(kept_up(r) for r in runs[k]), len(runs[k]))
                  for k, _, _, _ in CASES if k in runs and not all(kept_up(r) for r in runs[k])]
        print("kept up in every round (lag at end < %.0f ms, nothing dropped, counts adding up):"
              " %s" % (KEEPS_UP_MS, "every case" if not behind
                       else "all but " + ", ".join(behind)))
    notes = []
    for (rate, key), rs in sorted(results.items()):
        for k, r in enumerate(rs, 1):
            what = []
            if r.dups or r.foreign:
                what.append("%d duplicates, %d foreign frames" % (r.dups, r.foreign))
            if r.cut:
                what.append("stopped %.0f s after its last progress" % args.idle_s)
            if r.backlog_dropped:
                what.append("the backlog (not read) dropped %d" % r.backlog_dropped)
            if r.if_dropped:
                what.append("can0 itself dropped %d" % r.if_dropped)
            if r.sent and r.sent[3]:
                what.append("the sender's writes waited %d times (ENOBUFS)" % r.sent[3])
            if what:
                notes.append("  %d frames/s, %s, round %d: %s"
                             % (rate, labels[key], k, "; ".join(what)))
    restarts = [r.sent[4] for rs in results.values() for r in rs if r.sent]
    if any(restarts):
        notes.append("  the sender fell more than 20 bursts behind its schedule (and started it"
                     " again from then) %d times in %d of %d runs"
                     % (sum(restarts), sum(1 for x in restarts if x), len(restarts)))
    if notes:
        print()
        print("notes:")
        print("\n".join(notes))
    print()
    print("python %s; vartel %s; %.0f s" % (sys.version.split()[0], vartel.__version__,
                                           time.monotonic() - started))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--frames", type=int, default=10000, help="frames per run (10000)")
    ap.add_argument("--rates", default="5000,10000",
                    help="frames/s, comma-separated (5000,10000)")
    ap.add_argument("--interval-us", type=int, default=1000,
                    help="us between the sender's bursts (1000)")
    ap.add_argument("--rounds", type=int, default=3, help="rounds (3)")
    ap.add_argument("--sample", type=int, default=32,
                    help="frame-at-a-time consumers read the clock every SAMPLE frames,"
                         " a power of two (32)")
    ap.add_argument("--idle-s", type=float, default=2.0,
                    help="stop a consumer that got nothing for this long after the"
                         " sender ended (2)")
    ap.add_argument("--cases", default=",".join(k for k, _, _, _ in CASES),
                    help="which cases, comma-separated (all)")
    ap.add_argument("--cc", default=shutil.which("cc") or "cc", help="C compiler")
    args = ap.parse_args()
    args.rates = [int(r) for r in args.rates.split(",") if r]
    keys = [k for k in args.cases.split(",") if k]
    known = {k for k, _, _, _ in CASES}
    if (min([args.frames, args.rounds, args.interval_us] + args.rates) < 1
            or args.sample < 1 or args.sample & (args.sample - 1) or set(keys) - known):
        ap.error("positive numbers, --sample a power of two, cases among %s"
                 % ", ".join(sorted(known)))
    try:
        return measure(args, keys)
    except RuntimeError as e:
        sys.exit("lag_bench.py: %s" % e)


def measure(args, keys):
    started = time.monotonic()
    vartel.route_logging()
    with tempfile.TemporaryDirectory(prefix="lag-bench-") as workdir:
        exe = compile_c(args.cc, workdir)
        meter = OwnTime() if cpu_clock_is_exact() else Soaker(exe, workdir)
        cases = [c for c in CASES if c[0] in keys]
        results, alone = {}, {}
        print("measuring %d cases at %d rates, %d rounds ..."
              % (len(cases), len(args.rates), args.rounds), file=sys.stderr, flush=True)
        try:
            for _ in range(args.rounds):
                if isinstance(meter, Soaker):
                    meter.calibrate()
                for rate in args.rates:
                    if isinstance(meter, Soaker):
                        alone.setdefault(rate, []).append(
                            run_sender_alone(exe, args, rate, meter))
                    for case in cases:
                        if case[0] == FLOOR:
                            r = run_c(exe, args, rate, meter)
                        else:
                            r = run_python(case, exe, args, rate, meter)
                        results.setdefault((rate, case[0]), []).append(r)
        finally:
            if isinstance(meter, Soaker):
                meter.close()
    for (rate, _), rs in results.items():
        if rate in alone:
            for r in rs:
                r.cpu_ns = max(0.0, r.cpu_ns - statistics.median(alone[rate]))
    print_table(args, results, started, meter, alone)
    return 0


if __name__ == "__main__":
    sys.exit(main())
