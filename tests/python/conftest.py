"""Shared fixtures: the module under test, a bus client and an independent
raw SocketCAN peer on can0.

Tests that need the bus use the `bus` or `peer` fixtures. Without CAN they
skip, unless VAVAZUVE_REQUIRE_CAN=1 (set by tools/test-all inside the test
VM), where a missing can0 is a failure.

Tests marked `nocan_heavy` need no CAN and run long (thousands of generated
examples): a runner may run them on the host at native speed and deselect
them inside a guest with `-m "not nocan_heavy"`. Without a selection they
run with the rest.

Tests of the programs built over the native modules (the command line,
traces, plots, the monitor, the simulator, mypy's view of the stubs) carry
the marker `tools`, set here by file: the sanitizer build's run in its
emulated VM leaves them out (they spend their time in subprocesses and
pure Python) and runs the rest, where the native code is.

Two variables split one suite between a host without CAN and a guest with
it: with VARTEL_CAN_SKIPS=FILE, every test that skipped for want of can0 is
written to FILE (one node id a line); with VARTEL_ONLY_TESTS=FILE, only the
tests listed in FILE run (the others are deselected).

VARTEL_SHARD=I/N splits what is left between N runs (guests) side by side:
this run keeps every N-th test from the I-th on (1 <= I <= N), in
collection order, so each shard gets a share of every file; a file whose
tests build on each other sets SHARD_WHOLE = True and runs whole in one.

Habits the helpers below keep:
- A test waits for a condition, never for a fixed time: wait_for(predicate,
  timeout_s, what) polls and fails naming `what`. A sleep stays only where
  time passing is the scenario (a timeout or a pace under test), with a
  comment saying so.
- A test's helper threads run through the `threads` fixture (or `with
  Threads() as threads:` in a helper function): what a thread raised is
  raised in the test, by the worker's result() or at the test's end. An
  exception that ends any other thread unseen fails the test too
  (pyproject.toml turns pytest's warning about it into an error).
- Shared fixtures: `peer` (a raw socket on can0), `bus` (an opened
  Vartel), `host` (a vartel.Host on can0), `sims` and `sim` (simulators),
  `vcan_link` (a throwaway vcan of the test's own), `link_lab` (can0
  itself replaced, put back afterwards).
"""
import contextlib
import itertools
import os
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
import warnings

import pytest

import vavazuve

# Hypothesis keeps its example database and caches in build/hypothesis, not
# in the tree: they are this machine's state, and newer releases prune them.
try:
    import hypothesis.configuration
except ImportError:  # (the files that use it then fail to import, by name)
    pass
else:
    hypothesis.configuration.set_hypothesis_home_dir(os.path.join(
        os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "build", "hypothesis"))

CAN_IFACE = "can0"
CANFD_FRAME = struct.Struct("=IBBBB64s")  # id, len, flags, res0, res1, data
CAN_FRAME = struct.Struct("=IB3x8s")  # id, len, pad/res, data
CAN_EFF_FLAG = 0x80000000

# Run with the sanitizer runtime preloaded (tools/run-suites' asan entry):
# memory and time are the sanitizer's, not the code's (freed memory is held
# in quarantine; in the emulated VM every call costs many times its time).
UNDER_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")


TOOL_TEST_FILES = ("test_tools_", "test_traces", "test_plot", "test_monitor", "test_sim_",
                   "test_api_typing", "test_docs")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "nocan_heavy: long run that needs no CAN (may run outside the CAN guest)")
    config.addinivalue_line(
        "markers", "tools: a test of the programs over the native modules (set by file)")
    config.addinivalue_line(
        "markers", "slow: runs for tens of seconds by design (-m 'not slow' for a quick run; "
        "tools/test-all runs it)")


def pytest_collection_modifyitems(config, items):
    for item in items:
        if os.path.basename(str(item.fspath)).startswith(TOOL_TEST_FILES):
            item.add_marker(pytest.mark.tools)
    only = os.environ.get("VARTEL_ONLY_TESTS")
    if only:
        with open(only) as fh:
            wanted = set(line.rstrip("\n") for line in fh if line.strip())
        kept = [item for item in items if item.nodeid in wanted]
        config.hook.pytest_deselected(items=[item for item in items if item.nodeid not in wanted])
        items[:] = kept
    shard = os.environ.get("VARTEL_SHARD")
    if shard:
        index, count = parse_shard(shard)
        kept = shard_items(items, count)[index - 1]
        chosen = set(map(id, kept))
        config.hook.pytest_deselected(items=[item for item in items if id(item) not in chosen])
        items[:] = kept


def shard_items(items, count):
    """Splits items into count lists, the same way in every shard: every
    count-th test to each, except that a file setting SHARD_WHOLE = True
    (its tests build on each other, e.g. one session per document) goes
    whole to the shard that has fewest tests so far."""
    loose, whole = [], {}
    for item in items:
        if getattr(getattr(item, "module", None), "SHARD_WHOLE", False):
            whole.setdefault(str(item.fspath), []).append(item)
        else:
            loose.append(item)
    shards = [loose[k::count] for k in range(count)]
    for group in sorted(whole.values(), key=len, reverse=True):
        min(shards, key=len).extend(group)
    return shards


def parse_shard(text):
    """'I/N' -> (I, N), with 1 <= I <= N."""
    try:
        index, count = (int(part) for part in text.split("/"))
    except ValueError:
        index = count = 0
    if not 1 <= index <= count:
        raise pytest.UsageError("VARTEL_SHARD=%r: want I/N with 1 <= I <= N" % text)
    return index, count


# With VARTEL_REQUIRE_DEPS=1 (tools/run-suites: every matrix entry installs
# python-can, matplotlib, numpy, mypy and the tools of tools/setup), a test
# that skips for want of one of them fails instead: a matrix entry that
# lost a dependency must not pass by testing less.
MISSING_DEPENDENCY = re.compile(
    r"could not import|cannot be imported|not importable|not installed|^no (tmux|tshark)\b")


def _missing_dependency_skip(report):
    if os.environ.get("VARTEL_REQUIRE_DEPS") != "1" or not report.skipped:
        return
    reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
    reason = re.sub(r"^Skipped: ", "", str(reason))
    if MISSING_DEPENDENCY.search(reason):
        report.outcome = "failed"
        report.longrepr = "a dependency is missing (VARTEL_REQUIRE_DEPS=1): %s" % reason


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    _missing_dependency_skip(outcome.get_result())


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    outcome = yield
    _missing_dependency_skip(outcome.get_result())


def pytest_runtest_logreport(report):
    path = os.environ.get("VARTEL_CAN_SKIPS")
    if not path or not report.skipped or not isinstance(report.longrepr, tuple):
        return
    if CAN_SKIP_MARK in str(report.longrepr[2]):
        with open(path, "a") as fh:
            fh.write(report.nodeid + "\n")


def needs_shortcut(name):
    """Skips a test of what one of the binding's shortcuts through private
    layout guarantees (python/shortcuts.h) where that shortcut is not in
    effect: on pybind11/Python pairs it was not tested on, the plain path
    has pybind11's own behaviour. test_shortcuts.py checks that it is in
    effect on every tested pair."""
    import vartel._native  # noqa: PLC0415 - only the test files that use it load the package
    active = bool(vartel._native.shortcuts()[name])
    return pytest.mark.skipif(not active, reason="shortcut %s not in effect with this "
                              "pybind11/Python: pybind11's plain path" % name)


CAN_SKIP_MARK = "[no can0]"


def can_unavailable_reason():
    try:
        s = socket.socket(socket.PF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
    except OSError as e:
        return "%s no SocketCAN in this kernel: %s" % (CAN_SKIP_MARK, e)
    try:
        s.bind((CAN_IFACE,))
    except OSError as e:
        return "%s %s not available: %s" % (CAN_SKIP_MARK, CAN_IFACE, e)
    finally:
        s.close()
    return None


# Tests that replace can0 (down, delete, re-create) run only where can0 is a
# throwaway vcan and the runner says so; elsewhere they skip as the CAN
# tests do.
LINK_TESTS_REASON = CAN_SKIP_MARK + " changes interfaces (VAVAZUVE_LINK_TESTS=1; the test VM sets it)"
needs_link_tests = pytest.mark.skipif(os.environ.get("VAVAZUVE_LINK_TESTS") != "1",
                                      reason=LINK_TESTS_REASON)


def require_link_tests():
    require_can()
    if os.environ.get("VAVAZUVE_LINK_TESTS") != "1" or shutil.which("ip") is None:
        pytest.skip(LINK_TESTS_REASON)


def ip(*args):
    """Runs `ip ARGS...`; fails the test with ip's own message if it fails."""
    done = subprocess.run(["ip"] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True)
    if done.returncode != 0:
        pytest.fail("ip %s: %s" % (" ".join(args), done.stderr.strip()))


def _ip_quiet(*args):
    subprocess.run(["ip"] + list(args), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=False)


class VcanLink:
    """A vcan interface of a test's own, made with CAN FD's mtu (72) and up."""

    def __init__(self, name):
        self.name = name
        ip("link", "add", name, "type", "vcan")
        ip("link", "set", name, "mtu", "72", "up")

    def set(self, *args):
        """`ip link set NAME ARGS...`, e.g. set("down")."""
        ip("link", "set", self.name, *args)

    def delete(self):
        ip("link", "del", self.name)

    def remove(self):
        """Deletes it if it is still there (the fixture's teardown)."""
        _ip_quiet("link", "del", self.name)


_vcan_links_made = itertools.count()


@pytest.fixture
def vcan_link():
    """A throwaway vcan (VcanLink) with a name of its own, deleted at the
    test's end; only where the runner allows changing interfaces."""
    require_link_tests()
    link = VcanLink("vt%d_%d" % (os.getpid() % 100000, next(_vcan_links_made)))
    yield link
    link.remove()


@pytest.fixture
def link_lab():
    """`ip` for a test that replaces can0 (down, deleted, made again as
    another type); the vcan can0 (mtu 72, up) is put back afterwards. Only
    where can0 is a throwaway vcan and the runner allows it."""
    require_link_tests()
    yield ip
    _ip_quiet("link", "del", "can0")
    ip("link", "add", "can0", "type", "vcan")
    ip("link", "set", "can0", "mtu", "72", "up")


def require_can():
    reason = can_unavailable_reason()
    if reason is None:
        return
    if os.environ.get("VAVAZUVE_REQUIRE_CAN") == "1":
        pytest.fail(reason)
    pytest.skip(reason)


class Peer:
    """A raw CAN FD socket on can0, independent of the module under test."""

    def __init__(self):
        self.sock = socket.socket(socket.PF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
        self.sock.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_FD_FRAMES, 1)
        self.sock.bind((CAN_IFACE,))

    def close(self):
        self.sock.close()

    def send_fd(self, can_id, data, length=None, flags=0):
        """Write a CAN FD frame; `length` defaults to len(data)."""
        data = bytes(data)
        if length is None:
            length = len(data)
        self.sock.send(CANFD_FRAME.pack(can_id, length, flags, 0, 0, data.ljust(64, b"\0")))

    def send_classic(self, can_id, data):
        data = bytes(data)
        self.sock.send(CAN_FRAME.pack(can_id, len(data), data.ljust(8, b"\0")))

    def recv(self, timeout=2.0):
        """Next frame as (can_id, length, flags, 64 data bytes), or None."""
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            return None
        raw = self.sock.recv(CANFD_FRAME.size)
        if len(raw) == CAN_FRAME.size:
            can_id, length, data = CAN_FRAME.unpack(raw)
            return can_id, length, 0, data.ljust(64, b"\0")
        can_id, length, flags, _, _, data = CANFD_FRAME.unpack(raw)
        return can_id, length, flags, data

    def expect(self, count, timeout=30.0):
        """The next `count` frames; fails if they have not all arrived
        within `timeout` seconds (generous: only a fault takes that long)."""
        deadline = time.monotonic() + timeout
        frames = []
        while len(frames) < count:
            frame = self.recv(timeout=max(0.0, deadline - time.monotonic()))
            if frame is None:
                pytest.fail("%d of %d frames arrived within %.0f s"
                            % (len(frames), count, timeout))
            frames.append(frame)
        return frames

    def drain(self):
        while self.recv(timeout=0) is not None:
            pass


class LateUnderLoad(UserWarning):
    """A bounded wait ended later than its bound by more than scheduling
    usually explains; shown in pytest's warnings summary."""


def assert_not_before(elapsed_s, bound_s, what="the wait", late_s=20.0):
    """A wait whose length is the behaviour (a timeout, a window) ends no
    earlier than its bound: that side cannot be moved by a busy machine.
    Later only by what load explains: up to `late_s`, reported as a warning
    past 0.5 s, so that a wait with a wrong unit (ms taken as s) still fails."""
    assert elapsed_s >= bound_s, "%s ended after %.3f s, before its %.3f s" % (
        what, elapsed_s, bound_s)
    late = elapsed_s - bound_s
    assert late < late_s, "%s ended %.1f s after its %.3f s bound" % (what, late, bound_s)
    if late > 0.5:
        warnings.warn(LateUnderLoad("%s ended %.2f s after its %.3f s bound" % (
            what, late, bound_s)), stacklevel=2)


# ---------------------------------------------------------------- waiting

def wait_for(predicate, timeout_s, what):
    """Polls `predicate()` until it returns something true, and returns
    that; fails the test with "`what`: not within `timeout_s` s" if it has not.
    The bound is for a fault (generous): a busy machine only makes the
    wait longer, never the verdict different."""
    deadline = time.monotonic() + timeout_s
    pause_s = 0.001
    while True:
        value = predicate()
        if value:
            return value
        left_s = deadline - time.monotonic()
        if left_s <= 0:
            pytest.fail("%s: not within %.1f s" % (what, timeout_s))
        time.sleep(min(pause_s, left_s))
        pause_s = min(2 * pause_s, 0.02)


def waiting_in(worker, function):
    """True when `worker`'s thread waits in native code called from the
    Python function named `function` (e.g. "receive", "request"): its
    innermost Python frame is that function's, has not moved over a few
    milliseconds in which this thread let the interpreter lock go, and the
    thread sleeps in the kernel. (A thread that only waited for the lock
    would have moved on.) For wait_for: "the waiter is in its wait"."""
    def where():
        frame = sys._current_frames().get(worker.ident)
        return None if frame is None else (frame, frame.f_lasti, frame.f_code.co_name)

    before = where()
    if before is None or before[2] != function:
        return False
    time.sleep(0.005)
    if where() != before:
        return False
    try:
        with open("/proc/self/task/%d/stat" % worker.native_id) as fh:
            state = fh.read().rsplit(")", 1)[1].split()[0]
    except OSError:  # it ended meanwhile
        return False
    return state in ("S", "D")


# ---------------------------------------------------------------- helper threads

# A helper thread still running this long after the test asked for its end
# hangs: a fault, not load.
THREAD_JOIN_S = 60.0


class Worker:
    """One helper thread of a test, running `target(*args)` (after
    `after_s` seconds, if given). What it returned or raised belongs to the
    test: result() returns it or raises it in the calling thread,
    exception() returns what it raised (None if nothing). A daemon thread:
    one that hangs cannot keep the run from ending."""

    def __init__(self, target, args=(), name=None, after_s=0.0):
        self._target, self._args, self._after_s = target, args, after_s
        self._value = None
        self._error = None
        self.taken = False  # result() or exception() was called
        self.thread = threading.Thread(
            target=self._run, daemon=True,
            name=name or "test-" + getattr(target, "__name__", "worker"))
        self.thread.start()

    def _run(self):
        try:
            if self._after_s:
                time.sleep(self._after_s)  # the caller's scenario: later, on purpose
            self._value = self._target(*self._args)
        except BaseException as e:  # noqa: BLE001 - handed to the test by result()
            self._error = e

    @property
    def ident(self):
        return self.thread.ident

    @property
    def native_id(self):
        return self.thread.native_id

    def is_alive(self):
        return self.thread.is_alive()

    def join(self, timeout_s=THREAD_JOIN_S):
        """Waits for the thread's end; fails the test if it is still
        running after `timeout_s` seconds."""
        self.thread.join(timeout_s)
        if self.thread.is_alive():
            pytest.fail("helper thread %s still running after %.0f s"
                        % (self.thread.name, timeout_s))

    def exception(self, timeout_s=THREAD_JOIN_S):
        """Joins (as join()); what the thread raised, or None."""
        self.join(timeout_s)
        self.taken = True
        return self._error

    def result(self, timeout_s=THREAD_JOIN_S):
        """Joins (as join()); what the thread's function returned, or its
        exception raised here."""
        error = self.exception(timeout_s)
        if error is not None:
            raise error
        return self._value


class Threads:
    """The helper threads of one test: start() runs a function in a new
    Worker. finish() (the `threads` fixture's teardown; the end of a `with
    Threads() as threads:` block) joins every worker and raises the first
    exception that no result() or exception() took."""

    def __init__(self):
        self.workers = []

    def start(self, target, *args, name=None, after_s=0.0):
        worker = Worker(target, args, name=name, after_s=after_s)
        self.workers.append(worker)
        return worker

    def results(self, timeout_s=THREAD_JOIN_S):
        """Every worker's result(), in the order they were started."""
        return [w.result(timeout_s) for w in self.workers]

    def finish(self, timeout_s=THREAD_JOIN_S):
        deadline = time.monotonic() + timeout_s
        for w in self.workers:
            w.thread.join(max(0.0, deadline - time.monotonic()))
        hung = [w.thread.name for w in self.workers if w.is_alive()]
        if hung:
            pytest.fail("helper threads still running after %.0f s: %s"
                        % (timeout_s, ", ".join(hung)))
        for w in self.workers:
            if not w.taken:
                w.result()

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        if kind is None:  # (else the test already fails with its own error)
            self.finish()


@pytest.fixture
def threads():
    """A Threads for the test; joined at its end, where an exception of a
    worker that the test did not take fails it."""
    group = Threads()
    yield group
    group.finish()


@pytest.fixture
def peer():
    require_can()
    p = Peer()
    yield p
    p.close()


@pytest.fixture
def bus():
    """An opened Vartel; closed again after the test if still open."""
    require_can()
    b = vavazuve.Vartel()
    assert b.Open() == 0
    yield b
    b.Close()


# The simulator (vartel-sim): $VARTEL_SIM, or sim/vartel-sim in the build
# directory that the imported module comes from.
def sim_binary():
    path = os.environ.get("VARTEL_SIM")
    if path:
        return path
    return os.path.join(os.path.dirname(os.path.abspath(vavazuve.__file__)), "sim", "vartel-sim")


class Sim:
    """vartel-sim as a child process; started ready, stopped with SIGTERM."""

    def __init__(self, *args, log=None):
        """`log`: a file for the simulator's own output (its stderr); by
        default a pipe, read when it stops."""
        binary = sim_binary()
        if not os.access(binary, os.X_OK):
            reason = "no simulator at %s (set VARTEL_SIM)" % binary
            if os.environ.get("VAVAZUVE_REQUIRE_CAN") == "1":
                pytest.fail(reason)  # the full runs build it: a miss is a fault
            pytest.skip(reason)
        self.stopped = False
        with open(log, "w") if log else _no_file() as stderr:
            self.proc = subprocess.Popen(
                [binary] + list(args), stdout=subprocess.PIPE,
                stderr=stderr if log else subprocess.PIPE, universal_newlines=True)
        line = self.proc.stdout.readline()
        if "ready" not in line:
            self.proc.kill()
            pytest.fail("simulator did not start: %s %s" % (
                line, self.proc.stderr.read() if self.proc.stderr else ""))

    def stop(self):
        """SIGTERM; the simulator must end cleanly. Returns its output
        (None with a `log` file). Once only: later calls do nothing."""
        if self.stopped:
            return None
        self.stopped = True
        self.proc.terminate()
        _, err = self.proc.communicate(timeout=30)
        assert self.proc.returncode == 0, err
        return err


@contextlib.contextmanager
def _no_file():
    yield None


@pytest.fixture
def sims():
    """Starts simulators for one test: sims(*options, log=PATH) returns a
    running Sim; those not stopped by the test stop at its end."""
    require_can()
    started = []

    def start(*args, log=None):
        s = Sim(*args, log=log or os.devnull)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


@pytest.fixture
def sim(sims):
    """Simulated nodes 1-4 with their sensors off (nothing sent unasked)."""
    return sims("--nodes", "1-4", "--sensors-off")


@pytest.fixture
def host():
    """A vartel.Host on can0 (2 s timeout); closed after the test."""
    require_can()
    import vartel  # noqa: PLC0415 - only the tests that use it load the package

    with vartel.Host("can0", timeout=2.0) as h:
        yield h


def ack_frame(node, tag, error=0):
    """(can_id, data) of an ACKNOWLEDGE from `node`: 4-byte error, then the tag."""
    return (int(vavazuve.VartelCmdType.ACKNOWLEDGE) << 5 | node,
            error.to_bytes(4, "little", signed=True) + bytes([tag]))


def bus_reader_threads():
    """The reader threads of Hosts over python-can buses now running."""
    return [t for t in threading.enumerate() if t.name == "vartel-bus-reader"]


def check_requests_from_threads(host):
    """Eight threads, ten TONE writes each, to nodes 1-4 of the simulator:
    every request gets the ACKNOWLEDGE of its own node, none fails."""
    def worker(node, k):
        acks = [host.node(node).tone_write(0, 200 + 10 * k + i, 0) for i in range(10)]
        return [(node, ack.dst_id, ack.type, ack.ack.error) for ack in acks]

    with Threads() as threads:
        for k in range(8):
            threads.start(worker, 1 + k % 4, k)
        results = [r for rs in threads.results() for r in rs]
    assert len(results) == 80
    ack_type = vavazuve.VartelCmdType.ACKNOWLEDGE
    assert all(node == got and t == ack_type and e == 0 for node, got, t, e in results)
