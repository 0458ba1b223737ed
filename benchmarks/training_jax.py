"""Side-by-side timing of a JAX training step on energies and forces: quorvane.jax against the
same step with x written in plain JAX (pair indexing), on one core.

The step: E = x @ w per frame, forces F = -dE/dR by jax.grad, loss = mean((E - E_ref)^2) +
mean((F - F_ref)^2), and jax.jit(jax.value_and_grad(loss)) with respect to w, whose gradient
goes through the forces: a second derivative. Both steps' losses and gradients are checked
equal first. Every method runs in the same process, round-robin, best of several rounds; the
table reports ratios. Run with the package and JAX installed: ``python
benchmarks/training_jax.py``, with ``--quick`` for fewer rounds.
"""

import os

# One core for XLA as for ours: its flags, read when jax is first imported, and this process
# (and every thread it starts, XLA's pool among them) kept on one core, as taskset does.
os.environ["XLA_FLAGS"] = (
    os.environ.get("XLA_FLAGS", "")
    + " --xla_cpu_multi_thread_eigen=false intra_op_parallelism_threads=1"
).strip()
CORE = min(os.sched_getaffinity(0))
os.sched_setaffinity(0, {CORE})

import jax  # noqa: E402
import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402
from timing import (  # noqa: E402
    Verdict,
    format_time,
    machine_line,
    measure_calls,
    print_table,
    run_line,
    run_report,
    spaced,
)

import quorvane as qv  # noqa: E402
import quorvane.jax as qj  # noqa: E402

jax.config.update("jax_enable_x64", True)

# (atoms, frames, target: how many times faster than plain JAX ours must be).
CASES = [(21, 32, 1.5), (100, 16, 3.0), (400, 2, 3.0)]


def frames(n, count, seed=0):
    """count frames of n atoms on a jittered grid 1.5 apart: no two atoms close."""
    rng = np.random.default_rng(seed)
    side = int(np.ceil(n ** (1 / 3)))
    grid = np.stack(np.meshgrid(*[np.arange(side)] * 3, indexing="ij"), -1).reshape(-1, 3)[:n]
    return 1.5 * grid + rng.normal(scale=0.2, size=(count, n, 3))


def plain_x(n):
    i, j = np.triu_indices(n, 1)
    return lambda R: 1 / jnp.linalg.norm(R[:, i] - R[:, j], axis=-1)


def training_step(descriptor, R, E_ref, F_ref):
    """jit(value_and_grad(loss)) with respect to the weights w of E = x @ w."""

    def loss(w):
        def energies(R):
            return descriptor(R) @ w

        forces = -jax.grad(lambda R: jnp.sum(energies(R)))(R)
        return jnp.mean((energies(R) - E_ref) ** 2) + jnp.mean((forces - F_ref) ** 2)

    step = jax.jit(jax.value_and_grad(loss))
    return lambda w: jax.block_until_ready(step(w))


def native_calls(R, g):
    """The native calls of ours' step, x, the VJP and the JVP, made from NumPy."""
    qv.inverse_distances(R, threads=1)
    qv.inverse_distances_vjp(R, g, threads=1)
    qv.inverse_distances_jvp(R, R, threads=1)


def run(rounds, quick):
    print(
        f"{machine_line()} JAX {jax.__version__}, NumPy {np.__version__}; one core "
        f"(core {CORE}). {run_line(rounds, quick)}"
    )
    rows, checks = [], []
    for n, count, target in CASES:
        R = jnp.asarray(frames(n, count))
        rng = np.random.default_rng(1)
        E_ref = jnp.asarray(rng.normal(size=count))
        F_ref = jnp.asarray(rng.normal(size=R.shape))
        w = jnp.asarray(rng.normal(scale=0.1, size=qv.pair_indices(n)[0].size))
        steps = {
            "quorvane.jax": training_step(
                lambda R: qj.inverse_distances(R, threads=1), R, E_ref, F_ref
            ),
            "plain JAX": training_step(plain_x(n), R, E_ref, F_ref),
        }
        # A wrong step must not look fast: the loss and its gradient of both, first.
        (loss, gradient), (loss_plain, gradient_plain) = (step(w) for step in steps.values())
        np.testing.assert_allclose(loss, loss_plain, rtol=1e-12)
        np.testing.assert_allclose(
            gradient, gradient_plain, rtol=1e-10, atol=1e-14 * np.abs(gradient_plain).max()
        )
        # The kernels' share of ours' step: its native calls, timed from NumPy beside it.
        kernels = (native_calls, (np.asarray(R), np.ones((count, w.size))))
        times = measure_calls(
            {**{name: (step, (w,)) for name, step in steps.items()}, "kernels": kernels},
            rounds,
            seed=n,
        )
        ours, plain = times["quorvane.jax"], times["plain JAX"]
        ratio = plain / ours
        label = f"N = {n}, {spaced(count)} frames"
        rows.append(
            [
                label,
                format_time(ours),
                format_time(plain),
                f"{ratio:.2f}",
                f"{format_time(times['kernels'])} ({times['kernels'] / ours:.0%})",
            ]
        )
        checks.append(
            Verdict(
                f"training step at {label}, quorvane.jax >= {target:g}x faster than plain JAX",
                f"{ratio:.2f}x",
                ratio >= target,
            )
        )
    print_table(
        "A training step, jit(value_and_grad) of the energy and force loss, one core, float64",
        ["size", "quorvane.jax", "plain JAX", "plain ÷ ours", "ours' kernels (share)"],
        rows,
    )
    print(
        "\nquorvane.jax with threads=1; XLA with --xla_cpu_multi_thread_eigen=false "
        "intra_op_parallelism_threads=1, and the process on one core. Plain JAX: x = 1 / "
        "jnp.linalg.norm(R[:, i] - R[:, j], axis=-1) over np.triu_indices(N, 1), differentiated "
        "by JAX. The losses and gradients of both agree (rtol 1e-10) before timing. Ours' "
        "kernels: x, the VJP and the JVP that ours' step compiles to, called from NumPy on the "
        "same frames: the native work, the rest of ours' step being XLA's.\n"
    )
    for line in checks:
        print(line)
    return checks, {}


if __name__ == "__main__":
    run_report(__doc__, "training_jax", run, rounds=9)
