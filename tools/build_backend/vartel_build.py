"""The build backend of `pip install .` (pyproject.toml: build-backend):
setuptools' own (setuptools.build_meta, which runs setup.py), plus CMake as a
build requirement when this machine has none that is new enough.

Why not scikit-build-core: the offline install (`pip install
--no-build-isolation .` on Debian 12 with Debian's setuptools, wheel and
pybind11-dev) must keep working, and Debian 12 has no scikit-build-core;
one backend then serves both installs.

`find_cmake()` is shared with setup.py, so that the build runs the CMake
this backend judged good enough: the `cmake` package of the build
environment when it has one, else the first `cmake` on PATH that runs and
is at least CMakeLists.txt's `cmake_minimum_required`.
"""
import os
import re
import subprocess
import sys
from typing import Any, Dict, List, Optional, Tuple

from setuptools import build_meta as _setuptools
from setuptools.build_meta import *  # noqa: F403  (every hook we do not change)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def cmake_minimum(cmakelists: str = os.path.join(ROOT, "CMakeLists.txt")) -> Tuple[int, ...]:
    """CMakeLists.txt's `cmake_minimum_required(VERSION X.Y)`: (X, Y)."""
    with open(cmakelists) as f:
        m = re.search(r"cmake_minimum_required\s*\(\s*VERSION\s+([0-9.]+)", f.read(), re.I)
    if m is None:
        raise RuntimeError("%s: no cmake_minimum_required(VERSION ...)" % cmakelists)
    return tuple(int(p) for p in m.group(1).split(".") if p)


def cmake_version(cmake: str) -> Optional[Tuple[int, ...]]:
    """The version `cmake --version` prints, or None when it does not run
    (a pyenv shim for a version without cmake exits 127)."""
    try:
        out = subprocess.run([cmake, "--version"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, universal_newlines=True,
                             timeout=60).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    m = re.search(r"cmake version ([0-9]+)\.([0-9]+)(?:\.([0-9]+))?", out)
    if m is None:
        return None
    return tuple(int(p) for p in m.groups() if p is not None)


def _path_cmakes() -> List[str]:
    found = []
    for d in os.environ.get("PATH", os.defpath).split(os.pathsep):
        candidate = os.path.join(d or ".", "cmake")
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK) and candidate not in found:
            found.append(candidate)
    return found


def find_cmake() -> Optional[str]:
    """The CMake to build with, or None when there is none good enough."""
    minimum = cmake_minimum()
    try:  # the PyPI package `cmake`, installed into the build environment
        import cmake as _cmake_package  # type: ignore[import-not-found]  # noqa: PLC0415  (optional package)

        candidate = os.path.join(_cmake_package.CMAKE_BIN_DIR, "cmake")
        if os.access(candidate, os.X_OK):
            return candidate
    except (ImportError, AttributeError):
        pass
    for candidate in _path_cmakes():
        version = cmake_version(candidate)
        if version is not None and version >= minimum:
            return candidate
    return None


def _cmake_requires() -> List[str]:
    if find_cmake() is not None:
        return []
    return ["cmake>=%s" % ".".join(str(p) for p in cmake_minimum())]


def get_requires_for_build_wheel(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return list(_setuptools.get_requires_for_build_wheel(config_settings)) + _cmake_requires()


def get_requires_for_build_editable(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return list(_setuptools.get_requires_for_build_editable(config_settings)) + _cmake_requires()


if __name__ == "__main__":  # python3 tools/build_backend/vartel_build.py: what it would add
    print(find_cmake() or "no cmake >= %s: requires %s" % (cmake_minimum(), _cmake_requires()))
    sys.exit(0)
