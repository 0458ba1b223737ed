"""PyTorch operator for the inverse distances, differentiable twice.

``inverse_distances(R)`` runs the operator ``quorvane::inverse_distances``, defined in C++
(``quorvane._torch_ops``) with its CPU kernel and its derivatives, in eager mode and under
``torch.compile``, and works under ``torch.func``: ``grad``, ``vjp``, ``jacrev``, ``jvp``,
``jacfwd``, ``hessian`` and ``vmap``, which maps onto the batched kernel, and under
``torch.compile`` of these transforms. Its backward is the VJP operator, whose backward uses the
JVP operator for the cotangent and an exact Hessian-vector product for R, so force losses train
and ``gradgradcheck`` passes. A backward computes only the gradients the autograd engine goes on
to use: a force loss differentiated for the parameters alone runs no Hessian-vector product. A
cell that requires grad gets its gradient from the cell VJP kernel (first derivatives: the
stress of an energy E(x) follows). Third derivatives, second derivatives in forward-over-forward
mode (``jacfwd(jacfwd(...))``), and second derivatives through the cell raise
``NotImplementedError``.

The kernels run on ``torch.get_num_threads()`` threads unless ``threads=`` says otherwise.

CPU tensors of float32 or float64 only: anything else is an error, never a silent copy.
"""

import math
from typing import Any, SupportsFloat, SupportsIndex

import numpy as np
import torch
from numpy.typing import ArrayLike, NDArray
from torch.autograd import forward_ad

from quorvane import _api
from quorvane._adapter import merge_frames, split_frames
from quorvane._api import EPS, pair_count, pbc_flags

__all__ = ["inverse_distances"]


try:
    # Loading it registers the operators quorvane::inverse_distances and its products.
    from quorvane import _torch_ops
except ImportError:
    raise ImportError(
        "quorvane.torch needs quorvane._torch_ops, the PyTorch operators, which are built "
        "only where torch is installed at build time, for that torch: reinstall with "
        "QV_TORCH=1 pip install '.[torch]'"
    ) from None

_ops = torch.ops.quorvane
_is_compiling = torch.compiler.is_compiling
_functorch_interpreters = torch._C._functorch.peek_interpreter_stack


def inverse_distances(
    R: torch.Tensor,
    *,
    eps: SupportsFloat = EPS,
    cell: ArrayLike | torch.Tensor | None = None,
    pbc: ArrayLike | None = None,
    counts: ArrayLike | torch.Tensor | None = None,
    threads: SupportsIndex | None = None,
) -> torch.Tensor:
    """The inverse distances x of all pairs of atoms, differentiable with respect to R and cell.

    ``quorvane.inverse_distances`` for PyTorch: it works in eager mode, under
    ``torch.compile`` and under the ``torch.func`` transforms, with first and second
    derivatives with respect to R, and first derivatives with respect to a cell tensor that
    requires grad.

    Parameters
    ----------
    R : torch.Tensor, shape (N, 3) or (F, N, 3)
        Coordinates of N atoms, of one frame or of F frames: a CPU tensor of float32 or
        float64. With ``counts``, shape (sum(counts), 3): the molecules one after another.
    eps : float, default 1e-12
        The distance floor, in R's unit, as in ``quorvane.inverse_distances``.
    cell : torch.Tensor or array_like, shape (3, 3), (3,) or (F, 3, 3), optional
        The periodic cell, in R's unit, as in ``quorvane.inverse_distances``: one per frame
        (which ``vmap`` repeats with the frames), or one per molecule with ``counts``. A tensor
        that requires grad gets the gradient with R and each pair's image shifts held fixed
        (``quorvane.inverse_distances_cell_vjp``).
    pbc : bool or sequence of three bool, optional
        Which lattice vectors are periodic, as in ``quorvane.inverse_distances``.
    counts : torch.Tensor or array_like of int, shape (F,), optional
        The atom counts of molecules of different sizes, one after another in R.
    threads : int, optional
        How many threads the kernels compute on, in this call and its derivatives; default:
        ``torch.get_num_threads()`` at the time of the call.

    Returns
    -------
    x : torch.Tensor, shape (M,) or (F, M)
        The inverse distances of the M = N (N - 1) / 2 pairs of each frame, of R's dtype; with
        ``counts``, the molecules' pairs one after another.

    Raises
    ------
    TypeError
        If R is no tensor or not float32 or float64, or cell or counts is no tensor of the CPU,
        or cell, counts or threads is refused by the core (with its message).
    ValueError
        If R, cell or counts is on another device than the CPU, eps or counts requires grad
        (they are constants, not differentiated), or R, cell, pbc or counts is refused by the
        core (with its message).
    NotImplementedError
        If the cell carries a forward-mode tangent, or on differentiating twice where one of
        the derivatives is with respect to the cell (a gradient of the cell's gradient, or of
        the forces with respect to the cell).
    OverflowError
        If the pairs are more than an array can hold.

    See Also
    --------
    quorvane.inverse_distances : The same x, of NumPy arrays.

    Examples
    --------
    >>> import torch
    >>> import quorvane.torch as qt
    >>> R = torch.tensor([[0.0, 0.0, 0.0], [3.0, 0.0, 4.0], [0.0, 2.0, 0.0]], requires_grad=True)
    >>> x = qt.inverse_distances(R)
    >>> x.detach()
    tensor([0.2000, 0.5000, 0.1857])
    >>> x.sum().backward()
    >>> R.grad[0]
    tensor([0.0240, 0.2500, 0.0320])
    """
    # The common call goes straight to the C++ operator, which checks R and eps and records
    # its derivatives; options, tensor subclasses, torch.func, forward mode and the tracing of
    # torch.compile take the rest.
    if (
        type(R) is torch.Tensor
        and cell is None
        and pbc is None
        and counts is None
        and (threads is None or type(threads) is int)
        and type(eps) is float
        and R.is_cpu
        and forward_ad._current_level < 0
        and _functorch_interpreters() is None
        and not _is_compiling()
    ):
        try:
            return _torch_ops.x(R, eps, threads)
        except RuntimeError as error:
            raise _overflow(error) from None
    try:
        return _inverse_distances(R, eps, cell, pbc, counts, threads)
    except RuntimeError as error:
        raise _overflow(error) from None


def _inverse_distances(R, eps, cell, pbc, counts, threads):
    _check_cpu_tensor("R", R)
    for name, value in (("eps", eps), ("cell", cell), ("pbc", pbc), ("counts", counts)):
        if isinstance(value, torch.Tensor):
            _check_cpu_tensor(name, value)
            if name != "cell":
                _check_constant(name, value)
    if isinstance(cell, torch.Tensor) and forward_ad.unpack_dual(cell).tangent is not None:
        raise NotImplementedError(
            "quorvane.torch.inverse_distances: forward-mode derivatives with respect to the cell "
            "are not available; use reverse mode (backward, torch.func.grad or jacrev)"
        )
    # The core's conversions and their refusals; the operator checks the rest.
    eps = float(_host_value(eps))
    if threads is not None:
        threads = _api._threads(threads)
    if counts is not None:
        counts = _host_value(counts)
        _api.pair_offsets(counts)
        counts = torch.from_numpy(np.asarray(counts, dtype=np.int64))
    return _X(
        R,
        eps,
        threads,
        None if cell is None else _cell_tensor(cell),
        None if pbc is None else torch.tensor(pbc_flags(pbc)),
        counts,
    )


def _cell_tensor(cell):
    """A tensor cell as it is, so that its gradient flows back; else the core's float64 array."""
    if not isinstance(cell, torch.Tensor):
        cell = np.asarray(cell, dtype=np.float64)
    return torch.as_tensor(cell).to(torch.float64)


def _overflow(error):
    """The operators' OverflowError, which reaches Python as a RuntimeError so marked."""
    message = str(error)
    if message.startswith("OverflowError: "):
        return OverflowError(message.removeprefix("OverflowError: "))
    return error


def _host_value[T](value: torch.Tensor | T) -> NDArray[Any] | T:
    """A tensor's values as a NumPy array of its dtype (by a list: under torch.func.jacfwd its
    data cannot be read as an array); anything else as it is."""
    if not isinstance(value, torch.Tensor):
        return value
    return np.array(
        value.tolist(), dtype=getattr(np, str(value.dtype).removeprefix("torch."), None)
    )


def _check_cpu_tensor(name: str, t: object) -> None:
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


# The five operators, defined in C++ (module/torch_module.cpp) with their CPU kernels and
# derivatives. Each takes (tensors..., eps, threads, cell, pbc, counts), threads None for
# torch.get_num_threads() when it runs.

_x = _ops.inverse_distances.default
_vjp = _ops.inverse_distances_vjp.default
_jvp = _ops.inverse_distances_jvp.default
_hvp = _ops.inverse_distances_hvp.default
_cell_gradient = _ops.inverse_distances_cell_gradient.default


# Shapes without computing, for torch.compile and the meta device.


def _x_shape(R, counts):
    if counts is not None:
        return (torch.library.get_ctx().new_dynamic_size(),)
    return (*R.shape[:-2], pair_count(R.shape[-2]))


@torch.library.register_fake("quorvane::inverse_distances")
def _(R, eps, threads, cell, pbc, counts):
    return R.new_empty(_x_shape(R, counts))


@torch.library.register_fake("quorvane::inverse_distances_jvp")
def _(R, dR, eps, threads, cell, pbc, counts):
    return R.new_empty(_x_shape(R, counts))


@torch.library.register_fake("quorvane::inverse_distances_vjp")
def _(R, g, eps, threads, cell, pbc, counts):
    return torch.empty_like(R)


@torch.library.register_fake("quorvane::inverse_distances_hvp")
def _(R, g, u, eps, threads, cell, pbc, counts):
    return torch.empty_like(R)


@torch.library.register_fake("quorvane::inverse_distances_cell_gradient")
def _(R, g, eps, threads, cell, pbc, counts):
    frames = R.shape[:-2] if counts is None else counts.shape
    return R.new_empty((*frames, 3, 3))


# The derivatives under torch.func and in forward mode, where the operators' C++ autograd does
# not serve: torch.func's transforms refuse a C++ autograd Function, and it has no forward-mode
# rule. The same rules as the C++ ones: x -> VJP -> (HVP for R, JVP for the cotangent), and
# JVP -> (HVP, VJP), each calling the operators.


def _setup_context(ctx, inputs, output):
    *tensors, eps, threads, cell, pbc, counts = inputs
    ctx.save_for_backward(*tensors, cell, pbc, counts)
    ctx.save_for_forward(*tensors, cell, pbc, counts)
    ctx.eps, ctx.threads = eps, threads


def _saved(ctx):
    *tensors, cell, pbc, counts = ctx.saved_tensors
    return tensors, (ctx.eps, ctx.threads, cell, pbc, counts)


def _x_backward(ctx, grad):
    (R,), options = _saved(ctx)
    grad_R = _VJP(R, grad, *options) if ctx.needs_input_grad[0] else None
    grad_cell = None
    if ctx.needs_input_grad[3]:
        cell = options[2]
        grad_cell = _cell_shaped(_CELL_GRADIENT(R, grad, *options), cell)
    return grad_R, None, None, grad_cell, None, None


def _cell_shaped(per_frame, cell):
    """The cell gradient of each frame (F, 3, 3), as the gradient of a cell of cell's shape:
    one per frame or molecule as it is, a shared one summed over the frames, lengths its
    diagonal."""
    if cell.ndim == 3:
        return per_frame.reshape(cell.shape)
    total = per_frame.reshape(-1, 3, 3).sum(0)
    return total.diagonal() if cell.ndim == 1 else total


def _no_second_derivative_through_the_cell(ctx, *grads):
    raise NotImplementedError(
        "quorvane.torch.inverse_distances: second derivatives through the cell are not "
        "available (first derivatives with respect to the cell, and second with respect to R "
        "alone, are): detach the cell where its gradient is not needed"
    )


def _vjp_backward(ctx, grad):
    if ctx.needs_input_grad[4]:
        _no_second_derivative_through_the_cell(ctx)
    (R, g), options = _saved(ctx)
    grad_R = _HVP(R, g, grad, *options) if ctx.needs_input_grad[0] else None
    grad_g = _JVP(R, grad, *options) if ctx.needs_input_grad[1] else None
    return grad_R, grad_g, None, None, None, None, None


def _jvp_backward(ctx, grad):
    if ctx.needs_input_grad[4]:
        _no_second_derivative_through_the_cell(ctx)
    (R, dR), options = _saved(ctx)
    grad_R = _HVP(R, grad, dR, *options) if ctx.needs_input_grad[0] else None
    grad_dR = _VJP(R, grad, *options) if ctx.needs_input_grad[1] else None
    return grad_R, grad_dR, None, None, None, None, None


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
    """An operator called two ways: directly, where its C++ autograd records its derivatives
    (eager mode, and torch.compile, whose AOTAutograd traces that autograd); and under the
    torch.func transforms or in forward mode as an autograd.Function with setup_context, which
    the transforms need, whose forward calls the operator with grad disabled, so that its C++
    autograd records nothing.

    Under torch.compile inside a torch.func transform, Dynamo keeps the call of the
    autograd.Function in the graph as it is: Dynamo traces an autograd.Function's backward
    without grad, which would make second derivatives (force losses) silently zero."""

    def __init__(self, name, op, ranks, backward, forward_ad):
        torch.library.register_vmap(op._name, _vmap_rule(op, ranks))
        self.op = op
        self.transformable = type(
            name,
            (torch.autograd.Function,),
            {
                "forward": staticmethod(op),
                "setup_context": staticmethod(_setup_context),
                "vmap": staticmethod(_vmap_rule(self, ranks)),
                "backward": staticmethod(backward),
                "jvp": staticmethod(forward_ad),
            },
        )

        def apply_under_transform(*args):
            return self.transformable.apply(*args)

        # The graph's tracing runs this call under the transform, as eager torch.func does.
        self.compiled_under_transform = torch.compiler.allow_in_graph(apply_under_transform)

    def __call__(self, *args):
        if _functorch_interpreters() is not None:
            if torch.compiler.is_compiling():
                return self.compiled_under_transform(*args)
            return self.transformable.apply(*args)
        if forward_ad._current_level >= 0 and not torch.compiler.is_compiling():
            return self.transformable.apply(*args)
        return self.op(*args)


# vmap: the mapped axis joins the frames of one batched call (or, with counts, repeats the
# molecules), so torch.func.vmap and jacrev run no Python loop.


def _vmap_rule(call, ranks):
    """ranks: the number of per-frame axes of each tensor argument ((N, 3): 2, (M,): 1)."""
    n_tensors = len(ranks)

    def rule(info, in_dims, *args):
        tensors, (eps, threads, cell, pbc, counts) = args[:n_tensors], args[n_tensors:]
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
            if cell is not None and cell.ndim == 3:  # one per molecule, repeated with them
                cell = cell.repeat(math.prod(leading), 1, 1)
        elif cell is not None and cell.ndim == 3:  # a cell per frame, repeated as the frames
            cell = cell.repeat(math.prod(leading) // len(cell), 1, 1)
        result = call(*tensors, eps, threads, cell, pbc, counts)
        return split_frames(result, leading, ragged), 0

    return rule


_X = _Operator("InverseDistances", _x, (2,), _x_backward, _x_forward)
_VJP = _Operator("InverseDistancesVJP", _vjp, (2, 1), _vjp_backward, _vjp_forward)
_JVP = _Operator("InverseDistancesJVP", _jvp, (2, 2), _jvp_backward, _jvp_forward)
_HVP = _Operator("InverseDistancesHVP", _hvp, (2, 1, 2), _third_derivative, _third_derivative)
_CELL_GRADIENT = _Operator(
    "InverseDistancesCellGradient",
    _cell_gradient,
    (2, 1),
    _no_second_derivative_through_the_cell,
    _no_second_derivative_through_the_cell,
)
