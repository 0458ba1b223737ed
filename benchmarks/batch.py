"""Side-by-side timing of the batch functions: x and the VJP against JAX and
PyTorch at one thread, batched x against a Python loop over invdist_repr, the
products J @ g (the VJP) and the HVP against x and the dense J, thread scaling beside a plain
parallel write of the same result, float32 against float64, and periodic
against plain distances.

Every method runs in the same process, round-robin, best of several rounds;
the tables report ratios, and batch.png and batch_threads.png beside the report
plot them. Run with
the package installed: ``python benchmarks/batch.py``, with ``--quick`` for a
first look at smaller sizes.
"""

import contextlib
import functools
import os
import time
from dataclasses import dataclass

import numpy as np
import peers
from limits import build_limit_probe
from methods import WORK_COLOURS, Style
from timing import (
    SCALING_EFFICIENCY,
    SCALING_FLOOR,
    WRITE_BOUND,
    Plot,
    Verdict,
    format_bytes,
    format_time,
    machine_line,
    measure,
    measure_calls,
    print_table,
    run_line,
    run_report,
    scaling_verdict,
    spaced,
)

import quorvane as qv
from quorvane import invdist_repr

# One thread for XLA as for ours; read when jax is first imported (peers imports it lazily).
os.environ["XLA_FLAGS"] = (
    os.environ.get("XLA_FLAGS", "")
    + " --xla_cpu_multi_thread_eigen=false intra_op_parallelism_threads=1"
).strip()
PEER_TARGET = 5.0
# The Hessian-vector product, one pass over the pairs like the VJP: at most this many times
# the VJP's time.
HVP_TARGET = 2.0
# The reference lines of the scaling panels: the ideal, and the two targets.
IDEAL = "ideal"
NEAR_IDEAL = "near ideal"
NEAR_WRITE = "near the plain write"
TARGET_STYLES = {
    NEAR_IDEAL: Style("tab:gray", f"target: {SCALING_EFFICIENCY:.0%} of ideal", True),
    NEAR_WRITE: Style("tab:gray", f"target: {WRITE_BOUND:g} × the plain write's time", True),
}


@dataclass(frozen=True)
class Sizes:
    """The sizes of the tables: frames of 21 atoms for batched x and its scaling, fewer
    against the peers and for the pairs Jacobian; one frame of n atoms for the peers, the
    products, periodic cells and float32, of large_n for float32 and the scaling of x, of
    vjp_n for the scaling of the VJP."""

    frames: int
    peer_frames: int
    jacobian_frames: int
    n: int
    large_n: int
    vjp_n: int


FULL = Sizes(
    frames=100_000, peer_frames=10_000, jacobian_frames=20_000, n=1000, large_n=3000, vjp_n=2000
)
QUICK = Sizes(
    frames=20_000, peer_frames=2_000, jacobian_frames=5_000, n=300, large_n=1000, vjp_n=1000
)


def frames(count, n, seed=0):
    return np.random.default_rng(seed).normal(scale=3.0, size=(count, n, 3))


def cpu_share(fn, args, seconds=0.2):
    """Process CPU time over wall time of repeated calls: about 1 for one busy thread."""
    wall, cpu = time.perf_counter(), time.process_time()
    while time.perf_counter() - wall < seconds:
        fn(*args)
    return (time.process_time() - cpu) / (time.perf_counter() - wall)


@contextlib.contextmanager
def one_core():
    """Keeps this thread, and the threads started meanwhile, on one core. XLA_FLAGS alone
    still lets XLA spread a call over its thread pool; the pool, started with the first JAX
    array, is sized by this affinity and keeps it for good."""
    cores = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(cores)})
    try:
        yield
    finally:
        os.sched_setaffinity(0, cores)


@one_core()
def against_peers(rounds, sizes):
    import jax.numpy as jnp
    import torch

    torch.set_num_threads(1)
    rows, checks, groups = [], [], {}
    for label, R in (
        (f"N = 21, F = {spaced(sizes.peer_frames)}", frames(sizes.peer_frames, 21)),
        (f"N = {sizes.n}", frames(1, sizes.n)[0]),
    ):
        batched = R.ndim == 3
        n = R.shape[-2]
        g = np.random.default_rng(1).normal(size=R.shape[:-2] + (invdist_repr.num_pairs(n),))
        x, vjp = qv.inverse_distances(R, threads=1), qv.inverse_distances_vjp(R, g, threads=1)
        calls = {  # "work: method": (fn, args)
            "x: ours": (lambda R: qv.inverse_distances(R, threads=1), (R,)),
            "VJP: ours": (lambda R, g: qv.inverse_distances_vjp(R, g, threads=1), (R, g)),
        }
        for peer, products, to_peer in (
            ("JAX", peers.jax_products(n, batched), jnp.asarray),
            ("PyTorch", peers.torch_products(n, batched), torch.from_numpy),
        ):
            run_x, run_vjp, backward = products
            Rp, gp = to_peer(R), to_peer(g)
            calls[f"x: {peer}"] = (run_x, (Rp,))
            calls[f"VJP: {peer}, forward + backward"] = (run_vjp, (Rp, gp))
            calls[f"VJP: {peer}, backward only"] = (backward(Rp), (gp,))
        # A wrong peer must not look fast: every result against ours first. A VJP component
        # summed from terms that cancel is judged against the array's scale.
        for key, (fn, args) in calls.items():
            expected = x if key.startswith("x:") else vjp
            np.testing.assert_allclose(
                np.asarray(fn(*args)),
                expected,
                rtol=1e-10,
                atol=1e-14 * np.abs(expected).max(),
                err_msg=key,
            )
        times = measure_calls(calls, rounds)
        for key, t in times.items():
            work, name = key.split(": ")
            ours = times[f"{work}: ours"]
            group = groups.setdefault(work + "\n" + label.replace(", ", "\n"), {})
            group[name.removesuffix(", forward + backward")] = t
            ratio = None if name == "ours" else t / ours
            rows.append(
                [
                    label,
                    work,
                    name,
                    format_time(t),
                    f"{cpu_share(*calls[key]):.2f}",
                    None if ratio is None else f"{ratio:.1f}",
                ]
            )
            if ratio is not None:
                target = f"{work} at {label}, ours >= {PEER_TARGET:g}x faster than {name}"
                checks.append(Verdict(target, f"{ratio:.1f}x", ratio >= PEER_TARGET))
    print_table(
        "Against JAX and PyTorch, one thread each, float64",
        ["size", "work", "method", "time", "CPU ÷ wall", "peer ÷ ours"],
        rows,
    )
    print(
        "\nThe whole table runs with the process kept on one core (sched_setaffinity): "
        "XLA_FLAGS=--xla_cpu_multi_thread_eigen=false intra_op_parallelism_threads=1 alone "
        "still lets XLA spread one call over its thread pool. PyTorch has "
        "torch.set_num_threads(1). CPU ÷ wall: the process's CPU time over the wall time of "
        "the calls. JAX: jax.jit(jax.vmap(x_of)) for the batch, jax.jit(x_of) for one frame, "
        "x_of a plain JAX x over np.triu_indices; the VJP jax.vjp jitted, the backward only "
        "its pullback jitted. PyTorch: a gather over the pairs for the batch (torch.pdist "
        "takes one frame), 1 / torch.pdist for one frame, autograd for the VJP. Ours computes "
        f"the whole VJP from R and g in every row. F = {spaced(sizes.peer_frames)} keeps the "
        "run short. No floor is measured here: a peer shortfall is missed.\n"
    )
    for line in checks:
        print(line)
    panel = {
        "title": "Against JAX and PyTorch, one thread, float64",
        "ylabel": "time per call (s)",
        "bars": groups,
    }
    return checks, panel


def python_loop(R):
    x = np.empty((len(R), invdist_repr.num_pairs(R.shape[1])))
    for f, frame in enumerate(R):
        x[f] = invdist_repr.inverse_distance_upper(frame)
    return x


def batched_distances(rounds, sizes):
    R = frames(sizes.frames, 21)
    pairs = R.shape[0] * 210
    out = np.empty((len(R), 210))
    times = measure(
        {
            "qv.inverse_distances, 1 thread": lambda R: qv.inverse_distances(R, threads=1),
            "the same into a reused out": lambda R: qv.inverse_distances(R, out=out, threads=1),
            "Python loop over invdist_repr": python_loop,
        },
        R,
        rounds,
    )
    ours = times["qv.inverse_distances, 1 thread"]
    print_table(
        f"Batched x, N = 21, F = {spaced(sizes.frames)}",
        ["method", "time", "per frame", "per pair", "vs qv"],
        [
            [
                name,
                format_time(t),
                format_time(t / len(R)),
                format_time(t / pairs),
                f"{t / ours:.2f}x",
            ]
            for name, t in times.items()
        ],
    )


@one_core()
def products(rounds, sizes):
    """The products beside x on one core, and the HVP's target against the VJP."""
    R = frames(1, sizes.n)[0]
    g = np.random.default_rng(1).normal(size=invdist_repr.num_pairs(sizes.n))
    u = np.random.default_rng(2).normal(size=R.shape)

    def dense_product(R):
        _, J = invdist_repr.inverse_distance_upper_and_jacobian(R)
        return J @ g

    times = measure(
        {
            "x": lambda R: qv.inverse_distances(R, threads=1),
            "VJP": lambda R: qv.inverse_distances_vjp(R, g, threads=1),
            "HVP": lambda R: qv.inverse_distances_hvp(R, g, u, threads=1),
            "JVP": lambda R: qv.inverse_distances_jvp(R, R, threads=1),
            "pairs Jacobian (M, 3)": lambda R: qv.inverse_distance_jacobian(R, threads=1),
            "J @ g through invdist_repr's dense J": dense_product,
        },
        R,
        rounds,
    )
    print_table(
        f"Products at N = {sizes.n}, one thread",
        ["method", "time", "vs x", "vs VJP"],
        [
            [name, format_time(t), f"{t / times['x']:.2f}x", f"{t / times['VJP']:.2f}x"]
            for name, t in times.items()
        ],
    )
    ratio = times["HVP"] / times["VJP"]
    target = f"HVP at N = {sizes.n}, one core, within {HVP_TARGET:g}x the VJP"
    return [Verdict(target, f"{ratio:.2f}x", ratio <= HVP_TARGET)]


def scaling(rounds, sizes):
    cores = len(os.sched_getaffinity(0))
    counts = [t for t in (1, 2, 4, 8, 16) if t <= cores]
    probe = build_limit_probe()
    g = np.ones(invdist_repr.num_pairs(sizes.vjp_n))
    reused = np.empty((sizes.frames, 210))
    cases = {  # work: (R, run(R, t), the plain write it is judged against)
        f"x, N = 21, F = {spaced(sizes.frames)}": (
            frames(sizes.frames, 21),
            lambda R, t: qv.inverse_distances(R, threads=t),
            "fresh",
        ),
        "the same into a reused out": (
            frames(sizes.frames, 21),
            lambda R, t: qv.inverse_distances(R, out=reused, threads=t),
            "into the same out",
        ),
        f"x, N = {sizes.large_n}": (
            frames(1, sizes.large_n)[0],
            lambda R, t: qv.inverse_distances(R, threads=t),
            "fresh",
        ),
        f"VJP, N = {sizes.vjp_n}": (
            frames(1, sizes.vjp_n)[0],
            lambda R, t: qv.inverse_distances_vjp(R, g, threads=t),
            None,
        ),
        f"pairs Jacobian, N = 21, F = {spaced(sizes.jacobian_frames)}": (
            frames(sizes.jacobian_frames, 21),
            lambda R, t: qv.inverse_distance_jacobian(R, threads=t),
            "fresh",
        ),
    }
    rows, write_rows, checks = [], [], []
    speed_ups, write_speed_ups, over_writes = {}, {}, {}
    for name, (R, run, reference) in cases.items():
        calls = {f"ours {t}": (run, (R, t)) for t in counts}
        if reference is not None:
            result = run(R, 1)
            out = reused if reference == "into the same out" else None
            write = functools.partial(probe.parallel_write, result.size, out=out)
            calls |= {f"write {t}": (write, (t,)) for t in counts}
        times = measure_calls(calls, rounds, seed=len(R))
        ours = {t: times[f"ours {t}"] for t in counts}
        speed_ups[name] = [(t, ours[1] / ours[t]) for t in counts]
        over, writes = dict.fromkeys(counts), None
        if reference is not None:
            writes = {t: times[f"write {t}"] for t in counts}
            over = {t: ours[t] / writes[t] for t in counts}
            over_writes[name] = list(over.items())
            write_speed_ups[name] = [(t, writes[1] / writes[t]) for t in counts]
            write_rows.append(
                [f"{name}: {format_bytes(result.nbytes)}, {reference}", format_time(writes[1])]
                + [efficiency(writes, t) for t in counts[1:]]
            )
        rows.append(
            [name, cell(format_time(ours[1]), over[1])]
            + [cell(efficiency(ours, t), over[t]) for t in counts[1:]]
        )
        checks += [scaling_verdict(name, t, ours, writes) for t in counts[1:]]
    header = ["work", "1 thread"] + [f"{t} threads" for t in counts[1:]]
    print_table(
        f"Thread scaling: speed-up over one thread (efficiency) · ours ÷ plain write, "
        f"{cores} cores",
        header,
        rows,
    )
    print_table(
        "Plain parallel write of the same result: speed-up over one thread (efficiency)",
        header,
        write_rows,
    )
    print(
        "\nThe plain write (limit_probe.parallel_write) stores 1.0 into as many doubles as "
        "the row's result, each thread a contiguous share, on helper threads kept between "
        "calls as ours are, with the interpreter lock released; into a fresh array obtained "
        "as ours obtains one for out=None, or into the same reused out. Both run round-robin "
        "in one measurement. `ours ÷ plain write` near 1 means that writing the result's "
        "memory (its bandwidth, or the zeroing of its fresh pages) takes most of the time. "
        f"{SCALING_FLOOR} The VJP's result (N × 3) is too small for the write to be a "
        "reference: it is judged by its efficiency alone.\n"
    )
    for line in checks:
        print(line)
    return checks, scaling_panels(list(cases), counts, speed_ups, write_speed_ups, over_writes)


def scaling_panels(works, counts, speed_ups, write_speed_ups, over_writes):
    """The style of each work and of the targets, and the panels of the scaling against the
    ideal and the plain write: {work: [(threads, value)]} each."""
    styles = {work: Style(colour, work) for work, colour in zip(works, WORK_COLOURS)}
    against_ideal = {
        IDEAL: [(t, t) for t in counts],
        NEAR_IDEAL: [(t, SCALING_EFFICIENCY * t) for t in counts],
    }
    threads_axis = {"xlabel": "threads", "xticks": counts}
    return styles | TARGET_STYLES, [
        {
            "title": "Thread scaling of ours",
            "ylabel": "speed-up over one thread (×)",
            "series": speed_ups | against_ideal,
            "yticks": counts,
            **threads_axis,
        },
        {
            "title": "Thread scaling of a plain parallel write of the same result",
            "ylabel": "speed-up over one thread (×)",
            "series": write_speed_ups | against_ideal,
            "yticks": counts,
            **threads_axis,
        },
        {
            "title": "Ours against the plain write at the same thread count",
            "ylabel": "our time ÷ the plain write's time (×)",
            "yscale": "linear",
            "series": over_writes | {NEAR_WRITE: [(t, WRITE_BOUND) for t in counts]},
            **threads_axis,
        },
    ]


def efficiency(times, t):
    return f"{times[1] / times[t]:.2f} ({times[1] / times[t] / t:.0%})"


def cell(text, over_write):
    return text if over_write is None else f"{text} · {over_write:.2f}"


def precision(rounds, sizes):
    rows, groups = [], {}
    cases = [(f"N = 21, F = {spaced(sizes.frames)}", frames(sizes.frames, 21), False)]
    for n in (sizes.n, sizes.large_n):
        cases += [
            (f"N = {n}", frames(1, n)[0], False),
            (f"N = {n}, into out", frames(1, n)[0], True),
        ]
    for label, R, into_out in cases:
        m = len(R) * (len(R) - 1) // 2
        outs = {d: np.empty(m, d) if into_out else None for d in (np.float64, np.float32)}
        times = measure(
            {
                d: (lambda R, d=d, o=o: qv.inverse_distances(R, dtype=d, out=o, threads=1))
                for d, o in outs.items()
            },
            R,
            rounds,
        )
        groups[label.replace(", ", "\n")] = {
            "float64": times[np.float64],
            "float32": times[np.float32],
        }
        rows.append(
            [
                label,
                format_time(times[np.float64]),
                format_time(times[np.float32]),
                f"{times[np.float64] / times[np.float32]:.2f}x",
            ]
        )
    print_table(
        "float32 against float64 x, one thread", ["size", "float64", "float32", "speed-up"], rows
    )
    return {"title": "float32 against float64 x, one thread", "ylabel": "time (s)", "bars": groups}


def periodic(rounds, sizes):
    R = frames(1, sizes.n)[0]
    triclinic = np.array([[20.0, 0, 0], [6.0, 18.0, 0], [-4.0, 3.0, 17.0]])
    times = measure(
        {
            "plain": lambda R: qv.inverse_distances(R, threads=1),
            "orthorhombic": lambda R: qv.inverse_distances(R, cell=[20.0, 18.0, 17.0], threads=1),
            "triclinic": lambda R: qv.inverse_distances(R, cell=triclinic, threads=1),
            "triclinic, pbc (True, True, False)": lambda R: qv.inverse_distances(
                R, cell=triclinic, pbc=(True, True, False), threads=1
            ),
        },
        R,
        rounds,
    )
    print_table(
        f"Periodic x at N = {sizes.n}, one thread",
        ["cell", "time", "vs plain"],
        [[name, format_time(t), f"{t / times['plain']:.2f}x"] for name, t in times.items()],
    )
    return {
        "title": f"Periodic x at N = {sizes.n}, one thread",
        "ylabel": "time (s)",
        "bars": {name.replace(", ", "\n", 1): {name: t} for name, t in times.items()},
    }


def run(rounds, quick):
    sizes = QUICK if quick else FULL
    print(f"## Batch functions\n\n{machine_line()} {run_line(rounds, quick)}")
    print(
        "\n![Ours against JAX and PyTorch, float32 against float64, periodic cells](batch.png)"
        "\n\n![Thread scaling of ours and of a plain parallel write of the same result, and "
        "their ratio](batch_threads.png)"
    )
    peer_checks, peers_panel = against_peers(rounds, sizes)
    batched_distances(rounds, sizes)
    product_checks = products(rounds, sizes)
    scaling_checks, (scaling_styles, scaling_panels) = scaling(rounds, sizes)
    plots = {
        "batch.png": Plot([peers_panel, precision(rounds, sizes), periodic(rounds, sizes)]),
        "batch_threads.png": Plot(scaling_panels, scaling_styles),
    }
    return peer_checks + product_checks + scaling_checks, plots


if __name__ == "__main__":
    run_report(__doc__, "batch", run, rounds=5)
