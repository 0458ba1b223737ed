"""The ASE calculator: forces and stress against central differences of its energy."""

import numpy as np
import pytest

ase = pytest.importorskip("ase")
from ase.build import bulk, fcc111, graphene, molecule  # noqa: E402
from ase.calculators.calculator import PropertyNotImplementedError  # noqa: E402
from ase.calculators.fd import (  # noqa: E402
    calculate_numerical_forces,
    calculate_numerical_stress,
)

from quorvane.ase import InverseDistanceCalculator  # noqa: E402

# A Lennard-Jones energy on x, whose minimum is at r = SIGMA.
SIGMA = 2.5


def lennard_jones(x):
    s6 = (SIGMA * x) ** 6
    return float(np.sum(s6 * s6 - 2 * s6)), 12 * (s6 * s6 - s6) / x


def systems():
    ethanol = molecule("CH3CH2OH")
    cubic = bulk("Cu", "fcc", a=3.6, cubic=True).repeat((2, 2, 2))
    triclinic = bulk("Cu", "fcc", a=3.6).repeat((3, 3, 3))  # the primitive, skewed cell
    slab = fcc111("Cu", size=(3, 3, 2), vacuum=5.0)  # periodic in x and y only
    sheet = graphene(size=(3, 3, 1))  # periodic in x and y, its third cell vector zero
    for seed, atoms in enumerate((ethanol, cubic, triclinic, slab, sheet)):
        atoms.rattle(0.05, seed=seed)
    return {
        "molecule": ethanol,
        "cubic": cubic,
        "triclinic": triclinic,
        "slab": slab,
        "graphene": sheet,
    }


SYSTEMS = systems()


def with_calculator(name, model=lennard_jones):
    atoms = SYSTEMS[name].copy()
    atoms.calc = InverseDistanceCalculator(model)
    return atoms


@pytest.mark.parametrize("name", SYSTEMS)
def test_forces_are_central_differences_of_the_energy(name):
    atoms = with_calculator(name)
    forces = atoms.get_forces()
    numerical = calculate_numerical_forces(atoms, eps=1e-5)
    np.testing.assert_allclose(forces, numerical, rtol=1e-6, atol=1e-6 * np.abs(forces).max())
    assert atoms.get_potential_energy() == atoms.get_potential_energy(force_consistent=True)


@pytest.mark.parametrize("name", ["cubic", "triclinic", "slab"])
def test_stress_is_the_derivative_of_the_energy_under_strain(name):
    atoms = with_calculator(name)
    stress = atoms.get_stress()
    numerical = calculate_numerical_stress(atoms, eps=1e-6)
    np.testing.assert_allclose(stress, numerical, rtol=1e-5, atol=1e-6 * np.abs(stress).max())
    # The same by hand, for a strain not along the axes: cell @ (I + e), atoms carried along.
    e = 1e-6 * np.array([[0.3, 0.5, -0.2], [0.5, -0.4, 0.1], [-0.2, 0.1, 0.6]])
    energies = []
    for sign in (1, -1):
        strained = atoms.copy()
        strained.calc = atoms.calc
        strained.set_cell(atoms.cell.array @ (np.eye(3) + sign * e), scale_atoms=True)
        energies.append(strained.get_potential_energy())
    full = atoms.get_stress(voigt=False)
    expected = (energies[0] - energies[1]) / 2 / atoms.get_volume()
    np.testing.assert_allclose(np.sum(full * e), expected, rtol=1e-5)


def test_a_torch_module_gives_the_callables_results():
    torch = pytest.importorskip("torch")

    class LennardJones(torch.nn.Module):
        def forward(self, x):
            s6 = (SIGMA * x) ** 6
            return (s6 * s6 - 2 * s6).sum()

    for name in ("molecule", "triclinic"):
        by_numpy, by_torch = with_calculator(name), with_calculator(name, LennardJones())
        np.testing.assert_allclose(
            by_torch.get_potential_energy(), by_numpy.get_potential_energy(), rtol=1e-13
        )
        np.testing.assert_allclose(by_torch.get_forces(), by_numpy.get_forces(), rtol=1e-12)
    np.testing.assert_allclose(by_torch.get_stress(), by_numpy.get_stress(), rtol=1e-12)
    float32 = with_calculator("molecule", torch.nn.Sequential(torch.nn.Linear(36, 1)).float())
    assert float32.get_forces().dtype == np.float64


def test_refusals():
    with pytest.raises(PropertyNotImplementedError, match="periodic along no axis"):
        with_calculator("molecule").get_stress()
    with pytest.raises(PropertyNotImplementedError, match="the cell has no volume"):
        with_calculator("graphene").get_stress()
    with pytest.raises(TypeError, match="model must be callable"):
        InverseDistanceCalculator(3.0)
    with pytest.raises(ValueError, match="dE_dx must have the shape of x"):
        with_calculator("molecule", lambda x: (0.0, x[:-1])).get_forces()
