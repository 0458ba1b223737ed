"""Side-by-side timing of the batch functions: x and the VJP against JAX and
PyTorch at one thread, batched x against a Python loop over invdist_repr, the
products J @ g (the VJP) and the HVP against x and the dense J, thread scaling beside a plain
parallel copy of the same bytes, float32 against float64, and periodic
against plain distances.

Every method runs in the same process, round-robin, best of several rounds;
the tables report ratios, and batch.png and batch_threads.png beside the report
plot them. Run with
the package installed: ``python benchmarks/batch.py``, with ``--quick`` for a
first look at smaller sizes.
"""

import contextlib
import functools
import itertools
import os
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import numpy as np
import peers
from limits import build_limit_probe
from methods import WORK_COLOURS, Style
from timing import (
    COPY_BOUND,
    SCALING_EFFICIENCY,
    SCALING_FLOOR,
    SIDE_BY_SIDE_FLOOR,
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
NEAR_COPY = "near the plain copy"
TARGET_STYLES = {
    NEAR_IDEAL: Style("tab:gray", f"target: {SCALING_EFFICIENCY:.0%} of ideal", True),
    NEAR_COPY: Style("tab:gray", f"target: {COPY_BOUND:g} × the plain copy's time", True),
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


# A round-robin case calls on each of this many inputs in turn, as a training loop goes
# through its batches; a back-to-back case calls on the same inputs again and again.
ROUND_ROBIN_INPUTS = 4


def cycling(run, inputs):
    """A function of t whose k-th call is run(*inputs[k % len(inputs)], t)."""
    turn = itertools.count()
    return lambda t: run(*inputs[next(turn) % len(inputs)], t)


def plain_copy(probe, count, out, *inputs_and_threads):
    """The plain parallel copy of a call's bytes: its inputs read, count doubles written."""
    *inputs, threads = inputs_and_threads
    return probe.parallel_copy(inputs, count, threads, out=out)


# The largest fresh result for which t one-thread calls side by side are a reference (see
# SideBySide): above it their t results' writes would weigh more than ours.
SIDE_BY_SIDE_RESULT_BYTES = 1 << 20


class SideBySide:
    """t one-thread calls of run at once, each on a Python thread of its own (the calls
    release the interpreter lock), taking the inputs in turn: what the cores reach on our
    one-thread work side by side, without our threading layer. Cores of a virtual machine
    need not run at one speed, nor be free: this is the speed-up they allow."""

    def __init__(self, run, inputs, most):
        self.run, self.inputs, self.turn = run, inputs, itertools.count()
        self.pool = ThreadPoolExecutor(most)

    def __call__(self, t):
        turns = [next(self.turn) % len(self.inputs) for _ in range(t)]
        calls = [self.pool.submit(self.run, *self.inputs[k], 1) for k in turns]
        for call in calls:
            call.result()


def scaling(rounds, sizes):
    cores = len(os.sched_getaffinity(0))
    counts = [t for t in (1, 2, 4, 8, 16) if t <= cores]
    probe = build_limit_probe()
    m_vjp = invdist_repr.num_pairs(sizes.vjp_n)
    x_inputs = [(frames(sizes.frames, 21, seed),) for seed in range(ROUND_ROBIN_INPUTS)]
    vjp_inputs = [
        (frames(1, sizes.vjp_n, seed)[0], np.random.default_rng(seed).normal(size=m_vjp))
        for seed in range(ROUND_ROBIN_INPUTS)
    ]
    reused = np.empty((sizes.frames, 210))
    round_robin = f"round-robin over {ROUND_ROBIN_INPUTS} inputs"
    x_frames = f"x, N = 21, F = {spaced(sizes.frames)}"
    x_into_out = lambda R, t: qv.inverse_distances(R, out=reused, threads=t)  # noqa: E731
    vjp = lambda R, g, t: qv.inverse_distances_vjp(R, g, threads=t)  # noqa: E731
    cases = {  # work: (inputs, run(*input, t), the reused result or None for a fresh one)
        f"{x_frames}, fresh": (
            x_inputs[:1],
            lambda R, t: qv.inverse_distances(R, threads=t),
            None,
        ),
        f"{x_frames}, into a reused out": (x_inputs[:1], x_into_out, reused),
        f"{x_frames}, into a reused out, {round_robin}": (x_inputs, x_into_out, reused),
        f"x, N = {sizes.large_n}, fresh": (
            [(frames(1, sizes.large_n)[0],)],
            lambda R, t: qv.inverse_distances(R, threads=t),
            None,
        ),
        f"VJP, N = {sizes.vjp_n}": (vjp_inputs[:1], vjp, None),
        f"VJP, N = {sizes.vjp_n}, {round_robin}": (vjp_inputs, vjp, None),
        f"pairs Jacobian, N = 21, F = {spaced(sizes.jacobian_frames)}, fresh": (
            [(frames(sizes.jacobian_frames, 21),)],
            lambda R, t: qv.inverse_distance_jacobian(R, threads=t),
            None,
        ),
    }
    rows, copy_rows, checks = [], [], []
    speed_ups, copy_speed_ups, over_copies = {}, {}, {}
    for name, (inputs, run, out) in cases.items():
        result = run(*inputs[0], 1)
        ours_call = cycling(run, inputs)
        copy = cycling(functools.partial(plain_copy, probe, result.size, out), inputs)
        calls = {f"ours {t}": (ours_call, (t,)) for t in counts}
        calls |= {f"copy {t}": (copy, (t,)) for t in counts}
        # Side by side, t calls write t fresh results: a fair reference only where they are
        # small (a reused out would be shared by the t calls).
        side_by_side = out is None and result.nbytes <= SIDE_BY_SIDE_RESULT_BYTES
        if side_by_side:
            sides_call = SideBySide(run, inputs, counts[-1])
            calls |= {f"side by side {t}": (sides_call, (t,)) for t in counts[1:]}
        times = measure_calls(calls, rounds, seed=len(rows))
        ours = {t: times[f"ours {t}"] for t in counts}
        copies = {t: times[f"copy {t}"] for t in counts}
        # The time per call of t calls side by side.
        sides = None
        if side_by_side:
            sides = {1: ours[1]} | {t: times[f"side by side {t}"] / t for t in counts[1:]}
        speed_ups[name] = [(t, ours[1] / ours[t]) for t in counts]
        copy_speed_ups[name] = [(t, copies[1] / copies[t]) for t in counts]
        over_copies[name] = [(t, ours[t] / copies[t]) for t in counts]
        read = sum(a.nbytes for a in inputs[0])
        copy_rows.append(
            [
                f"{name}: {format_bytes(read)} read, {format_bytes(result.nbytes)} written "
                + ("into the same out" if out is not None else "fresh"),
                format_time(copies[1]),
            ]
            + [efficiency(copies, t) for t in counts[1:]]
        )
        for t in counts:
            floor = max(ours[1] - copies[1], 0.0) / t + copies[t]
            rows.append(
                [
                    name if t == 1 else "",
                    str(t),
                    format_time(ours[t]),
                    f"{ours[1] / ours[t]:.2f}",
                    f"{ours[1] / ours[t] / t:.0%}",
                    f"{ours[t] / copies[t]:.2f}",
                    f"{ours[1] / floor / t:.0%}",
                    f"{ours[1] / sides[t] / t:.0%}" if sides else None,
                ]
            )
        checks += [scaling_verdict(name, t, ours, copies, sides) for t in counts[1:]]
    print_table(
        f"Thread scaling against the plain parallel copy of the same bytes, {cores} cores",
        [
            "work",
            "threads",
            "time",
            "speed-up",
            "efficiency",
            "ours ÷ plain copy",
            "the floor allows",
            "side by side allow",
        ],
        rows,
    )
    header = ["work", "1 thread"] + [f"{t} threads" for t in counts[1:]]
    print_table(
        "Plain parallel copy of the same bytes: speed-up over one thread (efficiency)",
        header,
        copy_rows,
    )
    print(
        "\nThe plain copy (limit_probe.parallel_copy) reads the call's inputs and stores 1.0 "
        "into as many doubles as its result, each thread a contiguous share of each, on helper "
        "threads kept between calls as ours are, with the interpreter lock released; into a "
        "fresh array obtained as ours obtains one for out=None, or into the same reused out. "
        "Round-robin, ours and the copy take the inputs in the same turns. Both run "
        "round-robin in one measurement. `ours ÷ plain copy` near 1 means that moving the "
        "call's bytes (the memory's bandwidth, or the zeroing of fresh pages) takes most of "
        f"the time. {SCALING_FLOOR} {SIDE_BY_SIDE_FLOOR}\n"
    )
    for line in checks:
        print(line)
    return checks, scaling_panels(list(speed_ups), counts, speed_ups, copy_speed_ups, over_copies)


def scaling_panels(works, counts, speed_ups, copy_speed_ups, over_copies):
    """The style of each work and of the targets, and the panels of the scaling against the
    ideal and the plain copy: {work: [(threads, value)]} each."""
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
            "title": "Thread scaling of a plain parallel copy of the same bytes",
            "ylabel": "speed-up over one thread (×)",
            "series": copy_speed_ups | against_ideal,
            "yticks": counts,
            **threads_axis,
        },
        {
            "title": "Ours against the plain copy at the same thread count",
            "ylabel": "our time ÷ the plain copy's time (×)",
            "yscale": "linear",
            "series": over_copies | {NEAR_COPY: [(t, COPY_BOUND) for t in counts]},
            **threads_axis,
        },
    ]


def efficiency(times, t):
    return f"{times[1] / times[t]:.2f} ({times[1] / times[t] / t:.0%})"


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
        "\n\n![Thread scaling of ours and of a plain parallel copy of the same bytes, and "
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
