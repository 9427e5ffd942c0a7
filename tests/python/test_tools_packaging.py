"""The build's own checks: the build backend asks pip for CMake only where
the machine has none new enough, and a configure without spdlog or fmt
fails with one line naming the packages to install."""
import os
import shutil
import stat
import subprocess
import sys

import pytest

# These need no CAN, and CMake inside a User-mode Linux guest has brought
# Debian 13's UML kernel (6.12) down ("Bad page map in process cmake"): they
# run with the long no-CAN runs on the host (tools/test-all's heavy job).
pytestmark = pytest.mark.nocan_heavy

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LINE = ("%s not found: install libspdlog-dev libfmt-dev (Debian/Ubuntu) or spdlog-devel "
        "fmt-devel (Fedora)")


@pytest.fixture
def backend(monkeypatch):
    pytest.importorskip("setuptools.build_meta")
    monkeypatch.syspath_prepend(os.path.join(REPO, "tools", "build_backend"))
    monkeypatch.setitem(sys.modules, "cmake", None)  # no PyPI cmake in this "build environment"
    import vartel_build  # noqa: PLC0415  (importable only once tools/build_backend is on the path)

    return vartel_build


def fake_cmake(folder, script):
    folder.mkdir()
    path = folder / "cmake"
    path.write_text("#!/bin/sh\n" + script + "\n")
    path.chmod(path.stat().st_mode | stat.S_IEXEC)
    return str(folder)


@pytest.mark.parametrize("cmakes, required", [
    ([], True),
    (["echo 'cmake version 3.16.3'"], True),                     # older than the minimum
    (["exit 127"], True),                                        # a pyenv shim without one
    (["echo 'cmake version 3.18.0'"], False),
    (["echo 'cmake version 3.13.4'", "echo 'cmake version 4.1.2'"], False),  # a later one
])
def test_cmake_is_required_only_without_a_new_enough_one(backend, tmp_path, monkeypatch,
                                                         cmakes, required):
    assert backend.cmake_minimum() == (3, 18)
    dirs = [fake_cmake(tmp_path / ("d%d" % i), s) for i, s in enumerate(cmakes)]
    monkeypatch.setenv("PATH", os.pathsep.join(dirs + [str(tmp_path / "empty")]))
    monkeypatch.setattr(backend._setuptools, "get_requires_for_build_wheel", lambda cs=None: [])
    assert backend.get_requires_for_build_wheel() == (["cmake>=3.18"] if required else [])
    assert (backend.find_cmake() is None) == required


@pytest.mark.parametrize("hidden, missing", [
    (["spdlog"], "spdlog"),
    (["fmt", "spdlog"], "spdlog and fmt"),
])
def test_a_configure_without_spdlog_or_fmt_names_the_packages(tmp_path, hidden, missing):
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("no cmake")
    r = subprocess.run([cmake, "-S", REPO, "-B", str(tmp_path), "-DVAVAZUVE_TESTS=OFF"]
                       + ["-DCMAKE_DISABLE_FIND_PACKAGE_%s=ON" % h for h in hidden],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                       timeout=120)
    assert r.returncode != 0
    assert "   %s\n" % (LINE % missing) in r.stderr  # one line, not wrapped
    # setup.py repeats it as the install's last line
    assert (tmp_path / "missing-dependencies.txt").read_text() == LINE % missing + "\n"
