"""JAX function for the inverse distances, differentiable twice in reverse mode.

``inverse_distances(R)`` calls the batched kernels through ``jax.pure_callback`` and works under
``jit``, ``grad``, ``vjp``, ``jacrev`` and ``vmap``; a mapped axis joins the frames of one
batched call (no Python loop). Derivatives are reverse mode (``jax.custom_vjp``): the VJP
kernel, whose own derivatives are the JVP kernel (for the cotangent) and an exact Hessian-vector
product (for R). Forward mode (``jvp``, ``jacfwd``) and third derivatives are not available.
"""

import functools
import logging
from typing import NamedTuple

import jax
import jax.numpy as jnp
import numpy as np

import quorvane as qv
from quorvane import _api
from quorvane._adapter import core_options, hessian_vector_product, merge_frames, split_frames

__all__ = ["inverse_distances"]


class _Options(NamedTuple):
    """The static arguments, hashable: they are part of what jit compiles for."""

    eps: float
    cell: tuple | None
    pbc: tuple | None
    counts: tuple | None

    def core(self, repeats):
        """Keyword arguments of the core for a call whose molecules repeat ``repeats`` times."""
        return core_options(
            self.eps,
            None if self.cell is None else np.array(self.cell),
            self.pbc,
            None if self.counts is None else np.tile(self.counts, repeats),
        )


def inverse_distances(R, eps=1e-12, cell=None, pbc=None, counts=None):
    """Inverse distances of all atom pairs, differentiable with respect to R.

    R: array (N, 3) or (F, N, 3), float32 or float64 (integers and bools become the default
    float; complex is refused, not cast); with ``counts`` (F,) the molecules one after another,
    (sum(counts), 3). Returns x of R's dtype, (M,), (F, M) or the molecules' x concatenated.
    ``cell`` (3, 3) or (3,), ``pbc`` and ``counts`` are constants: concrete arrays, not traced,
    and not differentiated.
    """
    R = jnp.asarray(R)
    if not jnp.issubdtype(R.dtype, jnp.inexact):
        R = R.astype(jnp.result_type(float))
    if R.dtype not in (jnp.float32, jnp.float64):
        raise TypeError(f"R must be float32 or float64, got {R.dtype}")
    if counts is not None:
        counts = _constant("counts", counts)
        if counts.ndim != 1 or not np.issubdtype(counts.dtype, np.integer) or np.any(counts < 0):
            raise ValueError(f"counts must be a 1-D array of sizes >= 0, got {counts!r}")
        qv.pair_offsets(counts)  # OverflowError if the pairs do not fit in int64
        if R.ndim != 2 or R.shape[1] != 3 or R.shape[0] != counts.sum():
            raise ValueError(
                f"R must have shape (sum(counts), 3) = ({counts.sum()}, 3), got {R.shape}"
            )
        counts = tuple(int(n) for n in counts)
    elif R.ndim not in (2, 3) or R.shape[-1] != 3:
        raise ValueError(f"R must have shape (N, 3) or (F, N, 3), got {R.shape}")
    if cell is not None:
        cell = _constant("cell", cell)
    if pbc is not None:
        pbc = _constant("pbc", pbc, _api.pbc_flags)
    # An error raised in a callback reaches the caller as a JaxRuntimeError: what does not
    # depend on R's values is checked now, by the core on no frames. With counts, on frames of
    # no atoms: one cell for all molecules, since vmap repeats the counts and not the cells.
    _api.inverse_distances(
        np.zeros((0, 0 if counts is not None else R.shape[-2], 3)), eps=eps, cell=cell, pbc=pbc
    )
    if cell is not None:
        cell = np.asarray(cell, dtype=np.float64)
        cell = tuple(cell.tolist()) if cell.ndim == 1 else tuple(map(tuple, cell.tolist()))
    return _x(R, _Options(float(eps), cell, pbc, counts))


def _constant(name, value, convert=np.asarray):
    try:
        return convert(value)
    except jax.errors.TracerArrayConversionError:
        raise TypeError(f"{name} must be a concrete array, not a traced value") from None


def _x_shape(R, options):
    if options.counts is not None:
        return jax.ShapeDtypeStruct((int(qv.pair_offsets(options.counts)[-1]),), R.dtype)
    n = R.shape[-2]
    return jax.ShapeDtypeStruct((*R.shape[:-2], n * (n - 1) // 2), R.dtype)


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
