"""quorvane.jax: values under jit and vmap, reverse-mode derivatives to second order, refusals."""

import jax
import jax.numpy as jnp
import numpy as np
import pytest
from adapter_cases import (
    ACCEPTED_PBC,
    CASES,
    COUNTS_MISTAKES,
    OPTION_MISTAKES,
    REFUSED_PBC,
    SHAPE_MISTAKES,
    TOO_MANY_PAIRS,
    TRICLINIC,
    assert_documented,
    assert_refused_as_by_the_core,
    counted,
    pair_geometry,
    raised,
)
from jax.test_util import check_grads

import quorvane
import quorvane.jax as qj

jax.config.update("jax_enable_x64", True)


def case(name, dtype=jnp.float64):
    R, options = CASES[name]
    return jnp.asarray(R, dtype=dtype), options


def pure_jax(name, R=None):
    """x written in plain JAX over the pairs, with the minimum-image shifts of R (by default the
    case's coordinates) as constants."""
    R_case, options = CASES[name]
    i, j, shift = pair_geometry(R_case if R is None else np.asarray(R), options)
    return lambda R: 1.0 / jnp.linalg.norm(R[..., i, :] - R[..., j, :] + shift, axis=-1)


def with_options(options):
    return lambda R: qj.inverse_distances(R, **options)


@pytest.mark.parametrize("name", CASES)
@pytest.mark.parametrize("dtype", [jnp.float64, jnp.float32])
def test_values_under_jit_match_pure_jax(name, dtype):
    R, options = case(name, dtype)
    x = jax.jit(with_options(options))(R)
    assert x.dtype == dtype
    expected = pure_jax(name)(R.astype(jnp.float64))
    if dtype == jnp.float32:
        np.testing.assert_array_max_ulp(np.asarray(x), np.asarray(expected, np.float32), maxulp=2)
    else:
        np.testing.assert_allclose(x, expected, rtol=1e-14, atol=0)


@pytest.mark.parametrize("name", ["cluster", "frames", "ragged", "triclinic"])
def test_vmap_and_nested_vmap_match_pure_jax(name):
    R, options = case(name)
    frames = jnp.stack([R, R[::-1], 1.1 * R])
    x = jax.jit(jax.vmap(with_options(options)))(frames)
    np.testing.assert_allclose(x, pure_jax(name, frames)(frames), rtol=1e-14)
    nested = jax.vmap(jax.vmap(with_options(options)))(jnp.stack([frames, frames[::-1]]))
    np.testing.assert_array_equal(nested[0], x)
    np.testing.assert_array_equal(nested[1], x[::-1])


def test_vmap_is_one_batched_call(monkeypatch):
    """vmap over frames, and jacrev's cotangents, reach the core as one call each."""
    calls = []
    for name in ("inverse_distances", "inverse_distances_vjp"):
        monkeypatch.setattr(quorvane, name, counted(calls, name, getattr(quorvane, name)))
    R, _ = case("frames")
    jax.block_until_ready(jax.jit(jax.vmap(qj.inverse_distances))(R))
    assert calls == ["inverse_distances"]
    jacobians = jax.jit(jax.vmap(jax.jacrev(qj.inverse_distances)))(R)
    assert jacobians.shape == (3, 10, 5, 3)
    assert calls.count("inverse_distances_vjp") == 1


@pytest.mark.parametrize("name", CASES)
def test_check_grads_to_second_order_in_reverse_mode(name):
    R, options = case(name)
    check_grads(with_options(options), (R,), order=2, modes=["rev"])


@pytest.mark.parametrize("name", ["cluster", "ragged", "slab"])
def test_jacobian_and_hessian_match_pure_jax(name):
    R, options = case(name)
    reference = pure_jax(name)

    def energy(x_of):
        return lambda R: jnp.sum(jnp.sin(x_of(R)))

    ours = with_options(options)
    np.testing.assert_allclose(jax.jit(jax.jacrev(ours))(R), jax.jacrev(reference)(R), rtol=1e-13)
    np.testing.assert_allclose(
        jax.jit(jax.jacrev(jax.grad(energy(ours))))(R),
        jax.hessian(energy(reference))(R),
        rtol=1e-12,
        atol=1e-14,
    )


def test_force_loss_trains_like_pure_jax():
    """The parameter gradient of a loss on forces F = -dE/dR, under jit, as in plain JAX."""
    R, _ = case("frames")
    weights = jnp.linspace(0.5, 1.5, 10)

    def loss(descriptor):
        def energy(w, R):
            return jnp.sum(w * jnp.tanh(descriptor(R)))

        def of_weights(w):
            forces = -jax.grad(energy, argnums=1)(w, R)
            return jnp.sum((forces - 1.0) ** 2)

        return of_weights

    np.testing.assert_allclose(
        jax.jit(jax.grad(loss(qj.inverse_distances)))(weights),
        jax.grad(loss(pure_jax("frames")))(weights),
        rtol=1e-13,
    )


def test_float32_gradient_is_float32():
    R, _ = case("cluster", jnp.float32)
    gradient = jax.grad(lambda R: jnp.sum(qj.inverse_distances(R) ** 2))(R)
    assert gradient.dtype == jnp.float32
    reference = jax.grad(lambda R: jnp.sum(pure_jax("cluster")(R) ** 2))(R.astype(jnp.float64))
    np.testing.assert_allclose(gradient, reference, rtol=1e-5)


def test_third_derivative_is_refused():
    R, _ = case("water")

    def hessian_sum(R):
        return jnp.sum(jax.jacrev(jax.grad(lambda R: jnp.sum(qj.inverse_distances(R))))(R))

    with pytest.raises(NotImplementedError, match="quorvane.jax.inverse_distances: third"):
        jax.grad(hessian_sum)(R)


@pytest.mark.parametrize(
    "R, options, error, message",
    [
        (jnp.zeros((3, 3), jnp.float16), {}, TypeError, "R must be float32 or float64"),
        (jnp.ones((3, 3), jnp.complex64), {}, TypeError, "R must be float32 or float64"),
        (jnp.ones((3, 3)) * (1 + 1j), {}, TypeError, "R must be float32 or float64"),
        (jnp.zeros((4, 2)), {}, ValueError, r"\(N, 3\) or \(F, N, 3\)"),
        (jnp.zeros((4, 3)), {"cell": np.eye(2)}, ValueError, r"cell must have shape \(3, 3\)"),
        (jnp.zeros((4, 3)), {"cell": np.eye(3), "pbc": [True, False]}, ValueError, "pbc must"),
        (
            jnp.zeros((4, 3)),
            {"counts": [2, 2], "cell": np.stack([np.eye(3)] * 2)},
            ValueError,
            r"cell must have shape \(3, 3\) or \(3,\), got \(2, 3, 3\)",
        ),
    ],
)
def test_refused_inputs(R, options, error, message):
    with pytest.raises(error, match=message):
        qj.inverse_distances(R, **options)


MISTAKES = {**OPTION_MISTAKES, **SHAPE_MISTAKES, **COUNTS_MISTAKES}


@pytest.mark.parametrize("transform", [lambda f: f, jax.jit], ids=["eager", "jit"])
@pytest.mark.parametrize("name", MISTAKES)
def test_mistakes_are_refused_as_by_the_core(name, transform):
    R, options = MISTAKES[name]

    def call(R, **options):
        return transform(with_options(options))(jnp.asarray(R))

    assert_refused_as_by_the_core(call, R, options)


def test_options_are_keyword_only():
    R, _ = case("water")
    with pytest.raises(TypeError, match="positional argument"):
        qj.inverse_distances(R, 1e-12)


def test_documented():
    assert_documented(qj.inverse_distances)


@pytest.mark.parametrize(
    "name, value", [("cell", jnp.eye(3) * 5), ("pbc", jnp.ones(3, bool)), ("eps", jnp.array(0.1))]
)
def test_traced_constants_are_refused(name, value):
    R, _ = case("cluster")
    with pytest.raises(TypeError, match=f"{name} must be a concrete array"):
        jax.jit(lambda R, value: qj.inverse_distances(R, **{name: value}))(R, value)


@pytest.mark.parametrize("pbc", REFUSED_PBC)
def test_pbc_is_refused_as_by_the_core(pbc):
    R, _ = case("triclinic")
    options = {"cell": TRICLINIC, "pbc": pbc}
    expected = raised(lambda: quorvane.inverse_distances(np.asarray(R), **options))
    assert raised(lambda: qj.inverse_distances(R, **options)) == expected


@pytest.mark.parametrize("pbc", ACCEPTED_PBC)
def test_pbc_is_taken_as_by_the_core(pbc):
    R, _ = case("triclinic")
    options = {"cell": TRICLINIC, "pbc": pbc}
    x = jax.jit(with_options(options))(R)
    np.testing.assert_array_equal(x, quorvane.inverse_distances(np.asarray(R), **options))


@pytest.mark.parametrize(
    "name, options",
    [
        ("cluster", {"cell": np.zeros((3, 3))}),
        ("frames", {"pbc": True}),
        ("frames", {"cell": np.eye(2)}),
        ("ragged", {"cell": np.diag([4.0, 4.0, 0.0])}),
        ("ragged", {"pbc": [True, False, False]}),
    ],
)
def test_errors_under_jit_are_the_core_s(name, options):
    R, case_options = case(name)
    options = {**case_options, **options}
    expected = raised(lambda: quorvane.inverse_distances(np.asarray(R), **options))
    assert raised(lambda: jax.jit(with_options(options))(R)) == expected
    assert raised(lambda: jax.jit(jax.vmap(with_options(options)))(R[None])) == expected


def test_error_of_the_core_at_run_time_holds_its_message_and_is_not_logged(monkeypatch, caplog):
    """An error that depends on R's values can only be raised in the callback: JAX raises it
    as a JaxRuntimeError holding the core's message, and nothing is logged besides."""

    def refuse_coordinates(R, **options):
        raise ValueError("R: coordinates refused")

    monkeypatch.setattr(quorvane, "inverse_distances", refuse_coordinates)
    R, _ = case("cluster")
    with pytest.raises(jax.errors.JaxRuntimeError, match="ValueError: R: coordinates refused"):
        jax.block_until_ready(jax.jit(qj.inverse_distances)(R))
    assert caplog.records == []


@pytest.mark.parametrize("counts", TOO_MANY_PAIRS)
def test_counts_whose_pairs_do_not_fit_are_refused_before_a_shape_is_made(counts):
    # R has as many atoms as the counts add up to in int64, so it passes the check of its shape.
    R = jax.ShapeDtypeStruct((int(np.sum(counts)), 3), jnp.float64)
    x_shape = raised(lambda: jax.eval_shape(with_options({"counts": counts}), R))
    assert x_shape == raised(lambda: quorvane.pair_offsets(counts))


def test_frames_whose_pairs_do_not_fit_are_refused_before_a_shape_is_made():
    R = jax.ShapeDtypeStruct((0, 2**33 + 1, 3), jnp.float64)
    with pytest.raises(OverflowError):
        jax.eval_shape(qj.inverse_distances, R)


def test_vmap_over_trajectories_with_a_cell_per_frame():
    R, options = case("cell per frame")
    trajectories = jnp.stack([R, R * 1.01, R * 0.99])
    x = jax.jit(jax.vmap(with_options(options)))(trajectories)
    for b, trajectory in enumerate(trajectories):
        expected = quorvane.inverse_distances(np.asarray(trajectory), **options)
        np.testing.assert_array_equal(x[b], expected, strict=True)


def test_a_nan_coordinate_gives_nan_values_and_gradients():
    R, options = case("triclinic")
    R = R.at[2, 1].set(jnp.nan)
    x = with_options(options)(R)
    gradient = jax.grad(lambda R: with_options(options)(R).sum())(R)
    i, j = np.triu_indices(len(R), 1)
    assert np.array_equal(np.isnan(x), (i == 2) | (j == 2))
    assert np.isnan(gradient).all()
