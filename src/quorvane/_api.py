"""Batched inverse distances, their Jacobian in three layouts, and its products.

R is one frame (N, 3) or F frames (F, N, 3); results follow the frames the
same way. Pairs (i, j), i < j, are in the order of ``pair_indices(N)``.

Periodic cells follow ASE: ``cell`` holds the lattice vectors as rows (or
three lengths of an orthorhombic box), ``pbc`` is a bool or three bools,
all True when only a cell is given. Each pair then uses its minimum-image
difference, and derivatives are those of that image.
"""

import operator
import os

import numpy as np

from quorvane import _batch

LAYOUTS = ("pairs", "sparse", "dense")


def pair_indices(N):
    """The atoms (i, j) of each pair, in pair order, as ``np.triu_indices(N, 1)``."""
    N = operator.index(N)
    if N < 0:
        raise ValueError(f"N must be non-negative, got {N}")
    return np.triu_indices(N, 1)


def _threads(threads):
    if threads is None:
        return len(os.sched_getaffinity(0))
    if isinstance(threads, bool | np.bool_):
        raise TypeError("threads must be an integer or None, got a bool")
    try:
        count = operator.index(threads)
    except TypeError:
        raise TypeError(
            f"threads must be an integer or None, got {type(threads).__name__}"
        ) from None
    if count < 1:
        raise ValueError(f"threads must be at least 1, got {count}")
    return count


def _float32(dtype):
    if dtype is np.float64:
        return False
    dtype = np.dtype(dtype)
    if dtype not in (np.float32, np.float64):
        raise TypeError(f"dtype must be float32 or float64, got {dtype}")
    return dtype == np.float32


_NOT_PERIODIC = (None, (False, False, False))


def _periodic(cell, pbc):
    """The binding's cell and pbc: None when there is no cell."""
    if cell is None and pbc is None:
        return _NOT_PERIODIC
    if pbc is None:
        pbc = cell is not None
    flags = np.asarray(pbc)
    if flags.dtype != bool or flags.shape not in ((), (3,)):
        raise ValueError(f"pbc must be a bool or three bools, got {pbc!r}")
    flags = tuple(np.broadcast_to(flags, (3,)).tolist())
    if cell is None:
        if any(flags):
            raise ValueError("pbc asks for periodic axes, which need a cell")
        return None, flags
    cell = np.asarray(cell, dtype=np.float64)
    if cell.shape == (3,):
        cell = np.diag(cell)
    if cell.shape != (3, 3):
        raise ValueError(f"cell must have shape (3, 3) or (3,), got {cell.shape}")
    return np.ascontiguousarray(cell), flags


def _check_out(out, *inputs):
    if out is None:
        return
    for name, value in inputs:
        if isinstance(value, np.ndarray) and np.may_share_memory(out, value):
            raise ValueError(f"out must not overlap {name}")


def _as_float64(value):
    return np.ascontiguousarray(value, dtype=np.float64)


def inverse_distances(
    R, *, eps=1e-12, cell=None, pbc=None, dtype=np.float64, out=None, threads=None
):
    """x[k] = 1 / max(|R[i] - R[j]|, |eps|) for pairs k = (i, j): shape (M,) or (F, M)."""
    _check_out(out, ("R", R))
    return _batch.inverse_distances(
        _as_float64(R), float(eps), _float32(dtype), out, _threads(threads), *_periodic(cell, pbc)
    )


def inverse_distances_vjp(
    R, g, *, eps=1e-12, cell=None, pbc=None, dtype=np.float64, out=None, threads=None
):
    """The gradient of g . x with respect to R, J @ g per frame, in the shape of R."""
    _check_out(out, ("R", R), ("g", g))
    return _batch.vector_jacobian_product(
        _as_float64(R),
        _as_float64(g),
        float(eps),
        _float32(dtype),
        out,
        _threads(threads),
        *_periodic(cell, pbc),
    )


def inverse_distances_jvp(
    R, dR, *, eps=1e-12, cell=None, pbc=None, dtype=np.float64, out=None, threads=None
):
    """The derivative of x along dR, J.T @ dR.ravel() per frame, in the shape of x."""
    _check_out(out, ("R", R), ("dR", dR))
    return _batch.jacobian_vector_product(
        _as_float64(R),
        _as_float64(dR),
        float(eps),
        _float32(dtype),
        out,
        _threads(threads),
        *_periodic(cell, pbc),
    )


def inverse_distance_jacobian(
    R, *, layout="pairs", eps=1e-12, cell=None, pbc=None, dtype=np.float64, out=None, threads=None
):
    """The Jacobian J[3a + c, k] = d x[k] / d R[a, c] in one of three layouts.

    ``"pairs"``: G (M, 3) or (F, M, 3) with G[k] = J[3i:3i+3, k] for pair k = (i, j);
    atom j's entries are -G[k]. ``"sparse"``: a ``scipy.sparse.csc_array`` (3N, M)
    with the six entries of each column stored, one frame only; ``out`` then is
    such a matrix, whose values are refreshed. ``"dense"``: (3N, M) or (F, 3N, M).
    """
    if layout not in LAYOUTS:
        raise ValueError(f"layout must be one of {', '.join(map(repr, LAYOUTS))}, got {layout!r}")
    arguments = _float32(dtype), out, _threads(threads), *_periodic(cell, pbc)
    if layout == "sparse":
        return _sparse_jacobian(_as_float64(R), float(eps), *arguments)
    _check_out(out, ("R", R))
    binding = _batch.pair_jacobian if layout == "pairs" else _batch.dense_jacobian
    return binding(_as_float64(R), float(eps), *arguments)


def _sparse_jacobian(R, eps, float32, out, threads, cell, pbc):
    from scipy import sparse

    if R.ndim != 2:
        raise ValueError(f"layout 'sparse' takes one frame, R of shape (N, 3), got {R.shape}")
    G = _batch.pair_jacobian(R, eps, float32, None, threads, cell, pbc)
    N, M = R.shape[0], G.shape[0]
    if out is None:
        values = np.empty((M, 2, 3), dtype=G.dtype)
        out = sparse.csc_array(
            (values.reshape(-1), *_sparse_structure(N, M)),
            shape=(3 * N, M),
        )
    else:
        _check_sparse_out(out, N, M, G.dtype)
    values = out.data.reshape(M, 2, 3)
    values[:, 0] = G
    np.negative(G, out=values[:, 1])
    return out


def _sparse_structure(N, M):
    """indices and indptr of the CSC Jacobian: each column holds the rows of
    atom i's three entries, then atom j's. int32 whenever the entries allow."""
    index = np.int32 if 6 * M < 2**31 else np.int64
    atoms = np.stack(pair_indices(N), axis=1).astype(index)  # (M, 2): i, j
    rows = 3 * atoms[:, :, None] + np.arange(3, dtype=index)
    return rows.reshape(-1), np.arange(0, 6 * M + 1, 6, dtype=index)


def _check_sparse_out(out, N, M, dtype):
    from scipy import sparse

    if not isinstance(out, sparse.csc_array):
        raise ValueError("out must be a scipy.sparse.csc_array for layout 'sparse'")
    if out.shape != (3 * N, M) or out.nnz != 6 * M or out.data.dtype != dtype:
        raise ValueError(
            f"out must be the ({3 * N}, {M}) {dtype} Jacobian of {N} atoms, "
            f"got shape {out.shape}, {out.nnz} stored entries, dtype {out.data.dtype}"
        )
    if not (out.data.flags.c_contiguous and out.data.flags.writeable):
        raise ValueError("out.data must be C-contiguous and writeable")
    indices, indptr = _sparse_structure(N, M)
    if not (np.array_equal(out.indptr, indptr) and np.array_equal(out.indices, indices)):
        raise ValueError(f"out must have the sparsity structure of the Jacobian of {N} atoms")
