"""The Hessian-vector product against the NumPy formula it replaced, central differences of the
VJP and its own symmetry; frames, molecules and cells as the VJP has them."""

import numpy as np
import pytest
from conftest import assert_same_bits, numpy_hessian_vector_product, random_frames

import quorvane as qv

SIZES = [0, 1, 2, 3, 7, 21, 100]

# Cells of every path of the minimum image: a box, a skewed (triclinic) cell, and a slab
# periodic along two of its vectors only.
CELLS = {
    "box": (np.diag([4.0, 5.0, 3.5]), None),
    "triclinic": (np.array([[4.0, 0, 0], [1.5, 3.8, 0], [-1.0, 0.9, 3.6]]), None),
    "slab": (np.array([[4.0, 0, 0], [2.5, 3.0, 0], [1.0, 1.0, 3.0]]), (True, True, False)),
}


def operands(R, seed=1):
    """A g over the pairs of each frame and a u in the shape of R."""
    rng = np.random.default_rng(seed)
    n = R.shape[-2]
    return rng.normal(size=(*R.shape[:-2], n * (n - 1) // 2)), rng.normal(size=R.shape)


def assert_close(actual, expected, rtol=1e-12):
    """Entry by entry within rtol of the largest entry: sums of terms of both signs."""
    scale = np.max(np.abs(expected), initial=0.0)
    np.testing.assert_allclose(actual, expected, rtol=rtol, atol=rtol * scale)


def with_floored_pairs(R):
    """R with a pair of coincident atoms and one closer than 0.3, in every frame."""
    R = R.copy()
    if R.shape[-2] >= 4:
        R[..., 2, :] = R[..., 0, :]
        R[..., 3, :] = R[..., 1, :] + 0.1
    return R


@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("eps", [1e-12, 0.3])
def test_the_hvp_is_the_numpy_formula(n, eps):
    R = with_floored_pairs(random_frames(3, n, seed=n))
    g, u = operands(R)
    hvp = qv.inverse_distances_hvp(R, g, u, eps=eps)
    assert hvp.shape == R.shape and hvp.dtype == np.float64
    assert_close(hvp, numpy_hessian_vector_product(R, g, u, eps=eps))
    for f in range(len(R)):
        assert_same_bits(qv.inverse_distances_hvp(R[f], g[f], u[f], eps=eps), hvp[f])


def central_differences_of_the_vjp(R, g, u, h=1e-6, **options):
    forward = qv.inverse_distances_vjp(R + h * u, g, **options)
    backward = qv.inverse_distances_vjp(R - h * u, g, **options)
    return (forward - backward) / (2 * h)


def test_the_hvp_is_the_derivative_of_the_vjp(molecule):
    rng = np.random.default_rng(3)
    R = molecule + rng.normal(scale=0.1, size=molecule.shape)
    g, u = operands(R, seed=4)
    assert_close(qv.inverse_distances_hvp(R, g, u), central_differences_of_the_vjp(R, g, u), 1e-6)


def test_the_hessian_is_symmetric(molecule):
    R = molecule + np.random.default_rng(5).normal(scale=0.1, size=molecule.shape)
    g, u = operands(R, seed=6)
    v = np.random.default_rng(7).normal(size=R.shape)
    vHu = np.sum(v * qv.inverse_distances_hvp(R, g, u))
    uHv = np.sum(u * qv.inverse_distances_hvp(R, g, v))
    assert vHu == pytest.approx(uHv, rel=1e-12)


def test_the_hessian_is_minus_twice_the_gradient_along_r():
    # x is homogeneous of degree -1 in R: H R = -2 J g.
    R = random_frames(2, 30, seed=8)
    g, _ = operands(R)
    assert_close(qv.inverse_distances_hvp(R, g, R), -2 * qv.inverse_distances_vjp(R, g))


def test_a_floored_pair_has_no_second_term():
    # Closer than eps: w = 1/eps**3 is constant, so atom j's term is -g w v, atom i's g w v.
    R = np.array([[0.0, 0.0, 0.0], [0.1, 0.05, 0.0]])
    u = np.array([[0.5, -1.0, 2.0], [1.5, 3.0, -0.25]])
    v = u[1] - u[0]
    hvp = qv.inverse_distances_hvp(R, [1.0], u, eps=0.5)
    assert_same_bits(hvp, np.stack([8.0 * v, -8.0 * v]))
    # Just above the floor the second term is back.
    far = np.array([[0.0, 0.0, 0.0], [0.5000001, 0.0, 0.0]])
    assert not np.allclose(
        qv.inverse_distances_hvp(far, [1.0], u, eps=0.5),
        qv.inverse_distances_hvp(far, [1.0], u, eps=0.5000002),
    )


def test_nan_coordinates_give_nan_where_the_formula_does():
    R = random_frames(1, 9, seed=9)[0]
    R[4, 1] = np.nan
    g, u = operands(R)
    hvp = qv.inverse_distances_hvp(R, g, u, eps=0.3)
    expected = numpy_hessian_vector_product(R, g, u, eps=0.3)
    assert np.array_equal(np.isnan(hvp), np.isnan(expected))
    assert_close(np.nan_to_num(hvp), np.nan_to_num(expected))


@pytest.mark.parametrize("name", CELLS)
def test_periodic_hvp_holds_the_minimum_image_fixed(name):
    cell, pbc = CELLS[name]
    rng = np.random.default_rng(10)
    R = rng.uniform(-1.0, 2.0, size=(2, 25, 3)) @ cell  # a few cells across
    g, u = operands(R, seed=11)
    hvp = qv.inverse_distances_hvp(R, g, u, cell=cell, pbc=pbc)
    assert_close(hvp, numpy_hessian_vector_product(R, g, u, cell=cell, pbc=pbc))
    for f in range(len(R)):
        assert_close(
            hvp[f], central_differences_of_the_vjp(R[f], g[f], u[f], cell=cell, pbc=pbc), 1e-6
        )
    # The images differ from the plain differences.
    assert not np.allclose(hvp, qv.inverse_distances_hvp(R, g, u))


@pytest.mark.parametrize("n", SIZES)
def test_float32_is_the_float64_hvp_rounded_once(n):
    R = random_frames(2, n, seed=12)
    g, u = operands(R)
    for options in ({}, {"cell": CELLS["triclinic"][0]}):
        hvp32 = qv.inverse_distances_hvp(R, g, u, dtype=np.float32, **options)
        assert_same_bits(hvp32, qv.inverse_distances_hvp(R, g, u, **options).astype(np.float32))


COUNTS = [5, 0, 9, 1, 2, 27, 3, 400, 12]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_each_molecule_is_its_own_call_bit_for_bit(dtype):
    R = np.random.default_rng(13).normal(scale=2.0, size=(sum(COUNTS), 3))
    g = np.random.default_rng(14).normal(size=qv.pair_offsets(COUNTS)[-1])
    u = np.random.default_rng(15).normal(size=R.shape)
    hvp = qv.inverse_distances_hvp(R, g, u, counts=COUNTS, dtype=dtype)
    assert_close(hvp, numpy_hessian_vector_product(R, g, u, counts=COUNTS), 1e-5)
    atoms, pairs = np.cumsum([0, *COUNTS]), qv.pair_offsets(COUNTS)
    for f in range(len(COUNTS)):
        a, b, p, q = atoms[f], atoms[f + 1], pairs[f], pairs[f + 1]
        assert_same_bits(hvp[a:b], qv.inverse_distances_hvp(R[a:b], g[p:q], u[a:b], dtype=dtype))
    for threads in (1, 2, 3, 7, None):
        assert_same_bits(
            qv.inverse_distances_hvp(R, g, u, counts=COUNTS, dtype=dtype, threads=threads), hvp
        )


@pytest.mark.parametrize("shared", [True, False], ids=["one cell", "a cell each"])
def test_periodic_molecules_are_their_own_periodic_calls(shared):
    counts = [6, 0, 11, 2]
    rng = np.random.default_rng(16)
    R = rng.normal(scale=2.0, size=(sum(counts), 3))
    cells = [np.diag([4.0, 5.0, 6.0]) + rng.uniform(-1, 1, size=(3, 3)) for _ in counts]
    cell = cells[0] if shared else np.stack(cells)
    pbc = (True, False, True)
    g = rng.normal(size=qv.pair_offsets(counts)[-1])
    u = rng.normal(size=R.shape)
    hvp = qv.inverse_distances_hvp(R, g, u, counts=counts, cell=cell, pbc=pbc)
    atoms, pairs = np.cumsum([0, *counts]), qv.pair_offsets(counts)
    for f in range(len(counts)):
        a, b, p, q = atoms[f], atoms[f + 1], pairs[f], pairs[f + 1]
        cf = cells[0] if shared else cells[f]
        alone = qv.inverse_distances_hvp(R[a:b], g[p:q], u[a:b], cell=cf, pbc=pbc)
        assert_same_bits(hvp[a:b], alone)


def test_periodic_results_are_bitwise_the_same_for_every_thread_count():
    # Frames without a cell are in the table of test_batch.py.
    cell = CELLS["triclinic"][0]
    R = random_frames(2, 300, seed=17)
    g, u = operands(R, seed=18)
    one = qv.inverse_distances_hvp(R, g, u, cell=cell, threads=1)
    for threads in (2, 3, 7, None):
        assert_same_bits(qv.inverse_distances_hvp(R, g, u, cell=cell, threads=threads), one)
