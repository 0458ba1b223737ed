"""The package's functions; their conventions are in the package docstring (``help(quorvane)``)."""

import operator
import os
import sys
from collections.abc import Callable
from typing import (
    TYPE_CHECKING,
    Any,
    Final,
    Literal,
    NamedTuple,
    SupportsFloat,
    SupportsIndex,
    get_args,
    overload,
)

import numpy as np
from numpy.typing import ArrayLike, DTypeLike, NDArray

from quorvane import _batch

if TYPE_CHECKING:
    from scipy.sparse import csc_array

Layout = Literal["pairs", "sparse", "dense"]
LAYOUTS: tuple[Layout, ...] = get_args(Layout)

# A result: float64, or float32 with dtype=np.float32.
FloatArray = NDArray[np.floating[Any]]
Periodic = tuple[NDArray[np.float64] | None, tuple[bool, ...]]

# The default distance floor of every function, the adapters' included.
EPS: Final = 1e-12


def pair_indices(N: SupportsIndex) -> tuple[NDArray[np.intp], NDArray[np.intp]]:
    """The atoms (i, j) of each pair, in pair order, as ``np.triu_indices(N, 1)``.

    Pair k of x and of J's columns is the pair (i[k], j[k]) of this function.

    Parameters
    ----------
    N : int
        The number of atoms.

    Returns
    -------
    i, j : ndarray of intp, shape (M,)
        The first and second atom of each of the M = N (N - 1) / 2 pairs, i < j,
        row by row over the strict upper triangle: pair k of every result is
        (i[k], j[k]).

    Raises
    ------
    TypeError
        If N is not an integer.
    ValueError
        If N is negative.

    See Also
    --------
    numpy.triu_indices : The same indices.
    pair_offsets : Where each molecule's pairs start, with ``counts``.

    Examples
    --------
    >>> import quorvane as qv
    >>> qv.pair_indices(4)
    (array([0, 0, 0, 1, 1, 2]), array([1, 2, 3, 2, 3, 3]))
    """
    N = operator.index(N)
    if N < 0:
        raise ValueError(f"N must be non-negative, got {N}")
    return np.triu_indices(N, 1)


def pair_count[Count: (int, NDArray[np.uint64])](n: Count) -> Count:
    """The number of pairs of n atoms, n (n - 1) / 2, of an int or of each of an array of counts."""
    return n * (n - 1) // 2


def _pair_atoms(N: int, counts: ArrayLike | None) -> tuple[NDArray[np.intp], NDArray[np.intp]]:
    """The atoms (i, j) of every pair, in pair order: those of N atoms, or with counts those of
    each molecule, one after another and numbered over all of R."""
    if counts is None:
        return pair_indices(N)
    n = np.asarray(counts, dtype=np.intp)
    molecules = [np.stack(pair_indices(count)) + start for count, start in zip(n, np.cumsum(n) - n)]
    i, j = np.concatenate([np.zeros((2, 0), np.intp), *molecules], axis=1)
    return i, j


def _counts(counts: ArrayLike) -> NDArray[np.uint64]:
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


def pair_offsets(counts: ArrayLike) -> NDArray[np.int64]:
    """Where each molecule's pairs start in a result of molecules given with ``counts``.

    Like a CSR ``indptr``: molecule f's pairs are ``offsets[f]:offsets[f + 1]``
    of x, and the last offset is the number of pairs of all molecules.

    Parameters
    ----------
    counts : array_like of int, shape (F,)
        The atom count of each molecule.

    Returns
    -------
    offsets : ndarray of int64, shape (F + 1,)
        0, then the running sum of each molecule's n (n - 1) / 2 pairs.

    Raises
    ------
    ValueError
        If counts is not one-dimensional, not integers, or negative.
    OverflowError
        If a molecule, or all of them, have more pairs than fit in int64.

    See Also
    --------
    pair_indices : The atoms of each pair of one molecule.

    Examples
    --------
    >>> import quorvane as qv
    >>> qv.pair_offsets([3, 24, 9])
    array([  0,   3, 279, 315])
    """
    n = _counts(counts)
    if n.size and n.max() > _MOST_ATOMS:
        raise OverflowError(
            f"counts: a molecule of {n.max()} atoms has more pairs than fit in int64"
        )
    offsets = np.concatenate([np.zeros(1, np.uint64), np.cumsum(pair_count(n))])
    # Each term is below 2**63, so a sum that wrapped past 2**64 is smaller than the one before.
    if offsets[-1] >= 2**63 or np.any(offsets[1:] < offsets[:-1]):
        raise OverflowError("counts: the pairs of all molecules add up to more than fit in int64")
    return offsets.astype(np.int64)


def _threads(threads: SupportsIndex | None) -> int:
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


def _float32(dtype: DTypeLike) -> bool:
    if dtype is np.float64:
        return False
    resolved = np.dtype(dtype)
    if resolved not in (np.float32, np.float64):
        raise TypeError(f"dtype must be float32 or float64, got {resolved}")
    return resolved == np.float32


_NOT_PERIODIC: Periodic = (None, (False, False, False))


def _periodic(cell: ArrayLike | None, pbc: ArrayLike | None) -> Periodic:
    """The binding's cell and pbc: None when there is no cell. Frames and
    molecules may have a cell each, (F, 3, 3), whose F the binding checks."""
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
    if cell.shape != (3, 3) and cell.ndim != 3:
        raise ValueError(f"cell must have shape (3, 3), (3,) or (F, 3, 3), got {cell.shape}")
    return np.ascontiguousarray(cell), flags


def _structure(
    R: Any, cell: ArrayLike | None, pbc: ArrayLike | None
) -> tuple[Any, ArrayLike | None, ArrayLike | None]:
    """R, cell and pbc, with an ``ase.Atoms`` as R read as its positions, and its cell (and
    then its pbc) where none is given."""
    ase = sys.modules.get("ase")  # no Atoms exists unless ASE is imported
    if ase is None or not isinstance(R, ase.Atoms):
        return R, cell, pbc
    if cell is None:
        cell, pbc = R.cell.array, R.pbc if pbc is None else pbc
    return R.positions, cell, pbc


def pbc_flags(pbc: ArrayLike) -> tuple[bool, ...]:
    """Three bools from a bool or three bools; integers 0 and 1 count as bools."""
    flags = np.asarray(pbc)
    integral = np.issubdtype(flags.dtype, np.integer) and np.isin(flags, (0, 1)).all()
    if not (flags.dtype == bool or integral) or flags.shape not in ((), (3,)):
        raise ValueError(f"pbc must be a bool or three bools, got {pbc!r}")
    return tuple(bool(p) for p in np.broadcast_to(flags, (3,)))


def _as_float64(value: ArrayLike) -> NDArray[np.float64]:
    return np.ascontiguousarray(value, dtype=np.float64)


def _product(
    plain: Callable[..., FloatArray],
    ragged: Callable[..., FloatArray],
    R: ArrayLike,
    operands: tuple[ArrayLike, ...],
    eps: SupportsFloat,
    dtype: DTypeLike,
    out: FloatArray | None,
    threads: SupportsIndex | None,
    cell: ArrayLike | None,
    pbc: ArrayLike | None,
    counts: ArrayLike | None,
) -> FloatArray:
    """A product's binding, plain or for molecules, with the arguments converted."""
    R, cell, pbc = _structure(R, cell, pbc)
    if counts is not None:
        return ragged(
            _as_float64(R),
            _counts(counts),
            *map(_as_float64, operands),
            float(eps),
            _float32(dtype),
            out,
            _threads(threads),
            *_periodic(cell, pbc),
        )
    return plain(
        _as_float64(R),
        *map(_as_float64, operands),
        float(eps),
        _float32(dtype),
        out,
        _threads(threads),
        *_periodic(cell, pbc),
    )


def inverse_distances(
    R: ArrayLike,
    *,
    eps: SupportsFloat = EPS,
    cell: ArrayLike | None = None,
    pbc: ArrayLike | None = None,
    dtype: DTypeLike = np.float64,
    out: FloatArray | None = None,
    threads: SupportsIndex | None = None,
    counts: ArrayLike | None = None,
) -> FloatArray:
    """The inverse distances x of all pairs of atoms, frame by frame.

    x[k] = 1 / max(norm(R[i] - R[j]), abs(eps)) for pair k = (i, j), i < j, in the
    order of ``pair_indices(N)``.

    Parameters
    ----------
    R : array_like or ase.Atoms, shape (N, 3) or (F, N, 3)
        Coordinates of N atoms, of one frame or of F frames, in any length
        unit; converted to float64. With ``counts``, shape (sum(counts), 3):
        the molecules one after another. An ``ase.Atoms`` gives its
        positions, and its cell and pbc unless a cell is given.
    eps : float, default 1e-12
        The distance floor, in R's unit: a pair closer than abs(eps) counts as
        abs(eps) apart. A NaN distance is not floored: it gives NaN (see
        Notes). 0, or between about 1.5e-154 and 1.3e154 in magnitude.
    cell : array_like, shape (3, 3), (3,) or (F, 3, 3), optional
        The periodic cell, in R's unit: the lattice vectors as rows, or the
        three lengths of an orthorhombic box; for F frames (or with
        ``counts`` F molecules) also one cell each, shape (F, 3, 3). Each pair
        then takes its minimum image. Only the periodic vectors are read, and
        they must be linearly independent: an aperiodic one may be zero, as
        in ASE's molecules, slabs and wires. Default: the cell of an
        ``ase.Atoms`` given as R, else none.
    pbc : bool or sequence of three bool, optional
        Which lattice vectors are periodic (integers 0 and 1 count as bools).
        Default: those of an ``ase.Atoms`` given as R with its cell, else all
        of them when a cell is given, none otherwise.
    dtype : {numpy.float64, numpy.float32}, default numpy.float64
        The dtype of the result.
    out : ndarray, optional
        Where to write the result: of its shape and dtype, C-contiguous,
        aligned, writeable, and not overlapping R.
    threads : int, optional
        How many threads to compute on; default: as many as this process may
        run on.
    counts : array_like of int, shape (F,), optional
        The atom counts of molecules of different sizes, one after another in
        R; see ``pair_offsets``.

    Returns
    -------
    x : ndarray, shape (M,) or (F, M)
        The inverse distances of the M = N (N - 1) / 2 pairs of each frame, in
        the inverse of R's unit (``out`` when given). With ``counts``, the
        molecules' pairs one after another, shape (M,).

    Raises
    ------
    ValueError
        If R, cell, pbc or counts has a wrong shape or value, or counts do not
        add up to len(R); if eps is out of range; if the cell is singular or
        too close to singular for an exact minimum image, or atoms lie more
        than 2**40 cells apart along a periodic vector; if ``out`` is no NumPy
        array, does not fit the result or overlaps an input; if threads is
        below 1.
    TypeError
        If dtype is not float32 or float64, or threads is no integer.
    OverflowError
        If the pairs or the result are more than an array can hold.

    See Also
    --------
    quorvane.invdist_repr.inverse_distance_upper : The same x, of one frame.
    pair_offsets : Where each molecule's pairs start, with ``counts``.

    Notes
    -----
    Without a cell, in float64, x is bit for bit
    ``invdist_repr.inverse_distance_upper(R, eps)`` of each frame (N < 2 gives
    no pairs), for every thread count, but for one difference: a pair with a
    NaN coordinate, or in a cell with a NaN in a periodic vector, gives NaN
    here (in x and in every product and Jacobian entry it enters), where
    ``invdist_repr`` floors it at 1/abs(eps), so that a diverged geometry
    shows in a loss. A float32 x without a cell is within 2
    float32 ulps of the exact inverse distance.

    The interpreter lock is released while computing; Ctrl-C stops the call
    within about 0.1 s with KeyboardInterrupt. A call interrupted or failing
    while computing leaves ``out`` partly written; one refused for its
    arguments leaves it as it was.

    Examples
    --------
    >>> import numpy as np
    >>> import quorvane as qv
    >>> R = np.array([[0.0, 0.0, 0.0], [3.0, 0.0, 4.0], [0.0, 2.0, 0.0]])
    >>> qv.inverse_distances(R)
    array([0.2       , 0.5       , 0.18569534])
    >>> qv.inverse_distances(np.stack([R, 2 * R]))
    array([[0.2       , 0.5       , 0.18569534],
           [0.1       , 0.25      , 0.09284767]])
    >>> qv.inverse_distances(R, cell=[4.0, 4.0, 4.0])
    array([1.       , 0.5      , 0.4472136])
    """
    R, cell, pbc = _structure(R, cell, pbc)
    options = float(eps), _float32(dtype), out, _threads(threads)
    if counts is not None:
        return _batch.ragged_inverse_distances(
            _as_float64(R), _counts(counts), *options, *_periodic(cell, pbc)
        )
    return _batch.inverse_distances(_as_float64(R), *options, *_periodic(cell, pbc))


def inverse_distances_vjp(
    R: ArrayLike,
    g: ArrayLike,
    *,
    eps: SupportsFloat = EPS,
    cell: ArrayLike | None = None,
    pbc: ArrayLike | None = None,
    dtype: DTypeLike = np.float64,
    out: FloatArray | None = None,
    threads: SupportsIndex | None = None,
    counts: ArrayLike | None = None,
) -> FloatArray:
    """The gradient of g . x with respect to R: ``J @ g`` of each frame.

    This is the vector-Jacobian product of ``inverse_distances``, computed
    without the Jacobian: with g = dE/dx of an energy E(x), it is dE/dR.

    Parameters
    ----------
    R : array_like or ase.Atoms, shape (N, 3) or (F, N, 3)
        Coordinates of N atoms, of one frame or of F frames, in any length
        unit; converted to float64. With ``counts``, shape (sum(counts), 3).
        An ``ase.Atoms`` as in ``inverse_distances``.
    g : array_like, shape (M,) or (F, M)
        A vector over the pairs of each frame, in the shape of x; with
        ``counts``, over the pairs of all molecules, (M,).
    eps : float, default 1e-12
        The distance floor, in R's unit, as in ``inverse_distances``; a NaN
        distance gives NaN in every result it enters.
    cell : array_like, shape (3, 3), (3,) or (F, 3, 3), optional
        The periodic cell, in R's unit, as in ``inverse_distances``.
    pbc : bool or sequence of three bool, optional
        Which lattice vectors are periodic, as in ``inverse_distances``.
    dtype : {numpy.float64, numpy.float32}, default numpy.float64
        The dtype of the result.
    out : ndarray, optional
        Where to write the result: of its shape and dtype, C-contiguous,
        aligned, writeable, and overlapping neither R nor g.
    threads : int, optional
        How many threads to compute on; default: as many as this process may
        run on.
    counts : array_like of int, shape (F,), optional
        The atom counts of molecules of different sizes, one after another in
        R.

    Returns
    -------
    grad : ndarray, shape of R
        The sum over pairs k of g[k] dx[k]/dR, in g's unit per squared unit of
        R (``out`` when given).

    Raises
    ------
    ValueError
        If R, g, cell, pbc or counts has a wrong shape or value, or counts do
        not add up to len(R); if eps is out of range; if the cell is singular
        or too close to singular for an exact minimum image, or atoms lie more
        than 2**40 cells apart along a periodic vector; if ``out`` is no NumPy
        array, does not fit the result or overlaps an input; if threads is
        below 1.
    TypeError
        If dtype is not float32 or float64, or threads is no integer.
    OverflowError
        If the pairs or the result are more than an array can hold.

    See Also
    --------
    inverse_distances_jvp : The product with J on the other side.
    inverse_distance_jacobian : J itself.

    Notes
    -----
    Its memory does not grow with the pairs: only R, g and the result are
    held. Results are bit-identical for every thread count; the interpreter
    lock is released while computing, and Ctrl-C stops the call with
    KeyboardInterrupt, leaving ``out`` partly written.

    Examples
    --------
    >>> import numpy as np
    >>> import quorvane as qv
    >>> R = np.array([[0.0, 0.0, 0.0], [3.0, 0.0, 4.0], [0.0, 2.0, 0.0]])
    >>> qv.inverse_distances_vjp(R, np.ones(3))  # the gradient of sum(x)
    array([[ 0.024     ,  0.25      ,  0.032     ],
           [-0.04320986,  0.01280658, -0.05761315],
           [ 0.01920986, -0.26280658,  0.02561315]])
    """
    return _product(
        _batch.vector_jacobian_product,
        _batch.ragged_vector_jacobian_product,
        R,
        (g,),
        eps,
        dtype,
        out,
        threads,
        cell,
        pbc,
        counts,
    )


def inverse_distances_jvp(
    R: ArrayLike,
    dR: ArrayLike,
    *,
    eps: SupportsFloat = EPS,
    cell: ArrayLike | None = None,
    pbc: ArrayLike | None = None,
    dtype: DTypeLike = np.float64,
    out: FloatArray | None = None,
    threads: SupportsIndex | None = None,
    counts: ArrayLike | None = None,
) -> FloatArray:
    """The derivative of x along dR: ``J.T @ dR.ravel()`` of each frame.

    This is the Jacobian-vector product of ``inverse_distances``, computed
    without the Jacobian.

    Parameters
    ----------
    R : array_like or ase.Atoms, shape (N, 3) or (F, N, 3)
        Coordinates of N atoms, of one frame or of F frames, in any length
        unit; converted to float64. With ``counts``, shape (sum(counts), 3).
        An ``ase.Atoms`` as in ``inverse_distances``.
    dR : array_like, shape of R
        A displacement of the atoms, in R's unit.
    eps : float, default 1e-12
        The distance floor, in R's unit, as in ``inverse_distances``; a NaN
        distance gives NaN in every result it enters.
    cell : array_like, shape (3, 3), (3,) or (F, 3, 3), optional
        The periodic cell, in R's unit, as in ``inverse_distances``.
    pbc : bool or sequence of three bool, optional
        Which lattice vectors are periodic, as in ``inverse_distances``.
    dtype : {numpy.float64, numpy.float32}, default numpy.float64
        The dtype of the result.
    out : ndarray, optional
        Where to write the result: of its shape and dtype, C-contiguous,
        aligned, writeable, and overlapping neither R nor dR.
    threads : int, optional
        How many threads to compute on; default: as many as this process may
        run on.
    counts : array_like of int, shape (F,), optional
        The atom counts of molecules of different sizes, one after another in
        R.

    Returns
    -------
    x_dot : ndarray, shape (M,) or (F, M)
        The change of x along dR, in the shape of x and the inverse of R's
        unit (``out`` when given).

    Raises
    ------
    ValueError
        If R, dR, cell, pbc or counts has a wrong shape or value, or counts do
        not add up to len(R); if eps is out of range; if the cell is singular
        or too close to singular for an exact minimum image, or atoms lie more
        than 2**40 cells apart along a periodic vector; if ``out`` is no NumPy
        array, does not fit the result or overlaps an input; if threads is
        below 1.
    TypeError
        If dtype is not float32 or float64, or threads is no integer.
    OverflowError
        If the pairs or the result are more than an array can hold.

    See Also
    --------
    inverse_distances_vjp : The product with J on the other side.
    inverse_distance_jacobian : J itself.

    Notes
    -----
    Results are bit-identical for every thread count; the interpreter lock is
    released while computing, and Ctrl-C stops the call with
    KeyboardInterrupt, leaving ``out`` partly written.

    Examples
    --------
    Scaling every coordinate by 1 + t scales x by 1 / (1 + t), so the
    derivative along dR = R is -x:

    >>> import numpy as np
    >>> import quorvane as qv
    >>> R = np.array([[0.0, 0.0, 0.0], [3.0, 0.0, 4.0], [0.0, 2.0, 0.0]])
    >>> qv.inverse_distances_jvp(R, R)
    array([-0.2       , -0.5       , -0.18569534])
    """
    return _product(
        _batch.jacobian_vector_product,
        _batch.ragged_jacobian_vector_product,
        R,
        (dR,),
        eps,
        dtype,
        out,
        threads,
        cell,
        pbc,
        counts,
    )


def inverse_distances_hvp(
    R: ArrayLike,
    g: ArrayLike,
    u: ArrayLike,
    *,
    eps: SupportsFloat = EPS,
    cell: ArrayLike | None = None,
    pbc: ArrayLike | None = None,
    dtype: DTypeLike = np.float64,
    out: FloatArray | None = None,
    threads: SupportsIndex | None = None,
    counts: ArrayLike | None = None,
) -> FloatArray:
    """The Hessian of g . x with respect to R times u, of each frame.

    This is the derivative of ``inverse_distances_vjp(R, g)`` along u, with g
    held fixed: a Hessian-vector product computed without the Hessian or J.

    Parameters
    ----------
    R : array_like or ase.Atoms, shape (N, 3) or (F, N, 3)
        Coordinates of N atoms, of one frame or of F frames, in any length
        unit; converted to float64. With ``counts``, shape (sum(counts), 3).
        An ``ase.Atoms`` as in ``inverse_distances``.
    g : array_like, shape (M,) or (F, M)
        A vector over the pairs of each frame, in the shape of x; with
        ``counts``, over the pairs of all molecules, (M,).
    u : array_like, shape of R
        A displacement of the atoms, in R's unit.
    eps : float, default 1e-12
        The distance floor, in R's unit, as in ``inverse_distances``; a floored
        pair's 1/abs(eps)**3 is a constant, so its second derivative has no
        term in the pair's direction; a NaN distance gives NaN.
    cell : array_like, shape (3, 3), (3,) or (F, 3, 3), optional
        The periodic cell, in R's unit, as in ``inverse_distances``: each
        pair's minimum image is held fixed.
    pbc : bool or sequence of three bool, optional
        Which lattice vectors are periodic, as in ``inverse_distances``.
    dtype : {numpy.float64, numpy.float32}, default numpy.float64
        The dtype of the result.
    out : ndarray, optional
        Where to write the result: of its shape and dtype, C-contiguous,
        aligned, writeable, and overlapping none of R, g and u.
    threads : int, optional
        How many threads to compute on; default: as many as this process may
        run on.
    counts : array_like of int, shape (F,), optional
        The atom counts of molecules of different sizes, one after another in
        R.

    Returns
    -------
    hvp : ndarray, shape of R
        The sum over pairs k of g[k] (d2x[k]/dR2) u, in g's unit per cubed
        unit of R times u's unit (``out`` when given).

    Raises
    ------
    ValueError
        If R, g, u, cell, pbc or counts has a wrong shape or value, or counts
        do not add up to len(R); if eps is out of range; if the cell is
        singular or too close to singular for an exact minimum image, or atoms
        lie more than 2**40 cells apart along a periodic vector; if ``out`` is
        no NumPy array, does not fit the result or overlaps an input; if
        threads is below 1.
    TypeError
        If dtype is not float32 or float64, or threads is no integer.
    OverflowError
        If the pairs or the result are more than an array can hold.

    See Also
    --------
    inverse_distances_vjp : The gradient of g . x, whose derivative this is.

    Notes
    -----
    For pair k = (i, j) with t = dx[k]/dR[j] = d / r**3 (d = R[i] - R[j], or
    its minimum image) and v = u[j] - u[i], atom j's term is
    g[k] (3 r (t . v) t - v / r**3) and atom i's its negative; a pair at the
    floor has no 3 r (t . v) t. The terms are summed as those of the VJP, in
    an order set by N alone: results are bit-identical for every thread
    count. Its memory does not grow with the pairs. The interpreter lock is
    released while computing, and Ctrl-C stops the call with
    KeyboardInterrupt, leaving ``out`` partly written.

    Examples
    --------
    x is homogeneous of degree -1 in R, so its Hessian times R is -2 times its
    gradient:

    >>> import numpy as np
    >>> import quorvane as qv
    >>> R = np.array([[0.0, 0.0, 0.0], [3.0, 0.0, 4.0], [0.0, 2.0, 0.0]])
    >>> g = np.ones(3)
    >>> np.allclose(qv.inverse_distances_hvp(R, g, R), -2 * qv.inverse_distances_vjp(R, g))
    True
    """
    return _product(
        _batch.hessian_vector_product,
        _batch.ragged_hessian_vector_product,
        R,
        (g, u),
        eps,
        dtype,
        out,
        threads,
        cell,
        pbc,
        counts,
    )


class CellVJP(NamedTuple):
    """What ``inverse_distances_cell_vjp`` returns: the gradients of g . x."""

    vjp: FloatArray
    """With respect to R, in R's shape."""
    cell_gradient: FloatArray
    """With respect to the cell's rows, R fixed: (3, 3) per frame or molecule."""
    virial: FloatArray
    """Under the strain (I + e) of R and the cell: (3, 3) per frame or molecule."""


# The values per frame (or molecule) the cell VJP's binding adds after those of its atoms: the
# cell gradient, then the virial.
_CELL_VALUES = 18


def _ragged_cell_layout(counts: ArrayLike) -> tuple[np.ndarray, np.ndarray]:
    """Where the ragged cell VJP's values lie: the indices of the atoms' values, and of each
    molecule's cell values, (F, 18), which follow its atoms'."""
    counts = np.asarray(counts, np.intp)
    ends = 3 * np.cumsum(counts) + _CELL_VALUES * np.arange(len(counts))
    at_cell = ends[:, None] + np.arange(_CELL_VALUES)
    per_atom = np.ones(3 * counts.sum() + _CELL_VALUES * len(counts), bool)
    per_atom[at_cell] = False
    return np.flatnonzero(per_atom), at_cell


def inverse_distances_cell_vjp(
    R: ArrayLike,
    g: ArrayLike,
    *,
    eps: SupportsFloat = EPS,
    cell: ArrayLike | None = None,
    pbc: ArrayLike | None = None,
    dtype: DTypeLike = np.float64,
    threads: SupportsIndex | None = None,
    counts: ArrayLike | None = None,
) -> CellVJP:
    """The gradients of g . x with respect to R, to the cell and under a strain, in one pass.

    With g = dE/dx of an energy E(x), these are dE/dR, dE/dcell and the derivative of E
    when positions and cell are strained together, from which the stress follows.

    Parameters
    ----------
    R : array_like, shape (N, 3) or (F, N, 3)
        Coordinates of N atoms, of one frame or of F frames, in any length
        unit; converted to float64. With ``counts``, shape (sum(counts), 3).
    g : array_like, shape (M,) or (F, M)
        A vector over the pairs of each frame, in the shape of x; with
        ``counts``, over the pairs of all molecules, (M,).
    eps : float, default 1e-12
        The distance floor, in R's unit, as in ``inverse_distances``.
    cell : array_like, shape (3, 3) or (3,), optional
        The periodic cell, in R's unit, as in ``inverse_distances``; with
        ``counts`` also one per molecule, (F, 3, 3).
    pbc : bool or sequence of three bool, optional
        Which lattice vectors are periodic, as in ``inverse_distances``.
    dtype : {numpy.float64, numpy.float32}, default numpy.float64
        The dtype of the results.
    threads : int, optional
        How many threads to compute on; default: as many as this process may
        run on.
    counts : array_like of int, shape (F,), optional
        The atom counts of molecules of different sizes, one after another in
        R.

    Returns
    -------
    vjp : ndarray, shape of R
        ``inverse_distances_vjp(R, g)``, bit for bit.
    cell_gradient : ndarray, shape (3, 3) or (F, 3, 3)
        C[v, c] = d(g . x)/dcell[v, c] of each frame (or molecule, with
        ``counts``), with R and each pair's image shifts held fixed: rows that
        do not repeat, and every row without a cell, are zero.
    virial : ndarray, shape (3, 3) or (F, 3, 3)
        W[a, b] = d(g . x)/de[a, b] with R and the cell both taken to
        themselves times (I + e), e at 0: sum over pairs of
        g[k] d[a] dx[k]/dd[b], d each pair's image. Symmetric.

    Raises
    ------
    ValueError
        If R, g, cell, pbc or counts has a wrong shape or value, or counts do
        not add up to len(R); if eps is out of range; if the cell is singular
        or too close to singular for an exact minimum image, or atoms lie more
        than 2**40 cells apart along a periodic vector; if threads is below 1.
    TypeError
        If dtype is not float32 or float64, or threads is no integer.
    OverflowError
        If the pairs or the result are more than an array can hold.

    See Also
    --------
    inverse_distances_vjp : The gradient with respect to R alone.

    Notes
    -----
    Pair k's image is d = R[i] - R[j] + n . cell with integers n (n[v] = 0 for a
    row that does not repeat), held fixed where it is the unique minimum image,
    so C = sum over pairs of g[k] n (x) dx[k]/dd, and W = R.T @ vjp + cell.T @ C
    for each frame. ASE's stress of an energy E(x) over a cell of volume V is
    W / V with g = dE/dx, in Voigt order xx, yy, zz, yz, xz, xy. The sums run in
    an order set by N alone: results are bit-identical for every thread count.
    The interpreter lock is released while computing.

    Examples
    --------
    Two atoms 1 apart across the boundary of a box of length 4: their image is
    d = R[0] - R[1] + cell[0], so lengthening the box by t lengthens it by t,
    and x = 1/r changes at -1/r**2 = -1.

    >>> import numpy as np
    >>> import quorvane as qv
    >>> R = np.array([[0.5, 0.0, 0.0], [3.5, 0.0, 0.0]])
    >>> result = qv.inverse_distances_cell_vjp(R, [1.0], cell=[4.0, 4.0, 4.0])
    >>> result.cell_gradient[0]
    array([-1.,  0.,  0.])
    >>> result.virial[0]
    array([-1.,  0.,  0.])
    """
    R, cell, pbc = _structure(R, cell, pbc)
    R64, g64 = _as_float64(R), _as_float64(g)
    options = float(eps), _float32(dtype), None, _threads(threads)
    vjp: FloatArray
    tail: FloatArray
    if counts is not None:
        n = _counts(counts)
        flat = _batch.ragged_cell_vector_jacobian_product(
            R64, n, g64, *options, *_periodic(cell, pbc)
        )
        per_atom, at_cell = _ragged_cell_layout(n)
        vjp, tail = flat[per_atom].reshape(-1, 3), flat[at_cell]
    else:
        flat = _batch.cell_vector_jacobian_product(R64, g64, *options, *_periodic(cell, pbc))
        vjp = np.ascontiguousarray(flat[..., : 3 * R64.shape[-2]]).reshape(R64.shape)
        tail = flat[..., 3 * R64.shape[-2] :]
    gradient, virial = (
        np.ascontiguousarray(part).reshape(*tail.shape[:-1], 3, 3)
        for part in (tail[..., :9], tail[..., 9:])
    )
    return CellVJP(vjp, gradient, virial)


@overload
def inverse_distance_jacobian(
    R: ArrayLike,
    *,
    layout: Literal["pairs", "dense"] = "pairs",
    eps: SupportsFloat = EPS,
    cell: ArrayLike | None = None,
    pbc: ArrayLike | None = None,
    dtype: DTypeLike = np.float64,
    out: FloatArray | None = None,
    threads: SupportsIndex | None = None,
    counts: ArrayLike | None = None,
) -> FloatArray: ...
@overload
def inverse_distance_jacobian(
    R: ArrayLike,
    *,
    layout: Literal["sparse"],
    eps: SupportsFloat = EPS,
    cell: ArrayLike | None = None,
    pbc: ArrayLike | None = None,
    dtype: DTypeLike = np.float64,
    out: "csc_array | None" = None,
    threads: SupportsIndex | None = None,
    counts: ArrayLike | None = None,
) -> "csc_array": ...
def inverse_distance_jacobian(
    R: ArrayLike,
    *,
    layout: Layout = "pairs",
    eps: SupportsFloat = EPS,
    cell: ArrayLike | None = None,
    pbc: ArrayLike | None = None,
    dtype: DTypeLike = np.float64,
    out: "FloatArray | csc_array | None" = None,
    threads: SupportsIndex | None = None,
    counts: ArrayLike | None = None,
) -> "FloatArray | csc_array":
    """The Jacobian J[3a + c, k] = dx[k] / dR[a, c] of x, in one of three layouts.

    Only the six rows of a pair's two atoms are non-zero in its column, and
    atom j's three entries are the negatives of atom i's: ``"pairs"`` holds
    atom i's, ``"sparse"`` the six in a SciPy sparse matrix, ``"dense"`` all of
    J, 3N M entries.

    Parameters
    ----------
    R : array_like or ase.Atoms, shape (N, 3) or (F, N, 3)
        Coordinates of N atoms, of one frame or of F frames, in any length
        unit; converted to float64. With ``counts``, shape (sum(counts), 3).
        An ``ase.Atoms`` as in ``inverse_distances``.
        ``"sparse"`` takes one frame.
    layout : {"pairs", "sparse", "dense"}, default "pairs"
        How J is returned; ``"sparse"`` needs SciPy, ``"dense"`` takes no
        ``counts``.
    eps : float, default 1e-12
        The distance floor, in R's unit, as in ``inverse_distances``; a floored
        pair's entries take 1/abs(eps)**3 in place of 1/r**3; a NaN
        distance gives NaN entries.
    cell : array_like, shape (3, 3), (3,) or (F, 3, 3), optional
        The periodic cell, in R's unit, as in ``inverse_distances``: J is then
        that of each pair's minimum image.
    pbc : bool or sequence of three bool, optional
        Which lattice vectors are periodic, as in ``inverse_distances``.
    dtype : {numpy.float64, numpy.float32}, default numpy.float64
        The dtype of the result.
    out : ndarray or scipy.sparse.csc_array, optional
        Where to write the result: for ``"pairs"`` and ``"dense"`` an array of
        its shape and dtype, C-contiguous, aligned, writeable, not overlapping
        R; for ``"sparse"`` a matrix this function returned for as many atoms
        (and the same counts), whose values are refreshed.
    threads : int, optional
        How many threads to compute on; default: as many as this process may
        run on.
    counts : array_like of int, shape (F,), optional
        The atom counts of molecules of different sizes, one after another in
        R.

    Returns
    -------
    G : ndarray, shape (M, 3) or (F, M, 3)
        For ``"pairs"``: G[k] = J[3i:3i+3, k] = dx[k]/dR[i] of pair k = (i, j),
        and dx[k]/dR[j] = -G[k]. With ``counts``, (M, 3) over all molecules.
        In the inverse of the square of R's unit, as J (``out`` when given).
    J : scipy.sparse.csc_array, shape (3N, M)
        For ``"sparse"``: the six entries of each column stored, atom i's
        rows then atom j's; with ``counts``, block-diagonal over the molecules.
    J : ndarray, shape (3N, M) or (F, 3N, M)
        For ``"dense"``: J of each frame.

    Raises
    ------
    ValueError
        If layout is none of the three, ``"dense"`` is given counts or
        ``"sparse"`` more than one frame; if R, cell, pbc or counts has a wrong
        shape or value, or counts do not add up to len(R); if eps is out of
        range; if the cell is singular or too close to singular for an exact
        minimum image, or atoms lie more than 2**40 cells apart along a
        periodic vector; if ``out`` is not of the layout's kind, does not fit
        the result or overlaps an input; if threads is below 1.
    TypeError
        If dtype is not float32 or float64, or threads is no integer.
    OverflowError
        If the pairs or the result are more than an array can hold.

    See Also
    --------
    inverse_distances_vjp, inverse_distances_jvp : The products of J, without J.
    quorvane.invdist_repr.inverse_distance_upper_and_jacobian : The dense J of one frame.

    Notes
    -----
    Without a cell, in float64, every entry is bit for bit that of
    ``invdist_repr.inverse_distance_upper_and_jacobian`` for every thread
    count, but for a pair with a NaN coordinate, whose entries are NaN here
    and floored there. The dense J grows with N**3 (12 GB of float64 at N = 1000), the
    pairs and sparse layouts with N**2. The interpreter lock is released while
    computing, and Ctrl-C stops the call with KeyboardInterrupt, leaving
    ``out`` partly written.

    Examples
    --------
    >>> import numpy as np
    >>> import quorvane as qv
    >>> R = np.array([[0.0, 0.0, 0.0], [3.0, 0.0, 4.0], [0.0, 2.0, 0.0]])
    >>> G = qv.inverse_distance_jacobian(R)
    >>> G[0]  # dx[0]/dR[0] of the pair (0, 1)
    array([ 0.024, -0.   ,  0.032])
    >>> J = qv.inverse_distance_jacobian(R, layout="sparse")
    >>> J.shape, J.nnz
    ((9, 3), 18)
    >>> np.array_equal(J.toarray(), qv.inverse_distance_jacobian(R, layout="dense"))
    True
    """
    if layout not in LAYOUTS:
        raise ValueError(f"layout must be one of {', '.join(map(repr, LAYOUTS))}, got {layout!r}")
    if counts is not None and layout == "dense":
        raise ValueError("layout 'dense' takes no counts: use 'pairs' or 'sparse'")
    R, cell, pbc = _structure(R, cell, pbc)
    R64, options = _as_float64(R), (float(eps), _float32(dtype))
    threads = _threads(threads)
    if counts is not None:
        counts = _counts(counts)
        periodic = _periodic(cell, pbc)

        def pairs(out: object) -> FloatArray:
            return _batch.ragged_pair_jacobian(R64, counts, *options, out, threads, *periodic)

    else:
        periodic = _periodic(cell, pbc)

        def pairs(out: object) -> FloatArray:
            return _batch.pair_jacobian(R64, *options, out, threads, *periodic)

    def pair_atoms() -> tuple[NDArray[np.intp], NDArray[np.intp]]:
        return _pair_atoms(len(R64), counts)

    if layout == "sparse":
        if counts is None and R64.ndim != 2:
            raise ValueError(f"layout 'sparse' takes one frame, R of shape (N, 3), got {R64.shape}")
        return _sparse_jacobian(pairs(None), pair_atoms, len(R64), out)
    if layout == "pairs":
        return pairs(out)
    return _batch.dense_jacobian(R64, *options, out, threads, *periodic)


def _sparse_jacobian(
    G: FloatArray,
    pair_atoms: Callable[[], tuple[NDArray[np.intp], NDArray[np.intp]]],
    N: int,
    out: object,
) -> "csc_array":
    from scipy import sparse

    M = G.shape[0]
    if out is None:
        values = np.empty((M, 2, 3), dtype=G.dtype)
        J = sparse.csc_array(
            (values.reshape(-1), *_sparse_structure(pair_atoms(), M)),
            shape=(3 * N, M),
        )
    else:
        J = _checked_sparse_out(out, pair_atoms, N, M, G.dtype)
    values = J.data.reshape(M, 2, 3)
    values[:, 0] = G
    np.negative(G, out=values[:, 1])
    return J


def _sparse_structure(
    pair_atoms: tuple[NDArray[np.intp], NDArray[np.intp]], M: int
) -> tuple[NDArray[np.signedinteger[Any]], NDArray[np.signedinteger[Any]]]:
    """indices and indptr of the CSC Jacobian: each column holds the rows of
    atom i's three entries, then atom j's. int32 whenever the entries allow."""
    index: type[np.signedinteger[Any]] = np.int32 if 6 * M < 2**31 else np.int64
    atoms = np.stack(pair_atoms, axis=1).astype(index)  # (M, 2): i, j
    rows = 3 * atoms[:, :, None] + np.arange(3, dtype=index)
    return rows.reshape(-1), np.arange(0, 6 * M + 1, 6, dtype=index)


def _checked_sparse_out(
    out: object,
    pair_atoms: Callable[[], tuple[NDArray[np.intp], NDArray[np.intp]]],
    N: int,
    M: int,
    dtype: np.dtype[Any],
) -> "csc_array":
    """out, refused unless it is the sparse Jacobian of N atoms and M pairs."""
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
    return out
