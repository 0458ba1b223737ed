"""Inverse distance representation and Jacobians"""

import typing

import numpy
import numpy.typing

def num_pairs(arg0: typing.SupportsInt | typing.SupportsIndex, /) -> int: ...
def pair_to_index(
    i: typing.SupportsInt | typing.SupportsIndex,
    j: typing.SupportsInt | typing.SupportsIndex,
    N: typing.SupportsInt | typing.SupportsIndex,
) -> int:
    """Map pair (i,j) with i<j to linear index in upper triangle."""

def inverse_distance_upper(
    R: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    eps: typing.SupportsFloat | typing.SupportsIndex = 1e-12,
) -> numpy.typing.NDArray[numpy.float64]:
    """Return x (M,), the strict upper-triangle inverse distances."""

def inverse_distance_upper_and_jacobian(
    R: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    eps: typing.SupportsFloat | typing.SupportsIndex = 1e-12,
) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]:
    """Return (x, J) where x is (M,) upper-triangle and J is (3N, M)."""
