"""Lazy inverse distances of Dask arrays of frames, one batched call per chunk.

``inverse_distances(R)`` and ``inverse_distances_vjp(R, g)`` take a ``dask.array`` of shape
(F, N, 3) chunked along the frames only and return a lazy ``dask.array`` ((F, M) and
(F, N, 3)) with the same frame chunks; nothing is computed until asked. Keyword arguments are
those of ``quorvane.inverse_distances`` and ``quorvane.inverse_distances_vjp``, passed to each
chunk's call (``threads=`` included: the threads of one task).
"""

import dask.array as da
import numpy as np
from dask.base import tokenize

import quorvane as qv

__all__ = ["inverse_distances", "inverse_distances_vjp"]


def inverse_distances(R, **options):
    """x (F, M) of every frame of R (F, N, 3), as a lazy dask.array chunked like R's frames."""
    R = _frames(R)
    n = R.shape[1]
    dtype = np.dtype(options.get("dtype", np.float64))
    return R.map_blocks(
        _block_inverse_distances,
        dtype=dtype,
        chunks=(R.chunks[0], (n * (n - 1) // 2,)),
        drop_axis=2,
        meta=np.empty((0, 0), dtype),
        token="inverse-distances",
        options=options,
    )


def inverse_distances_vjp(R, g, **options):
    """The gradient of g·x per frame, (F, N, 3), lazy; g (F, M) is rechunked to R's frames.

    ``dtype=`` sets its dtype, as in the core; without it, float32 R gives float32 and any
    other R float64.
    """
    R = _frames(R)
    n = R.shape[1]
    g = da.asarray(g)
    if g.shape != (R.shape[0], n * (n - 1) // 2):
        raise ValueError(
            f"g must have shape (F, M) = {(R.shape[0], n * (n - 1) // 2)}, got {g.shape}"
        )
    g = g.rechunk((R.chunks[0], -1))
    options = {"dtype": _vjp_dtype(R.dtype), **options}
    dtype = np.dtype(options["dtype"])
    return da.blockwise(
        _block_inverse_distances_vjp,
        "fac",
        R,
        "fac",
        g,
        "fm",
        dtype=dtype,
        concatenate=True,
        meta=np.empty((0, 0, 0), dtype),
        name="inverse-distances-vjp-" + tokenize(R, g, options),
        options=options,
    )


def _frames(R):
    R = da.asarray(R)
    if R.ndim != 3 or R.shape[2] != 3:
        raise ValueError(f"R must have shape (F, N, 3), got {R.shape}")
    if len(R.chunks[1]) != 1 or len(R.chunks[2]) != 1:
        raise ValueError(
            f"R must be chunked along the frames only, got chunks {R.chunksize}: "
            "rechunk it with R.rechunk({1: -1, 2: -1})"
        )
    return R


def _block_inverse_distances(R, options):
    return qv.inverse_distances(R, **options)


def _vjp_dtype(dtype):
    return np.dtype(np.float32 if dtype == np.float32 else np.float64)


def _block_inverse_distances_vjp(R, g, options):
    return qv.inverse_distances_vjp(R, g, **options)
