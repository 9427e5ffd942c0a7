"""The suite's own habits, checked in an inner pytest run with this
directory's conftest.py and the repository's pytest settings: an exception
that ends a test's thread fails that test, whether the thread was started
through conftest's `threads` or by hand; wait_for fails naming what it
waited for. No CAN needed."""
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PYPROJECT = os.path.join(HERE, os.pardir, os.pardir, "pyproject.toml")

INNER = '''
import threading

from conftest import wait_for


def test_a_thread_started_by_hand_raises():
    t = threading.Thread(target=lambda: 1 / 0)
    t.start()
    t.join()


def test_a_worker_raises_and_nobody_asks(threads):
    threads.start(lambda: 1 / 0)


def test_a_worker_raises_into_result(threads):
    threads.start(lambda: 1 / 0).result()


def test_a_worker_returns_its_value(threads):
    assert threads.start(lambda x: x + 1, 41).result() == 42


def test_a_worker_exception_taken_by_the_test(threads):
    assert isinstance(threads.start(lambda: 1 / 0).exception(), ZeroDivisionError)


def test_wait_for_names_what_it_waited_for():
    wait_for(lambda: False, 0.2, "the frob in its wait")


def test_wait_for_returns_the_value():
    assert wait_for(lambda: 7, 1, "seven") == 7
'''

# (outcome, test): as pytest's -rA summary reports them.
EXPECTED = {
    ("FAILED", "test_a_thread_started_by_hand_raises"),
    ("PASSED", "test_a_worker_raises_and_nobody_asks"),   # the call itself, then
    ("ERROR", "test_a_worker_raises_and_nobody_asks"),    # its teardown fails it
    ("FAILED", "test_a_worker_raises_into_result"),
    ("PASSED", "test_a_worker_returns_its_value"),
    ("PASSED", "test_a_worker_exception_taken_by_the_test"),
    ("FAILED", "test_wait_for_names_what_it_waited_for"),
    ("PASSED", "test_wait_for_returns_the_value"),
}


def test_thread_failures_and_waits_fail_the_test_they_happen_in(tmp_path):
    (tmp_path / "test_inner.py").write_text(INNER)
    env = {k: v for k, v in os.environ.items()
           if k not in ("VARTEL_SHARD", "VARTEL_ONLY_TESTS", "VARTEL_CAN_SKIPS")}
    env["PYTHONPATH"] = os.pathsep.join([HERE] + [p for p in sys.path if p])
    # pytest as this run found it (tools/pytest-any may have added its path).
    code = "import sys, pytest; sys.exit(pytest.main(sys.argv[1:]))"
    done = subprocess.run(
        [sys.executable, "-c", code, "-c", PYPROJECT, "--rootdir", str(tmp_path),
         "-p", "conftest", "-p", "no:cacheprovider", "-rA", "-q", str(tmp_path)],
        cwd=str(tmp_path), env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        universal_newlines=True, timeout=300)
    out = done.stdout
    got = set(re.findall(r"^(PASSED|FAILED|ERROR) \S*::(\w+)", out, re.MULTILINE))
    assert got == EXPECTED, "outcomes not as expected (either side): %s\n%s" % (
        sorted(got ^ EXPECTED), out)
    # (only the thread started by hand goes through pytest's warning)
    assert "PytestUnhandledThreadExceptionWarning: Exception in thread" in out, out
    assert "ZeroDivisionError" in out
    assert "the frob in its wait: not within 0.2 s" in out, out
