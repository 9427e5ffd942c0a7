"""The pytest plugin (vartel.pytest_plugin): the worked example of
examples/ runs in-process, and the fixtures, markers and options do what
docs/testing.md says. Each case runs pytest in a child process on a test
file of its own. Needs no CAN."""
import os
import re
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLE = os.path.join(ROOT, "examples", "test_machine_routine.py")
pytestmark = pytest.mark.tools  # pytest in child processes: no native code of its own


def run_pytest(path, *args):
    """(outcome counts, output) of pytest on `path` with the plugin."""
    proc = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-rs", "-p", "no:cacheprovider",
         "-p", "vartel.pytest_plugin", str(path), *args],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=240,
        cwd=os.path.dirname(str(path)), env=dict(os.environ))
    out = proc.stdout.decode(errors="replace")
    counts = {k: int(n) for n, k in re.findall(r"(\d+) (passed|failed|skipped|error)", out)}
    return counts, out


def test_the_worked_example_passes_in_process():
    counts, out = run_pytest(EXAMPLE)
    assert counts == {"passed": 6}, out


def test_a_broken_routine_fails_the_example(tmp_path):
    # The example's tests catch a routine that gives the move too little time.
    with open(EXAMPLE) as f:
        text = f.read()
    broken = text.replace("    return node.wait_arrived(STEPPER, timeout=5.0)",
                          "    return node.wait_arrived(STEPPER, timeout=0.1)")
    assert broken != text
    path = tmp_path / "test_broken.py"
    path.write_text(broken)
    counts, out = run_pytest(path)
    assert counts.get("failed", 0) >= 1, out


PLUGIN_CASES = textwrap.dedent('''
    import errno
    import pytest
    import vartel

    def test_default_fleet(vartel_fleet, vartel_host):
        assert vartel_fleet.transport == "inproc"
        assert vartel_fleet.args == ["--nodes", "1-4", "--sensors-off"]
        assert sorted(vartel_host.heartbeat(timeout=0.2)) == [1, 2, 3, 4]

    @pytest.mark.vartel_sim(nodes="5", silent=[5])
    def test_marker_options(vartel_fleet):
        host = vartel_fleet.host(timeout=0.1)
        with pytest.raises(vartel.NoAnswer):
            host.node(5).heartbeat()
        assert vartel_fleet.args == ["--nodes", "5", "--sensors-off", "--silent", "5"]

    @pytest.mark.parametrize("vartel_fleet", [{"nodes": "2"}, {"nodes": "3"}], indirect=True)
    def test_parameters(vartel_fleet, vartel_host):
        assert list(vartel_host.heartbeat(timeout=0.2)) == [int(vartel_fleet.options["nodes"])]

    def test_link_down(vartel_fleet, vartel_host):
        vartel_fleet.link_down()
        with pytest.raises(vartel.BusError) as e:
            vartel_host.node(1).heartbeat()
        assert e.value.errno == errno.ENETDOWN
        vartel_fleet.link_up()
        vartel_host.node(1).heartbeat()

    @pytest.mark.vartel_can
    def test_needs_can(vartel_host):
        pass

    @pytest.mark.vartel_sim("1-2")
    def test_positional_marker(vartel_fleet):
        pass
''')


def test_fixtures_markers_and_parameters(tmp_path):
    path = tmp_path / "test_cases.py"
    path.write_text(PLUGIN_CASES)
    counts, out = run_pytest(path)
    assert counts == {"passed": 5, "skipped": 1, "error": 1}, out
    assert "needs real CAN: run with --vartel-can" in out
    assert "vartel_sim takes keywords only" in out


def test_vartel_can_without_the_interface_skips(tmp_path):
    path = tmp_path / "test_cases.py"
    path.write_text(PLUGIN_CASES)
    counts, out = run_pytest(path, "--vartel-can", "--vartel-interface", "nosuchcan9")
    assert counts == {"skipped": 6, "error": 1}, out
    assert "no CAN interface nosuchcan9" in out


@pytest.mark.skipif(not os.path.exists("/sys/class/net/can0"), reason="needs can0")
def test_the_worked_example_passes_on_vartel_sim_over_can0():
    counts, out = run_pytest(EXAMPLE, "--vartel-can")
    assert counts == {"passed": 6}, out
