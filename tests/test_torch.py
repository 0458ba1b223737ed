"""quorvane.torch: the custom operators, their derivatives and transforms, and what they refuse."""

import re
import subprocess
import sys

import numpy as np
import pytest
import torch
from adapter_cases import (
    ACCEPTED_PBC,
    CASES,
    COUNTS_MISTAKES,
    MOLECULES_R,
    OPTION_MISTAKES,
    REFUSED_PBC,
    SHAPE_MISTAKES,
    TOO_MANY_PAIRS,
    TRICLINIC,
    assert_documented,
    assert_refused_as_by_the_core,
    pair_geometry,
    raised,
    reference_x,
)
from torch.func import grad, hessian, jacfwd, jacrev, vmap
from torch.utils._python_dispatch import TorchDispatchMode

import quorvane
import quorvane.torch as qt

ops = torch.ops.quorvane

# torch's forward mode loads decompositions through torch.jit.script, which warns on first use.
forward_mode = pytest.mark.filterwarnings("ignore:`torch.jit.script` is deprecated:FutureWarning")


def case(name, dtype=torch.float64, requires_grad=False):
    R, options = CASES[name]
    R = torch.tensor(R, dtype=dtype, requires_grad=requires_grad)
    return R, {k: torch.as_tensor(v) if k == "counts" else v for k, v in options.items()}


def plain_torch(name):
    """x written in plain PyTorch over the pairs, with the minimum-image shifts as constants."""
    R, options = CASES[name]
    i, j, shift = pair_geometry(R, options)
    shift = torch.tensor(shift)
    return lambda R: 1.0 / torch.linalg.vector_norm(R[..., i, :] - R[..., j, :] + shift, dim=-1)


@pytest.mark.parametrize("name", CASES)
@pytest.mark.parametrize("dtype", [torch.float64, torch.float32])
def test_values_match_the_minimum_image_reference(name, dtype):
    R, options = case(name, dtype)
    x = qt.inverse_distances(R, **options)
    assert x.dtype == dtype
    expected = reference_x(R.double().numpy(), CASES[name][1])
    if dtype == torch.float32:
        np.testing.assert_array_max_ulp(x.numpy(), expected.astype(np.float32), maxulp=2)
    else:  # the images' differences are rounded in other ways than the reference's
        np.testing.assert_allclose(x.numpy(), expected, rtol=1e-14, atol=0)


@pytest.mark.parametrize("name", CASES)
def test_gradcheck_and_gradgradcheck(name):
    R, options = case(name, requires_grad=True)

    def x(R):
        return qt.inverse_distances(R, **options)

    assert torch.autograd.gradcheck(x, (R,))
    assert torch.autograd.gradgradcheck(x, (R,))


def operator_arguments(name, dtype):
    R, options = case(name, dtype)
    rest = (1e-12, 1, torch.as_tensor(options["cell"]) if "cell" in options else None, None)
    rest += (options.get("counts"),)
    x = qt.inverse_distances(R, **options)
    g, u = torch.rand_like(x), torch.rand_like(R)
    return {
        ops.inverse_distances: (R.requires_grad_(), *rest),
        ops.inverse_distances_vjp: (R, g.requires_grad_(), *rest),
        ops.inverse_distances_jvp: (R, u.requires_grad_(), *rest),
        # Differentiating the HVP would be a third derivative, which is refused, as is a second
        # derivative through the cell.
        ops.inverse_distances_hvp: (R.detach(), g.detach(), u.detach(), *rest),
        ops.inverse_distances_cell_gradient: (R.detach(), g.detach(), *rest),
    }


# opcheck itself reads .grad of a non-leaf tensor, which warns.
@pytest.mark.filterwarnings("ignore:The .grad attribute of a Tensor that is not a leaf:UserWarning")
@pytest.mark.parametrize("name", ["cluster", "frames", "ragged", "triclinic"])
@pytest.mark.parametrize("dtype", [torch.float64, torch.float32])
def test_opcheck(name, dtype):
    for op, args in operator_arguments(name, dtype).items():
        torch.library.opcheck(op, args)


def test_parameter_coordinates_take_the_operator_path_to_the_same_derivatives():
    """A tensor subclass (here nn.Parameter) runs the custom operator's registered autograd."""
    R, _ = case("frames")
    weights = torch.linspace(0.5, 1.5, 10, dtype=torch.float64)
    results = []
    for coordinates in (R.clone().requires_grad_(), torch.nn.Parameter(R.clone())):
        energy = (torch.tanh(qt.inverse_distances(coordinates)) * weights).sum()
        (gradient,) = torch.autograd.grad(energy, coordinates, create_graph=True)
        (curvature,) = torch.autograd.grad((gradient**2).sum(), coordinates)
        results.append((gradient, curvature))
    torch.testing.assert_close(results[0], results[1], rtol=0, atol=0)


def test_float32_gradients_are_float32_and_close_to_float64():
    R64, _ = case("cluster", requires_grad=True)
    R32 = R64.detach().float().requires_grad_()
    for R in (R32, R64):
        (qt.inverse_distances(R) ** 2).sum().backward()
    assert R32.grad.dtype == torch.float32
    torch.testing.assert_close(R32.grad.double(), R64.grad, rtol=1e-5, atol=0)


class OperatorCalls(TorchDispatchMode):
    """Records each call of a quorvane operator that reaches the dispatcher, from Python or
    from the operators' C++ derivatives: its name and the threads it was given."""

    def __init__(self):
        super().__init__()
        self.calls = []

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        if func.namespace == "quorvane":
            threads = args[len(func._schema.arguments) - 4]  # before cell, pbc and counts
            self.calls.append((func._overloadpacket.__name__, threads))
        return func(*args, **(kwargs or {}))


def force_loss(descriptor, R, weights):
    energy = (torch.tanh(descriptor(R)) * weights).sum()
    (forces,) = torch.autograd.grad(-energy, R, create_graph=True)
    return ((forces - 1.0) ** 2).sum() + energy**2


# How a training step asks for gradients, and the core calls its backward makes beyond x and the
# forces' VJP: the JVP for the weights; R's gradient adds the HVP and a VJP.
GRADIENT_REQUESTS = {
    "autograd.grad of the weights": (lambda loss, R, w: torch.autograd.grad(loss, w), 1),
    "autograd.grad of weights and R": (lambda loss, R, w: torch.autograd.grad(loss, (w, R)), 3),
    "backward into both": (lambda loss, R, w: (loss.backward(), (w.grad, R.grad))[1], 3),
    "backward into the weights": (lambda loss, R, w: (loss.backward(inputs=[w]), w.grad), 1),
}


@pytest.mark.parametrize(
    "request_gradients, backward_calls", GRADIENT_REQUESTS.values(), ids=GRADIENT_REQUESTS
)
def test_force_loss_computes_only_the_gradients_asked_for(request_gradients, backward_calls):
    """A loss on forces F = -dE/dR has the gradients of plain PyTorch, and its backward calls
    the HVP only when R's gradient is asked for."""
    R, _ = case("frames")
    gradients = []
    for descriptor in (plain_torch("frames"), qt.inverse_distances):
        coordinates = R.clone().requires_grad_()
        weights = torch.linspace(0.5, 1.5, 10, dtype=torch.float64, requires_grad=True)
        with OperatorCalls() as spy:
            loss = force_loss(descriptor, coordinates, weights)
            gradients.append(request_gradients(loss, coordinates, weights))
    names = [name for name, _ in spy.calls]
    assert names[:2] == ["inverse_distances", "inverse_distances_vjp"]
    assert len(names) == 2 + backward_calls
    assert ("inverse_distances_hvp" in names) == (backward_calls > 1)
    torch.testing.assert_close(gradients[1], gradients[0], rtol=1e-13, atol=0)


@pytest.mark.parametrize("keyword, expected", [({}, None), ({"threads": 2}, 2)])
def test_threads_reach_every_operator_of_a_force_loss(keyword, expected):
    R, _ = case("frames", requires_grad=True)
    weights = torch.ones(10, dtype=torch.float64)
    with OperatorCalls() as spy:
        force_loss(lambda R: qt.inverse_distances(R, **keyword), R, weights).backward()
    assert len(spy.calls) == 5 and {threads for _, threads in spy.calls} == {expected}


@pytest.mark.slow
def test_kernels_run_on_torchs_threads_unless_told():
    """The threading layer starts as many pool threads as a call asks for beyond the caller's,
    and keeps them: the count of the process's threads shows how many a call ran on."""
    script = """
import os, torch, quorvane.torch as qt
def threads():
    return len(os.listdir("/proc/self/task"))
R = torch.rand(2000, 3, dtype=torch.float64)
torch.set_num_threads(3)
before = threads()
qt.inverse_distances(R)
on_torchs = threads()
qt.inverse_distances(R, threads=5)
print(on_torchs - before, threads() - on_torchs)
"""
    run = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["2", "2"]


@forward_mode
@pytest.mark.parametrize("name", ["cluster", "ragged", "slab"])
def test_torch_func_transforms_match_plain_torch(name):
    R, options = case(name)
    reference = plain_torch(name)

    def x(R):
        return qt.inverse_distances(R, **options)

    def energy(x_of):
        return lambda R: (x_of(R) ** 2).sum()

    close = {"rtol": 1e-12, "atol": 1e-12}
    torch.testing.assert_close(jacrev(x)(R), jacrev(reference)(R), **close)
    torch.testing.assert_close(jacfwd(x)(R), jacfwd(reference)(R), **close)
    torch.testing.assert_close(grad(energy(x))(R), grad(energy(reference))(R), **close)
    torch.testing.assert_close(hessian(energy(x))(R), hessian(energy(reference))(R), **close)
    torch.testing.assert_close(jacrev(jacrev(energy(x)))(R), hessian(energy(reference))(R), **close)


@forward_mode
@pytest.mark.parametrize("name", ["frames", "triclinic"])
def test_eager_forward_mode_matches_plain_torch(name):
    R, options = case(name)
    tangent = torch.rand_like(R)
    with torch.autograd.forward_ad.dual_level():
        dual = torch.autograd.forward_ad.make_dual(R, tangent)
        x = qt.inverse_distances(dual, **options)
        ours = torch.autograd.forward_ad.unpack_dual(x).tangent
    _, expected = torch.func.jvp(plain_torch(name), (R,), (tangent,))
    torch.testing.assert_close(ours, expected, rtol=1e-12, atol=1e-14)


def test_vmap_is_one_batched_call():
    """vmap over frames, and the cotangents of jacrev, reach the kernels as one call each."""
    R, _ = case("frames")
    with OperatorCalls() as spy:
        torch.testing.assert_close(vmap(qt.inverse_distances)(R), qt.inverse_distances(R))
    assert [name for name, _ in spy.calls] == ["inverse_distances", "inverse_distances"]
    with OperatorCalls() as spy:
        jacobians = vmap(jacrev(qt.inverse_distances))(R)
    assert jacobians.shape == (3, 10, 5, 3)
    assert [name for name, _ in spy.calls].count("inverse_distances_vjp") == 1


def test_torch_compile_gives_eager_values_and_gradients():
    def energy(R):
        return (torch.exp(-qt.inverse_distances(R)) * 2.0).sum()

    compiled = torch.compile(energy, fullgraph=True)
    for name in ("cluster", "frames"):
        R, _ = case(name, requires_grad=True)
        R_eager = R.detach().clone().requires_grad_()
        compiled(R).backward()
        energy(R_eager).backward()
        torch.testing.assert_close(R.grad, R_eager.grad, rtol=1e-14, atol=0)


def _force_loss(inverse_distances, R):
    """The gradient, for the weights w of E = x @ w, of a loss on the forces -dE/dR."""
    w = torch.linspace(0.5, 1.5, R.shape[-2] * (R.shape[-2] - 1) // 2, dtype=torch.float64)
    F_ref = torch.linspace(-1.0, 1.0, R.numel(), dtype=torch.float64).reshape(R.shape)

    def energy(R, w):
        return (inverse_distances(R) @ w).sum()

    def loss(w):
        return ((-grad(energy)(R, w) - F_ref) ** 2).sum()

    return grad(loss), w


def _grad_of_squared_x(inverse_distances, R):
    return grad(lambda R: (inverse_distances(R) ** 2).sum()), R


def _hessian_of_squared_x(inverse_distances, R):
    return hessian(lambda R: (inverse_distances(R) ** 2).sum()), R


@pytest.mark.parametrize(
    "function, name",
    [
        pytest.param(_grad_of_squared_x, "frames", id="grad"),
        pytest.param(_force_loss, "frames", id="force loss"),
        pytest.param(
            _hessian_of_squared_x,
            "water",
            id="hessian",
            # Inductor's lowering of the forward mode calls a deprecated torch check.
            marks=[forward_mode, pytest.mark.filterwarnings("ignore:`torch._prims_common.check`")],
        ),
    ],
)
def test_torch_compile_of_torch_func_transforms(function, name):
    R, _ = case(name)
    transformed, argument = function(qt.inverse_distances, R)
    compiled = torch.compile(transformed, fullgraph=True)(argument)
    torch.testing.assert_close(compiled, transformed(argument), rtol=1e-14, atol=0)
    plain, _ = function(plain_torch(name), R)
    torch.testing.assert_close(compiled, plain(argument), rtol=1e-12, atol=0)


@forward_mode
@pytest.mark.parametrize(
    "transform",
    [
        lambda f: jacrev(jacrev(jacrev(f))),
        lambda f: jacfwd(jacfwd(f)),
    ],
    ids=["third derivative", "forward over forward"],
)
def test_derivatives_beyond_the_second_are_refused(transform):
    R, _ = case("water")
    with pytest.raises(NotImplementedError, match="quorvane.torch.inverse_distances: "):
        transform(lambda R: qt.inverse_distances(R).sum())(R)


@pytest.mark.parametrize(
    "R, options, error, message",
    [
        (np.zeros((3, 3)), {}, TypeError, "R must be a torch.Tensor, got ndarray"),
        (
            torch.zeros(3, 3, device="meta"),
            {},
            ValueError,
            "R must be a CPU tensor, got one on meta",
        ),
        (torch.zeros(3, 3, dtype=torch.float16), {}, TypeError, "R must be float32 or float64"),
        (torch.zeros(3, 3, dtype=torch.int64), {}, TypeError, "R must be float32 or float64"),
        (torch.zeros(4, 2, dtype=torch.float64), {}, ValueError, r"\(N, 3\) or \(F, N, 3\)"),
        (torch.zeros(4, 3), {"cell": torch.eye(3), "pbc": [True, False]}, ValueError, "pbc must"),
        (
            torch.zeros(4, 3),
            {"counts": torch.tensor([4.0], requires_grad=True)},
            ValueError,
            "counts must not require grad",
        ),
    ],
)
def test_refused_inputs(R, options, error, message):
    with pytest.raises(error, match=message):
        qt.inverse_distances(R, **options)


MISTAKES = {
    **OPTION_MISTAKES,
    **SHAPE_MISTAKES,
    **COUNTS_MISTAKES,
    "a cell per molecule, one too few": (
        MOLECULES_R,
        {"counts": [4, 0, 4], "cell": np.stack([5 * np.eye(3)] * 2)},
    ),
}


@pytest.mark.parametrize("counts_as", [list, torch.tensor], ids=["counts a list", "a tensor"])
@pytest.mark.parametrize("name", MISTAKES)
def test_mistakes_are_refused_as_by_the_core(name, counts_as):
    R, options = MISTAKES[name]
    if "counts" in options:
        options = {**options, "counts": counts_as(options["counts"])}

    def call(R, **options):
        return qt.inverse_distances(torch.tensor(R), **options)

    assert_refused_as_by_the_core(call, R, options)


def operator_call(op, *tensors, eps=1e-12, threads=None, cell=None, pbc=None, counts=None):
    return op(*tensors, eps, threads, cell, pbc, counts)


R_4 = torch.rand(4, 3, dtype=torch.float64)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda: operator_call(ops.inverse_distances, R_4.int()),
            TypeError,
            "R must be float32 or float64, got torch.int32",
        ),
        (
            lambda: operator_call(ops.inverse_distances_vjp, R_4, torch.zeros(5)),
            ValueError,
            "g must have shape (M,) = (6,), got (5,)",
        ),
        (
            lambda: operator_call(ops.inverse_distances_vjp, R_4[None], torch.zeros(6)),
            ValueError,
            "g must have shape (F, M) = (1, 6), got (6,)",
        ),
        (
            lambda: operator_call(ops.inverse_distances_jvp, R_4, torch.zeros(4, 2)),
            ValueError,
            "dR must have shape (4, 3) like R, got (4, 2)",
        ),
        (
            lambda: operator_call(ops.inverse_distances_hvp, R_4, torch.zeros(6), R_4.long()),
            TypeError,
            "u must be a float tensor, got torch.int64",
        ),
        (
            lambda: operator_call(ops.inverse_distances, R_4, counts=torch.tensor([5, -1])),
            ValueError,
            "counts must be non-negative, got -1",
        ),
        (
            lambda: operator_call(ops.inverse_distances, R_4, counts=torch.tensor([2.0, 2.0])),
            ValueError,
            "counts must be integers, got dtype float32",
        ),
        (
            lambda: operator_call(ops.inverse_distances, R_4, pbc=torch.tensor([1, 0, 0])),
            ValueError,
            "pbc must be three bools",
        ),
        (
            lambda: operator_call(
                ops.inverse_distances, R_4, pbc=torch.tensor([True, False, False])
            ),
            ValueError,
            "pbc asks for periodic axes, which need a cell",
        ),
        (
            lambda: operator_call(ops.inverse_distances, R_4, cell=torch.ones(2, 3, 3)),
            ValueError,
            "cell must have shape (3, 3), got (2, 3, 3)",
        ),
    ],
    ids=[
        "R of integers",
        "g of another length",
        "g of no frames",
        "dR of another shape",
        "u of integers",
        "counts negative",
        "counts of floats",
        "pbc of integers",
        "periodic pbc without a cell",
        "cells of one frame",
    ],
)
def test_operators_refuse_their_arguments(call, error, message):
    with pytest.raises(error, match=re.escape(message)) as refused:
        call()
    assert refused.type is error and str(refused.value) == message


@pytest.mark.parametrize(
    "options",
    [{"eps": 1e300}, {"threads": 0}, {"cell": np.zeros((3, 3))}],
    ids=["eps", "threads", "cell"],
)
def test_operators_refuse_options_with_the_cores_error(options):
    core = raised(lambda: quorvane.inverse_distances(R_4.numpy(), **options))
    if "cell" in options:
        options = {"cell": torch.tensor(options["cell"])}
    assert raised(lambda: operator_call(ops.inverse_distances, R_4, **options)) == core


def test_third_derivatives_are_refused_in_eager_mode():
    R, _ = case("water", requires_grad=True)
    (gradient,) = torch.autograd.grad(qt.inverse_distances(R).sum(), R, create_graph=True)
    (curvature,) = torch.autograd.grad((gradient**2).sum(), R, create_graph=True)
    with pytest.raises(NotImplementedError, match="third derivatives with respect to R"):
        curvature.sum().backward()


def test_options_are_keyword_only():
    R, _ = case("water")
    with pytest.raises(TypeError, match="positional argument"):
        qt.inverse_distances(R, 1e-12)


def test_documented():
    assert_documented(qt.inverse_distances)


@pytest.mark.parametrize("pbc", REFUSED_PBC)
def test_pbc_is_refused_as_by_the_core(pbc):
    R, _ = case("triclinic")
    options = {"cell": TRICLINIC, "pbc": pbc}
    expected = raised(lambda: quorvane.inverse_distances(R.numpy(), **options))
    assert raised(lambda: qt.inverse_distances(R, **options)) == expected


@pytest.mark.parametrize("pbc", ACCEPTED_PBC)
def test_pbc_is_taken_as_by_the_core(pbc):
    R, _ = case("triclinic")
    options = {"cell": TRICLINIC, "pbc": pbc}
    x = qt.inverse_distances(R, **options)
    np.testing.assert_array_equal(x, quorvane.inverse_distances(R.numpy(), **options))


@pytest.mark.parametrize("constant, value", [("eps", torch.tensor(0.5))], ids=["eps"])
@pytest.mark.parametrize(
    "differentiate",
    [
        lambda x_of, value: x_of(value.requires_grad_()).sum().backward(),
        lambda x_of, value: grad(lambda v: x_of(v).sum())(value),
    ],
    ids=["autograd", "torch.func.grad"],
)
def test_constants_that_require_grad_are_refused(constant, value, differentiate):
    R, _ = case("cluster", requires_grad=True)
    with pytest.raises(ValueError, match=f"^{constant} must not require grad: derivatives"):
        differentiate(lambda v: qt.inverse_distances(R, **{constant: v}), value.double())


def raised_in_subprocess(setup, statement):
    """raised() of a statement run after setup in a new interpreter, with a time limit: a
    crash or hang then fails the test rather than ending the run."""
    script = f"{setup}\ntry:\n    {statement}\nexcept Exception as error:\n    print(repr(error))"
    run = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120
    )
    assert run.returncode == 0 and run.stdout, (run.returncode, run.stderr)
    return run.stdout.strip()


@pytest.mark.parametrize("counts", TOO_MANY_PAIRS)
def test_counts_whose_pairs_do_not_fit_are_refused_before_any_call(counts):
    # Two atoms: what the first case's counts add up to in int64.
    statement = f"qt.inverse_distances(torch.zeros(2, 3), counts={counts})"
    error = raised_in_subprocess("import torch\nimport quorvane.torch as qt", statement)
    assert error == raised(lambda: quorvane.pair_offsets(counts))


def test_frames_whose_pairs_do_not_fit_are_refused():
    with pytest.raises(OverflowError):
        qt.inverse_distances(torch.zeros(0, 2**33 + 1, 3, dtype=torch.float64))


def test_vmap_over_trajectories_with_a_cell_per_frame():
    R, options = case("cell per frame")
    trajectories = torch.stack([R, R * 1.01, R * 0.99])
    x = vmap(lambda R: qt.inverse_distances(R, **options))(trajectories)
    for b, trajectory in enumerate(trajectories):
        expected = quorvane.inverse_distances(trajectory.numpy(), **options)
        assert torch.equal(x[b], torch.from_numpy(expected))


def test_a_nan_coordinate_gives_nan_values_and_gradients():
    R, options = case("triclinic", requires_grad=True)
    with torch.no_grad():
        R[2, 1] = float("nan")
    x = qt.inverse_distances(R, **options)
    (gradient,) = torch.autograd.grad(x.sum(), R, create_graph=True)
    (second,) = torch.autograd.grad(gradient.sum(), R)
    i, j = np.triu_indices(len(R), 1)
    assert np.array_equal(x.isnan().numpy(), (i == 2) | (j == 2))
    assert gradient.isnan().all() and second.isnan().all()
