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
"""
import contextlib
import os
import re
import select
import shutil
import socket
import struct
import subprocess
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
    import vartel._native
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
            what, late, bound_s)))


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


def check_requests_from_threads(host):
    """Eight threads, ten TONE writes each, to nodes 1-4 of the simulator:
    every request gets the ACKNOWLEDGE of its own node, none fails."""
    import threading  # noqa: PLC0415

    results, errors = [], []

    def worker(node, k):
        try:
            for i in range(10):
                ack = host.node(node).tone_write(0, 200 + 10 * k + i, 0)
                results.append((node, ack.dst_id, ack.type, ack.ack.error))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(1 + k % 4, k)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors
    assert len(results) == 80
    ack_type = vavazuve.VartelCmdType.ACKNOWLEDGE
    assert all(node == got and t == ack_type and e == 0 for node, got, t, e in results)
