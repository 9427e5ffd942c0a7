"""Builds the extension modules `vavazuve` and `vartel._native` and the node
simulator `vartel-sim` with CMake (the project's own CMakeLists.txt, without
tests) for the interpreter that runs the build, and puts them, with the
stubs of `vavazuve`, where setuptools collects the package: the simulator
at vartel/_bin/vartel-sim, run by the `vartel-sim` console script
(vartel.cli.sim). Metadata: pyproject.toml.

CMake: the one the build backend chose (tools/build_backend: the build
environment's `cmake` package, else a new enough `cmake` on PATH). pybind11:
the build environment's `pybind11` package when there is one (pip's build
isolation installs it from pyproject.toml's build requirements), else
CMake's own search (Debian's pybind11-dev, for the offline install).

Environment: CMAKE_BUILD_PARALLEL_LEVEL (default 2) sets the build jobs.
Compiles through ccache where it is installed (the objects are then shared
with the checkout's own builds, tools/build). setuptools' work folders go
to build/pip/, beside those builds, not into the checkout's top level.
"""
import glob
import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(ROOT, "tools", "build_backend"))
from vartel_build import cmake_minimum, find_cmake  # noqa: E402

# Extension name -> (CMake target, output path relative to the CMake build
# directory, without the interpreter's suffix).
TARGETS = {
    "vavazuve": ("vavazuve", "vavazuve"),
    "vartel._native": ("vartel_native", os.path.join("vartel", "_native")),
}
SIM_TARGET = "vartel-sim"  # built at sim/vartel-sim, installed at vartel/_bin/


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


def pybind11_cmake_dir(stable_root):
    """-Dpybind11_DIR for the build environment's pybind11 package, or None
    without one. pip's isolated build environment lives in a new temporary
    folder each time, and the headers' paths, in every preprocessed binding
    source, would make ccache miss on every build: the package's headers
    and CMake files are copied once to a folder named by its version under
    `stable_root` and used from there."""
    try:
        import pybind11  # noqa: PLC0415
    except ImportError:
        return None
    package = os.path.dirname(os.path.abspath(pybind11.__file__))
    cmake_dir = os.path.abspath(pybind11.get_cmake_dir())
    if not shutil.which("ccache") or not cmake_dir.startswith(package + os.sep):
        return cmake_dir
    stable = os.path.join(stable_root, "pybind11-" + pybind11.__version__)
    if not os.path.isdir(stable):
        partial = "%s.%d" % (stable, os.getpid())
        shutil.copytree(package, partial, ignore=shutil.ignore_patterns("__pycache__"))
        try:
            os.rename(partial, stable)
        except OSError:  # a concurrent build was first: same version, same files
            shutil.rmtree(partial, ignore_errors=True)
    return os.path.join(stable, os.path.relpath(cmake_dir, package))


class CMakeBuild(build_ext):
    def run(self):
        cmake_dir = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        os.makedirs(cmake_dir, exist_ok=True)
        cmake = find_cmake()
        if cmake is None:
            raise SystemExit("vartel: building needs CMake >= %s (pip installs it from PyPI with "
                             "build isolation; Debian/Ubuntu: cmake)"
                             % ".".join(str(p) for p in cmake_minimum()))
        pybind11_dir = pybind11_cmake_dir(os.path.join(ROOT, "build", "pip"))
        found = ["-Dpybind11_DIR=" + pybind11_dir] if pybind11_dir else []
        launcher = []
        if shutil.which("ccache"):
            launcher = ["-DCMAKE_C_COMPILER_LAUNCHER=ccache",
                        "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"]
            os.environ.setdefault("CCACHE_BASEDIR", ROOT)
            os.environ.setdefault("CCACHE_NOHASHDIR", "1")
        configure = subprocess.call([
            cmake, "-S", ROOT, "-B", cmake_dir,
            "-DPython_EXECUTABLE=" + sys.executable,
            "-DCMAKE_BUILD_TYPE=Release",
            "-DVAVAZUVE_TESTS=OFF", "-DVAVAZUVE_SIM=ON", "-DVAVAZUVE_BENCH=OFF",
        ] + found + launcher)
        if configure != 0:
            # A missing system library, named by CMakeLists.txt, as the last line.
            try:
                with open(os.path.join(cmake_dir, "missing-dependencies.txt")) as f:
                    reason = f.read().strip()
            except OSError:
                reason = "the CMake configure failed (exit status %d, above)" % configure
            raise SystemExit("vartel: " + reason)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "2")
        targets = [TARGETS[ext.name][0] for ext in self.extensions] + [SIM_TARGET]
        subprocess.check_call(
            [cmake, "--build", cmake_dir, "-j", jobs, "--target"] + targets)
        for ext in self.extensions:
            built = glob.glob(os.path.join(cmake_dir, TARGETS[ext.name][1]) + ".*.so")
            if len(built) != 1:
                raise RuntimeError("%s: expected one built module, found %s" % (ext.name, built))
            destination = self.get_ext_fullpath(ext.name)
            os.makedirs(os.path.dirname(destination), exist_ok=True)
            shutil.copyfile(built[0], destination)
        sim_dir = os.path.join(os.path.dirname(self.get_ext_fullpath("vartel._native")), "_bin")
        os.makedirs(sim_dir, exist_ok=True)
        sim = os.path.join(sim_dir, SIM_TARGET)
        shutil.copyfile(os.path.join(cmake_dir, "sim", SIM_TARGET), sim)
        os.chmod(sim, 0o755)
        # The Wireshark dissector (generated, committed at tools/wireshark/),
        # package data at vartel/_data/vartel.lua: `vartel wireshark` installs it.
        data_dir = os.path.join(os.path.dirname(sim_dir), "_data")
        os.makedirs(data_dir, exist_ok=True)
        shutil.copyfile(os.path.join(ROOT, "tools", "wireshark", "vartel.lua"),
                        os.path.join(data_dir, "vartel.lua"))
        # vavazuve is a single module: its stubs sit beside it, where editors
        # look for them, and in a stub-only package (PEP 561), where mypy
        # looks when another package (vartel) imports it.
        stubs = os.path.join(ROOT, "python", "vavazuve.pyi")
        site = os.path.dirname(self.get_ext_fullpath("vavazuve"))
        shutil.copyfile(stubs, os.path.join(site, "vavazuve.pyi"))
        os.makedirs(os.path.join(site, "vavazuve-stubs"), exist_ok=True)
        shutil.copyfile(stubs, os.path.join(site, "vavazuve-stubs", "__init__.pyi"))


setup(
    ext_modules=[CMakeExtension(name) for name in TARGETS],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": os.path.join("build", "pip")}},
)
