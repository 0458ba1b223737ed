"""Side-by-side timing of invdist_repr against the limits and the usual alternatives.

Every method runs in the same process, round-robin, and the best of several
rounds is kept; the table reports ratios, since on a shared machine no
absolute time means much on its own. Writes docs/benchmark.md and
docs/benchmark.png.
"""

import argparse
import ctypes
import pathlib
import platform
import subprocess

import numpy as np
import peers
from timing import available_memory, cpu_model, format_time, measure

from quorvane import invdist_repr

ROOT = pathlib.Path(__file__).resolve().parent.parent
X_SIZES = [10, 30, 100, 300, 1000, 3000]
J_SIZES = [10, 30, 100, 300, 1000]
SLOW = 3.0  # seconds per call: a method this slow is not run at larger N


def build_probe():
    """Compile the limit probe for this processor and return a callable x-shaped probe."""
    out = ROOT / "build" / "bench" / "limit_probe.so"
    out.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(
        [
            "c++",
            "-O3",
            "-march=native",
            "-mprefer-vector-width=512",
            "-fno-math-errno",
            "-ffp-contract=off",
            "-shared",
            "-fPIC",
            str(ROOT / "benchmarks" / "limit_probe.cpp"),
            "-o",
            str(out),
        ],
        check=True,
    )
    probe = ctypes.CDLL(str(out)).inverse_sqrt_probe
    probe.argtypes = [ctypes.c_void_p, ctypes.c_size_t]

    def limit_x(R):
        m = invdist_repr.num_pairs(len(R))
        x = np.empty(m)
        probe(x.ctypes.data, m)
        return x

    return limit_x


def limit_jacobian(R):
    n = len(R)
    J = np.empty((3 * n, invdist_repr.num_pairs(n)))
    J.fill(0.0)
    return J


def run_table(title, sizes, ours, limit, candidate_peers, bytes_per_call, rounds):
    """Time every method at every size; peers drop out when too slow or too big."""
    rows = []
    dropped = set()
    memory = available_memory()
    for n in sizes:
        if bytes_per_call(n) > 0.6 * memory:
            break
        R = np.random.default_rng(n).normal(scale=n ** (1 / 3), size=(n, 3))
        methods = {"invdist_repr": ours, "limit": limit}
        for name, (make, memory_factor) in candidate_peers.items():
            if name not in dropped and bytes_per_call(n) * memory_factor < 0.6 * memory:
                methods[name] = make(n)
        times = measure(methods, R, rounds)
        for name, t in times.items():
            if t > SLOW and name not in ("invdist_repr", "limit"):
                dropped.add(name)
        rows.append((n, times))
        print(
            f"  {title} N={n}: " + ", ".join(f"{k} {v * 1e6:.1f} us" for k, v in times.items()),
            flush=True,
        )
    return rows


def format_table(title, rows, peer_names, limit_label):
    header = ["N", "invdist_repr", f"÷ {limit_label}"] + [f"{p} ÷ ours" for p in peer_names]
    lines = [f"### {title}", "", "| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for n, times in rows:
        ours = times["invdist_repr"]
        cells = [str(n), format_time(ours), f"{ours / times['limit']:.2f}"]
        cells += [f"{times[p] / ours:.1f}" if p in times else "—" for p in peer_names]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def plot(x_rows, j_rows, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 2, figsize=(12, 4.8))
    for ax, rows, title in (
        (axes[0], x_rows, "x (inverse distances)"),
        (axes[1], j_rows, "x and J (Jacobian)"),
    ):
        names = list(dict.fromkeys(name for _, times in rows for name in times))
        for name in names:
            points = [(n, times[name]) for n, times in rows if name in times]
            style = "k--" if name == "limit" else ("o-" if name == "invdist_repr" else ".-")
            ax.loglog(
                *zip(*points), style, label=name, linewidth=2.5 if name == "invdist_repr" else 1
            )
        ax.set_xlabel("N (atoms)")
        ax.set_ylabel("time per call (s)")
        ax.set_title(title)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--max-n", type=int, default=max(X_SIZES))
    args = parser.parse_args()

    limit_x = build_probe()
    x_numba, jacobian_numba = peers.numba_versions()
    x_peers = {
        "1/pdist": (lambda n: peers.x_scipy, 1),
        "numpy": (lambda n: peers.x_numpy, 1),
        "numba": (lambda n: x_numba, 1),
        "jax.jit": (lambda n: peers.jax_versions(n)[0], 1),
    }
    j_peers = {
        "numpy": (lambda n: peers.jacobian_numpy, 1.2),
        "numba": (lambda n: jacobian_numba, 1.1),
        "jax.jacfwd": (lambda n: peers.jax_versions(n)[1], 3),
    }
    print(
        f"machine: {platform.processor() or platform.machine()}, "
        f"{cpu_model()}, numpy {np.__version__}",
        flush=True,
    )
    x_rows = run_table(
        "x",
        [n for n in X_SIZES if n <= args.max_n],
        invdist_repr.inverse_distance_upper,
        limit_x,
        x_peers,
        lambda n: 8 * n * (n - 1) / 2,
        args.rounds,
    )
    j_rows = run_table(
        "J",
        [n for n in J_SIZES if n <= args.max_n],
        invdist_repr.inverse_distance_upper_and_jacobian,
        limit_jacobian,
        j_peers,
        lambda n: 12.0 * n * n * (n - 1),
        args.rounds,
    )

    report = "\n\n".join(
        [
            f"Measured on {cpu_model()}, one run of `make bench`; best of {args.rounds} rounds, "
            "all methods round-robin in one process.",
            "`÷ limit`: our time over the limit's (1.00 = at the limit). "
            "`peer ÷ ours`: how many times longer the peer takes than invdist_repr.",
            format_table(
                "x: `inverse_distance_upper`", x_rows, list(x_peers), "limit (1/sqrt probe)"
            ),
            format_table(
                "x and J: `inverse_distance_upper_and_jacobian`",
                j_rows,
                list(j_peers),
                "limit (empty + fill)",
            ),
        ]
    )
    print("\n" + report)
    docs = ROOT / "docs"
    docs.mkdir(exist_ok=True)
    (docs / "benchmark.md").write_text(report + "\n")
    plot(x_rows, j_rows, docs / "benchmark.png")
    print(f"\nwrote {docs / 'benchmark.md'} and {docs / 'benchmark.png'}")


if __name__ == "__main__":
    main()
