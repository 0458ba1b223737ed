"""What the array functions accept, refuse and return."""

import sys

import numpy as np
import pytest
from conftest import assert_same_bits, upper, upper_and_jacobian

from quorvane import invdist_repr

FUNCTIONS = [upper, upper_and_jacobian]
both = pytest.mark.parametrize("function", FUNCTIONS, ids=["upper", "upper_and_jacobian"])


def arrays(function, *args, **kwargs):
    """The result of either function as a tuple of arrays."""
    result = function(*args, **kwargs)
    return (result,) if function is upper else result


BASE = np.arange(21, dtype=float).reshape(7, 3) ** 1.5 % 5.0


class Subclass(np.ndarray):
    pass


def read_only(array):
    array = array.copy()
    array.flags.writeable = False
    return array


def misaligned(array):
    """A float64 view of the same values one byte off alignment."""
    buffer = np.zeros(array.nbytes + 1, dtype=np.uint8)
    view = np.frombuffer(buffer.data, dtype=np.float64, count=array.size, offset=1)
    view = view.reshape(array.shape)
    view[...] = array
    assert not view.flags.aligned
    return view


# The first inputs are borrowed as they are, the rest are converted first.
CONVERSIONS = {
    "exact float64 array": lambda: BASE.copy(),
    "read-only exact array": lambda: read_only(BASE),
    "misaligned view": lambda: misaligned(BASE),
    "nested int lists": lambda: np.rint(BASE).astype(int).tolist(),
    "float32": lambda: BASE.astype(np.float32),
    "fortran order": lambda: np.asfortranarray(BASE),
    "every other row": lambda: np.repeat(BASE, 2, axis=0)[::2],
    "transpose": lambda: np.ascontiguousarray(BASE.T).T,
    "subclass": lambda: BASE.copy().view(Subclass),
    "big-endian": lambda: BASE.astype(">f8"),
    "tuple of tuples": lambda: tuple(map(tuple, BASE)),
}


@both
@pytest.mark.parametrize("make", CONVERSIONS.values(), ids=CONVERSIONS.keys())
def test_conversions_give_the_same_result_and_leave_the_input_alone(function, make):
    R = make()
    snapshot = np.array(R, copy=True)
    expected = arrays(function, np.array(R, dtype=np.float64, order="F"))  # always converted
    references = sys.getrefcount(R)
    for got, want in zip(arrays(function, R), expected, strict=True):
        assert_same_bits(got, want)
    assert sys.getrefcount(R) == references
    np.testing.assert_array_equal(np.array(R), snapshot)
    if isinstance(R, np.ndarray):
        assert R.dtype == snapshot.dtype


@both
def test_results_are_new_float64_arrays(function):
    R = BASE.copy()
    first, second = arrays(function, R), arrays(function, R)
    if function is upper_and_jacobian:
        assert type(function(R)) is tuple and len(first) == 2
    n, m = len(R), invdist_repr.num_pairs(len(R))
    for a, b, shape in zip(first, second, [(m,), (3 * n, m)]):
        assert type(a) is np.ndarray and a.dtype == np.float64 and a.shape == shape
        assert a.flags.c_contiguous and a.flags.writeable and a.flags.owndata
        assert a.strides == (8 * m, 8)[-a.ndim :]
        assert a is not b and not np.shares_memory(a, b) and not np.shares_memory(a, R)
        np.testing.assert_array_equal(a, b)
    if function is upper_and_jacobian:
        assert not np.shares_memory(*first)


@both
def test_keywords_and_default_eps(function):
    R = np.zeros((3, 3))
    R[2] = 1.0
    results = [
        arrays(function, R),
        arrays(function, R, 1e-12),
        arrays(function, R=R, eps=1e-12),
        arrays(function, eps=1e-12, R=R),
    ]
    for result in results[1:]:
        for a, b in zip(results[0], result, strict=True):
            np.testing.assert_array_equal(a, b)


@both
@pytest.mark.parametrize(
    "R, message",
    [
        (np.zeros((0, 3)), "Need at least 2 atoms (N>=2)."),
        (np.zeros((1, 3)), "Need at least 2 atoms (N>=2)."),
        ([[1.0, 2.0, 3.0]], "Need at least 2 atoms (N>=2)."),
        (np.zeros((4, 2)), "R must be a 2D array of shape (N,3)."),
        ([[0.0, 0.0]] * 4, "R must be a 2D array of shape (N,3)."),
        (np.zeros((4, 2), dtype=np.float32), "R must be a 2D array of shape (N,3)."),
        (np.zeros((4, 4)), "R must be a 2D array of shape (N,3)."),
        (np.zeros((1, 2)), "R must be a 2D array of shape (N,3)."),  # shape before count
        (np.zeros((0, 0)), "R must be a 2D array of shape (N,3)."),
        (np.zeros(3), "R must be a 2D array of shape (N,3)."),
        (np.zeros((4, 3, 1)), "R must be a 2D array of shape (N,3)."),
        (np.zeros((2, 3, 0)), "R must be a 2D array of shape (N,3)."),
        (np.float64(2.0), "R must be a 2D array of shape (N,3)."),
        (5, "R must be a 2D array of shape (N,3)."),
        ([], "R must be a 2D array of shape (N,3)."),
    ],
)
def test_bad_shapes(function, R, message):
    with pytest.raises(RuntimeError) as error:
        function(R)
    assert str(error.value) == message


@both
@pytest.mark.parametrize(
    "args",
    [
        ("not a number",),
        ([[1.0, 2.0, 3.0], [1.0, 2.0]],),  # ragged
        ([[1.0, 2.0, 3.0], [1.0, 2.0, {}]],),
        (np.zeros((2, 3)), "1e-12"),
        (np.zeros((2, 3)), None),
        (np.zeros((2, 3)), 1e-12, 3),
        (),
    ],
)
def test_arguments_that_do_not_convert(function, args):
    name = function.__name__
    with pytest.raises(TypeError) as error:
        function(*args)
    lines = str(error.value).splitlines()
    assert lines[0] == (
        f"{name}(): incompatible function arguments. The following argument types are supported:"
    )
    assert lines[1] == "    1. " + function.__doc__.splitlines()[0][len(name) :]
    assert lines[3].startswith("Invoked with: ")


@both
def test_unknown_keyword(function):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        function(np.zeros((2, 3)), epsilon=1.0)


@both
@pytest.mark.parametrize("n", [2**32 + 1, 2**40])
def test_pair_counts_no_array_can_hold_are_refused_before_reading_r(function, n):
    # A C-contiguous view that claims n atoms over the memory of one: the count
    # must be refused before a single coordinate past the first is read.
    R = np.lib.stride_tricks.as_strided(np.zeros(3), shape=(n, 3), strides=(24, 8))
    assert R.flags.c_contiguous
    with pytest.raises(MemoryError):
        function(R)
