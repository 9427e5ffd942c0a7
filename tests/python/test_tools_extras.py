"""The features that need an optional dependency (python-can: the `can`
extra; matplotlib: `plot`) say so in one line, naming the extra and the
Debian package, when it is missing or does not import: no traceback. Each
case runs in a subprocess whose first meta-path finder hides the module,
as an interpreter without it would."""
import os
import subprocess
import sys

import pytest

import tracedata

BLOCKER = """
import sys
from importlib.abc import MetaPathFinder

class Hide(MetaPathFinder):
    def __init__(self, top, broken):
        self.top, self.broken = top, broken
    def find_spec(self, name, path=None, target=None):
        if name == self.top or name.startswith(self.top + "."):
            if self.broken:  # there, but failing as an old release on a new Python
                raise TypeError("type 'typing.TypeVar' is not an acceptable base type")
            raise ModuleNotFoundError("No module named %r" % name, name=name)
        return None

top, broken = sys.argv[1], sys.argv[2] == "broken"
for loaded in [m for m in sys.modules if m == top or m.startswith(top + ".")]:
    del sys.modules[loaded]
sys.meta_path.insert(0, Hide(top, broken))
del sys.argv[1:3]
"""
CLI = BLOCKER + "from vartel.cli import main\nsys.exit(main(sys.argv[1:]))\n"

CAN = "pip install 'vartel[can]' (Debian: python3-can)"
PLOT = "pip install 'vartel[plot]' (Debian: python3-matplotlib)"


def run(code, top, broken, args):
    return subprocess.run([sys.executable, "-c", code, top, "broken" if broken else "missing"]
                          + [str(a) for a in args], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=120)


@pytest.fixture
def log(tmp_path):
    path = tmp_path / "run.log"  # candump -L: one CAN FD frame
    path.write_text("(1.000000) can0 123##1000102030405060708090A0B\n")
    return path


@pytest.mark.parametrize("top, args, line", [
    ("matplotlib", ["plot", "{log}", "--field", "STEPPER_STATUS.position", "-o", "{tmp}/p.png"],
     "vartel plot: plotting needs matplotlib: " + PLOT),
    ("can", ["convert", "{log}", "{tmp}/out.blf"],
     "vartel convert: the BLF format needs python-can: " + CAN
     + " (nothing written to {tmp}/out.blf)"),
    ("can", ["decode", "{tmp}/in.csv"], "vartel decode: the CSV format needs python-can: " + CAN),
    ("can", ["plot", "--list", "{tmp}/in.db"],
     "vartel plot: the SQLITE format needs python-can: " + CAN),
    ("can", ["dump", "--interface", "virtual", "-c", "x"],
     "vartel dump: --interface needs python-can: " + CAN),
])
def test_a_missing_extra_is_one_line_naming_it(log, tmp_path, top, args, line):
    for name in ("in.csv", "in.db"):
        (tmp_path / name).write_bytes(b"")
    args = [a.format(log=log, tmp=tmp_path) for a in args]
    r = run(CLI, top, False, args)
    assert (r.returncode, r.stderr) == (1, line.format(tmp=tmp_path) + "\n")


def test_a_module_that_does_not_import_is_told_apart_from_a_missing_one(log, tmp_path):
    r = run(CLI, "can", True, ["convert", log, tmp_path / "out.blf"])
    assert (r.returncode, r.stderr) == (
        1, "vartel convert: the BLF format needs python-can, which does not import here "
           "(TypeError: type 'typing.TypeVar' is not an acceptable base type): " + CAN
           + " (nothing written to %s)\n" % (tmp_path / "out.blf"))


def test_what_needs_no_extra_still_works_without_them(log, tmp_path):
    """plot --list (no drawing), pcapng and candump traces are the core's."""
    r = run(CLI, "matplotlib", False, ["plot", "--list", log])
    assert r.returncode == 0, r.stderr
    r = run(CLI, "can", False, ["convert", log, tmp_path / "out.pcapng"])
    assert r.returncode == 0, r.stderr
    r = run(BLOCKER + "import vartel, vartel.cli, vartel.io.traces, vartel.cli.monitor\n",
            "can", False, [])
    assert r.returncode == 0, r.stderr


def test_a_host_over_a_bus_without_python_can_raises_the_line():
    code = BLOCKER + (
        "import vartel\n"
        "class Duck:\n"
        "    def recv(self, timeout=None): return None\n"
        "    def send(self, msg, timeout=None): pass\n"
        "try:\n"
        "    vartel.Host(bus=Duck())\n"
        "except ImportError as e:\n"
        "    print(e)\n")
    r = run(code, "can", False, [])
    assert r.stdout == "Host(bus=...) needs python-can: " + CAN + "\n", r.stderr


def test_the_monitor_on_an_interface_says_it_too():
    env = dict(os.environ, TERM="xterm")
    r = subprocess.run([sys.executable, "-c", CLI, "can", "missing", "monitor", "--interface",
                        "virtual", "-c", "x"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       universal_newlines=True, timeout=120, env=env)
    assert r.returncode == 1
    assert r.stderr.strip().splitlines()[-1].endswith("--interface needs python-can: " + CAN)
    assert "Traceback" not in r.stderr


@pytest.mark.parametrize("suffix", ["asc", "blf", "trc"])
def test_our_own_trace_readers_need_no_python_can(tmp_path, suffix):
    """ASC, BLF and TRC are read by the package itself: without python-can
    `decode` reads every frame of them."""
    if suffix == "asc":
        body, want = tracedata.ASC.encode(), tracedata.ASC_WANT
    elif suffix == "blf":
        objs, want = tracedata.blf_objects()
        body = tracedata.blf_file(objs)
    else:
        text, want = tracedata.TRC["2.1"]
        body = text.encode()
    path = tmp_path / ("in." + suffix)
    path.write_bytes(body)
    r = run(CLI, "can", False, ["decode", path, "--json"])
    assert r.returncode == 0 and "needs python-can" not in r.stderr, r.stderr
    assert len(r.stdout.splitlines()) == len(want), (r.stdout, r.stderr)
