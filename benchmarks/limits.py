"""The floors: limit_probe.cpp built as a pybind11 extension for this processor, and the
plain NumPy bound of writing every element of J."""

import importlib
import pathlib
import subprocess
import sys
import sysconfig

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
BUILD = HERE.parent / "build" / "bench"


def build_limit_probe():
    """Compile limit_probe.cpp into build/bench when it changed, and import it."""
    source = HERE / "limit_probe.cpp"
    target = BUILD / ("limit_probe" + sysconfig.get_config_var("EXT_SUFFIX"))
    if not target.exists() or target.stat().st_mtime < source.stat().st_mtime:
        BUILD.mkdir(parents=True, exist_ok=True)
        includes = subprocess.run(
            [sys.executable, "-m", "pybind11", "--includes"],
            check=True,
            capture_output=True,
            text=True,
        ).stdout.split()
        subprocess.run(
            ["c++", "-std=c++17", "-O3", "-DNDEBUG", "-march=native", "-mprefer-vector-width=512"]
            + ["-fno-math-errno", "-ffp-contract=off", "-fvisibility=hidden", "-shared", "-fPIC"]
            + includes
            + [str(source), "-o", str(target)],
            check=True,
        )
    if str(BUILD) not in sys.path:
        sys.path.insert(0, str(BUILD))
    return importlib.import_module("limit_probe")


def empty_and_fill(R):
    """Every element of J written once: np.empty, then fill."""
    n = len(R)
    J = np.empty((3 * n, n * (n - 1) // 2))
    J.fill(0.0)
    return J
