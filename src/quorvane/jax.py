"""JAX function for the inverse distances, differentiable twice in reverse mode.

``inverse_distances(R)`` calls the batched kernels through ``jax.pure_callback`` and works under
``jit``, ``grad``, ``vjp``, ``jacrev`` and ``vmap``; a mapped axis joins the frames of one
batched call (no Python loop). Derivatives are reverse mode (``jax.custom_vjp``): the VJP
kernel, whose own derivatives are the JVP kernel (for the cotangent) and an exact Hessian-vector
product (for R). Forward mode (``jvp``, ``jacfwd``) and third derivatives are not available.
"""

import functools
import logging
from typing import Any, NamedTuple, SupportsFloat

import jax
import jax.numpy as jnp
import numpy as np
from numpy.typing import ArrayLike, NDArray

import quorvane as qv
from quorvane import _api
from quorvane._adapter import (
    check_options,
    core_options,
    hessian_vector_product,
    merge_frames,
    split_frames,
)

__all__ = ["inverse_distances"]


class _Options(NamedTuple):
    """The static arguments, hashable: they are part of what jit compiles for."""

    eps: float
    cell: tuple[Any, ...] | None
    pbc: tuple[bool, ...] | None
    counts: tuple[int, ...] | None

    def core(self, repeats: int) -> dict[str, Any]:
        """Keyword arguments of the core for a call whose molecules repeat ``repeats`` times, or
        of ``repeats`` frames."""
        return core_options(
            self.eps,
            None if self.cell is None else _cells_of_frames(np.array(self.cell), repeats),
            self.pbc,
            None if self.counts is None else np.tile(self.counts, repeats),
        )


def _cells_of_frames(cell: NDArray[np.float64], frames: int) -> NDArray[np.float64]:
    """The cell, or the cells of one frame each repeated to ``frames`` cells, as vmap repeats
    the frames."""
    return np.tile(cell, (frames // len(cell), 1, 1)) if cell.ndim == 3 else cell


def inverse_distances(
    R: ArrayLike | jax.Array,
    *,
    eps: SupportsFloat = _api.EPS,
    cell: ArrayLike | None = None,
    pbc: ArrayLike | None = None,
    counts: ArrayLike | None = None,
) -> jax.Array:
    """The inverse distances x of all pairs of atoms, differentiable with respect to R.

    ``quorvane.inverse_distances`` for JAX: it works under ``jit``, ``vmap`` and reverse-mode
    derivatives to second order (``grad``, ``vjp``, ``jacrev``, ``hessian`` of reverse over
    reverse), computing on the host.

    Parameters
    ----------
    R : jax.Array or array_like, shape (N, 3) or (F, N, 3)
        Coordinates of N atoms, of one frame or of F frames, float32 or float64 (integers and
        bools become the default float). With ``counts``, shape (sum(counts), 3): the
        molecules one after another.
    eps : float, default 1e-12
        The distance floor, in R's unit, as in ``quorvane.inverse_distances``.
    cell : array_like, shape (3, 3), (3,) or (F, 3, 3), optional
        The periodic cell, in R's unit, as in ``quorvane.inverse_distances``: one for all
        frames and molecules, or one per frame (F, 3, 3), which ``vmap`` repeats with the
        frames.
    pbc : bool or sequence of three bool, optional
        Which lattice vectors are periodic, as in ``quorvane.inverse_distances``.
    counts : array_like of int, shape (F,), optional
        The atom counts of molecules of different sizes, one after another in R.

    Returns
    -------
    x : jax.Array, shape (M,) or (F, M)
        The inverse distances of the M = N (N - 1) / 2 pairs of each frame, of R's dtype; with
        ``counts``, the molecules' pairs one after another.

    Raises
    ------
    TypeError
        If R is not of a real dtype, or eps, cell, pbc or counts is a traced value: they are
        constants, not differentiated.
    ValueError
        If R, cell, pbc or counts is refused by the core (with its message), or with counts
        the cell is one per molecule.
    OverflowError
        If the pairs are more than an array can hold.

    See Also
    --------
    quorvane.inverse_distances : The same x, of NumPy arrays.

    Examples
    --------
    >>> import jax
    >>> import jax.numpy as jnp
    >>> import quorvane.jax as qj
    >>> R = jnp.array([[0.0, 0.0, 0.0], [3.0, 0.0, 4.0], [0.0, 2.0, 0.0]], jnp.float32)
    >>> qj.inverse_distances(R)
    Array([0.2       , 0.5       , 0.18569534], dtype=float32)
    >>> jax.grad(lambda R: qj.inverse_distances(R).sum())(R)[0]
    Array([0.024, 0.25 , 0.032], dtype=float32)
    """
    R = jnp.asarray(R)
    if not jnp.issubdtype(R.dtype, jnp.inexact):
        R = R.astype(jnp.result_type(float))
    if R.dtype not in (jnp.float32, jnp.float64):
        raise TypeError(f"R must be float32 or float64, got {R.dtype}")
    for name, value in (("eps", eps), ("cell", cell), ("pbc", pbc), ("counts", counts)):
        _check_concrete(name, value)
    # An error raised in a callback reaches the caller as a JaxRuntimeError: what does not
    # depend on R's values is checked now, by the core.
    check_options(R.shape, eps=eps, cell=cell, pbc=pbc, counts=counts)
    if counts is not None and np.ndim(cell) == 3:
        # One cell for all molecules, since vmap repeats the counts and not the cells.
        raise ValueError(
            f"cell must have shape (3, 3) or (3,), got {np.shape(cell)}: one for all molecules"
        )
    return _x(
        R,
        _Options(
            float(eps),
            None if cell is None else _frozen(np.asarray(cell, dtype=np.float64).tolist()),
            None if pbc is None else _api.pbc_flags(pbc),
            None if counts is None else _frozen(np.asarray(counts).tolist()),
        ),
    )


def _check_concrete(name: str, value: object) -> None:
    """Refuse a traced value where a constant is needed."""
    try:
        np.asarray(value)
    except (jax.errors.TracerArrayConversionError, jax.errors.ConcretizationTypeError):
        raise TypeError(f"{name} must be a concrete array, not a traced value") from None


def _frozen(values: Any) -> Any:
    """The nested lists of ndarray.tolist() as nested tuples: hashable, for jit."""
    return tuple(map(_frozen, values)) if isinstance(values, list) else values


def _x_shape(R, options):
    if options.counts is not None:
        return jax.ShapeDtypeStruct((int(qv.pair_offsets(options.counts)[-1]),), R.dtype)
    return jax.ShapeDtypeStruct((*R.shape[:-2], _api.pair_count(R.shape[-2])), R.dtype)


def _callback(compute, result, arrays, ranks, options):
    """compute(*arrays) on the host; mapped axes (vmap) join the frames of one batched call."""
    host = functools.partial(_host, compute, result.dtype, ranks, options)
    shape = jax.ShapeDtypeStruct(result.shape, result.dtype)
    return jax.pure_callback(host, shape, *arrays, vmap_method="broadcast_all")


def _host(compute, dtype, ranks, options, *arrays):
    ragged = options.counts is not None
    arrays, leading = merge_frames([np.asarray(a) for a in arrays], ranks, ragged)
    out = compute(*arrays, **options.core(int(np.prod(leading))))
    return split_frames(np.ascontiguousarray(out, dtype=dtype), leading, ragged)


def _not_raised_in_host(record):
    """False for JAX's log record of an exception raised in _host: JAX raises it again as a
    JaxRuntimeError whose message holds it, so the record only repeats it on stderr."""
    traceback = record.exc_info[2] if record.exc_info else None
    while traceback is not None:
        if traceback.tb_frame.f_code is _host.__code__:
            return False
        traceback = traceback.tb_next
    return True


# The logger of jax.pure_callback, which logs every exception its callback raises.
logging.getLogger("jax._src.callback").addFilter(_not_raised_in_host)


def _x_host(R, **options):
    return qv.inverse_distances(R, dtype=R.dtype, **options)


# x, its VJP, JVP and HVP; each custom_vjp names its derivatives in the next ones.


@functools.partial(jax.custom_vjp, nondiff_argnums=(1,))
def _x(R, options):
    return _callback(_x_host, _x_shape(R, options), (R,), (2,), options)


@functools.partial(jax.custom_vjp, nondiff_argnums=(2,))
def _vjp(R, g, options):
    return _callback(qv.inverse_distances_vjp, R, (R, g), (2, 1), options)


@functools.partial(jax.custom_vjp, nondiff_argnums=(2,))
def _jvp(R, dR, options):
    return _callback(qv.inverse_distances_jvp, _x_shape(R, options), (R, dR), (2, 2), options)


@functools.partial(jax.custom_vjp, nondiff_argnums=(3,))
def _hvp(R, g, u, options):
    return _callback(hessian_vector_product, R, (R, g, u), (2, 1, 2), options)


def _save_inputs(function):
    def forward(*args):
        *arrays, options = args
        return function(*arrays, options), tuple(arrays)

    return forward


def _x_backward(options, saved, g):
    (R,) = saved
    return (_vjp(R, g, options),)


def _vjp_backward(options, saved, u):
    R, g = saved
    return _hvp(R, g, u, options), _jvp(R, u, options)


def _jvp_backward(options, saved, c):
    R, dR = saved
    return _hvp(R, c, dR, options), _vjp(R, c, options)


def _third_derivative(options, saved, cotangent):
    raise NotImplementedError(
        "quorvane.jax.inverse_distances: third derivatives with respect to R are not "
        "available (first and second derivatives are)"
    )


_x.defvjp(_save_inputs(_x), _x_backward)
_vjp.defvjp(_save_inputs(_vjp), _vjp_backward)
_jvp.defvjp(_save_inputs(_jvp), _jvp_backward)
_hvp.defvjp(_save_inputs(_hvp), _third_derivative)
