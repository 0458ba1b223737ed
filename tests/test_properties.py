"""Property-based tests: values for arbitrary coordinates, clean errors for arbitrary arguments."""

import numpy as np
import pytest
from conftest import upper, upper_and_jacobian
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from scipy.spatial.distance import pdist

coordinates = hnp.arrays(
    np.float64,
    st.tuples(st.integers(2, 24), st.just(3)),
    elements=st.floats(-1e6, 1e6, allow_subnormal=True) | st.floats(-1e100, 1e100),
)
floors = st.floats(-10.0, 10.0, allow_nan=False) | st.sampled_from([1e-12, 0.0, -0.0])


@settings(max_examples=300, deadline=None)
@given(R=coordinates, eps=floors)
def test_x_is_the_floored_inverse_of_pdist(R, eps):
    snapshot = R.copy()
    x = upper(R, eps)
    x_jacobian, _ = upper_and_jacobian(R, eps)
    assert np.array_equal(R, snapshot)
    distance = pdist(R)
    with np.errstate(divide="ignore"):
        expected = np.where(distance * distance > eps * eps, 1 / distance, 1 / np.sqrt(eps * eps))
    # Away from the floor's edge, where the two squared distances may round apart.
    clear = np.abs(distance * distance - eps * eps) > 1e-9 * (eps * eps)
    for result in (x, x_jacobian):
        np.testing.assert_allclose(result[clear], expected[clear], rtol=1e-14)


@settings(max_examples=200, deadline=None)
@given(R=coordinates)
def test_jacobian_identities_for_arbitrary_coordinates(R):
    n = len(R)
    x, J = upper_and_jacobian(R, 1e-12)
    per_atom = J.reshape(n, 3, -1)
    rows, cols = np.triu_indices(n, k=1)
    k = np.arange(len(x))
    assert np.array_equal(per_atom[rows, :, k], -per_atom[cols, :, k])
    assert not per_atom.sum(axis=0).any()
    # Homogeneity of degree -1 on the unfloored pairs, relative to the size
    # of the terms that cancel in the sum.
    unfloored = pdist(R) > 1e-12
    terms = R.ravel()[:, None] * J
    np.testing.assert_array_less(
        np.abs(terms.sum(axis=0) + x)[unfloored],
        1e-12 * np.abs(terms).sum(axis=0)[unfloored] + 1e-300 + 1e-13 * x[unfloored],
    )


SHAPE_MESSAGE = "R must be a 2D array of shape (N,3)."
COUNT_MESSAGE = "Need at least 2 atoms (N>=2)."

any_array = hnp.arrays(
    dtype=hnp.scalar_dtypes()
    | hnp.byte_string_dtypes()
    | hnp.unicode_string_dtypes()
    | st.just(np.dtype(object))
    | st.sampled_from([np.dtype(">f8"), np.dtype("<f4"), np.dtype(">i8")]),
    shape=hnp.array_shapes(min_dims=0, max_dims=4, min_side=0, max_side=5),
)
anything = (
    any_array
    | st.none()
    | st.text(max_size=5)
    | st.integers()
    | st.floats()
    | st.lists(st.lists(st.floats() | st.integers() | st.text(max_size=2), max_size=4), max_size=4)
    | st.dictionaries(st.text(max_size=2), st.integers(), max_size=2)
)


@settings(max_examples=500, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(R=anything, eps=st.none() | st.floats() | st.integers(-10, 10) | st.text(max_size=3))
@pytest.mark.parametrize("function", [upper, upper_and_jacobian])
def test_arbitrary_arguments_give_a_result_or_a_clean_error(function, R, eps):
    try:
        result = function(R, eps)
    except TypeError as error:
        assert "incompatible function arguments" in str(error)
    except RuntimeError as error:
        assert str(error) in (SHAPE_MESSAGE, COUNT_MESSAGE)
    else:
        x = result if function is upper else result[0]
        n = np.asarray(R, dtype=np.float64).shape[0]
        assert x.dtype == np.float64 and x.shape == (n * (n - 1) // 2,)
