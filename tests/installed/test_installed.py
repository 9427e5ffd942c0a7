"""The package as `pip install .` put it into an environment, run with that
environment's interpreter from a folder outside the repository (tools/
run-suites): both modules, their stubs, the version and the command come
from the installation, not from a build tree or the sources.
"""
import os
import re
import subprocess
import sys
import sysconfig
from importlib.metadata import version as installed_version

import vartel
import vavazuve

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SITE = sysconfig.get_paths()["platlib"]


def source_version():
    with open(os.path.join(REPO, "python", "vartel", "_version.py")) as f:
        return re.search(r'__version__ = "([^"]+)"', f.read()).group(1)


def test_modules_and_typing_files_come_from_the_installation():
    assert os.path.dirname(vavazuve.__file__) == SITE
    assert os.path.dirname(vartel.__file__) == os.path.join(SITE, "vartel")
    assert os.path.dirname(vartel._native.__file__) == os.path.join(SITE, "vartel")
    for name in ("vavazuve.pyi", "vartel/py.typed", "vartel/_native.pyi"):
        assert os.path.isfile(os.path.join(SITE, name)), name


def test_one_version_everywhere():
    version = source_version()
    assert vartel.__version__ == version
    assert installed_version("vartel") == version
    for command in ([os.path.join(os.path.dirname(sys.executable), "vartel")],
                    [sys.executable, "-m", "vartel"]):
        out = subprocess.run(command + ["--version"], stdout=subprocess.PIPE,
                             universal_newlines=True, check=True).stdout
        assert out == "vartel %s\n" % version


def test_library_log_lines_stay_off_stdout_when_routed():
    code = (
        "import logging, sys, vartel, vavazuve\n"
        "logging.basicConfig(stream=sys.stderr, level=logging.INFO)\n"
        "vartel.route_logging()\n"
        "b = vavazuve.Vartel(); b.Open(); b.Close()\n"
        "print('data')\n"
    )
    proc = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, check=True)
    assert proc.stdout == "data\n"
    assert re.search(r"^(INFO|ERROR):vavazuve:.*CAN socket", proc.stderr, re.M)


def test_the_simulator_comes_with_the_package():
    """`vartel-sim` (the console script) runs the binary installed inside the
    package; with can0 (the test rig) it serves a heartbeat."""
    env = {k: v for k, v in os.environ.items() if k != "VARTEL_SIM"}
    script = os.path.join(os.path.dirname(sys.executable), "vartel-sim")
    assert os.access(os.path.join(SITE, "vartel", "_bin", "vartel-sim"), os.X_OK)
    usage = subprocess.run([script, "--help"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           universal_newlines=True, env=env)
    assert usage.returncode == 0 and "--nodes" in usage.stdout
    if not os.path.exists("/sys/class/net/can0"):
        return  # outside the rig: no bus to serve
    for command in ([script], [os.path.join(os.path.dirname(sys.executable), "vartel"), "sim"]):
        sim = subprocess.Popen(command + ["--nodes", "1-2", "--sensors-off"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               universal_newlines=True, env=env)
        try:
            assert "ready on can0" in sim.stdout.readline()
            with vartel.Host("can0") as host:
                assert sorted(host.heartbeat(timeout=2.0)) == [1, 2]
        finally:
            sim.terminate()
            assert sim.wait(timeout=30) == 0


def test_the_wireshark_dissector_comes_with_the_package(tmp_path):
    """The package holds the committed dissector, and `vartel wireshark
    --install` copies it into the personal plugin folder of HOME."""
    bundled = os.path.join(SITE, "vartel", "_data", "vartel.lua")
    with open(os.path.join(REPO, "tools", "wireshark", "vartel.lua"), "rb") as f:
        committed = f.read()
    with open(bundled, "rb") as f:
        assert f.read() == committed
    command = [os.path.join(os.path.dirname(sys.executable), "vartel"), "wireshark"]
    env = dict(os.environ, HOME=str(tmp_path))
    out = subprocess.run(command, stdout=subprocess.PIPE, universal_newlines=True, env=env,
                         check=True).stdout
    assert out == bundled + "\n"
    subprocess.run(command + ["--install"], env=env, check=True)
    plugin = tmp_path / ".local" / "lib" / "wireshark" / "plugins" / "vartel.lua"
    assert plugin.read_bytes() == committed


def test_with_sim_runs_the_installed_package_not_the_checkouts_build():
    """tools/with-sim puts the checkout's build on PYTHONPATH only for an
    interpreter that has no vartel of its own: this environment's package
    is not shadowed."""
    if not os.path.exists("/sys/class/net/can0"):
        return  # outside the rig: the simulator needs a bus
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VARTEL_SIM")}
    proc = subprocess.run(
        [os.path.join(REPO, "tools", "with-sim"), "--nodes", "1", "--", sys.executable, "-c",
         "import vartel; print(vartel.__file__)"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, env=env,
        timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == os.path.join(SITE, "vartel", "__init__.py")


def test_a_repaired_wheel_carries_spdlog_and_fmt_once_for_all_three_files():
    """Installed from a wheel of tools/wheels (vartel.libs/ beside the
    package): both modules and the simulator need only the system's C and
    C++ runtimes and the one grafted spdlog and fmt, through their RUNPATH
    (tools/wheel_check.py). A `pip install .` links the system's instead."""
    if not os.path.isdir(os.path.join(SITE, "vartel.libs")):
        return  # built here against the system's spdlog: nothing grafted
    sys.path.insert(0, os.path.join(REPO, "tools"))
    try:
        import wheel_check  # noqa: PLC0415  (from tools/, put on the path just above)
    finally:
        sys.path.pop(0)
    assert wheel_check.check_tree(SITE) == []
