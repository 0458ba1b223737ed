"""quorvane.torch with a cell that requires grad: its gradient against gradcheck and a plain
PyTorch descriptor with fixed integer image shifts, and the derivatives it refuses."""

import pytest

torch = pytest.importorskip("torch")
from adapter_cases import CELL_SYSTEMS, integer_shifts  # noqa: E402

import quorvane.torch as qt  # noqa: E402


def tensors(name):
    R, cell, pbc, counts = CELL_SYSTEMS[name]
    R, cell = (torch.tensor(a, dtype=torch.float64, requires_grad=True) for a in (R, cell))
    return R, cell, {"pbc": pbc, "counts": counts}


def plain_torch_x(name):
    """x(R, cell) in plain PyTorch: d = R[i] - R[j] + n @ cell, n each pair's integer shift."""
    i, j, n, which = integer_shifts(name)
    n = torch.tensor(n)

    def x(R, cell):
        cells = (torch.diag(cell) if cell.ndim == 1 else cell).reshape(-1, 3, 3)
        shift = (n[..., None] * cells[which]).sum(-2)
        return 1.0 / torch.linalg.vector_norm(R[..., i, :] - R[..., j, :] + shift, dim=-1)

    return x


@pytest.mark.parametrize("name", CELL_SYSTEMS)
def test_gradients_are_those_of_plain_torch_and_pass_gradcheck(name):
    R, cell, options = tensors(name)

    def x(R, cell):
        return qt.inverse_distances(R, cell=cell, **options)

    assert torch.autograd.gradcheck(x, (R, cell))
    g = torch.rand_like(x(R, cell))
    ours = torch.autograd.grad((g * x(R, cell)).sum(), (R, cell))
    theirs = torch.autograd.grad((g * plain_torch_x(name)(R, cell)).sum(), (R, cell))
    for a, b in zip(ours, theirs):
        torch.testing.assert_close(a, b, rtol=1e-12, atol=1e-14)


def test_the_cell_gradient_under_torch_func_and_in_float32():
    R, cell, options = tensors("triclinic")
    expected = torch.autograd.grad(qt.inverse_distances(R, cell=cell).sum(), cell)[0]
    by_func = torch.func.grad(lambda c: qt.inverse_distances(R.detach(), cell=c).sum())(cell)
    torch.testing.assert_close(by_func, expected, rtol=1e-14, atol=0)
    cell32 = cell.detach().float().requires_grad_()
    qt.inverse_distances(R.detach().float(), cell=cell32).sum().backward()
    assert cell32.grad.dtype == torch.float32
    torch.testing.assert_close(cell32.grad, expected.float())


def test_stress_from_the_cell_gradient_is_that_of_a_strain():
    """With R and cell strained together by (I + e), dE/de = R.T dE/dR + cell.T dE/dcell."""
    R, cell, options = tensors("triclinic")
    e = torch.zeros(3, 3, dtype=torch.float64, requires_grad=True)

    def energy(R, cell):
        return qt.inverse_distances(R, cell=cell).pow(2).sum()

    strain = torch.eye(3, dtype=torch.float64) + e
    (by_strain,) = torch.autograd.grad(energy(R @ strain, cell @ strain), e)
    dR, dcell = torch.autograd.grad(energy(R, cell), (R, cell))
    torch.testing.assert_close(by_strain, R.T @ dR + cell.T @ dcell, rtol=1e-12, atol=1e-14)


# torch's forward mode loads decompositions through torch.jit.script, which warns on first use.
@pytest.mark.filterwarnings("ignore:`torch.jit.script` is deprecated:FutureWarning")
def test_second_derivatives_through_the_cell_are_refused():
    R, cell, _ = tensors("cubic")
    (dcell,) = torch.autograd.grad(
        qt.inverse_distances(R, cell=cell).sum(), cell, create_graph=True
    )
    with pytest.raises(NotImplementedError, match="second derivatives through the cell"):
        dcell.sum().backward()
    (dR,) = torch.autograd.grad(qt.inverse_distances(R, cell=cell).sum(), R, create_graph=True)
    with pytest.raises(NotImplementedError, match="second derivatives through the cell"):
        dR.pow(2).sum().backward()
    with pytest.raises(NotImplementedError, match="forward-mode derivatives with respect to"):
        torch.func.jvp(
            lambda c: qt.inverse_distances(R.detach(), cell=c),
            (cell.detach(),),
            (torch.ones(3, 3, dtype=torch.float64),),
        )


def test_torch_compile_gives_the_eager_cell_gradient():
    R, cell, _ = tensors("triclinic")
    compiled_cell = cell.detach().clone().requires_grad_()

    def energy(R, cell):
        return torch.exp(-qt.inverse_distances(R, cell=cell)).sum()

    torch.compile(energy, fullgraph=True)(R.detach(), compiled_cell).backward()
    energy(R.detach(), cell).backward()
    torch.testing.assert_close(compiled_cell.grad, cell.grad, rtol=1e-14, atol=0)


@pytest.mark.parametrize("name", CELL_SYSTEMS)
def test_jacrev_with_respect_to_the_cell_and_to_R_is_that_of_plain_torch(name):
    """jacrev vmaps the backward over cotangents: one batched call, cells per molecule too."""
    R, cell, options = tensors(name)
    R, cell = R.detach(), cell.detach()
    reference = plain_torch_x(name)
    for ours, theirs in [
        (
            torch.func.jacrev(lambda c: qt.inverse_distances(R, cell=c, **options))(cell),
            torch.func.jacrev(lambda c: reference(R, c))(cell),
        ),
        (
            torch.func.jacrev(lambda R: qt.inverse_distances(R, cell=cell, **options))(R),
            torch.func.jacrev(lambda R: reference(R, cell))(R),
        ),
    ]:
        torch.testing.assert_close(ours, theirs, rtol=1e-12, atol=1e-14)
