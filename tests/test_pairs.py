"""Pair order, and pybind11's conversion of the integer arguments."""

import math

import numpy as np
import pytest

from quorvane import invdist_repr


class Index:
    def __index__(self):
        return 4


class FloatSubclass(float):
    pass


@pytest.mark.parametrize(
    "argument, expected",
    [
        (4, 6),
        (np.int64(4), 6),
        (np.uint8(4), 6),
        (True, 0),
        (np.float32(4.5), 6),  # not a float subclass; int() gives 4
        (Index(), 6),
        (0, 0),
        (1, 0),
        (2, 1),
        (3, 3),
        (2**32, 2**63 - 2**31),
        (6_000_000_000, 6_000_000_000 * 5_999_999_999 // 2),  # above 2^32, still fits
    ],
)
def test_num_pairs_accepts(argument, expected):
    assert invdist_repr.num_pairs(argument) == expected


def largest_n_whose_pairs_fit():
    n = math.isqrt(2**65) + 2
    while n * (n - 1) // 2 >= 2**64:
        n -= 1
    return n


def test_num_pairs_is_exact_up_to_the_largest_count_that_fits():
    n = largest_n_whose_pairs_fit()
    assert invdist_repr.num_pairs(n) == n * (n - 1) // 2


@pytest.mark.parametrize("n", [largest_n_whose_pairs_fit() + 1, 2**33 + 1, 2**64 - 1])
def test_num_pairs_refuses_counts_that_do_not_fit(n):
    with pytest.raises(OverflowError, match="does not fit in 64 bits"):
        invdist_repr.num_pairs(n)


@pytest.mark.parametrize(
    "argument", [-1, 2**64, 4.0, FloatSubclass(4.0), np.float64(4.0), "4", None, 4 + 0j, [4]]
)
def test_num_pairs_refuses(argument):
    with pytest.raises(TypeError, match=r"^num_pairs\(\): incompatible function arguments"):
        invdist_repr.num_pairs(argument)


def test_type_error_text():
    with pytest.raises(TypeError) as error:
        invdist_repr.num_pairs(-1)
    assert str(error.value) == (
        "num_pairs(): incompatible function arguments. "
        "The following argument types are supported:\n"
        "    1. (arg0: typing.SupportsInt | typing.SupportsIndex) -> int\n"
        "\n"
        "Invoked with: -1"
    )


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), ((4, 5), {}), ((), {"N": 4}), ((), {"arg0": 4})],
)
def test_num_pairs_refuses_call_shapes(args, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        invdist_repr.num_pairs(*args, **kwargs)


def test_pair_to_index_keywords_and_refusal():
    assert invdist_repr.pair_to_index(N=4, j=2, i=1) == invdist_repr.pair_to_index(1, 2, 4) == 3
    with pytest.raises(TypeError) as error:
        invdist_repr.pair_to_index(1, -2, 4)
    assert str(error.value).endswith("\n\nInvoked with: 1, -2, 4")
    with pytest.raises(TypeError) as error:
        invdist_repr.pair_to_index(1, j=2, N="4")
    assert str(error.value).endswith("\n\nInvoked with: 1; kwargs: j=2, N='4'")


@pytest.mark.parametrize("n", [2, 3, 4, 5, 17, 64])
def test_pair_order_is_the_row_major_upper_triangle(n):
    rows, cols = np.triu_indices(n, k=1)
    positions = [invdist_repr.pair_to_index(int(i), int(j), n) for i, j in zip(rows, cols)]
    assert positions == list(range(invdist_repr.num_pairs(n)))


@pytest.mark.parametrize("n", [2**32, 6_000_000_000])
def test_pair_positions_for_huge_n(n):
    m = n * (n - 1) // 2
    assert invdist_repr.pair_to_index(n - 2, n - 1, n) == m - 1
    assert invdist_repr.pair_to_index(0, n - 1, n) == n - 2
    i = n // 2 + 1  # odd and even rows take different branches
    for row in (i, i + 1):
        assert invdist_repr.pair_to_index(row, row + 1, n) == row * (n - 1) - row * (row - 1) // 2
