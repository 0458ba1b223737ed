"""Timing shared by the benchmarks: every method in one process, round-robin, best of rounds."""

import pathlib
import platform
import time

import numpy as np


def available_memory():
    for line in pathlib.Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemAvailable:"):
            return int(line.split()[1]) * 1024
    return 8 << 30


def measure(methods, R, rounds, min_sample=0.05):
    """Best time per call of each method, taken round-robin in one run."""
    loops = {}
    for name, run in methods.items():
        start = time.perf_counter()
        run(R)  # warm-up, and compilation for the JIT peers
        run(R)
        once = (time.perf_counter() - start) / 2
        loops[name] = max(1, int(min_sample / max(once, 1e-9)))
    best = dict.fromkeys(methods, float("inf"))
    # A fresh order each round: a call can be slowed by the one before it (the
    # first large allocation after JAX's is), and no method may always follow
    # the same neighbour.
    order = np.random.default_rng(len(R))
    for _ in range(rounds):
        for name in order.permutation(list(methods)):
            run, count = methods[name], loops[name]
            start = time.perf_counter()
            for _ in range(count):
                run(R)
            best[name] = min(best[name], (time.perf_counter() - start) / count)
    return best


def format_time(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds * 1e9:.3g} ns"


def cpu_model():
    for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.machine()
