"""Batched inverse distances, their Jacobian in three layouts, and its products.

R is one frame (N, 3) or F frames (F, N, 3); results follow the frames the
same way. Pairs (i, j), i < j, are in the order of ``pair_indices(N)``.

Molecules of different sizes go in one call with ``counts``: R (sum(counts), 3)
holds them one after another, and results are their results concatenated,
molecule f's pairs from ``pair_offsets(counts)[f]`` on.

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


def _counts(counts):
    """The atom counts of ragged molecules, as the binding takes them."""
    array = np.asarray(counts)
    if array.ndim != 1:
        raise ValueError(f"counts must be one-dimensional, got shape {array.shape}")
    if array.size == 0 and array.dtype == np.float64:  # np.asarray([])
        array = array.astype(np.int64)
    if array.dtype == bool or not np.issubdtype(array.dtype, np.integer):
        raise ValueError(f"counts must be integers, got dtype {array.dtype}")
    if array.size and array.min() < 0:
        raise ValueError(f"counts must be non-negative, got {array.min()}")
    return np.ascontiguousarray(array, dtype=np.uint64)


# The largest atom count whose pairs, n (n - 1) / 2, fit in int64.
_MOST_ATOMS = 2**32


def pair_offsets(counts):
    """Where each molecule's pairs start in a ragged result, and their total
    at the end: shape (F + 1,), like a CSR ``indptr``."""
    n = _counts(counts)
    if n.size and n.max() > _MOST_ATOMS:
        raise OverflowError(
            f"counts: a molecule of {n.max()} atoms has more pairs than fit in int64"
        )
    offsets = np.concatenate([np.zeros(1, np.uint64), np.cumsum(n * (n - 1) // 2)])
    # Each term is below 2**63, so a sum that wrapped past 2**64 is smaller than the one before.
    if offsets[-1] >= 2**63 or np.any(offsets[1:] < offsets[:-1]):
        raise OverflowError("counts: the pairs of all molecules add up to more than fit in int64")
    return offsets.astype(np.int64)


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


def _periodic(cell, pbc, ragged=False):
    """The binding's cell and pbc: None when there is no cell. Ragged
    molecules may have a cell each, (F, 3, 3)."""
    if cell is None and pbc is None:
        return _NOT_PERIODIC
    flags = pbc_flags(cell is not None if pbc is None else pbc)
    if cell is None:
        if any(flags):
            raise ValueError("pbc asks for periodic axes, which need a cell")
        return None, flags
    cell = np.asarray(cell, dtype=np.float64)
    if cell.shape == (3,):
        cell = np.diag(cell)
    if ragged and cell.ndim == 3:
        return np.ascontiguousarray(cell), flags  # the binding checks F
    if cell.shape != (3, 3):
        expected = "(3, 3), (3,) or (F, 3, 3)" if ragged else "(3, 3) or (3,)"
        raise ValueError(f"cell must have shape {expected}, got {cell.shape}")
    return np.ascontiguousarray(cell), flags


def pbc_flags(pbc):
    """Three bools from a bool or three bools; integers 0 and 1 count as bools."""
    flags = np.asarray(pbc)
    integral = np.issubdtype(flags.dtype, np.integer) and np.isin(flags, (0, 1)).all()
    if not (flags.dtype == bool or integral) or flags.shape not in ((), (3,)):
        raise ValueError(f"pbc must be a bool or three bools, got {pbc!r}")
    return tuple(bool(p) for p in np.broadcast_to(flags, (3,)))


def _as_float64(value):
    return np.ascontiguousarray(value, dtype=np.float64)


def _product(plain, ragged, R, operand, eps, dtype, out, threads, cell, pbc, counts):
    """A product's binding, plain or for molecules, with the arguments converted."""
    if counts is not None:
        return ragged(
            _as_float64(R),
            _counts(counts),
            _as_float64(operand),
            float(eps),
            _float32(dtype),
            out,
            _threads(threads),
            *_periodic(cell, pbc, ragged=True),
        )
    return plain(
        _as_float64(R),
        _as_float64(operand),
        float(eps),
        _float32(dtype),
        out,
        _threads(threads),
        *_periodic(cell, pbc),
    )


def inverse_distances(
    R, *, eps=1e-12, cell=None, pbc=None, dtype=np.float64, out=None, threads=None, counts=None
):
    """x[k] = 1 / max(|R[i] - R[j]|, |eps|) for pairs k = (i, j): shape (M,) or (F, M)."""
    options = float(eps), _float32(dtype), out, _threads(threads)
    if counts is not None:
        return _batch.ragged_inverse_distances(
            _as_float64(R), _counts(counts), *options, *_periodic(cell, pbc, ragged=True)
        )
    return _batch.inverse_distances(_as_float64(R), *options, *_periodic(cell, pbc))


def inverse_distances_vjp(
    R, g, *, eps=1e-12, cell=None, pbc=None, dtype=np.float64, out=None, threads=None, counts=None
):
    """The gradient of g . x with respect to R, J @ g per frame, in the shape of R."""
    return _product(
        _batch.vector_jacobian_product,
        _batch.ragged_vector_jacobian_product,
        R,
        g,
        eps,
        dtype,
        out,
        threads,
        cell,
        pbc,
        counts,
    )


def inverse_distances_jvp(
    R, dR, *, eps=1e-12, cell=None, pbc=None, dtype=np.float64, out=None, threads=None, counts=None
):
    """The derivative of x along dR, J.T @ dR.ravel() per frame, in the shape of x."""
    return _product(
        _batch.jacobian_vector_product,
        _batch.ragged_jacobian_vector_product,
        R,
        dR,
        eps,
        dtype,
        out,
        threads,
        cell,
        pbc,
        counts,
    )


def inverse_distance_jacobian(
    R,
    *,
    layout="pairs",
    eps=1e-12,
    cell=None,
    pbc=None,
    dtype=np.float64,
    out=None,
    threads=None,
    counts=None,
):
    """The Jacobian J[3a + c, k] = d x[k] / d R[a, c] in one of three layouts.

    ``"pairs"``: G (M, 3) or (F, M, 3) with G[k] = J[3i:3i+3, k] for pair k = (i, j);
    atom j's entries are -G[k]. ``"sparse"``: a ``scipy.sparse.csc_array`` (3N, M)
    with the six entries of each column stored, one frame only (with ``counts``,
    block-diagonal over the molecules); ``out`` then is such a matrix, whose
    values are refreshed. ``"dense"``: (3N, M) or (F, 3N, M), without ``counts``.
    """
    if layout not in LAYOUTS:
        raise ValueError(f"layout must be one of {', '.join(map(repr, LAYOUTS))}, got {layout!r}")
    if counts is not None and layout == "dense":
        raise ValueError("layout 'dense' takes no counts: use 'pairs' or 'sparse'")
    R64, options = _as_float64(R), (float(eps), _float32(dtype))
    threads = _threads(threads)
    if counts is not None:
        counts = _counts(counts)
        periodic = _periodic(cell, pbc, ragged=True)

        def pairs(out):
            return _batch.ragged_pair_jacobian(R64, counts, *options, out, threads, *periodic)

        def pair_atoms():
            return _ragged_pair_atoms(counts)

    else:
        periodic = _periodic(cell, pbc)

        def pairs(out):
            return _batch.pair_jacobian(R64, *options, out, threads, *periodic)

        def pair_atoms():
            return pair_indices(len(R64))

    if layout == "sparse":
        if counts is None and R64.ndim != 2:
            raise ValueError(f"layout 'sparse' takes one frame, R of shape (N, 3), got {R64.shape}")
        return _sparse_jacobian(pairs(None), pair_atoms, len(R64), out)
    if layout == "pairs":
        return pairs(out)
    return _batch.dense_jacobian(R64, *options, out, threads, *periodic)


def _ragged_pair_atoms(counts):
    """The atoms (i, j) of every pair of ragged molecules, numbered over all of R."""
    starts = np.concatenate([[0], np.cumsum(counts.astype(np.int64))[:-1]])
    pairs = [np.triu_indices(int(n), 1) for n in counts]
    i = np.concatenate([np.zeros(0, np.int64)] + [p[0] + s for p, s in zip(pairs, starts)])
    j = np.concatenate([np.zeros(0, np.int64)] + [p[1] + s for p, s in zip(pairs, starts)])
    return i, j


def _sparse_jacobian(G, pair_atoms, N, out):
    from scipy import sparse

    M = G.shape[0]
    if out is None:
        values = np.empty((M, 2, 3), dtype=G.dtype)
        out = sparse.csc_array(
            (values.reshape(-1), *_sparse_structure(pair_atoms(), M)),
            shape=(3 * N, M),
        )
    else:
        _check_sparse_out(out, pair_atoms, N, M, G.dtype)
    values = out.data.reshape(M, 2, 3)
    values[:, 0] = G
    np.negative(G, out=values[:, 1])
    return out


def _sparse_structure(pair_atoms, M):
    """indices and indptr of the CSC Jacobian: each column holds the rows of
    atom i's three entries, then atom j's. int32 whenever the entries allow."""
    index = np.int32 if 6 * M < 2**31 else np.int64
    atoms = np.stack(pair_atoms, axis=1).astype(index)  # (M, 2): i, j
    rows = 3 * atoms[:, :, None] + np.arange(3, dtype=index)
    return rows.reshape(-1), np.arange(0, 6 * M + 1, 6, dtype=index)


def _check_sparse_out(out, pair_atoms, N, M, dtype):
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
    indices, indptr = _sparse_structure(pair_atoms(), M)
    if not (np.array_equal(out.indptr, indptr) and np.array_equal(out.indices, indices)):
        raise ValueError(f"out must have the sparsity structure of the Jacobian of {N} atoms")
