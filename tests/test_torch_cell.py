"""quorvane.torch with a cell that requires grad: its gradient against gradcheck and a plain
PyTorch descriptor with fixed integer image shifts, and the derivatives it refuses."""

import numpy as np
import pytest

torch = pytest.importorskip("torch")
from adapter_cases import SLAB, TRICLINIC, pair_geometry, separated_atoms  # noqa: E402

import quorvane.torch as qt  # noqa: E402

CUBIC = np.diag([4.5, 4.5, 4.5])
# name: (R, cell as given to the adapter, pbc, counts)
SYSTEMS = {
    "cubic": (separated_atoms(6, seed=5, box=6.0), CUBIC, True, None),
    "box lengths": (separated_atoms(6, seed=6, box=6.0), np.array([4.5, 5.0, 4.0]), True, None),
    "triclinic": (separated_atoms(6, seed=7, box=7.0), TRICLINIC, True, None),
    "slab": (separated_atoms(6, seed=8, box=7.0), SLAB, [True, True, False], None),
    "frames, one cell": (
        np.stack([separated_atoms(5, seed=s, box=6.0) for s in (9, 10)]),
        TRICLINIC,
        True,
        None,
    ),
    "molecules, a cell each": (
        separated_atoms(7, seed=11, box=6.0),
        np.stack([TRICLINIC, CUBIC]),
        True,
        [4, 3],
    ),
}


def tensors(name):
    R, cell, pbc, counts = SYSTEMS[name]
    R, cell = (torch.tensor(a, dtype=torch.float64, requires_grad=True) for a in (R, cell))
    return R, cell, {"pbc": pbc, "counts": counts}


def plain_torch_x(name):
    """x(R, cell) in plain PyTorch: d = R[i] - R[j] + n @ cell, n each pair's integer shift."""
    R, cell, pbc, counts = SYSTEMS[name]
    cells = np.diag(cell) if cell.ndim == 1 else cell
    options = {"cell": cells, "pbc": pbc} if counts is None else {"counts": np.array(counts)}
    if counts is None:
        i, j, shift = pair_geometry(R, options)
        n = torch.tensor(np.rint(shift @ np.linalg.inv(cells)))
    else:  # each molecule with its own cell, one after another
        starts = np.cumsum(counts) - counts
        parts = [
            pair_geometry(R[s : s + c], {"cell": cells[f], "pbc": pbc})
            for f, (s, c) in enumerate(zip(starts, counts))
        ]
        i = np.concatenate([p[0] + s for p, s in zip(parts, starts)])
        j = np.concatenate([p[1] + s for p, s in zip(parts, starts)])
        n = [torch.tensor(np.rint(p[2] @ np.linalg.inv(cells[f]))) for f, p in enumerate(parts)]

    def x(R, cell):
        full = torch.diag(cell) if cell.ndim == 1 else cell
        if counts is None:
            shift = n @ full
        else:
            shift = torch.cat([n[f] @ full[f] for f in range(len(counts))])
        return 1.0 / torch.linalg.vector_norm(R[..., i, :] - R[..., j, :] + shift, dim=-1)

    return x


@pytest.mark.parametrize("name", SYSTEMS)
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


@pytest.mark.parametrize("name", SYSTEMS)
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
