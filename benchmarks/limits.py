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
    """Compile limit_probe.cpp into build/bench when it changed, and import it: the module
    for this processor's widest vectors, its product loops again for AVX2, each with
    multiplies and adds fused where they may (which only makes the floor lower) and once more
    with every one rounded on its own."""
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
        common = ["c++", "-std=c++17", "-O3", "-DNDEBUG", "-fopenmp-simd", "-fno-math-errno"]
        common += ["-fvisibility=hidden", "-fPIC"]
        widest, avx2 = ["-march=native", "-mprefer-vector-width=512"], ["-mavx2", "-mfma"]
        loops = []
        for name, flags, contract in (
            ("avx2", avx2, "fast"),
            ("widest_unfused", widest, "off"),
            ("avx2_unfused", avx2, "off"),
        ):
            loops.append(BUILD / f"limit_probe_{name}.o")
            subprocess.run(
                common
                + flags
                + [f"-ffp-contract={contract}", "-DQV_FLOOR_LOOPS_ONLY", f"-DFLOOR_TARGET={name}"]
                + ["-c", str(source), "-o", str(loops[-1])],
                check=True,
            )
        subprocess.run(
            common
            + widest
            + ["-ffp-contract=fast", "-DFLOOR_TARGET=widest", "-shared"]
            + includes
            + [str(source)]
            + [str(o) for o in loops]
            + ["-o", str(target)],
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
