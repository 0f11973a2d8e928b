"""Builds the test module of array_harness.i with the project's SWIG, compiler
and core library (from the build tree's CMake cache) and imports it; the
session fixture `harness` serves it to every test module (conftest.py
holds it; a module that imports it too gets the same build)."""

import importlib
import os
import pathlib
import re
import subprocess
import sys
import sysconfig

import numpy
import pytest

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
BUILD = pathlib.Path(os.environ.get("ZELVO_BUILD_PYTHON", ROOT / "build" / "python")).parent


def _cache_entry(name):
    cache = BUILD / "CMakeCache.txt"
    if not cache.is_file():
        return None
    match = re.search(r"^%s:[A-Z]+=(.*)$" % name, cache.read_text(), re.MULTILINE)
    return match.group(1) if match else None


def build(directory):
    swig = _cache_entry("SWIG_EXECUTABLE")
    cxx = _cache_entry("CMAKE_CXX_COMPILER")
    core = BUILD / "libzelvo_core.a"
    if not (swig and cxx and core.is_file()):
        pytest.skip("the array harness needs the build tree (CMake cache and libzelvo_core.a)")
    wrap = directory / "harness_wrap.cxx"
    subprocess.run([swig, "-c++", "-python", "-fastdispatch", "-fastproxy", "-I%s" % (ROOT / "src"),
                    "-I%s" % (ROOT / "python"), "-outdir", str(directory), "-o", str(wrap),
                    str(HERE / "array_harness.i")], check=True)
    target = directory / ("_zelvo_array_harness" + sysconfig.get_config_var("EXT_SUFFIX"))
    python = ROOT / "python"
    subprocess.run([cxx, "-std=c++17", "-O1", "-fPIC", "-shared", "-w", "-DNPY_NO_DEPRECATED_API=NPY_2_0_API_VERSION",
                    "-I%s" % (ROOT / "src"), "-I%s" % python, "-I%s" % sysconfig.get_paths()["include"],
                    "-I%s" % numpy.get_include(), str(wrap), *sorted(str(p) for p in (python / "support").glob("*.cpp")), str(core),
                    "-lgsl", "-lgslcblas", "-lpthread", "-o", str(target)], check=True)
    sys.path.insert(0, str(directory))
    try:
        return importlib.import_module("zelvo_array_harness")
    finally:
        sys.path.remove(str(directory))


_built = []


def build_once(tmp_path_factory):
    """The module, built on the first call of the process (about 6 s of SWIG
    and compiler) and the same module on every later one."""
    if not _built:
        _built.append(build(tmp_path_factory.mktemp("array_harness")))
    return _built[0]


@pytest.fixture(scope="session")
def harness(tmp_path_factory):
    module = build_once(tmp_path_factory)
    saved = module.threads()
    yield module
    module.set_threads(saved)
