"""The gradients of g . x with respect to the cell and under a strain, against central
differences, and their bits across threads, frames and molecules."""

import numpy as np
import pytest
from conftest import assert_same_bits

import quorvane as qv

# (cell, pbc): a slab repeats in x and y only, and its third row is no lattice vector.
SYSTEMS = {
    "cubic": (np.diag([6.0, 6.0, 6.0]), True),
    "triclinic": (np.array([[7.0, 0.0, 0.0], [2.5, 6.5, 0.0], [-1.5, 1.0, 6.0]]), True),
    "slab": (np.array([[6.5, 0.0, 0.0], [3.0, 5.5, 0.0], [0.0, 0.0, 12.0]]), [1, 1, 0]),
}


def system(name, n=14, seed=0):
    """Atoms in and a little beyond the cell, and a random g over their pairs."""
    cell, pbc = SYSTEMS[name]
    rng = np.random.default_rng(seed)
    R = rng.uniform(-0.3, 1.3, size=(n, 3)) @ cell
    g = rng.normal(size=n * (n - 1) // 2)
    return R, g, cell, pbc


def g_dot_x(R, g, cell, pbc):
    return g @ qv.inverse_distances(R, cell=cell, pbc=pbc)


def central_difference(f, shape, h=1e-6):
    """df/dz[a] at z = 0, for each entry a of an array z of the given shape."""
    result = np.zeros(shape)
    for index in np.ndindex(*shape):
        step = np.zeros(shape)
        step[index] = h
        result[index] = (f(step) - f(-step)) / (2 * h)
    return result


@pytest.mark.parametrize("name", SYSTEMS)
def test_cell_gradient_and_virial_are_central_differences(name):
    R, g, cell, pbc = system(name)
    result = qv.inverse_distances_cell_vjp(R, g, cell=cell, pbc=pbc)
    by_cell = central_difference(lambda step: g_dot_x(R, g, cell + step, pbc), (3, 3))
    np.testing.assert_allclose(result.cell_gradient, by_cell, rtol=1e-6, atol=1e-8)
    strained = central_difference(
        lambda e: g_dot_x(R @ (np.eye(3) + e), g, cell @ (np.eye(3) + e), pbc), (3, 3)
    )
    np.testing.assert_allclose(result.virial, strained, rtol=1e-6, atol=1e-8)
    if name == "slab":  # the row that does not repeat moves no image
        assert not result.cell_gradient[2].any()


@pytest.mark.parametrize("name", SYSTEMS)
def test_vjp_is_that_of_the_vjp_and_the_virial_its_chain_rule(name):
    R, g, cell, pbc = system(name, seed=1)
    vjp, gradient, virial = qv.inverse_distances_cell_vjp(R, g, cell=cell, pbc=pbc)
    assert_same_bits(vjp, qv.inverse_distances_vjp(R, g, cell=cell, pbc=pbc))
    np.testing.assert_allclose(virial, R.T @ vjp + cell.T @ gradient, atol=1e-12)
    np.testing.assert_allclose(virial, virial.T, atol=1e-14)


def test_a_molecule_has_no_cell_gradient_and_its_virial_is_that_of_its_positions():
    R, g, _, _ = system("cubic", seed=2)
    vjp, gradient, virial = qv.inverse_distances_cell_vjp(R, g)
    assert_same_bits(gradient, np.zeros((3, 3)))
    np.testing.assert_allclose(virial, R.T @ vjp, atol=1e-12)
    # x is homogeneous of degree -1: a uniform strain t changes g . x at -g . x.
    np.testing.assert_allclose(np.trace(virial), -g @ qv.inverse_distances(R), rtol=1e-12)


def test_results_are_the_same_bits_for_every_thread_count_and_batching():
    # Enough pairs for a frame to be summed in several tiles.
    R, g, cell, pbc = system("triclinic", n=700, seed=3)
    single = qv.inverse_distances_cell_vjp(R, g, cell=cell, pbc=pbc, threads=1)
    for threads in (2, 7):
        for got, expected in zip(
            qv.inverse_distances_cell_vjp(R, g, cell=cell, pbc=pbc, threads=threads), single
        ):
            assert_same_bits(got, expected)
    frame, frame_g, frame_cell, _ = system("triclinic", n=9, seed=9)
    frames = qv.inverse_distances_cell_vjp(
        np.stack([frame, frame + 0.5]), np.stack([frame_g, -frame_g]), cell=frame_cell
    )
    for f, sign in enumerate((1, -1)):
        alone = qv.inverse_distances_cell_vjp(frame + 0.5 * f, sign * frame_g, cell=frame_cell)
        for got, expected in zip(frames, alone):
            assert_same_bits(got[f], expected)
    # Molecules, with a cell each; those of no pair have only zeros.
    molecules = [
        system(name, n=n, seed=n)[:3]
        for name, n in (("triclinic", 9), ("cubic", 0), ("cubic", 5), ("slab", 1))
    ] + [(R, g, cell)]
    ragged = qv.inverse_distances_cell_vjp(
        np.concatenate([m[0] for m in molecules]),
        np.concatenate([m[1] for m in molecules]),
        counts=[len(m[0]) for m in molecules],
        cell=np.stack([m[2] for m in molecules]),
    )
    alone = [qv.inverse_distances_cell_vjp(*m[:2], cell=m[2]) for m in molecules]
    assert_same_bits(ragged.vjp, np.concatenate([a.vjp for a in alone]))
    assert_same_bits(ragged.cell_gradient, np.stack([a.cell_gradient for a in alone]))
    assert_same_bits(ragged.virial, np.stack([a.virial for a in alone]))
    assert not ragged.virial[[1, 3]].any()


def test_float32_results_are_the_float64_ones_rounded_once():
    R, g, cell, pbc = system("slab", seed=4)
    doubles = qv.inverse_distances_cell_vjp(R, g, cell=cell, pbc=pbc)
    for got, expected in zip(
        qv.inverse_distances_cell_vjp(R, g, cell=cell, pbc=pbc, dtype=np.float32), doubles
    ):
        assert_same_bits(got, expected.astype(np.float32))


def test_inputs_are_checked_and_left_alone():
    R, g, cell, pbc = system("cubic", seed=5)
    before = R.copy(), g.copy()
    with pytest.raises(ValueError, match="g must have shape"):
        qv.inverse_distances_cell_vjp(R, g[:-1], cell=cell)
    with pytest.raises(ValueError, match="cell must not be singular"):
        qv.inverse_distances_cell_vjp(R, g, cell=np.zeros((3, 3)))
    qv.inverse_distances_cell_vjp(R.tolist(), g.tolist(), cell=cell.tolist())
    assert_same_bits(R, before[0])
    assert_same_bits(g, before[1])
