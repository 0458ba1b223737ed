"""Side-by-side timing of a force-field training step on one core: quorvane's operators against
the same step with the descriptor written plainly in the framework.

The step: x of F frames, the energies E = x @ w (a linear model, so that the descriptor's share is
what is measured), the forces -dE/dR by autograd kept differentiable, the loss
mean((E - E_ref)**2) + mean((F - F_ref)**2) and its gradient with respect to w. Each
framework's steps are checked to give the same loss and gradient, then run round-robin in one
process, best of several rounds; the table reports ratios, beside the floor of three native
calls (x, the forces' VJP and the JVP of the weights' gradient) alone. The peak memory of the
largest step is measured in a fresh interpreter. Run with the package installed:
``python benchmarks/training.py``, with ``--quick`` for fewer rounds.
"""

from dataclasses import dataclass

import numpy as np
from timing import (
    Verdict,
    format_bytes,
    format_time,
    machine_line,
    measure_calls,
    peak_memory_increase,
    print_table,
    run_line,
    run_report,
)

import quorvane as qv

# (atoms, frames a step): the target of ours over plain, times faster.
CASES = {(21, 32): 3.0, (100, 16): 5.0, (400, 2): 5.0}
MEMORY_CASE = (400, 2)
MEMORY_TARGET = 0.25  # ours at most this share of plain's peak


@dataclass
class Data:
    """A step's inputs as NumPy arrays: frames R (F, N, 3), weights w (M,), references."""

    R: np.ndarray
    w: np.ndarray
    E_ref: np.ndarray
    F_ref: np.ndarray


def make_data(n, frames, seed=0):
    rng = np.random.default_rng(seed)
    box = 1.5 * n ** (1 / 3)  # about one atom per 3.4 cubic units, as in condensed matter
    return Data(
        R=rng.uniform(0, box, size=(frames, n, 3)),
        w=rng.normal(size=n * (n - 1) // 2),
        E_ref=rng.normal(size=frames),
        F_ref=rng.normal(size=(frames, n, 3)),
    )


@dataclass
class Steps:
    """One framework's training steps on the same data, each a callable returning the loss and
    w's gradient as NumPy arrays: ours, with quorvane's operator, and plain, the descriptor
    written in the framework; bare, the same step with a descriptor of no arithmetic (R's
    weighted sum broadcast over the pairs), is what the framework's own part of a step costs."""

    framework: str
    ours: object
    plain: object
    bare: object


def torch_steps(data):
    """PyTorch on one thread: quorvane.torch with threads=1, and pair indexing."""
    import torch

    import quorvane.torch as qt

    torch.set_num_threads(1)
    R, w, E_ref, F_ref = (torch.from_numpy(a) for a in (data.R, data.w, data.E_ref, data.F_ref))
    w.requires_grad_()
    i, j = torch.triu_indices(R.shape[1], R.shape[1], 1)

    def plain(R):
        return 1.0 / torch.linalg.vector_norm(R[:, i] - R[:, j], dim=-1)

    def ours(R):
        return qt.inverse_distances(R, threads=1)

    weights = torch.linspace(0.5, 1.5, R.shape[1] * 3, dtype=R.dtype)

    def bare(R):
        total = (R.reshape(len(R), -1) * weights).sum(-1, keepdim=True)
        return total.expand(len(R), len(w))

    def step(descriptor):
        def run():
            coordinates = R.detach().requires_grad_()
            energy = descriptor(coordinates) @ w
            (gradient,) = torch.autograd.grad(energy.sum(), coordinates, create_graph=True)
            loss = ((energy - E_ref) ** 2).mean() + ((-gradient - F_ref) ** 2).mean()
            (w_gradient,) = torch.autograd.grad(loss, w)
            return loss.detach().numpy(), w_gradient.numpy()

        return run

    return Steps("PyTorch", step(ours), step(plain), step(bare))


def torch_overhead():
    """Per-call cost at N = 4, where the arithmetic is nothing: quorvane.torch against
    torch.pdist, a native operator of the same kind (x and its backward), each forward alone
    and forward with backward."""
    import torch

    import quorvane.torch as qt

    R = torch.from_numpy(make_data(4, 1).R[0]).requires_grad_()

    def backward(descriptor):
        return lambda: torch.autograd.grad(descriptor(R).sum(), R)

    def ours(R):
        return qt.inverse_distances(R, threads=1)

    return {
        "quorvane.torch, forward": (ours, (R,)),
        "torch.pdist, forward": (torch.pdist, (R,)),
        "quorvane.torch, forward and backward": (backward(ours), ()),
        "torch.pdist, forward and backward": (backward(torch.pdist), ()),
    }


# Each framework's steps and per-call costs; a JAX section adds its own builders here.
FRAMEWORKS = [(torch_steps, torch_overhead)]


def native_calls(data):
    """The floor of ours: the three core calls of a step, on one thread, nothing else."""
    g = np.broadcast_to(data.w, (len(data.R), len(data.w))).copy()

    def calls():
        qv.inverse_distances(data.R, threads=1)
        qv.inverse_distances_vjp(data.R, g, threads=1)
        qv.inverse_distances_jvp(data.R, data.F_ref, threads=1)

    return calls


def check_equal(steps):
    ours, plain = steps.ours(), steps.plain()
    for a, b, what in zip(ours, plain, ("loss", "gradient")):
        np.testing.assert_allclose(a, b, rtol=1e-9, atol=0, err_msg=f"{steps.framework} {what}")


# Short of its target, a step is at the floor when the floor allows less and ours takes at most
# FLOOR_BOUND times it.
FLOOR_BOUND = 1.2


def speed_verdict(framework, n, frames, times, target):
    """The floor of ours: its three native calls, plus the framework's own part of the step
    (the bare step), which every descriptor pays."""
    ours, plain = times["ours"], times["plain"]
    floor = times["native"] + times["bare"]
    ratio, allowed = plain / ours, plain / floor
    what = f"{framework} training step, N = {n}, {frames} frames: plain ÷ ours >= {target:g}"
    figure = (
        f"{ratio:.2f}x (ours {format_time(ours)}, plain {format_time(plain)}); the floor allows "
        f"{allowed:.2f}x, ours takes {ours / floor:.2f}x it"
    )
    reason = ""
    if round(allowed, 2) < target and ours <= FLOOR_BOUND * floor:
        reason = (
            f"the framework's own part of the step takes {format_time(times['bare'])} and the "
            f"three native calls {format_time(times['native'])}"
        )
    return Verdict(what, figure, round(ratio, 2) >= target, reason)


_MEMORY_SETUP = """
import training
small = training.{builder}(training.make_data(21, 2))
small.ours(), small.plain()  # the code paths loaded, at a size whose buffers are small
steps = training.{builder}(training.make_data({n}, {frames}))
"""


def memory_verdict(builder, framework):
    n, frames = MEMORY_CASE
    setup = _MEMORY_SETUP.format(builder=builder.__name__, n=n, frames=frames)
    here = [__file__.rsplit("/", 1)[0]]
    peaks = {
        which: peak_memory_increase(setup, f"steps.{which}()", extra_path=here)
        for which in ("ours", "plain")
    }
    share = peaks["ours"] / peaks["plain"]
    print_table(
        f"{framework}: peak memory of one step, N = {n}, {frames} frames",
        ["step", "resident peak increase"],
        [[which, format_bytes(peak)] for which, peak in peaks.items()],
    )
    print(
        "\nThe growth of the resident peak (VmHWM) of a fresh interpreter over one step, after "
        "a step at N = 21 has loaded the code paths; it counts every allocation the step "
        "touches, the framework's included.\n"
    )
    return Verdict(
        f"{framework} step memory, N = {n}, {frames} frames: ours <= {MEMORY_TARGET:g} of plain's",
        f"{share:.2f} of plain's",
        round(share, 2) <= MEMORY_TARGET,
    )


def run(rounds, quick):
    print(f"{machine_line()} NumPy {np.__version__}. {run_line(rounds, quick)}")
    print("One thread: each framework's own setting and threads=1 in quorvane's calls.")
    verdicts = []
    for builder, overhead in FRAMEWORKS:
        rows, framework = [], None
        for (n, frames), target in CASES.items():
            data = make_data(n, frames)
            steps = builder(data)
            framework = steps.framework
            check_equal(steps)
            calls = {"ours": (steps.ours, ()), "plain": (steps.plain, ())}
            calls |= {"bare": (steps.bare, ()), "native": (native_calls(data), ())}
            times = measure_calls(calls, rounds, seed=n)
            rows.append(
                [
                    str(n),
                    str(frames),
                    format_time(times["plain"]),
                    format_time(times["ours"]),
                    f"{times['plain'] / times['ours']:.2f}",
                    format_time(times["native"]),
                    format_time(times["bare"]),
                    f"{times['plain'] / (times['native'] + times['bare']):.2f}",
                ]
            )
            verdicts.append(speed_verdict(framework, n, frames, times, target))
        print_table(
            f"{framework}: training step, losses and gradients checked equal",
            ["N", "frames", "plain", "ours", "plain ÷ ours", "3 native calls", "bare step"]
            + ["plain ÷ both"],
            rows,
        )
        print(
            "\n`3 native calls`: x, the forces' VJP and the JVP of w's gradient on NumPy arrays. "
            "`bare step`: the same step with a descriptor of no arithmetic, R's weighted sum "
            "broadcast over the pairs: the framework's own part of a step. Their sum is the "
            f"floor of ours; a target short of it is at the floor when ours takes at most "
            f"{FLOOR_BOUND:g}x it.\n"
        )
        verdicts.append(memory_verdict(builder, framework))
        times = measure_calls(overhead(), rounds)
        print_table(
            f"{framework}: the cost of one call at N = 4",
            ["call", "time"],
            [[name, format_time(t)] for name, t in times.items()],
        )
    print()
    for verdict in verdicts:
        print(verdict)
    return verdicts, {}


if __name__ == "__main__":
    run_report(__doc__, "training", run, rounds=7)
