"""PyTorch operator for the inverse distances, differentiable twice.

``inverse_distances(R)`` runs the custom operator ``quorvane::inverse_distances`` (with
``register_fake`` and ``register_autograd``) in eager mode and under ``torch.compile``, and works
under ``torch.func``: ``grad``, ``vjp``, ``jacrev``, ``jvp``, ``jacfwd``, ``hessian`` and
``vmap``, which maps onto the batched kernel. Its backward is the VJP kernel, itself an operator
whose backward uses the JVP kernel for the cotangent and an exact Hessian-vector product for R,
so force losses train and ``gradgradcheck`` passes. Third derivatives, and second derivatives in
forward-over-forward mode (``jacfwd(jacfwd(...))``), raise ``NotImplementedError``.

CPU tensors of float32 or float64 only: anything else is an error, never a silent copy.
"""

import math

import numpy as np
import torch

import quorvane as qv
from quorvane._adapter import core_options, hessian_vector_product, merge_frames, split_frames
from quorvane._api import pbc_flags

__all__ = ["inverse_distances"]

_NUMPY_DTYPES = {torch.float32: np.float32, torch.float64: np.float64}


def inverse_distances(R, eps=1e-12, cell=None, pbc=None, counts=None):
    """Inverse distances of all atom pairs, differentiable with respect to R.

    R: CPU tensor (N, 3) or (F, N, 3), float32 or float64; with ``counts`` (F,) the molecules
    one after another, (sum(counts), 3). Returns x of R's dtype, (M,), (F, M) or the molecules'
    x concatenated. ``cell`` (3, 3) or (3,) and ``pbc`` as in ``quorvane.inverse_distances``;
    eps and the cell are constants (no derivatives with respect to them).
    """
    _check_cpu_tensor("R", R)
    if R.dtype not in _NUMPY_DTYPES:
        raise TypeError(f"R must be float32 or float64, got {R.dtype}")
    if counts is None and (R.dim() not in (2, 3) or R.shape[-1] != 3):
        raise ValueError(f"R must have shape (N, 3) or (F, N, 3), got {tuple(R.shape)}")
    if counts is not None:
        if R.dim() != 2 or R.shape[-1] != 3:
            raise ValueError(f"R must have shape (sum(counts), 3), got {tuple(R.shape)}")
        counts = torch.as_tensor(counts)
        _check_cpu_tensor("counts", counts)
        if counts.is_floating_point() or counts.is_complex() or counts.dim() != 1:
            raise TypeError(
                f"counts must be a 1-D integer tensor, got {counts.dtype} {counts.dim()}-D"
            )
        # OverflowError if the pairs do not fit in int64. A list: under torch.func.jacfwd a
        # tensor's data cannot be read here.
        qv.pair_offsets(counts.tolist())
        counts = counts.to(torch.int64)
    _check_constant("eps", eps)
    if cell is not None:
        cell = torch.as_tensor(cell)
        _check_cpu_tensor("cell", cell)
        _check_constant("cell", cell)
        cell = cell.to(torch.float64)
    if pbc is not None:
        # A tensor rather than a list: autograd.Function's vmap rule treats a list as tensors.
        pbc = torch.tensor(pbc_flags(pbc))
    return _X(R, float(eps), cell, pbc, counts)


def _check_cpu_tensor(name, t):
    if not isinstance(t, torch.Tensor):
        raise TypeError(f"{name} must be a torch.Tensor, got {type(t).__name__}")
    if t.device.type != "cpu":
        raise ValueError(
            f"{name} must be a CPU tensor, got one on {t.device}: the kernels run on the CPU "
            "and nothing is copied implicitly (move it with .cpu())"
        )


def _check_constant(name, value):
    if isinstance(value, torch.Tensor) and value.requires_grad:
        raise ValueError(
            f"{name} must not require grad: derivatives with respect to it are not computed"
        )


def _numpy_options(eps, cell, pbc, counts):
    return core_options(
        eps,
        None if cell is None else _array(cell),
        None if pbc is None else _array(pbc),
        None if counts is None else _array(counts),
    )


def _array(tensor):
    return tensor.detach().numpy()


def _as_tensor_like(array, R):
    """A result as a contiguous tensor of R's dtype (copied only if it is not one already)."""
    return torch.from_numpy(np.ascontiguousarray(array, dtype=_NUMPY_DTYPES[R.dtype]))


# The four kernels, each made an operator below. Each takes (tensors..., eps, cell, pbc, counts).


def _x_kernel(
    R: torch.Tensor,
    eps: float,
    cell: torch.Tensor | None,
    pbc: torch.Tensor | None,
    counts: torch.Tensor | None,
) -> torch.Tensor:
    options = _numpy_options(eps, cell, pbc, counts)
    return _as_tensor_like(
        qv.inverse_distances(_array(R), dtype=_NUMPY_DTYPES[R.dtype], **options), R
    )


def _vjp_kernel(
    R: torch.Tensor,
    g: torch.Tensor,
    eps: float,
    cell: torch.Tensor | None,
    pbc: torch.Tensor | None,
    counts: torch.Tensor | None,
) -> torch.Tensor:
    options = _numpy_options(eps, cell, pbc, counts)
    return _as_tensor_like(qv.inverse_distances_vjp(_array(R), _array(g), **options), R)


def _jvp_kernel(
    R: torch.Tensor,
    dR: torch.Tensor,
    eps: float,
    cell: torch.Tensor | None,
    pbc: torch.Tensor | None,
    counts: torch.Tensor | None,
) -> torch.Tensor:
    options = _numpy_options(eps, cell, pbc, counts)
    return _as_tensor_like(qv.inverse_distances_jvp(_array(R), _array(dR), **options), R)


def _hvp_kernel(
    R: torch.Tensor,
    g: torch.Tensor,
    u: torch.Tensor,
    eps: float,
    cell: torch.Tensor | None,
    pbc: torch.Tensor | None,
    counts: torch.Tensor | None,
) -> torch.Tensor:
    options = _numpy_options(eps, cell, pbc, counts)
    return _as_tensor_like(hessian_vector_product(_array(R), _array(g), _array(u), **options), R)


def _custom_op(name, kernel):
    return torch.library.custom_op(f"quorvane::{name}", kernel, mutates_args=(), device_types="cpu")


_x = _custom_op("inverse_distances", _x_kernel)
_vjp = _custom_op("inverse_distances_vjp", _vjp_kernel)
_jvp = _custom_op("inverse_distances_jvp", _jvp_kernel)
_hvp = _custom_op("inverse_distances_hvp", _hvp_kernel)


# Shapes without computing, for torch.compile and the meta device.


def _x_shape(R, counts):
    if counts is not None:
        return (torch.library.get_ctx().new_dynamic_size(),)
    n = R.shape[-2]
    return (*R.shape[:-2], n * (n - 1) // 2)


@_x.register_fake
def _(R, eps, cell, pbc, counts):
    return R.new_empty(_x_shape(R, counts))


@_jvp.register_fake
def _(R, dR, eps, cell, pbc, counts):
    return R.new_empty(_x_shape(R, counts))


@_vjp.register_fake
def _(R, g, eps, cell, pbc, counts):
    return torch.empty_like(R)


@_hvp.register_fake
def _(R, g, u, eps, cell, pbc, counts):
    return torch.empty_like(R)


# Derivatives: x -> VJP -> (HVP for R, JVP for the cotangent), and JVP -> (HVP, VJP).


def _setup_context(ctx, inputs, output):
    *tensors, eps, cell, pbc, counts = inputs
    ctx.save_for_backward(*tensors, cell, pbc, counts)
    ctx.save_for_forward(*tensors, cell, pbc, counts)
    ctx.eps = eps


def _saved(ctx):
    *tensors, cell, pbc, counts = ctx.saved_tensors
    return tensors, (ctx.eps, cell, pbc, counts)


def _x_backward(ctx, grad):
    (R,), options = _saved(ctx)
    return _VJP(R, grad, *options), None, None, None, None


def _vjp_backward(ctx, grad):
    (R, g), options = _saved(ctx)
    grad_R = _HVP(R, g, grad, *options) if ctx.needs_input_grad[0] else None
    grad_g = _JVP(R, grad, *options) if ctx.needs_input_grad[1] else None
    return grad_R, grad_g, None, None, None, None


def _jvp_backward(ctx, grad):
    (R, dR), options = _saved(ctx)
    grad_R = _HVP(R, grad, dR, *options) if ctx.needs_input_grad[0] else None
    grad_dR = _VJP(R, grad, *options) if ctx.needs_input_grad[1] else None
    return grad_R, grad_dR, None, None, None, None


def _third_derivative(ctx, *grads):
    raise NotImplementedError(
        "quorvane.torch.inverse_distances: third derivatives with respect to R are not "
        "available (first and second derivatives are)"
    )


# Forward mode (torch.func.jvp, jacfwd, hessian) for x and for its VJP.


def _x_forward(ctx, dR, *no_tangents):
    (R,), options = _saved(ctx)
    return _JVP(R, dR, *options)


def _vjp_forward(ctx, dR, dg, *no_tangents):
    (R, g), options = _saved(ctx)
    parts = []
    if dR is not None:
        parts.append(_HVP(R, g, dR, *options))
    if dg is not None:
        parts.append(_VJP(R, dg, *options))
    return sum(parts[1:], parts[0])


def _jvp_forward(ctx, *tangents):
    raise NotImplementedError(
        "quorvane.torch.inverse_distances: forward-over-forward second derivatives are not "
        "available; use reverse mode (torch.func.jacrev) or torch.func.hessian"
    )


class _Operator:
    """A kernel called two ways, with the same derivative rules: as the custom operator under
    torch.compile or any tracing (torch.compile traces its registered autograd, but not an
    autograd.Function with a forward-mode rule; tracing passes tensor subclasses), and otherwise
    as an autograd.Function calling the kernel directly, which torch.func transforms accept and
    which skips the operator's dispatch cost."""

    def __init__(self, name, op, kernel, ranks, backward, forward_ad):
        op.register_autograd(backward, setup_context=_setup_context)
        torch.library.register_vmap(op, _vmap_rule(op, ranks))
        self.op = op
        self.function = type(
            name,
            (torch.autograd.Function,),
            {
                "forward": staticmethod(kernel),
                "setup_context": staticmethod(_setup_context),
                "backward": staticmethod(backward),
                "jvp": staticmethod(forward_ad),
                "vmap": staticmethod(_vmap_rule(self, ranks)),
            },
        )

    def __call__(self, *args):
        if torch.compiler.is_compiling() or type(args[0]) is not torch.Tensor:
            return self.op(*args)
        return self.function.apply(*args)


# vmap: the mapped axis joins the frames of one batched call (or, with counts, repeats the
# molecules), so torch.func.vmap and jacrev run no Python loop.


def _vmap_rule(call, ranks):
    """ranks: the number of per-frame axes of each tensor argument ((N, 3): 2, (M,): 1)."""
    n_tensors = len(ranks)

    def rule(info, in_dims, *args):
        tensors, (eps, cell, pbc, counts) = args[:n_tensors], args[n_tensors:]
        if any(d is not None for d in in_dims[n_tensors:]):
            raise ValueError("quorvane.torch: vmap over cell, pbc or counts is not supported")
        tensors = [
            t.expand(info.batch_size, *t.shape) if d is None else t.movedim(d, 0)
            for t, d in zip(tensors, in_dims)
        ]
        ragged = counts is not None
        tensors, leading = merge_frames(tensors, ranks, ragged)
        if ragged:
            counts = counts.repeat(math.prod(leading))
        return split_frames(call(*tensors, eps, cell, pbc, counts), leading, ragged), 0

    return rule


_X = _Operator("InverseDistances", _x, _x_kernel, (2,), _x_backward, _x_forward)
_VJP = _Operator("InverseDistancesVJP", _vjp, _vjp_kernel, (2, 1), _vjp_backward, _vjp_forward)
_JVP = _Operator("InverseDistancesJVP", _jvp, _jvp_kernel, (2, 2), _jvp_backward, _jvp_forward)
_HVP = _Operator(
    "InverseDistancesHVP", _hvp, _hvp_kernel, (2, 1, 2), _third_derivative, _third_derivative
)
