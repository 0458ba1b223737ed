"""ase.Atoms as R, and quorvane.ase.batch_of: structures, trajectories and sets of molecules
as one batched call."""

import numpy as np
import pytest
from ase import Atoms, build
from conftest import assert_same_bits

import quorvane as qv
from quorvane.ase import batch_of


def crystal(scale=1.0, seed=0):
    atoms = build.bulk("Cu", "fcc", a=3.6 * scale) * (2, 2, 4)
    atoms.rattle(0.1, seed=seed)
    return atoms


def slab():
    atoms = build.fcc111("Al", size=(2, 2, 2))  # pbc (True, True, False), a zero third vector
    atoms.rattle(0.1, seed=1)
    return atoms


# name: the function of R, given its operands for R's shape.
FUNCTIONS = {
    "x": lambda R, g, u, **o: qv.inverse_distances(R, **o),
    "J pairs": lambda R, g, u, **o: qv.inverse_distance_jacobian(R, **o),
    "J sparse": lambda R, g, u, **o: qv.inverse_distance_jacobian(R, layout="sparse", **o).data,
    "J dense": lambda R, g, u, **o: qv.inverse_distance_jacobian(R, layout="dense", **o),
    "VJP": lambda R, g, u, **o: qv.inverse_distances_vjp(R, g, **o),
    "JVP": lambda R, g, u, **o: qv.inverse_distances_jvp(R, u, **o),
    "HVP": lambda R, g, u, **o: qv.inverse_distances_hvp(R, g, u, **o),
}


def operands(n):
    rng = np.random.default_rng(2)
    return rng.normal(size=n * (n - 1) // 2), rng.normal(size=(n, 3))


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("structure", [crystal, slab, lambda: build.molecule("CH3OH")])
def test_an_atoms_is_its_positions_cell_and_pbc(structure, name):
    atoms = structure()
    saved = atoms.copy()
    function = FUNCTIONS[name]
    g, u = operands(len(atoms))
    expected = function(atoms.positions, g, u, cell=atoms.cell.array, pbc=atoms.pbc)
    assert_same_bits(function(atoms, g, u), expected)
    assert atoms == saved and np.array_equal(atoms.positions, saved.positions)


def test_a_cell_or_pbc_given_beside_an_atoms_counts():
    atoms = crystal()
    box = np.diag([9.0, 9.0, 9.0])
    x = qv.inverse_distances(atoms.positions, cell=box)
    assert_same_bits(qv.inverse_distances(atoms, cell=box), x)
    assert_same_bits(qv.inverse_distances(atoms, pbc=False), qv.inverse_distances(atoms.positions))
    assert_same_bits(
        qv.inverse_distances(atoms, pbc=[True, False, True]),
        qv.inverse_distances(atoms.positions, cell=atoms.cell.array, pbc=[True, False, True]),
    )


def test_a_trajectory_of_changing_cells_is_one_call_of_frames():
    frames = [crystal(scale, seed) for seed, scale in enumerate([1.0, 1.02, 0.97, 1.05])]
    arguments = batch_of(frames)
    assert arguments["R"].shape == (4, 16, 3) and arguments["cell"].shape == (4, 3, 3)
    assert "counts" not in arguments
    g, u = operands(16)
    g, u = np.stack([g] * 4), np.stack([u] * 4)
    for name, function in FUNCTIONS.items():
        if name == "J sparse":
            continue  # one frame only
        together = function(arguments["R"], g, u, **{k: arguments[k] for k in ("cell", "pbc")})
        for f, atoms in enumerate(frames):
            assert np.array_equal(together[f], function(atoms, g[f], u[f])), (name, f)


@pytest.mark.parametrize("counts", [None, [3, 3, 3]])
def test_frames_of_a_molecule_have_a_cell_of_zeros_each_and_no_periodic_axis(counts):
    frames = [build.molecule("H2O") for _ in range(3)]
    for f, atoms in enumerate(frames):
        atoms.rattle(0.05, seed=f)
    arguments = batch_of(frames)
    assert not arguments["cell"].any() and not arguments["pbc"].any()
    if counts is not None:
        arguments["R"] = arguments["R"].reshape(-1, 3)
    x = qv.inverse_distances(**arguments, counts=counts)
    assert np.array_equal(x.reshape(3, 3), [qv.inverse_distances(a.positions) for a in frames])


def test_structures_of_different_sizes_are_molecules_with_counts():
    structures = [build.molecule("H2O"), crystal(), build.molecule("C6H6"), slab()]
    structures[3].pbc = structures[1].pbc = False
    arguments = batch_of(structures)
    assert arguments["counts"] == [3, 16, 12, 8]
    x = qv.inverse_distances(**arguments)
    offsets = qv.pair_offsets(arguments["counts"])
    for f, atoms in enumerate(structures):
        assert np.array_equal(x[offsets[f] : offsets[f + 1]], qv.inverse_distances(atoms))


def test_one_structure_and_arrays_of_its_own():
    atoms = slab()
    arguments = batch_of(atoms)
    assert arguments["R"].shape == (8, 3) and arguments["cell"].shape == (3, 3)
    arguments["R"][0] = 99.0
    arguments["cell"][0, 0] = 99.0
    arguments["pbc"][2] = True
    assert atoms.positions[0, 0] != 99.0 and atoms.cell[0, 0] != 99.0 and not atoms.pbc[2]


@pytest.mark.parametrize(
    ("structures", "error", "message"),
    [
        ([], ValueError, "at least one ase.Atoms"),
        ([build.molecule("H2O"), crystal()], ValueError, r"share their pbc: structure 1 has"),
        (np.zeros((3, 3)), TypeError, "an ase.Atoms or a sequence of them, got ndarray"),
        ([build.molecule("H2O"), "water"], TypeError, "an ase.Atoms or a sequence of them"),
    ],
)
def test_what_is_no_batch_of_structures_is_refused(structures, error, message):
    with pytest.raises(error, match=message):
        batch_of(structures)


def test_an_empty_atoms_gives_no_pairs():
    assert qv.inverse_distances(Atoms()).shape == (0,)
