"""Values of x and J: independent oracles, identities, the floor and special values."""

import numpy as np
import pytest
from conftest import assert_same_bits, random_coordinates, upper, upper_and_jacobian
from scipy.spatial.distance import pdist


def x_of_jacobian_call(R, *args, **kwargs):
    return upper_and_jacobian(R, *args, **kwargs)[0]


# x from either function: both must give the same inverse distances.
both_x = pytest.mark.parametrize(
    "inverse_distances", [upper, x_of_jacobian_call], ids=["upper", "upper_and_jacobian"]
)


@both_x
@pytest.mark.parametrize("n", [2, 3, 4, 5, 8, 31, 100])
def test_x_matches_scipy_pdist_on_random_coordinates(inverse_distances, n):
    R = random_coordinates(n, seed=n)
    np.testing.assert_array_max_ulp(inverse_distances(R), 1.0 / pdist(R), maxulp=2)


@both_x
def test_x_matches_scipy_pdist_on_molecules(inverse_distances, molecule):
    np.testing.assert_array_max_ulp(inverse_distances(molecule), 1.0 / pdist(molecule), maxulp=2)


def test_x_of_both_functions_agree_to_the_last_place(molecule):
    # Different groupings of the three squares: a unit or two in the last place.
    np.testing.assert_array_max_ulp(upper(molecule), upper_and_jacobian(molecule)[0], maxulp=2)


def finite_difference_jacobian(R, h=1e-6):
    flat = R.ravel()
    columns = []
    for q in range(flat.size):
        step = np.zeros_like(flat)
        step[q] = h
        plus = upper((flat + step).reshape(R.shape))
        minus = upper((flat - step).reshape(R.shape))
        columns.append((plus - minus) / (2 * h))
    return np.array(columns)


@pytest.mark.parametrize("n", [2, 3, 7])
def test_jacobian_matches_central_differences(n):
    R = random_coordinates(n, seed=10 + n)
    _, J = upper_and_jacobian(R)
    np.testing.assert_allclose(J, finite_difference_jacobian(R), rtol=1e-6, atol=1e-9)


def test_jacobian_of_a_molecule_matches_central_differences(molecule):
    _, J = upper_and_jacobian(molecule)
    np.testing.assert_allclose(J, finite_difference_jacobian(molecule), rtol=1e-6, atol=1e-8)


def test_jacobian_identities(molecule):
    n = len(molecule)
    x, J = upper_and_jacobian(molecule)
    rows, cols = np.triu_indices(n, k=1)
    per_atom = J.reshape(n, 3, -1)
    k = np.arange(len(x))
    # Only the pair's two atoms move its distance, in exactly opposite directions.
    assert_same_bits(per_atom[rows, :, k], -per_atom[cols, :, k])
    others = np.ones((n, len(x)), bool)
    others[rows, k] = others[cols, k] = False
    assert_same_bits(per_atom.transpose(0, 2, 1)[others], np.zeros((others.sum(), 3)))
    # Translating every atom changes nothing.
    assert not per_atom.sum(axis=0).any()
    # 1/r is homogeneous of degree -1: sum over coordinates of R * dx/dR = -x.
    np.testing.assert_allclose(molecule.ravel() @ J, -x, rtol=1e-13)


def test_jacobian_rows_follow_atoms_and_coordinates():
    R = np.array([[0.0, 0.0, 0.0], [1.0, 2.0, 2.0]])
    x, J = upper_and_jacobian(R)
    assert_same_bits(x, [1 / 3])
    assert_same_bits(J[:, 0], np.array([1, 2, 2, -1, -2, -2]) / 27)


def test_three_atom_table_with_signed_zeros():
    R = np.array([[0.0, 0.0, 0.0], [3.0, 0.0, 4.0], [0.0, 2.0, 0.0]])
    x, J = upper_and_jacobian(R)
    assert_same_bits(x, [0.2, 0.5, 1 / np.sqrt(29.0)])
    s = (1 / np.sqrt(29.0)) / 29.0
    assert_same_bits(
        J,
        [
            [0.024, -0.0, 0.0],
            [-0.0, 0.25, 0.0],
            [0.032, -0.0, 0.0],
            [-0.024, 0.0, -3 * s],
            [0.0, 0.0, 2 * s],
            [-0.032, 0.0, -4 * s],
            [0.0, 0.0, 3 * s],
            [0.0, -0.25, -2 * s],
            [0.0, 0.0, 4 * s],
        ],
    )


@both_x
def test_three_atoms_known_values(inverse_distances):
    R = np.array([[0.0, 0.0, 0.0], [3.0, 4.0, 0.0], [0.0, 0.0, 12.0]])
    assert_same_bits(inverse_distances(R), [1 / 5, 1 / 12, 1 / 13])


def two_atoms(distance):
    return np.array([[0.0, 0.0, 0.0], [distance, 0.0, 0.0]])


@both_x
@pytest.mark.parametrize(
    "R, eps, expected",
    [
        (two_atoms(0.0), 1e-12, 1e12),
        (two_atoms(0.0), -1e-12, 1e12),
        (two_atoms(0.0), 0.0, np.inf),
        (two_atoms(0.0), -0.0, np.inf),
        (two_atoms(0.0), 1e-200, np.inf),  # eps² underflows to zero
        (two_atoms(5.0), 5, 0.2),  # d² equal to eps²
        (two_atoms(5.0), 6, 1 / 6),  # clamped
        (two_atoms(5.0), 0, 0.2),  # an int eps
        (two_atoms(5.0), np.nan, np.nan),
        (two_atoms(5.0), np.inf, 0.0),
        (two_atoms(5.0), 1e200, 0.0),  # eps² overflows
        (two_atoms(2e200), 1e-12, 0.0),  # d² overflows
        (two_atoms(np.nan), 1e-12, 1e12),  # a NaN distance is floored
        (two_atoms(np.inf), 1e-12, 0.0),
        (np.array([[np.inf, 0, 0], [np.inf, 0, 0]]), 1e-12, 1e12),  # inf - inf is NaN
    ],
)
def test_floor_and_special_values(inverse_distances, R, eps, expected):
    assert_same_bits(inverse_distances(R, eps), [expected])


@both_x
def test_floor_in_longer_rows(inverse_distances):
    # Atom 0 away from three coincident atoms; rows of 3, 2 and 1 pairs take
    # both the paired and the single-pair paths.
    R = np.array([[0.1, 0.5, 0.2], [0, 0, 0], [0, 0, 0], [0, 0, 0]])
    x = inverse_distances(R)
    np.testing.assert_array_max_ulp(x[:3], np.full(3, 1 / np.sqrt(0.3)), maxulp=1)
    assert_same_bits(x[3:], [1e12] * 3)


@both_x
@pytest.mark.parametrize("bad_atom", [0, 3, 6])
def test_nan_coordinate_floors_only_its_pairs(inverse_distances, bad_atom):
    R = random_coordinates(7, seed=3)
    R[bad_atom, 1] = np.nan
    x = inverse_distances(R)
    rows, cols = np.triu_indices(7, k=1)
    with_bad = (rows == bad_atom) | (cols == bad_atom)
    assert_same_bits(x[with_bad], np.full(with_bad.sum(), 1e12))
    clean = np.delete(R, bad_atom, axis=0)
    np.testing.assert_array_max_ulp(x[~with_bad], 1 / pdist(clean), maxulp=2)


@both_x
def test_eps_nan_and_infinite_fill_every_entry(inverse_distances):
    R = random_coordinates(6)
    assert np.isnan(inverse_distances(R, np.nan)).all()
    assert_same_bits(inverse_distances(R, np.inf), np.zeros(15))


def test_jacobian_of_clamped_pairs():
    x, J = upper_and_jacobian(two_atoms(0.001), 0.01)
    assert_same_bits(x, [100.0])
    assert_same_bits(J[:, 0], [1000.0, -0.0, -0.0, -1000.0, 0.0, 0.0])
    x, J = upper_and_jacobian(two_atoms(0.0))
    assert_same_bits(x, [1e12])
    assert_same_bits(J[:, 0], [-0.0, -0.0, -0.0, 0.0, 0.0, 0.0])
    x, J = upper_and_jacobian(two_atoms(0.0), 0.0)
    assert_same_bits(x, [np.inf])
    assert np.isnan(J).all()


def test_jacobian_with_nan_input():
    R = random_coordinates(4)
    R[1, 0] = np.nan
    x, J = upper_and_jacobian(R)
    assert_same_bits(x[[0, 3, 4]], [1e12] * 3)  # pairs (0,1), (1,2), (1,3)
    nan_rows = np.isnan(J)
    # Only the x-rows of the pairs' two atoms see the NaN difference.
    expected = np.zeros_like(nan_rows)
    for column, (i, j) in zip([0, 3, 4], [(0, 1), (1, 2), (1, 3)]):
        expected[[3 * i, 3 * j], column] = True
    assert_same_bits(nan_rows, expected)

    x, J = upper_and_jacobian(random_coordinates(4), np.nan)
    assert np.isnan(x).all()
    written = np.zeros(J.shape, bool)
    for k, (i, j) in enumerate(zip(*np.triu_indices(4, k=1))):
        written[[3 * i, 3 * i + 1, 3 * i + 2, 3 * j, 3 * j + 1, 3 * j + 2], k] = True
    assert np.isnan(J[written]).all()
    assert_same_bits(J[~written], np.zeros((~written).sum()))


def test_negative_eps_acts_as_its_absolute_value(molecule):
    R = molecule.copy()
    R[1] = R[0]  # one clamped pair
    for a, b in zip(upper_and_jacobian(R, -0.5), upper_and_jacobian(R, 0.5)):
        assert_same_bits(a, b)
