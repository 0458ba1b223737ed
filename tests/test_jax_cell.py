"""quorvane.jax with a cell that is differentiated: its gradient in reverse mode against a plain
JAX descriptor with fixed integer image shifts and central differences, under jit and vmap, the
native calls it makes, and the derivatives it refuses."""

import re

import jax
import jax.numpy as jnp
import numpy as np
import pytest
from adapter_cases import CELL_SYSTEMS, integer_shifts

import quorvane.jax as qj

jax.config.update("jax_enable_x64", True)


def arrays(name):
    R, cell, pbc, counts = CELL_SYSTEMS[name]
    return jnp.asarray(R), jnp.asarray(cell), {"pbc": pbc, "counts": counts}


def weights(name):
    """A fixed g over the pairs of the system's x."""
    R, cell, options = arrays(name)
    shape = qj.inverse_distances(R, cell=cell, **options).shape
    return jnp.asarray(np.random.default_rng(3).uniform(-1, 1, shape))


def plain_jax_x(name):
    """x(R, cell) in plain JAX: d = R[i] - R[j] + n @ cell, n each pair's integer shift."""
    i, j, n, which = integer_shifts(name)

    def x(R, cell):
        cells = (jnp.diag(cell) if cell.ndim == 1 else cell).reshape(-1, 3, 3)
        shift = (n[..., None] * cells[which]).sum(-2)
        return 1.0 / jnp.linalg.norm(R[..., i, :] - R[..., j, :] + shift, axis=-1)

    return x


def g_dot_x(name, x=None):
    """g . x(R, cell) of the system, by quorvane.jax or by the x given."""
    _, _, options = arrays(name)
    g = weights(name)
    x = x or (lambda R, cell: qj.inverse_distances(R, cell=cell, **options))
    return lambda R, cell: jnp.sum(g * x(R, cell))


@pytest.mark.parametrize("name", CELL_SYSTEMS)
def test_gradients_under_jit_are_those_of_plain_jax(name):
    R, cell, _ = arrays(name)
    ours = jax.jit(jax.grad(g_dot_x(name), (0, 1)))(R, cell)
    theirs = jax.grad(g_dot_x(name, plain_jax_x(name)), (0, 1))(R, cell)
    for a, b in zip(ours, theirs):
        assert a.shape == b.shape
        np.testing.assert_allclose(a, b, rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("name", CELL_SYSTEMS)
def test_cell_gradient_is_that_of_central_differences(name):
    R, cell, _ = arrays(name)
    energy = jax.jit(g_dot_x(name))
    gradient = jax.grad(energy, 1)(R, cell)
    step = 1e-5
    for entry in np.ndindex(cell.shape):
        up, down = (energy(R, cell.at[entry].add(sign * step)) for sign in (1, -1))
        np.testing.assert_allclose(gradient[entry], (up - down) / (2 * step), rtol=1e-7, atol=1e-9)


@pytest.mark.parametrize("name", CELL_SYSTEMS)
def test_jacrev_with_respect_to_the_cell_is_that_of_plain_jax(name):
    """jacrev vmaps the transpose over cotangents: each row its own cell gradient."""
    R, cell, options = arrays(name)
    ours = jax.jit(jax.jacrev(lambda c: qj.inverse_distances(R, cell=c, **options)))(cell)
    theirs = jax.jacrev(lambda c: plain_jax_x(name)(R, c))(cell)
    np.testing.assert_allclose(ours, theirs, rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("name", CELL_SYSTEMS)
@pytest.mark.parametrize("cell_axis", [None, 0], ids=["shared cell", "mapped cells"])
def test_vmap_of_the_gradients_is_each_system_s(name, cell_axis):
    """Two copies of the system, the second strained, mapped with their cells or with one."""
    R, cell, _ = arrays(name)
    systems = jnp.stack([R, 1.01 * R])
    cells = cell if cell_axis is None else jnp.stack([cell, 1.01 * cell])
    gradient = jax.grad(g_dot_x(name), (0, 1))
    mapped = jax.jit(jax.vmap(gradient, (0, cell_axis)))(systems, cells)
    for b in range(2):
        alone = gradient(systems[b], cells if cell_axis is None else cells[b])
        for a, expected in zip(mapped, alone):
            np.testing.assert_allclose(a[b], expected, rtol=1e-13, atol=1e-15)


def native_calls(function, *args):
    text = jax.jit(function).lower(*args).as_text()
    return re.findall(r"custom_call @(\w+)", text)


def test_the_gradients_of_r_and_cell_are_one_native_call():
    R, cell, _ = arrays("triclinic")
    energy = g_dot_x("triclinic")
    both = native_calls(jax.grad(energy, (0, 1)), R, cell)
    assert both == ["quorvane_cell_vector_jacobian_product"]
    assert native_calls(jax.grad(energy, 1), R, cell) == both
    # A cell that is traced but not differentiated, or constant, costs nothing extra.
    alone = ["quorvane_vector_jacobian_product"]
    assert native_calls(jax.grad(energy), R, cell) == alone
    assert native_calls(jax.grad(lambda R: energy(R, cell)), R) == alone


def test_stress_from_the_cell_gradient_is_that_of_a_strain():
    """With R and cell strained together by (I + e), dE/de = R.T dE/dR + cell.T dE/dcell."""
    R, cell, _ = arrays("triclinic")

    def energy(R, cell):
        return jnp.sum(qj.inverse_distances(R, cell=cell) ** 2)

    by_strain = jax.grad(lambda e: energy(R @ (jnp.eye(3) + e), cell @ (jnp.eye(3) + e)))(
        jnp.zeros((3, 3))
    )
    dR, dcell = jax.grad(energy, (0, 1))(R, cell)
    np.testing.assert_allclose(by_strain, R.T @ dR + cell.T @ dcell, rtol=1e-12, atol=1e-14)


def test_float32_cell_has_a_float32_gradient():
    R, cell, _ = arrays("triclinic")
    gradient = jax.grad(lambda c: qj.inverse_distances(R.astype(jnp.float32), cell=c).sum())
    result = gradient(cell.astype(jnp.float32))
    assert result.dtype == jnp.float32
    expected = jax.grad(lambda c: qj.inverse_distances(R, cell=c).sum())(cell)
    np.testing.assert_allclose(result, expected, rtol=1e-5)


FORWARD = {
    "jvp": lambda f, cell: jax.jvp(f, (cell,), (jnp.ones_like(cell),)),
    "jit of jvp": lambda f, cell: jax.jit(lambda c: jax.jvp(f, (c,), (jnp.ones_like(c),)))(cell),
    "jacfwd": lambda f, cell: jax.jacfwd(f)(cell),
    "linearize": lambda f, cell: jax.linearize(f, cell)[1](cell),
}
SECOND = {
    "hessian in the cell": lambda f, R, cell: jax.hessian(lambda c: f(R, c))(cell),
    "jacfwd of jacrev": lambda f, R, cell: jax.jacfwd(jax.jacrev(lambda c: f(R, c)))(cell),
    "force loss in the cell": lambda f, R, cell: jax.grad(
        lambda c: jnp.sum(jax.grad(f)(R, c) ** 2)
    )(cell),
    "cell gradient in R": lambda f, R, cell: jax.grad(lambda R: jnp.sum(jax.grad(f, 1)(R, cell)))(
        R
    ),
}


@pytest.mark.parametrize("derivative", FORWARD)
def test_forward_mode_through_the_cell_is_refused(derivative):
    R, cell, _ = arrays("cubic")
    with pytest.raises(NotImplementedError, match="forward-mode derivatives through the cell"):
        FORWARD[derivative](lambda c: qj.inverse_distances(R, cell=c), cell)


@pytest.mark.parametrize("derivative", SECOND)
def test_second_derivatives_through_the_cell_are_refused(derivative):
    R, cell, _ = arrays("cubic")

    def energy(R, cell):
        return jnp.sum(qj.inverse_distances(R, cell=cell) ** 2)

    # Forward over reverse (hessian, jacfwd) is refused as forward mode through the cell.
    with pytest.raises(NotImplementedError, match="derivatives through the cell are not"):
        SECOND[derivative](energy, R, cell)
