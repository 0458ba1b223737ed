"""quorvane.jax: values under jit and vmap, derivatives in forward and reverse mode to second
order, traced cells, native calls without a Python callback, refusals."""

import re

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
    SLAB,
    TOO_MANY_PAIRS,
    TRICLINIC,
    assert_documented,
    assert_refused_as_by_the_core,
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


def native_calls(function, *args):
    """The targets of the custom calls that jit compiles function(*args) into, in order."""
    text = jax.jit(function).lower(*args).as_text()
    return re.findall(r"custom_call @(\w+)", text)


def test_vmap_is_one_native_call():
    """vmap over frames, and jacrev's cotangents, reach the kernels as one call each."""
    R, _ = case("frames")
    assert native_calls(jax.vmap(qj.inverse_distances), R) == ["quorvane_inverse_distances"]
    calls = native_calls(jax.vmap(jax.jacrev(qj.inverse_distances)), R)
    assert calls.count("quorvane_vector_jacobian_product") == 1
    assert jax.jit(jax.vmap(jax.jacrev(qj.inverse_distances)))(R).shape == (3, 10, 5, 3)


def test_force_loss_compiles_to_native_calls_without_a_callback():
    """The gradient of a loss on energies and forces: no Python callback in its jaxpr, and the
    kernels' x, VJP and JVP as the compiled custom calls."""
    R, _ = case("frames")

    def loss(w):
        def energy(R):
            return jnp.sum(qj.inverse_distances(R) @ w)

        forces = -jax.grad(energy)(R)
        return (energy(R) - 1.0) ** 2 + jnp.mean((forces - 0.5) ** 2)

    w = jnp.linspace(0.5, 1.5, 10)
    jaxpr = str(jax.make_jaxpr(jax.grad(loss))(w))
    assert "callback" not in jaxpr and "quorvane_vector_jacobian_product" in jaxpr
    calls = set(native_calls(jax.grad(loss), w))
    assert calls == {
        "quorvane_inverse_distances",
        "quorvane_vector_jacobian_product",
        "quorvane_jacobian_vector_product",
    }


@pytest.mark.parametrize("name", CASES)
def test_check_grads_to_second_order_in_forward_and_reverse_mode(name):
    R, options = case(name)
    check_grads(with_options(options), (R,), order=2, modes=["fwd", "rev"])


@pytest.mark.parametrize("name", ["cluster", "ragged", "slab"])
def test_jacobian_and_hessian_match_pure_jax(name):
    R, options = case(name)
    reference = pure_jax(name)

    def energy(x_of):
        return lambda R: jnp.sum(jnp.sin(x_of(R)))

    ours = with_options(options)
    jacobian = jax.jacrev(reference)(R)
    np.testing.assert_allclose(jax.jit(jax.jacrev(ours))(R), jacobian, rtol=1e-13)
    np.testing.assert_allclose(jax.jit(jax.jacfwd(ours))(R), jacobian, rtol=1e-13)
    hessian = jax.hessian(energy(reference))(R)
    for second in (jax.jacrev(jax.grad(energy(ours))), jax.hessian(energy(ours))):
        np.testing.assert_allclose(jax.jit(second)(R), hessian, rtol=1e-12, atol=1e-14)
    # Forward over forward: the second derivative of each pair.
    np.testing.assert_allclose(
        jax.jit(jax.jacfwd(jax.jacfwd(ours)))(R),
        jax.jacfwd(jax.jacfwd(reference))(R),
        rtol=1e-12,
        atol=1e-14,
    )


@pytest.mark.parametrize("name", ["frames", "ragged", "triclinic"])
def test_jvp_and_linearize_match_pure_jax(name):
    R, options = case(name)
    dR = jnp.asarray(np.random.default_rng(5).normal(size=R.shape))
    x, tangent = jax.jit(lambda R, dR: jax.jvp(with_options(options), (R,), (dR,)))(R, dR)
    x_ref, tangent_ref = jax.jvp(pure_jax(name), (R,), (dR,))
    np.testing.assert_allclose(x, x_ref, rtol=1e-14)
    np.testing.assert_allclose(tangent, tangent_ref, rtol=1e-12, atol=1e-14)
    _, linear = jax.linearize(with_options(options), R)
    np.testing.assert_allclose(jax.jit(linear)(dR), tangent_ref, rtol=1e-12, atol=1e-14)


def test_vmap_of_forward_derivatives_matches_pure_jax():
    R, _ = case("frames")
    np.testing.assert_allclose(
        jax.jit(jax.vmap(jax.jacfwd(qj.inverse_distances)))(R),
        jax.vmap(jax.jacfwd(pure_jax("frames", R[0])))(R),
        rtol=1e-13,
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


@pytest.mark.parametrize(
    "third",
    [
        lambda f: jax.grad(lambda R: jnp.sum(jax.jacrev(jax.grad(f))(R))),
        lambda f: jax.jacfwd(jax.jacfwd(jax.jacfwd(f))),
        lambda f: jax.jacfwd(jax.hessian(f)),
    ],
    ids=["reverse", "forward", "forward over hessian"],
)
def test_third_derivative_is_refused(third):
    R, _ = case("water")
    with pytest.raises(NotImplementedError, match="quorvane.jax.inverse_distances: third"):
        third(lambda R: jnp.sum(qj.inverse_distances(R)))(R)


@pytest.mark.parametrize(
    "R, options, error, message",
    [
        (jnp.zeros((3, 3), jnp.float16), {}, TypeError, "R must be float32 or float64"),
        (jnp.ones((3, 3), jnp.complex64), {}, TypeError, "R must be float32 or float64"),
        (jnp.ones((3, 3)) * (1 + 1j), {}, TypeError, "R must be float32 or float64"),
        (jnp.zeros((4, 2)), {}, ValueError, r"\(N, 3\) or \(F, N, 3\)"),
        (jnp.zeros((4, 3)), {"cell": np.eye(2)}, ValueError, r"cell must have shape \(3, 3\)"),
        (jnp.zeros((4, 3)), {"cell": np.eye(3), "pbc": [True, False]}, ValueError, "pbc must"),
        (jnp.zeros((4, 3)), {"cell": np.stack([np.eye(3)] * 2)}, ValueError, "cell must have"),
        (jnp.zeros((4, 3)), {"threads": 0}, ValueError, "threads must be at least 1"),
        (jnp.zeros((4, 3)), {"threads": 1.5}, TypeError, "threads must be an integer"),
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
    "name, value",
    [("pbc", jnp.ones(3, bool)), ("eps", jnp.array(0.1)), ("counts", jnp.array([2, 4]))],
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


@pytest.mark.parametrize(
    "name, cell, message",
    [
        ("cluster", np.zeros((3, 3)), "cell must not be singular"),
        ("cluster", np.eye(3) * 1e-13, "atoms more than 2**40 cells apart"),
        ("ragged", np.stack([np.eye(3), np.zeros((3, 3)), np.eye(3), np.eye(3)]), "cell 1 is"),
    ],
)
def test_errors_of_traced_cells_are_the_core_s_at_run_time(name, cell, message):
    """What depends on a traced cell's values is refused when the call runs, with the core's
    message."""
    R, options = case(name)
    expected = raised(lambda: quorvane.inverse_distances(np.asarray(R), cell=cell, **options))
    assert message in expected
    call = jax.jit(lambda R, cell: qj.inverse_distances(R, cell=cell, **options))
    with pytest.raises(jax.errors.JaxRuntimeError) as refused:
        jax.block_until_ready(call(R, jnp.asarray(cell)))
    assert message in str(refused.value)
    assert str(refused.value).split(": ", 1)[1] in expected


CELLS = {
    "box": (np.array([6.0, 7.0, 8.0]), {}),
    "triclinic": (TRICLINIC, {"pbc": True}),
    "slab": (SLAB, {"pbc": [True, True, False]}),
    "per molecule": (np.stack([TRICLINIC, SLAB, 1.2 * TRICLINIC, np.diag([5.0, 6, 7])]), {}),
}


@pytest.mark.parametrize("name", CELLS)
def test_traced_cells_give_the_core_s_values_and_cell_gradients(name):
    cell, options = CELLS[name]
    if name == "per molecule":
        R, case_options = case("ragged")
        options = {**options, **case_options}
    else:
        R, _ = case("frames")
    x = jax.jit(lambda R, cell: qj.inverse_distances(R, cell=cell, **options))(R, cell)
    expected = quorvane.inverse_distances(np.asarray(R), cell=cell, **options)
    np.testing.assert_array_equal(x, expected)
    cell_gradient = jax.jit(
        jax.grad(lambda cell: jnp.sum(qj.inverse_distances(R, cell=cell, **options)))
    )
    per_frame = quorvane.inverse_distances_cell_vjp(
        np.asarray(R), np.ones_like(expected), cell=cell, **options
    ).cell_gradient
    if cell.ndim < 3:  # one cell for all frames; its lengths the diagonal
        per_frame = per_frame.sum(0)
        per_frame = per_frame.diagonal() if cell.ndim == 1 else per_frame
    np.testing.assert_allclose(cell_gradient(jnp.asarray(cell)), per_frame, rtol=1e-13)


def test_vmap_over_cells_is_each_frame_with_its_cell():
    """Mapped cells, with frames and with molecules: each call's result with its own cell."""
    R, _ = case("frames")
    cells = jnp.stack([TRICLINIC, 1.1 * TRICLINIC, SLAB])
    x = jax.jit(jax.vmap(lambda R, cell: qj.inverse_distances(R, cell=cell)))(R, cells)
    for f in range(3):
        np.testing.assert_array_equal(x[f], quorvane.inverse_distances(R[f], cell=cells[f]))
    molecules, options = case("ragged")
    per_molecule = np.stack([TRICLINIC, SLAB, TRICLINIC, SLAB])
    frames = jnp.stack([molecules, 0.9 * molecules])
    x = jax.vmap(lambda R: qj.inverse_distances(R, cell=per_molecule, **options))(frames)
    for f in range(2):
        expected = quorvane.inverse_distances(frames[f], cell=per_molecule, **options)
        np.testing.assert_array_equal(x[f], expected)


@pytest.mark.parametrize("name", ["ragged", "triclinic"])
def test_derivatives_with_a_traced_cell_match_pure_jax(name):
    R, options = case(name)
    cell = jnp.asarray(options.get("cell", np.eye(3) * 9))
    options = {key: value for key, value in options.items() if key != "cell"}

    def ours(R, cell):
        return jnp.sum(jnp.sin(qj.inverse_distances(R, cell=cell, **options)))

    # The ragged molecules lie well within a cell of 9: their minimum images are plain.
    expected = jax.hessian(lambda R: jnp.sum(jnp.sin(pure_jax(name)(R))))(R)
    np.testing.assert_allclose(jax.jit(jax.hessian(ours))(R, cell), expected, rtol=1e-12)


def test_results_do_not_depend_on_threads():
    R, _ = case("frames")
    g = jnp.ones((3, 10))

    def gradient(threads):
        return jax.jit(jax.grad(lambda R: jnp.sum(qj.inverse_distances(R, threads=threads) * g)))

    np.testing.assert_array_equal(gradient(1)(R), gradient(3)(R))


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
