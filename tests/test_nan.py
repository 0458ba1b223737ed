"""A NaN coordinate or cell shows as NaN in the batch functions and the adapters, in every
result its pairs enter, while the floor still holds genuine small distances; invdist_repr
floors a NaN distance instead."""

import numpy as np
import pytest
from conftest import assert_same_bits

import quorvane as qv
from quorvane import invdist_repr

N, BAD_ATOM, EPS = 9, 3, 0.25
SKEWED = np.array([[6.0, 0.0, 0.0], [5.5, 2.0, 0.0], [4.0, 1.0, 3.0]])

# Frames 0 and 1; frame 1 has a NaN coordinate, or a NaN in its cell: name: (cell, pbc, NaN
# in frame 1's cell).
CASES = {
    "no cell": (None, None, False),
    "box": (np.diag([7.0, 8.0, 9.0]), None, False),
    "skewed cell, partly periodic": (SKEWED, (True, False, True), False),
    "a cell per frame": (np.stack([SKEWED, 1.2 * SKEWED]), None, False),
    "NaN in a cell": (np.stack([SKEWED, 1.2 * SKEWED]), (True, False, True), True),
}

# name: (what its result holds values of: pairs or atoms, the function of R, g, u and options).
FUNCTIONS = {
    "x": ("pairs", lambda R, g, u, **o: qv.inverse_distances(R, **o)),
    "float32 x": ("pairs", lambda R, g, u, **o: qv.inverse_distances(R, dtype=np.float32, **o)),
    "J pairs": ("pairs", lambda R, g, u, **o: qv.inverse_distance_jacobian(R, **o)),
    "J dense": ("pairs", lambda R, g, u, **o: qv.inverse_distance_jacobian(R, layout="dense", **o)),
    "JVP": ("pairs", lambda R, g, u, **o: qv.inverse_distances_jvp(R, u, **o)),
    "VJP": ("atoms", lambda R, g, u, **o: qv.inverse_distances_vjp(R, g, **o)),
    "HVP": ("atoms", lambda R, g, u, **o: qv.inverse_distances_hvp(R, g, u, **o)),
}


def frames():
    rng = np.random.default_rng(3)
    R = rng.uniform(0.0, 6.0, size=(2, N, 3))
    R[:, 5] = R[:, 1]  # coincident atoms: the floor, in both frames
    return R, rng.normal(size=(2, N * (N - 1) // 2)), rng.normal(size=(2, N, 3))


def by_pairs(result, name):
    """The result of frames with the pairs on axis 1: (2, M, ...)."""
    return np.moveaxis(result, -1, 1) if name == "J dense" else result


def nan_pairs(result, name):
    """Which pairs of each frame have a NaN among their values."""
    return np.isnan(by_pairs(result, name)).reshape(2, N * (N - 1) // 2, -1).any(axis=-1)


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("case", CASES)
def test_nan_shows_in_every_result_it_enters_and_nowhere_else(case, name):
    cell, pbc, nan_cell = CASES[case]
    kind, function = FUNCTIONS[name]
    R, g, u = frames()
    options = {"eps": EPS, "cell": cell, "pbc": pbc}
    finite = function(R, g, u, **options)
    bad = R.copy()
    if nan_cell:
        options["cell"] = cell.copy()
        options["cell"][1, 2, 1] = np.nan
    else:
        bad[1, BAD_ATOM, 1] = np.nan
    saved = bad.copy()
    result = function(bad, g, u, **options)
    assert np.array_equal(bad, saved, equal_nan=True)
    i, j = qv.pair_indices(N)
    if kind == "pairs":
        entered = np.ones(len(i), bool) if nan_cell else (i == BAD_ATOM) | (j == BAD_ATOM)
        entered = np.stack([np.zeros_like(entered), entered])
        assert np.array_equal(nan_pairs(result, name), entered)
        # The other pairs keep their bits, those at the floor among them.
        assert_same_bits(by_pairs(result, name)[~entered], by_pairs(finite, name)[~entered])
    else:
        # Every atom of frame 1 is in a pair with the NaN.
        assert np.isnan(result[1]).all() and not np.isnan(result[0]).any()
        assert_same_bits(result[0], finite[0])
    if name == "x":
        assert result[0, (i == 1) & (j == 5)] == 1 / EPS


@pytest.mark.parametrize("name", [name for name in FUNCTIONS if name != "J dense"])
def test_a_nan_coordinate_shows_in_its_molecule_only(name):
    kind, function = FUNCTIONS[name]
    R, g, u = (a.reshape(-1, *a.shape[2:]) for a in frames())
    R[N + BAD_ATOM, 0] = np.nan
    result = function(R, g, u, eps=EPS, counts=[N, N])
    m = N * (N - 1) // 2
    first = function(R[:N], g[:m], u[:N], eps=EPS)
    if kind == "pairs":
        i, j = qv.pair_indices(N)
        nan = np.isnan(result) if result.ndim == 1 else np.isnan(result).any(axis=-1)
        entered = (i == BAD_ATOM) | (j == BAD_ATOM)
        assert np.array_equal(nan, np.concatenate([np.zeros(m, bool), entered]))
        assert_same_bits(result[:m], first)
    else:
        assert np.isnan(result[N:]).all()
        assert_same_bits(result[:N], first)


def test_the_sparse_jacobian_shows_nan_in_the_columns_of_its_pairs():
    R = frames()[0][1]
    R[BAD_ATOM, 2] = np.nan
    J = qv.inverse_distance_jacobian(R, layout="sparse", cell=SKEWED)
    i, j = qv.pair_indices(N)
    assert np.array_equal(
        np.isnan(J.data.reshape(-1, 6)).all(axis=1), (i == BAD_ATOM) | (j == BAD_ATOM)
    )
    others = (i != BAD_ATOM) & (j != BAD_ATOM)
    assert not np.isnan(J.data.reshape(-1, 6)[others]).any()


def test_invdist_repr_keeps_its_floor_for_nan():
    R = np.zeros((3, 3))
    R[1, 0], R[2, 2] = 2.0, np.nan
    assert_same_bits(invdist_repr.inverse_distance_upper(R, 1e-12), np.array([0.5, 1e12, 1e12]))
    x, J = invdist_repr.inverse_distance_upper_and_jacobian(R, 1e-12)
    assert not np.isnan(x).any()
    assert_same_bits(qv.inverse_distances(R), np.array([0.5, np.nan, np.nan]))
