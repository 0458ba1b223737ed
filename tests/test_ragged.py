"""Molecules of different sizes in one call: each molecule's part against the
call on that molecule alone, products against the block-diagonal Jacobian."""

import os

import numpy as np
import pytest
from conftest import assert_same_bits
from scipy.linalg import block_diag

import quorvane as qv
from quorvane import invdist_repr

# Sizes with no pairs among them, and one molecule large enough to be spread
# over all threads on its own.
COUNTS = [5, 0, 9, 1, 2, 27, 3, 400, 12]
# Many molecules of a few sizes, interleaved: those of one size go side by side,
# some left over, and 130 atoms are too many to.
REPEATED_COUNTS = [21, 5, 21, 9, 130] * 12 + [21] * 3


def molecules(counts, seed=0):
    """R of the molecules one after another, and each molecule's own R."""
    R = np.random.default_rng(seed).normal(scale=2.0, size=(sum(counts), 3))
    starts = np.cumsum([0, *counts])
    return R, [R[a:b] for a, b in zip(starts[:-1], starts[1:])]


def parts(result, counts, per_pair=True):
    """A ragged result cut into its molecules' parts."""
    offsets = qv.pair_offsets(counts) if per_pair else np.cumsum([0, *counts])
    return [result[a:b] for a, b in zip(offsets[:-1], offsets[1:])]


def dense_jacobian(R):
    if len(R) < 2:
        return np.zeros((3 * len(R), 0))
    return invdist_repr.inverse_distance_upper_and_jacobian(R)[1]


def test_pair_offsets_are_the_starts_of_each_molecules_pairs():
    assert qv.pair_offsets([3, 0, 1, 4]).tolist() == [0, 3, 3, 3, 9]
    assert qv.pair_offsets([]).tolist() == [0]
    assert qv.pair_offsets([2**32]).tolist() == [0, 2**31 * (2**32 - 1)]


@pytest.mark.parametrize(
    "counts",
    [[2**32 + 1], [2**33], [2**32] * 3, [2**62] * 8 + [2], [2**63]],
)
def test_pair_offsets_that_do_not_fit_raise(counts):
    with pytest.raises(OverflowError, match="counts"):
        qv.pair_offsets(counts)


@pytest.mark.parametrize("counts", [COUNTS, REPEATED_COUNTS])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_each_molecule_is_its_own_call_bit_for_bit(dtype, counts):
    R, alone = molecules(counts)
    x = qv.inverse_distances(R, counts=counts, dtype=dtype)
    G = qv.inverse_distance_jacobian(R, counts=counts, dtype=dtype)
    g = np.random.default_rng(1).normal(size=len(x))
    dR = np.random.default_rng(2).normal(size=R.shape)
    grad = qv.inverse_distances_vjp(R, g, counts=counts, dtype=dtype)
    x_dot = qv.inverse_distances_jvp(R, dR, counts=counts, dtype=dtype)
    hvp = qv.inverse_distances_hvp(R, g, dR, counts=counts, dtype=dtype)
    g_parts, dR_parts = parts(g, counts), parts(dR, counts, per_pair=False)
    for f, Rf in enumerate(alone):
        assert_same_bits(parts(x, counts)[f], qv.inverse_distances(Rf, dtype=dtype))
        assert_same_bits(parts(G, counts)[f], qv.inverse_distance_jacobian(Rf, dtype=dtype))
        assert_same_bits(
            parts(grad, counts, per_pair=False)[f],
            qv.inverse_distances_vjp(Rf, g_parts[f], dtype=dtype),
        )
        assert_same_bits(
            parts(x_dot, counts)[f], qv.inverse_distances_jvp(Rf, dR_parts[f], dtype=dtype)
        )
        assert_same_bits(
            parts(hvp, counts, per_pair=False)[f],
            qv.inverse_distances_hvp(Rf, g_parts[f], dR_parts[f], dtype=dtype),
        )
    if dtype == np.float64:  # and with invdist_repr's own x
        for f, Rf in enumerate(alone):
            if len(Rf) >= 2:
                assert_same_bits(parts(x, counts)[f], invdist_repr.inverse_distance_upper(Rf))


def test_products_and_sparse_layout_are_the_block_diagonal_jacobian():
    counts = [4, 1, 7, 0, 2]
    R, alone = molecules(counts, seed=3)
    J = block_diag(*[dense_jacobian(Rf) for Rf in alone])
    assert J.shape == (3 * sum(counts), qv.pair_offsets(counts)[-1])
    rng = np.random.default_rng(4)
    g, dR = rng.normal(size=J.shape[1]), rng.normal(size=R.shape)
    np.testing.assert_allclose(qv.inverse_distances_vjp(R, g, counts=counts).ravel(), J @ g)
    np.testing.assert_allclose(qv.inverse_distances_jvp(R, dR, counts=counts), J.T @ dR.ravel())
    S = qv.inverse_distance_jacobian(R, layout="sparse", counts=counts)
    assert S.format == "csc" and S.nnz == 6 * J.shape[1]
    assert_same_bits(S.toarray(), J)
    moved = R + 0.1
    refreshed = qv.inverse_distance_jacobian(moved, layout="sparse", counts=counts, out=S)
    assert refreshed is S
    assert_same_bits(S.toarray(), block_diag(*[dense_jacobian(Rf + 0.1) for Rf in alone]))


def test_results_do_not_depend_on_the_thread_count():
    R, _ = molecules(COUNTS, seed=5)
    g = np.random.default_rng(6).normal(size=qv.pair_offsets(COUNTS)[-1])
    runs = [
        (
            qv.inverse_distances(R, counts=COUNTS, threads=t),
            qv.inverse_distances_vjp(R, g, counts=COUNTS, threads=t),
            qv.inverse_distances_jvp(R, R, counts=COUNTS, threads=t),
            qv.inverse_distance_jacobian(R, counts=COUNTS, threads=t),
        )
        for t in (1, 2, 3, 7, len(os.sched_getaffinity(0)))
    ]
    for run in runs[1:]:
        for got, want in zip(run, runs[0]):
            assert_same_bits(got, want)


@pytest.mark.parametrize("shared", [True, False], ids=["one cell", "a cell each"])
def test_periodic_molecules_are_their_own_periodic_calls(shared):
    counts = [6, 0, 11, 2]
    R, alone = molecules(counts, seed=7)
    rng = np.random.default_rng(8)
    cells = [np.diag([4.0, 5.0, 6.0]) + rng.uniform(-1, 1, size=(3, 3)) for _ in counts]
    cell = cells[0] if shared else np.stack(cells)
    pbc = (True, False, True)
    x = qv.inverse_distances(R, counts=counts, cell=cell, pbc=pbc)
    g = rng.normal(size=len(x))
    grad = qv.inverse_distances_vjp(R, g, counts=counts, cell=cell, pbc=pbc)
    for f, Rf in enumerate(alone):
        cf = cells[0] if shared else cells[f]
        assert_same_bits(parts(x, counts)[f], qv.inverse_distances(Rf, cell=cf, pbc=pbc))
        assert_same_bits(
            parts(grad, counts, per_pair=False)[f],
            qv.inverse_distances_vjp(Rf, parts(g, counts)[f], cell=cf, pbc=pbc),
        )


R3, _ = molecules([2, 3])
M3 = int(qv.pair_offsets([2, 3])[-1])


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: qv.inverse_distances(R3, counts=[2, -3]), ValueError, "non-negative"),
        (lambda: qv.inverse_distances(R3, counts=[2.0, 3.0]), ValueError, "integers"),
        (lambda: qv.inverse_distances(R3, counts=[True, True]), ValueError, "integers"),
        (lambda: qv.inverse_distances(R3, counts=[[2, 3]]), ValueError, "one-dimensional"),
        (lambda: qv.inverse_distances(R3, counts=[2, 2]), ValueError, r"add up to len\(R\) = 5"),
        (lambda: qv.inverse_distances(R3[None], counts=[2, 3]), ValueError, "shape"),
        (lambda: qv.inverse_distances_vjp(R3, np.ones(3), counts=[2, 3]), ValueError, "g must"),
        (lambda: qv.inverse_distances_jvp(R3, R3[:4], counts=[2, 3]), ValueError, "dR must"),
        (
            lambda: qv.inverse_distances_hvp(R3, np.ones(3), R3, counts=[2, 3]),
            ValueError,
            r"g must have shape \(M,\) = \(4,\), the pairs of all molecules, got \(3,\)",
        ),
        (
            lambda: qv.inverse_distances_hvp(R3, np.ones(M3), R3[:4], counts=[2, 3]),
            ValueError,
            r"u must have shape \(5, 3\) like R, got \(4, 3\)",
        ),
        (
            lambda: qv.inverse_distances(R3, counts=[2, 3], cell=np.ones((3, 3, 3))),
            ValueError,
            r"cell must have shape \(3, 3\) or \(F, 3, 3\) = \(2, 3, 3\)",
        ),
        (
            lambda: qv.inverse_distances(R3, counts=[2, 3], cell=[np.eye(3), np.ones((3, 3))]),
            ValueError,
            "cell 1 is singular",
        ),
        (
            lambda: qv.inverse_distances(R3, counts=[2, 3], out=np.empty(M3 + 1)),
            ValueError,
            "out must have shape",
        ),
        (
            lambda: qv.inverse_distance_jacobian(R3, counts=[2, 3], layout="dense"),
            ValueError,
            "takes no counts",
        ),
    ],
)
def test_bad_ragged_inputs_raise_and_leave_the_inputs_alone(call, error, message):
    before = R3.copy()
    with pytest.raises(error, match=message):
        call()
    assert_same_bits(R3, before)
