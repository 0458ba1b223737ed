"""Batched inverse distances, Jacobian layouts and products (see quorvane)"""

import collections.abc
import typing

import numpy
import numpy.typing

# Results are float64 arrays, or float32 ones when float32 is true.

def vector_target() -> str: ...
def inverse_distances(
    R: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    eps: typing.SupportsFloat | typing.SupportsIndex,
    float32: bool,
    out: object,
    threads: typing.SupportsInt | typing.SupportsIndex,
    cell: typing.Annotated[numpy.typing.ArrayLike, numpy.float64] | None,
    pbc: typing.Annotated[collections.abc.Sequence[bool], "FixedSize(3)"],
) -> numpy.ndarray[typing.Any, numpy.dtype[numpy.floating[typing.Any]]]: ...
def pair_jacobian(
    R: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    eps: typing.SupportsFloat | typing.SupportsIndex,
    float32: bool,
    out: object,
    threads: typing.SupportsInt | typing.SupportsIndex,
    cell: typing.Annotated[numpy.typing.ArrayLike, numpy.float64] | None,
    pbc: typing.Annotated[collections.abc.Sequence[bool], "FixedSize(3)"],
) -> numpy.ndarray[typing.Any, numpy.dtype[numpy.floating[typing.Any]]]: ...
def dense_jacobian(
    R: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    eps: typing.SupportsFloat | typing.SupportsIndex,
    float32: bool,
    out: object,
    threads: typing.SupportsInt | typing.SupportsIndex,
    cell: typing.Annotated[numpy.typing.ArrayLike, numpy.float64] | None,
    pbc: typing.Annotated[collections.abc.Sequence[bool], "FixedSize(3)"],
) -> numpy.ndarray[typing.Any, numpy.dtype[numpy.floating[typing.Any]]]: ...
def vector_jacobian_product(
    R: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    g: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    eps: typing.SupportsFloat | typing.SupportsIndex,
    float32: bool,
    out: object,
    threads: typing.SupportsInt | typing.SupportsIndex,
    cell: typing.Annotated[numpy.typing.ArrayLike, numpy.float64] | None,
    pbc: typing.Annotated[collections.abc.Sequence[bool], "FixedSize(3)"],
) -> numpy.ndarray[typing.Any, numpy.dtype[numpy.floating[typing.Any]]]: ...
def jacobian_vector_product(
    R: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    dR: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    eps: typing.SupportsFloat | typing.SupportsIndex,
    float32: bool,
    out: object,
    threads: typing.SupportsInt | typing.SupportsIndex,
    cell: typing.Annotated[numpy.typing.ArrayLike, numpy.float64] | None,
    pbc: typing.Annotated[collections.abc.Sequence[bool], "FixedSize(3)"],
) -> numpy.ndarray[typing.Any, numpy.dtype[numpy.floating[typing.Any]]]: ...
def hessian_vector_product(
    R: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    g: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    u: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    eps: typing.SupportsFloat | typing.SupportsIndex,
    float32: bool,
    out: object,
    threads: typing.SupportsInt | typing.SupportsIndex,
    cell: typing.Annotated[numpy.typing.ArrayLike, numpy.float64] | None,
    pbc: typing.Annotated[collections.abc.Sequence[bool], "FixedSize(3)"],
) -> numpy.ndarray[typing.Any, numpy.dtype[numpy.floating[typing.Any]]]: ...
def cell_vector_jacobian_product(
    R: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    g: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    eps: typing.SupportsFloat | typing.SupportsIndex,
    float32: bool,
    out: object,
    threads: typing.SupportsInt | typing.SupportsIndex,
    cell: typing.Annotated[numpy.typing.ArrayLike, numpy.float64] | None,
    pbc: typing.Annotated[collections.abc.Sequence[bool], "FixedSize(3)"],
) -> numpy.ndarray[typing.Any, numpy.dtype[numpy.floating[typing.Any]]]: ...
def ragged_inverse_distances(
    R: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    counts: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64],
    eps: typing.SupportsFloat | typing.SupportsIndex,
    float32: bool,
    out: object,
    threads: typing.SupportsInt | typing.SupportsIndex,
    cell: typing.Annotated[numpy.typing.ArrayLike, numpy.float64] | None,
    pbc: typing.Annotated[collections.abc.Sequence[bool], "FixedSize(3)"],
) -> numpy.ndarray[typing.Any, numpy.dtype[numpy.floating[typing.Any]]]: ...
def ragged_pair_jacobian(
    R: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    counts: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64],
    eps: typing.SupportsFloat | typing.SupportsIndex,
    float32: bool,
    out: object,
    threads: typing.SupportsInt | typing.SupportsIndex,
    cell: typing.Annotated[numpy.typing.ArrayLike, numpy.float64] | None,
    pbc: typing.Annotated[collections.abc.Sequence[bool], "FixedSize(3)"],
) -> numpy.ndarray[typing.Any, numpy.dtype[numpy.floating[typing.Any]]]: ...
def ragged_vector_jacobian_product(
    R: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    counts: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64],
    g: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    eps: typing.SupportsFloat | typing.SupportsIndex,
    float32: bool,
    out: object,
    threads: typing.SupportsInt | typing.SupportsIndex,
    cell: typing.Annotated[numpy.typing.ArrayLike, numpy.float64] | None,
    pbc: typing.Annotated[collections.abc.Sequence[bool], "FixedSize(3)"],
) -> numpy.ndarray[typing.Any, numpy.dtype[numpy.floating[typing.Any]]]: ...
def ragged_jacobian_vector_product(
    R: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    counts: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64],
    dR: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    eps: typing.SupportsFloat | typing.SupportsIndex,
    float32: bool,
    out: object,
    threads: typing.SupportsInt | typing.SupportsIndex,
    cell: typing.Annotated[numpy.typing.ArrayLike, numpy.float64] | None,
    pbc: typing.Annotated[collections.abc.Sequence[bool], "FixedSize(3)"],
) -> numpy.ndarray[typing.Any, numpy.dtype[numpy.floating[typing.Any]]]: ...
def ragged_hessian_vector_product(
    R: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    counts: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64],
    g: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    u: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    eps: typing.SupportsFloat | typing.SupportsIndex,
    float32: bool,
    out: object,
    threads: typing.SupportsInt | typing.SupportsIndex,
    cell: typing.Annotated[numpy.typing.ArrayLike, numpy.float64] | None,
    pbc: typing.Annotated[collections.abc.Sequence[bool], "FixedSize(3)"],
) -> numpy.ndarray[typing.Any, numpy.dtype[numpy.floating[typing.Any]]]: ...
def ragged_cell_vector_jacobian_product(
    R: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    counts: typing.Annotated[numpy.typing.ArrayLike, numpy.uint64],
    g: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    eps: typing.SupportsFloat | typing.SupportsIndex,
    float32: bool,
    out: object,
    threads: typing.SupportsInt | typing.SupportsIndex,
    cell: typing.Annotated[numpy.typing.ArrayLike, numpy.float64] | None,
    pbc: typing.Annotated[collections.abc.Sequence[bool], "FixedSize(3)"],
) -> numpy.ndarray[typing.Any, numpy.dtype[numpy.floating[typing.Any]]]: ...
