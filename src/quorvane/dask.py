"""Lazy inverse distances of Dask arrays of frames, one batched call per chunk.

``inverse_distances(R)`` and ``inverse_distances_vjp(R, g)`` take a ``dask.array`` of shape
(F, N, 3) chunked along the frames only and return a lazy ``dask.array`` ((F, M) and
(F, N, 3)) with the same frame chunks; nothing is computed until asked. Their keyword-only
options are those of ``quorvane.inverse_distances`` for frames (eps, cell, pbc, dtype and
threads, the threads of one task), refused when the graph is built as the core refuses them.
"""

from typing import Any, SupportsFloat, SupportsIndex

import dask.array as da
import numpy as np
from dask.base import tokenize
from numpy.typing import ArrayLike, DTypeLike, NDArray

import quorvane as qv
from quorvane._adapter import check_options
from quorvane._api import EPS, FloatArray, pair_count

__all__ = ["inverse_distances", "inverse_distances_vjp"]


def inverse_distances(
    R: da.Array | ArrayLike,
    *,
    eps: SupportsFloat = EPS,
    cell: ArrayLike | None = None,
    pbc: ArrayLike | None = None,
    dtype: DTypeLike = np.float64,
    threads: SupportsIndex | None = None,
) -> da.Array:
    """The inverse distances x of all pairs of atoms of every frame, lazily.

    ``quorvane.inverse_distances`` for Dask: one batched call per chunk of frames, when
    computed.

    Parameters
    ----------
    R : dask.array.Array or array_like, shape (F, N, 3)
        Coordinates of N atoms in each of F frames, chunked along the frames only.
    eps : float, default 1e-12
        The distance floor, in R's unit, as in ``quorvane.inverse_distances``.
    cell : array_like, shape (3, 3), (3,) or (F, 3, 3), optional
        The periodic cell, in R's unit, as in ``quorvane.inverse_distances``: one for all
        frames, or one per frame, given to each chunk with its frames.
    pbc : bool or sequence of three bool, optional
        Which lattice vectors are periodic, as in ``quorvane.inverse_distances``.
    dtype : {numpy.float64, numpy.float32}, default numpy.float64
        The dtype of the result.
    threads : int, optional
        How many threads each chunk's call computes on; default: as many as its process may
        run on.

    Returns
    -------
    x : dask.array.Array, shape (F, M)
        The inverse distances of the M = N (N - 1) / 2 pairs of each frame, chunked like R's
        frames.

    Raises
    ------
    ValueError
        If R is not of shape (F, N, 3) or is chunked along another axis, or R, cell, pbc, eps
        or threads is refused by the core (with its message).
    TypeError
        If dtype or threads is refused by the core (with its message).
    OverflowError
        If the pairs are more than an array can hold.

    See Also
    --------
    quorvane.inverse_distances : The same x, of NumPy arrays.

    Examples
    --------
    >>> import dask.array as da
    >>> import numpy as np
    >>> import quorvane.dask as qd
    >>> R = da.from_array(np.random.default_rng(0).normal(size=(100, 5, 3)), chunks=(25, 5, 3))
    >>> x = qd.inverse_distances(R)
    >>> x.shape, x.chunks
    ((100, 10), ((25, 25, 25, 25), (10,)))
    >>> x.compute().shape
    (100, 10)
    """
    R = _frames(R)
    options = _options(R, eps, cell, pbc, dtype, threads)
    dtype = np.dtype(dtype)
    return R.map_blocks(
        _block_inverse_distances,
        *_frame_cells(R, options),
        dtype=dtype,
        chunks=(R.chunks[0], (pair_count(R.shape[1]),)),
        drop_axis=2,
        meta=np.empty((0, 0), dtype),
        token="inverse-distances",
        options=options,
    )


def inverse_distances_vjp(
    R: da.Array | ArrayLike,
    g: da.Array | ArrayLike,
    *,
    eps: SupportsFloat = EPS,
    cell: ArrayLike | None = None,
    pbc: ArrayLike | None = None,
    dtype: DTypeLike | None = None,
    threads: SupportsIndex | None = None,
) -> da.Array:
    """The gradient of g . x with respect to R of every frame, lazily.

    ``quorvane.inverse_distances_vjp`` for Dask: one batched call per chunk of frames, when
    computed; g is rechunked to R's frames.

    Parameters
    ----------
    R : dask.array.Array or array_like, shape (F, N, 3)
        Coordinates of N atoms in each of F frames, chunked along the frames only.
    g : dask.array.Array or array_like, shape (F, M)
        A vector over the pairs of each frame, in the shape of x.
    eps : float, default 1e-12
        The distance floor, in R's unit, as in ``quorvane.inverse_distances``.
    cell : array_like, shape (3, 3), (3,) or (F, 3, 3), optional
        The periodic cell, in R's unit, as in ``quorvane.inverse_distances``: one for all
        frames, or one per frame, given to each chunk with its frames.
    pbc : bool or sequence of three bool, optional
        Which lattice vectors are periodic, as in ``quorvane.inverse_distances``.
    dtype : {numpy.float64, numpy.float32}, optional
        The dtype of the result; default: float32 for float32 R, float64 otherwise.
    threads : int, optional
        How many threads each chunk's call computes on; default: as many as its process may
        run on.

    Returns
    -------
    grad : dask.array.Array, shape (F, N, 3)
        The sum over pairs k of g[k] dx[k]/dR of each frame, chunked like R.

    Raises
    ------
    ValueError
        If R is not of shape (F, N, 3) or is chunked along another axis, g is not of shape
        (F, M), or R, cell, pbc, eps or threads is refused by the core (with its message).
    TypeError
        If dtype or threads is refused by the core (with its message).
    OverflowError
        If the pairs are more than an array can hold.

    See Also
    --------
    quorvane.inverse_distances_vjp : The same product, of NumPy arrays.

    Examples
    --------
    >>> import dask.array as da
    >>> import numpy as np
    >>> import quorvane.dask as qd
    >>> R = da.from_array(np.random.default_rng(0).normal(size=(100, 5, 3)), chunks=(25, 5, 3))
    >>> grad = qd.inverse_distances_vjp(R, np.ones((100, 10)))
    >>> grad.shape, grad.chunks[0]
    ((100, 5, 3), (25, 25, 25, 25))
    """
    R = _frames(R)
    g = da.asarray(g)
    shape = (R.shape[0], pair_count(R.shape[1]))
    if g.shape != shape:
        raise ValueError(f"g must have shape (F, M) = {shape}, got {g.shape}")
    g = g.rechunk((R.chunks[0], -1))
    dtype = (
        np.dtype(np.float32 if R.dtype == np.float32 else np.float64) if dtype is None else dtype
    )
    options = _options(R, eps, cell, pbc, dtype, threads)
    cells = _frame_cells(R, options, "fuv")
    dtype = np.dtype(dtype)
    return da.blockwise(
        _block_inverse_distances_vjp,
        "fac",
        R,
        "fac",
        g,
        "fm",
        *cells,
        dtype=dtype,
        concatenate=True,
        meta=np.empty((0, 0, 0), dtype),
        name="inverse-distances-vjp-" + tokenize(R, g, options, *cells),
        options=options,
    )


def _frames(R: da.Array | ArrayLike) -> da.Array:
    R = da.asarray(R)
    if R.ndim != 3 or R.shape[2] != 3:
        raise ValueError(f"R must have shape (F, N, 3), got {R.shape}")
    if len(R.chunks[1]) != 1 or len(R.chunks[2]) != 1:
        raise ValueError(
            f"R must be chunked along the frames only, got chunks {R.chunksize}: "
            "rechunk it with R.rechunk({1: -1, 2: -1})"
        )
    return R


def _options(
    R: da.Array,
    eps: SupportsFloat,
    cell: ArrayLike | None,
    pbc: ArrayLike | None,
    dtype: DTypeLike,
    threads: SupportsIndex | None,
) -> dict[str, Any]:
    """The keyword arguments of each chunk's call, refused now as the core would refuse them."""
    check_options(R.shape, eps=eps, cell=cell, pbc=pbc, counts=None, dtype=dtype, threads=threads)
    return {"eps": eps, "cell": cell, "pbc": pbc, "dtype": dtype, "threads": threads}


def _frame_cells(R: da.Array, options: dict[str, Any], *index: str) -> tuple[Any, ...]:
    """A cell per frame, (F, 3, 3), taken out of the options: as a Dask array chunked like R's
    frames (with the block index of ``da.blockwise`` when given), each chunk's call given its
    frames' cells. Nothing for one cell for all frames."""
    if np.ndim(options["cell"]) != 3:
        return ()
    cells = da.asarray(np.asarray(options.pop("cell"), dtype=np.float64))
    return (cells.rechunk((R.chunks[0], 3, 3)), *index)


def _block_inverse_distances(
    R: NDArray[Any], *cell: NDArray[Any], options: dict[str, Any]
) -> FloatArray:
    return qv.inverse_distances(R, **options, **dict(zip(["cell"], cell)))


def _block_inverse_distances_vjp(
    R: NDArray[Any], g: NDArray[Any], *cell: NDArray[Any], options: dict[str, Any]
) -> FloatArray:
    return qv.inverse_distances_vjp(R, g, **options, **dict(zip(["cell"], cell)))
