"""JAX function for the inverse distances: native XLA calls, forward and reverse mode to second
order.

``inverse_distances(R)`` is a JAX primitive lowered to an XLA FFI call of the batched kernels
(``quorvane._xla``): no Python runs while a compiled function computes. It works under ``jit``,
``vmap`` (a mapped axis joins the frames of one native call), ``grad``, ``vjp``, ``jvp``,
``linearize``, ``jacfwd``, ``jacrev`` and ``hessian``, in every combination to second order. Its
derivatives are native calls too: the JVP kernel (linear in the tangent, whose transpose is the
VJP kernel), and for second order the Hessian-vector product and the pair Jacobian. Third
derivatives are refused with NotImplementedError. A traced cell has a first derivative in reverse
mode, from the cell VJP kernel; forward mode and second derivatives through it are refused.
"""

import functools
from typing import Any, NamedTuple, SupportsFloat, SupportsIndex

import jax
import jax.numpy as jnp
import numpy as np
from jax.extend.core import Primitive
from jax.interpreters import ad, batching, mlir
from numpy.typing import ArrayLike

from quorvane import _api
from quorvane._adapter import check_options

try:
    from quorvane import _xla
except ImportError:
    raise ImportError(
        "quorvane.jax needs quorvane._xla, the XLA FFI handlers, which are built only where "
        "jaxlib is installed at build time: reinstall with QV_JAX=1 pip install '.[jax]'"
    ) from None

__all__ = ["inverse_distances"]


class _Options(NamedTuple):
    """The parameters of every call, hashable: they are part of what jit compiles for."""

    eps: float
    counts: tuple[int, ...] | None
    pbc: tuple[bool, bool, bool]
    threads: int

    def attributes(self) -> dict[str, Any]:
        """The FFI call's attributes."""
        return {
            "eps": np.float64(self.eps),
            "counts": np.asarray(self.counts or (), np.int64),
            "ragged": self.counts is not None,
            "pbc": np.asarray(self.pbc, np.int64),
            "threads": np.int64(self.threads),
        }

    def pairs(self, n: int) -> int:
        """The pairs of one call's R, of n atoms (the molecules' sum with counts)."""
        if self.counts is None:
            return _api.pair_count(n)
        return int(_api.pair_offsets(self.counts)[-1])


def inverse_distances(
    R: ArrayLike | jax.Array,
    *,
    eps: SupportsFloat = _api.EPS,
    cell: ArrayLike | jax.Array | None = None,
    pbc: ArrayLike | None = None,
    counts: ArrayLike | None = None,
    threads: SupportsIndex | None = None,
) -> jax.Array:
    """The inverse distances x of all pairs of atoms, differentiable with respect to R.

    ``quorvane.inverse_distances`` for JAX, as a native XLA call: it works under ``jit``,
    ``vmap`` and forward and reverse derivatives to second order (``grad``, ``vjp``, ``jvp``,
    ``linearize``, ``jacfwd``, ``jacrev``, ``hessian``), computing on the CPU. With respect to
    the cell it has a first derivative in reverse mode (``grad``, ``vjp``, ``jacrev``).

    Parameters
    ----------
    R : jax.Array or array_like, shape (N, 3) or (F, N, 3)
        Coordinates of N atoms, of one frame or of F frames, float32 or float64 (integers and
        bools become the default float). With ``counts``, shape (sum(counts), 3): the
        molecules one after another.
    eps : float, default 1e-12
        The distance floor, in R's unit, as in ``quorvane.inverse_distances``.
    cell : jax.Array or array_like, shape (3, 3) or (3,), optional
        The periodic cell, in R's unit, as in ``quorvane.inverse_distances``: one for all
        frames, or with ``counts`` also one per molecule, shape (len(counts), 3, 3). It may be
        a traced value under ``jit``, and its gradient is that of
        ``quorvane.inverse_distances_cell_vjp``: R and each pair's image shifts held fixed.
        Forward mode and second derivatives through the cell raise NotImplementedError. It is
        taken in float64 where JAX has float64 (``jax_enable_x64``), else in float32.
    pbc : bool or sequence of three bool, optional
        Which lattice vectors are periodic, as in ``quorvane.inverse_distances``.
    counts : array_like of int, shape (F,), optional
        The atom counts of molecules of different sizes, one after another in R.
    threads : int, optional
        How many threads each call computes on; default: as many as this process may run on.

    Returns
    -------
    x : jax.Array, shape (M,) or (F, M)
        The inverse distances of the M = N (N - 1) / 2 pairs of each frame, of R's dtype; with
        ``counts``, the molecules' pairs one after another.

    Raises
    ------
    TypeError
        If R is not of a real dtype, or eps, pbc, counts or threads is a traced value: they
        shape what is compiled.
    ValueError
        If R, cell, pbc, counts or threads is refused by the core, with its message. What
        depends on traced values (a singular traced cell, atoms too far from the cell) is
        refused when the call runs, as a ``jax.errors.JaxRuntimeError`` with the core's message.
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
    for name, value in (("eps", eps), ("pbc", pbc), ("counts", counts), ("threads", threads)):
        _check_concrete(name, value)
    traced_cell = isinstance(cell, jax.core.Tracer)
    # What does not depend on traced values is checked now, by the core; a traced cell by a
    # stand-in of its shape.
    check_options(
        R.shape,
        eps=eps,
        cell=_stand_in(np.shape(cell)) if traced_cell else cell,
        pbc=pbc,
        counts=counts,
        threads=threads,
    )
    cells, flags = _cells(cell, pbc)
    options = _Options(
        float(eps),
        None if counts is None else tuple(int(n) for n in np.asarray(counts)),
        flags,
        _api._threads(threads),
    )
    return _x.bind(R, cells, options=options)


def _check_concrete(name: str, value: object) -> None:
    """Refuse a traced value where a constant is needed."""
    try:
        np.asarray(value)
    except (jax.errors.TracerArrayConversionError, jax.errors.ConcretizationTypeError):
        raise TypeError(f"{name} must be a concrete array, not a traced value") from None


def _stand_in(shape):
    """A concrete cell of a traced cell's shape, for the check of the options: identity cells
    where the core takes the shape, else zeros, which it refuses for their shape."""
    if shape == (3,):
        return np.ones(3)
    if len(shape) in (2, 3) and shape[-2:] == (3, 3):
        return np.broadcast_to(np.eye(3), shape)
    return np.zeros(shape)


def _cells(cell, pbc):
    """The cells operand, (3, 3), (F, 3, 3) or none, (0, 3, 3), and the three periodic flags."""
    dtype = jax.dtypes.canonicalize_dtype(jnp.float64)
    if cell is None:
        return jnp.zeros((0, 3, 3), dtype), _api.pbc_flags(False if pbc is None else pbc)
    cells = jnp.asarray(cell).astype(dtype)
    if cells.shape == (3,):
        cells = jnp.diag(cells)
    return cells, _api.pbc_flags(True if pbc is None else pbc)


# The primitives: x, the pair Jacobian G, the JVP (J^T dR), the VJP (J g) and the HVP
# (the Hessian of g . x times u). Each takes R, the cells and its operands.


def _primitive(product, shape):
    """The primitive of a product of the FFI module; shape(R's shape, options) is its result's."""
    target = f"quorvane_{product}"
    jax.ffi.register_ffi_target(target, _HANDLERS[product], platform="cpu")
    primitive = Primitive(target)

    def abstract(R, *arrays, options):
        return jax.core.ShapedArray(shape(R.shape, options), R.dtype)

    def compute(*arrays, options):
        call = jax.ffi.ffi_call(target, abstract(*arrays, options=options))
        return call(*arrays, **options.attributes())

    lowering = jax.ffi.ffi_lowering(target)
    primitive.def_abstract_eval(abstract)
    primitive.def_impl(compute)
    mlir.register_lowering(
        primitive,
        lambda ctx, *arrays, options: lowering(ctx, *arrays, **options.attributes()),
        platform="cpu",
    )
    batching.primitive_batchers[primitive] = functools.partial(_batched, primitive)
    return primitive


def _batched(primitive, arrays, axes, *, options, cell_operands=(1,)):
    """vmap: the mapped axis in front of every array, as leading frames of one native call.
    Cells (and their tangents) none of which is mapped stay as they are when they are none or
    one (3, 3) cell for all; else all are mapped, and cells of molecules are repeated with them."""
    size = next(a.shape[axis] for a, axis in zip(arrays, axes) if axis is not None)
    cells = [(arrays[index], axes[index]) for index in cell_operands]
    shared_cells = all(axis is None and (a.ndim == 2 or a.size == 0) for a, axis in cells)
    moved = [
        a if index in cell_operands and shared_cells else batching.bdim_at_front(a, axis, size)
        for index, (a, axis) in enumerate(zip(arrays, axes))
    ]
    return primitive.bind(*moved, options=options), 0


def _pairs_shape(R_shape, options, values=()):
    return (*R_shape[:-2], options.pairs(R_shape[-2]), *values)


def _cell_vjp_shape(R_shape, options):
    """Per frame (or molecule, with counts) its J g, then its cell gradient and virial."""
    units = 1 if options.counts is None else len(options.counts)
    return (*R_shape[:-2], 3 * R_shape[-2] + _api._CELL_VALUES * units)


_HANDLERS = _xla.handlers()
_x = _primitive("inverse_distances", _pairs_shape)
_pair_jacobian = _primitive(
    "pair_jacobian", lambda R_shape, options: _pairs_shape(R_shape, options, (3,))
)
_jvp = _primitive("jacobian_vector_product", _pairs_shape)
_vjp = _primitive("vector_jacobian_product", lambda R_shape, options: R_shape)
_hvp = _primitive("hessian_vector_product", lambda R_shape, options: R_shape)
_cell_vjp = _primitive("cell_vector_jacobian_product", _cell_vjp_shape)


def _nonzero(tangent):
    return type(tangent) is not ad.Zero


def _sum(terms, like):
    """The sum of the tangent terms; zeros when there are none."""
    return functools.reduce(jnp.add, terms) if terms else jnp.zeros_like(like)


def _second(R, cells, v, w, options):
    """The second derivative of each pair's x along v and w (both in the shape of R):
    -(v_ij . w_ij) / r^3 + 3 (d . v_ij)(d . w_ij) / r^5, from x and the pair Jacobian
    G = -d / r^3, so that the second term is 3 (G . v_ij)(G . w_ij) / x. As in the HVP, a pair
    at the floor (whose 1/|eps|^3 is constant) has no second term."""
    x = _x.bind(R, cells, options=options)
    G = _pair_jacobian.bind(R, cells, options=options)
    i, j = _api._pair_atoms(R.shape[-2], options.counts)
    v_ij = v[..., i, :] - v[..., j, :]
    w_ij = w[..., i, :] - w[..., j, :]
    curved = x > 0
    if options.eps != 0:
        curved &= x < jnp.asarray(1 / abs(options.eps), x.dtype)
    along = jnp.sum(G * v_ij, -1) * jnp.sum(G * w_ij, -1) / jnp.where(curved, x, 1)
    return jnp.where(curved, 3 * along, 0) - jnp.sum(v_ij * w_ij, -1) * x**3


def _third_derivative(*args, **kwargs):
    raise NotImplementedError(
        "quorvane.jax.inverse_distances: third derivatives with respect to R are not "
        "available (first and second derivatives are)"
    )


def _second_through_the_cell(*args, **kwargs):
    raise NotImplementedError(
        "quorvane.jax.inverse_distances: second derivatives through the cell are not "
        "available (first derivatives with respect to the cell in reverse mode, and second "
        "with respect to R alone, are)"
    )


def _forward_through_the_cell(*args, **kwargs):
    raise NotImplementedError(
        "quorvane.jax.inverse_distances: forward-mode derivatives through the cell are not "
        "available (reverse mode gives its gradient: grad, vjp, jacrev)"
    )


def _constant_cell(t_cells):
    """Refuse a derivative of a derivative through the cell."""
    if _nonzero(t_cells):
        _second_through_the_cell()


# x's tangent along R's and the cells' tangents, linear in both: only transposed (reverse mode
# through the cell), to one cell VJP call that gives both cotangents.
_cell_tangent = Primitive("quorvane_tangent_through_the_cell")
_cell_tangent.def_abstract_eval(
    lambda R, cells, tR, t_cells, *, options: jax.core.ShapedArray(
        _pairs_shape(R.shape, options), R.dtype
    )
)
_cell_tangent.def_impl(_forward_through_the_cell)
mlir.register_lowering(_cell_tangent, _forward_through_the_cell, platform="cpu")
batching.primitive_batchers[_cell_tangent] = functools.partial(
    _batched, _cell_tangent, cell_operands=(1, 3)
)


def _split_cell_vjp(flat, R_shape, options):
    """The cell VJP's J g, in R's shape, and its cell gradient of each frame or molecule,
    (frames or molecules, 3, 3)."""
    n = R_shape[-2]
    if options.counts is None:
        vjp, gradient = flat[..., : 3 * n], flat[..., 3 * n : 3 * n + 9]
    else:
        per_atom, at_cell = _api._ragged_cell_layout(options.counts)
        vjp, gradient = flat[..., per_atom], flat[..., at_cell[:, :9]]
    return vjp.reshape(R_shape), gradient.reshape(-1, 3, 3)


def _cell_shaped(per_unit, t_cells):
    """The cell gradients of the frames or molecules as the cotangent of the cells' tangent:
    each of its cells takes an equal share of them, in order."""
    count = t_cells.aval.size // 9
    gradient = per_unit.reshape(count, -1, 3, 3).sum(1).reshape(t_cells.aval.shape)
    return gradient.astype(t_cells.aval.dtype)


def _cell_tangent_transpose(cotangent, R, cells, tR, t_cells, *, options):
    _linear_in("x's tangent", R, cells)
    if type(cotangent) is ad.Zero:
        return None, None, *_zero_cotangents(tR, t_cells)
    flat = _cell_vjp.bind(R, cells, cotangent, options=options)
    vjp, gradient = _split_cell_vjp(flat, R.shape, options)
    return (
        None,
        None,
        vjp if ad.is_undefined_primal(tR) else None,
        _cell_shaped(gradient, t_cells) if ad.is_undefined_primal(t_cells) else None,
    )


def _x_jvp(primals, tangents, *, options):
    (R, cells), (tR, t_cells) = primals, tangents
    out = _x.bind(R, cells, options=options)
    if _nonzero(t_cells):
        tR = ad.instantiate_zeros(tR)
        return out, _cell_tangent.bind(R, cells, tR, t_cells, options=options)
    terms = [_jvp.bind(R, cells, tR, options=options)] if _nonzero(tR) else []
    return out, _sum(terms, out)


def _linear_jvp(product, along_R):
    """The JVP rule of a product linear in its one operand: the product of the operand's
    tangent, plus along_R(R, cells, operand, tangent of R, options), its derivative along R."""

    def rule(primals, tangents, *, options):
        (R, cells, operand), (tR, t_cells, t_operand) = primals, tangents
        _constant_cell(t_cells)
        out = product.bind(R, cells, operand, options=options)
        terms = [product.bind(R, cells, t_operand, options=options)] if _nonzero(t_operand) else []
        if _nonzero(tR):
            terms.append(along_R(R, cells, operand, tR, options))
        return out, _sum(terms, out)

    return rule


def _hessian_along(R, cells, g, tR, options):
    return _hvp.bind(R, cells, g, tR, options=options)


def _hvp_jvp(primals, tangents, *, options):
    (R, cells, g, u), (tR, t_cells, tg, tu) = primals, tangents
    _constant_cell(t_cells)
    if _nonzero(tR):
        _third_derivative()
    out = _hvp.bind(R, cells, g, u, options=options)
    terms = [_hvp.bind(R, cells, tg, u, options=options)] if _nonzero(tg) else []
    if _nonzero(tu):
        terms.append(_hvp.bind(R, cells, g, tu, options=options))
    return out, _sum(terms, out)


def _zero_cotangents(*operands):
    """The cotangents of a zero cotangent: zero for each linear operand, none for the others."""
    return (ad.Zero(a.aval) if ad.is_undefined_primal(a) else None for a in operands)


def _linear_in(name, *linear):
    """Refuse a transpose whose R (or other non-linear operand) is not known."""
    if any(ad.is_undefined_primal(a) for a in linear):
        raise NotImplementedError(f"quorvane.jax: {name} is not linear in R")


def _transposed_to(transpose, name):
    """The transpose rule of a product linear in its one operand: the product transpose (the
    JVP's is the VJP, the VJP's the JVP)."""

    def rule(cotangent, R, cells, operand, *, options):
        _linear_in(name, R)
        if type(cotangent) is ad.Zero:
            return None, None, ad.Zero(operand.aval)
        return None, None, transpose.bind(R, cells, cotangent, options=options)

    return rule


def _hvp_transpose(cotangent, R, cells, g, u, *, options):
    """The HVP is bilinear in g and u; H(g . x) is symmetric, so its transpose in u is itself,
    and in g it is the second derivative of each pair along the cotangent and u."""
    _linear_in("the HVP", R)
    if type(cotangent) is ad.Zero:
        return None, None, *_zero_cotangents(g, u)
    if ad.is_undefined_primal(u):
        return None, None, None, _hvp.bind(R, cells, g, cotangent, options=options)
    return None, None, _second(R, cells, cotangent, u, options), None


ad.primitive_jvps[_x] = _x_jvp
ad.primitive_jvps[_pair_jacobian] = _third_derivative
ad.primitive_jvps[_jvp] = _linear_jvp(_jvp, _second)
ad.primitive_jvps[_vjp] = _linear_jvp(_vjp, _hessian_along)
ad.primitive_jvps[_hvp] = _hvp_jvp
ad.primitive_transposes[_jvp] = _transposed_to(_vjp, "the JVP")
ad.primitive_transposes[_vjp] = _transposed_to(_jvp, "the VJP")
ad.primitive_transposes[_hvp] = _hvp_transpose
ad.primitive_jvps[_cell_vjp] = _second_through_the_cell
ad.primitive_jvps[_cell_tangent] = _second_through_the_cell
ad.primitive_transposes[_cell_tangent] = _cell_tangent_transpose
