"""Side-by-side timing of molecules of different sizes in one call: 10^4
molecules of 5 to 30 atoms, against the arithmetic floor for as many pairs,
a Python loop over the molecules, and the thread counts, beside a plain
parallel write of as many doubles.

Every method runs in the same process, round-robin, best of several rounds;
the tables report ratios. Run with the package installed:
``python benchmarks/ragged.py``, with ``--quick`` for fewer rounds.
"""

import functools
import math
import os

import numpy as np
from limits import build_limit_probe
from timing import (
    SCALING_FLOOR,
    format_time,
    machine_line,
    measure_calls,
    print_table,
    run_line,
    run_report,
    scaling_verdict,
)

import quorvane as qv
from quorvane import invdist_repr


def molecules(count=10_000, smallest=5, largest=30, seed=0):
    rng = np.random.default_rng(seed)
    counts = rng.integers(smallest, largest + 1, size=count)
    return rng.normal(scale=3.0, size=(counts.sum(), 3)), counts


def python_loop(R, counts):
    offsets = qv.pair_offsets(counts)
    x = np.empty(offsets[-1])
    start = 0
    for f, n in enumerate(counts):
        x[offsets[f] : offsets[f + 1]] = invdist_repr.inverse_distance_upper(R[start : start + n])
        start += n
    return x


def with_keywords(calls):
    """{name: (fn, args, keywords)} as measure_calls takes them."""
    return {name: (functools.partial(fn, **kw), args) for name, (fn, args, kw) in calls.items()}


def run(rounds, quick):
    print(f"{machine_line()} NumPy {np.__version__}. {run_line(rounds, quick)}")

    R, counts = molecules()  # a few seconds: --quick takes fewer rounds, the same size
    pairs = int(qv.pair_offsets(counts)[-1])
    # The floor: 1/sqrt for as many pairs, in one frame of about as many.
    n_floor = math.isqrt(2 * pairs) + 1
    floor_frame = np.random.default_rng(1).normal(size=(n_floor, 3))
    floor_scale = pairs / invdist_repr.num_pairs(n_floor)
    probe = build_limit_probe()
    g = np.random.default_rng(2).normal(size=pairs)
    calls = {
        "x, 1 thread": (qv.inverse_distances, (R,), {"counts": counts, "threads": 1}),
        "VJP, 1 thread": (qv.inverse_distances_vjp, (R, g), {"counts": counts, "threads": 1}),
        "floor (1/sqrt of as many pairs)": (probe.inverse_distance_limit, (floor_frame,), {}),
        "Python loop over invdist_repr": (python_loop, (R, counts), {}),
    }
    times = measure_calls(with_keywords(calls), rounds)
    times["floor (1/sqrt of as many pairs)"] *= floor_scale
    ours = times["x, 1 thread"]
    print_table(
        f"Ragged batch: {len(counts)} molecules of 5 to 30 atoms, {pairs} pairs",
        ["method", "time", "per pair", "÷ floor", "÷ qv x"],
        [
            [
                name,
                format_time(t),
                format_time(t / pairs),
                f"{t / times['floor (1/sqrt of as many pairs)']:.2f}",
                f"{t / ours:.2f}",
            ]
            for name, t in times.items()
        ],
    )

    available = len(os.sched_getaffinity(0))
    counts_of_threads = [t for t in (1, 2, 4, 8) if t <= available]
    calls = {
        f"ours {t}": (qv.inverse_distances, (R,), {"counts": counts, "threads": t})
        for t in counts_of_threads
    }
    calls |= {f"write {t}": (probe.parallel_write, (pairs, t), {}) for t in counts_of_threads}
    times = measure_calls(with_keywords(calls), rounds)
    ours = {t: times[f"ours {t}"] for t in counts_of_threads}
    writes = {t: times[f"write {t}"] for t in counts_of_threads}
    print_table(
        "Ragged x against threads, and a plain parallel write of as many doubles",
        ["threads", "time", "speed-up", "÷ threads", "plain write", "its speed-up", "÷ write"],
        [
            [
                str(t),
                format_time(ours[t]),
                f"{ours[1] / ours[t]:.2f}",
                f"{ours[1] / ours[t] / t:.2f}",
                format_time(writes[t]),
                f"{writes[1] / writes[t]:.2f}",
                f"{ours[t] / writes[t]:.2f}",
            ]
            for t in counts_of_threads
        ],
    )
    print(
        "\nThe plain write (limit_probe.parallel_write) stores 1.0 into a fresh array of as "
        "many doubles as x, obtained as ours obtains x, each thread a contiguous share, on "
        "helper threads kept between calls as ours are; both round-robin in one measurement. "
        "`÷ write`: our time over the write's at the same thread count. " + SCALING_FLOOR + "\n"
    )
    verdicts = [scaling_verdict("ragged x", t, ours, writes) for t in counts_of_threads[1:]]
    for verdict in verdicts:
        print(verdict)
    return verdicts, {}


if __name__ == "__main__":
    run_report(__doc__, "ragged", run, rounds=7)
