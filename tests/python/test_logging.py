"""vartel.route_logging: the lines of spdlog's default logger (here those of
Vartel.Open, which logs whether or not can0 exists) reach Python's logging
at their level and never stdout; restore_logging and interpreter exit send
them back to stdout, and switching while threads log never deadlocks.

Routing is process-wide, so the cases that look at stdout or at exit run in
a child interpreter.
"""
import logging
import os
import subprocess
import sys
import textwrap

import pytest

import vartel
import vavazuve as vz

# Vartel.Open logs "Opened CAN socket: N" (info) and "Bound CAN socket" with
# a can0, or one "Failed to ..." line (error) without one.
OPEN_LINE_LEVELS = {"Opened": logging.INFO, "Bound": logging.INFO, "Failed": logging.ERROR}


def child(code, timeout=60):
    """Runs `code` in a child interpreter with this one's module path."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
        env=env, timeout=timeout,
    )


class Collect(logging.Handler):
    def __init__(self):
        super().__init__(level=logging.NOTSET)
        self.records = []

    def emit(self, record):
        self.records.append(record)


@pytest.fixture
def routed():
    """route_logging() to a fresh logger with a collecting handler; the
    lines go back to stdout afterwards, for the tests that read them there."""
    handler = Collect()
    logger = vartel.route_logging("vavazuve.test")
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    try:
        yield handler
    finally:
        vartel.restore_logging()
        logger.removeHandler(handler)


def check_open_lines(records):
    assert records, "no line reached Python"
    for r in records:
        first = r.getMessage().split()[0]
        assert first in OPEN_LINE_LEVELS, r.getMessage()
        assert r.levelno == OPEN_LINE_LEVELS[first], r.getMessage()
        assert r.name == "vavazuve.test"


def test_lines_reach_the_python_logger_at_their_level_and_not_stdout(routed, capfd):
    bus = vz.Vartel()
    bus.Open()
    bus.Close()
    assert capfd.readouterr().out == ""
    check_open_lines([r for r in routed.records if not r.getMessage().startswith("Closed")])


def test_lines_logged_on_other_threads_arrive_from_those_threads(routed, threads):
    # Open runs without the interpreter lock: the sink must take it itself.
    def open_close():
        bus = vz.Vartel()
        bus.Open()
        bus.Close()

    for _ in range(4):
        threads.start(open_close)
    threads.results(30)
    workers = {w.ident for w in threads.workers}
    opens = [r for r in routed.records if not r.getMessage().startswith("Closed")]
    check_open_lines(opens)
    assert {r.thread for r in opens} == workers


def test_restore_and_route_again():
    proc = child(
        """
        import logging, sys, vartel, vavazuve
        logging.basicConfig(stream=sys.stderr, level=logging.INFO, format="PY %(message)s")
        vartel.route_logging()
        vavazuve.Vartel().Open()
        sys.stdout.flush()
        vartel.restore_logging()
        print("restored", flush=True)
        vavazuve.Vartel().Open()
        sys.stdout.flush()
        vartel.route_logging(logging.getLogger("again"))
        vavazuve.Vartel().Open()
        """
    )
    assert proc.returncode == 0, proc.stderr
    before, _, after = proc.stdout.partition("restored\n")
    assert before == ""
    assert after.count("CAN socket") >= 1  # the second Open, on stdout again
    assert proc.stderr.count("PY ") >= 2  # the first and the third Open


def test_route_and_restore_while_threads_log_never_deadlock():
    # restore_logging waits for lines already on their way to Python; those
    # need the interpreter lock, so it must wait without holding it. The
    # child then exits with routing on (the exit hook restores).
    proc = child(
        """
        import logging, threading, time, vartel, vavazuve
        logging.basicConfig(level=logging.INFO)
        stop = threading.Event()

        def spam():
            bus = vavazuve.Vartel()
            while not stop.is_set():
                bus.Open()
                bus.Close()

        threads = [threading.Thread(target=spam) for _ in range(3)]
        for t in threads:
            t.start()
        for _ in range(50):
            vartel.route_logging()
            time.sleep(0.002)  # the threads log meanwhile
            vartel.restore_logging()
        vartel.route_logging()
        stop.set()
        for t in threads:
            t.join()
        print("done", flush=True)
        """,
        timeout=90,
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.endswith("done\n")
    assert "CAN socket" in proc.stderr  # routed lines went through logging


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_a_failing_handler_does_not_break_the_logging_thread(routed):
    class Broken(logging.Handler):
        def emit(self, record):
            raise RuntimeError("handler failed")

        def handleError(self, record):  # noqa: N802  (logging's own error path: re-raise)
            raise

    logger = logging.getLogger("vavazuve.test")
    broken = Broken()
    logger.addHandler(broken)
    try:
        bus = vz.Vartel()
        bus.Open()  # the error is reported as unraisable, the call completes
        bus.Close()
    finally:
        logger.removeHandler(broken)
    bus.Open()
    bus.Close()
    check_open_lines([r for r in routed.records if not r.getMessage().startswith("Closed")])
