"""Builds the extension modules `vavazuve` and `vartel._native` and the node
simulator `vartel-sim` with CMake (the project's own CMakeLists.txt, without
tests) for the interpreter that runs the build, and puts them, with the
stubs of `vavazuve`, where setuptools collects the package: the simulator
at vartel/_bin/vartel-sim, run by the `vartel-sim` console script
(vartel.sim). Metadata: pyproject.toml.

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


class CMakeBuild(build_ext):
    def run(self):
        cmake_dir = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        os.makedirs(cmake_dir, exist_ok=True)
        launcher = []
        if shutil.which("ccache"):
            launcher = ["-DCMAKE_C_COMPILER_LAUNCHER=ccache",
                        "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"]
            os.environ.setdefault("CCACHE_BASEDIR", ROOT)
            os.environ.setdefault("CCACHE_NOHASHDIR", "1")
        subprocess.check_call([
            "cmake", "-S", ROOT, "-B", cmake_dir,
            "-DPython_EXECUTABLE=" + sys.executable,
            "-DCMAKE_BUILD_TYPE=Release",
            "-DVAVAZUVE_TESTS=OFF", "-DVAVAZUVE_SIM=ON",
        ] + launcher)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "2")
        targets = [TARGETS[ext.name][0] for ext in self.extensions] + [SIM_TARGET]
        subprocess.check_call(
            ["cmake", "--build", cmake_dir, "-j", jobs, "--target"] + targets)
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
