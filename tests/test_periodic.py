"""Minimum-image distances in periodic cells against ASE and an exhaustive search."""

import itertools

import numpy as np
import pytest
from ase import build
from ase.geometry import find_mic
from conftest import assert_same_bits

import quorvane as qv
from quorvane import invdist_repr

CELLS = {
    "cubic": np.diag([7.0, 7.0, 7.0]),
    "orthorhombic": np.diag([5.0, 9.0, 6.5]),
    "triclinic": np.array([[8.0, 0.0, 0.0], [3.0, 7.0, 0.0], [-2.0, 1.5, 6.0]]),
    # Vectors far from orthogonal: rounding fractional coordinates alone is
    # often not the nearest image.
    "skewed": np.array([[6.0, 0.0, 0.0], [5.5, 2.0, 0.0], [4.0, 1.0, 3.0]]),
}
MIXED_PBC = [(True, True, False), (True, False, True), (False, True, False), (False, False, True)]


def atoms_in(cell, n, seed):
    """Positions inside the cell and a few cells beyond it."""
    rng = np.random.default_rng(seed)
    return rng.uniform(-1.5, 2.5, size=(n, 3)) @ cell


def differences(R):
    i, j = qv.pair_indices(len(R))
    return R[i] - R[j]


def image_lengths(d, cell, pbc, reach=8):
    """|d + n @ cell| over periodic n in [-reach, reach], shortest first."""
    ranges = [range(-reach, reach + 1) if p else [0] for p in np.broadcast_to(pbc, 3)]
    shifts = np.array(list(itertools.product(*ranges)), dtype=float) @ cell
    images = d[:, None, :] + shifts[None]
    return np.sort(np.linalg.norm(images, axis=-1), axis=1)


def shortest_image(d, cell, pbc):
    return image_lengths(d, cell, pbc)[:, 0]


@pytest.mark.parametrize("name", CELLS)
def test_fully_periodic_distances_are_those_of_find_mic(name):
    cell = CELLS[name]
    R = atoms_in(cell, 40, seed=1)
    _, lengths = find_mic(differences(R), cell, pbc=True)
    np.testing.assert_allclose(qv.inverse_distances(R, cell=cell), 1 / lengths, rtol=1e-12)
    if name != "skewed":
        np.testing.assert_allclose(
            qv.inverse_distances(R, cell=np.diag(cell) if name != "triclinic" else cell),
            1 / lengths,
            rtol=1e-12,
        )


@pytest.mark.parametrize("pbc", MIXED_PBC)
@pytest.mark.parametrize("name", ["triclinic", "skewed"])
def test_mixed_pbc_gives_the_shortest_image_of_an_exhaustive_search(name, pbc):
    cell = CELLS[name]
    R = atoms_in(cell, 30, seed=2)
    d = differences(R)
    shortest = shortest_image(d, cell, pbc)
    x = qv.inverse_distances(R, cell=cell, pbc=pbc)
    np.testing.assert_allclose(x, 1 / shortest, rtol=1e-12)
    # find_mic can pick a longer image when a non-periodic vector is oblique.
    _, ase_lengths = find_mic(d, cell, pbc=pbc)
    assert np.all(1 / x <= ase_lengths * (1 + 1e-12))


def test_a_box_of_lengths_and_no_periodic_axis():
    R = atoms_in(CELLS["orthorhombic"], 12, seed=3)
    np.testing.assert_array_equal(
        qv.inverse_distances(R, cell=[5.0, 9.0, 6.5]),
        qv.inverse_distances(R, cell=CELLS["orthorhombic"], pbc=[True, True, True]),
    )
    for pbc in (False, [False] * 3):
        assert np.array_equal(
            qv.inverse_distances(R, cell=CELLS["skewed"], pbc=pbc),
            invdist_repr.inverse_distance_upper(R),
        )


def far_from_image_switches(R, cell, pbc):
    """No pair has a second image nearly as short as its shortest."""
    lengths = image_lengths(differences(R), cell, pbc)
    return np.all(lengths[:, 1] - lengths[:, 0] > 1e-3)


def test_integer_pbc_flags_are_bools():
    R = np.random.default_rng(2).uniform(0, 7, size=(6, 3))
    cell = CELLS["skewed"]
    assert_same_bits(
        qv.inverse_distances(R, cell=cell, pbc=[1, 1, 0]),
        qv.inverse_distances(R, cell=cell, pbc=[True, True, False]),
    )
    assert_same_bits(
        qv.inverse_distances(R, cell=cell, pbc=np.int8(1)), qv.inverse_distances(R, cell=cell)
    )


@pytest.mark.parametrize("pbc", [True, (True, False, True)])
def test_periodic_derivatives_match_central_differences(pbc):
    cell = CELLS["triclinic"]
    R = atoms_in(cell, 8, seed=4)
    assert far_from_image_switches(R, cell, pbc)
    rng = np.random.default_rng(5)
    g, dR = rng.normal(size=28), rng.normal(size=R.shape)
    h = 1e-6

    def x(R):
        return qv.inverse_distances(R, cell=cell, pbc=pbc)

    jvp = qv.inverse_distances_jvp(R, dR, cell=cell, pbc=pbc)
    np.testing.assert_allclose(jvp, (x(R + h * dR) - x(R - h * dR)) / (2 * h), rtol=1e-6, atol=1e-9)
    steps = np.eye(R.size).reshape(R.size, *R.shape) * h
    numeric = np.array([(g @ x(R + s) - g @ x(R - s)) / (2 * h) for s in steps])
    vjp = qv.inverse_distances_vjp(R, g, cell=cell, pbc=pbc)
    np.testing.assert_allclose(vjp.ravel(), numeric, rtol=1e-6, atol=1e-8)
    # Every layout and product is the one Jacobian.
    J = qv.inverse_distance_jacobian(R, layout="dense", cell=cell, pbc=pbc)
    assert np.array_equal(
        qv.inverse_distance_jacobian(R, layout="sparse", cell=cell, pbc=pbc).toarray(), J
    )
    G = qv.inverse_distance_jacobian(R, cell=cell, pbc=pbc)
    i, j = qv.pair_indices(len(R))
    for c in range(3):
        assert np.array_equal(J[3 * i + c, np.arange(len(i))], G[:, c])
    np.testing.assert_allclose(vjp.ravel(), J @ g, rtol=1e-12)
    np.testing.assert_allclose(jvp, J.T @ dR.ravel(), rtol=1e-12, atol=1e-15)


def test_periodic_results_are_the_same_for_every_thread_count():
    cell = CELLS["skewed"]
    R = np.stack([atoms_in(cell, 150, seed=s) for s in range(4)])
    g = np.ones((4, 150 * 149 // 2))
    for compute in (
        lambda t: qv.inverse_distances(R, cell=cell, pbc=(True, False, True), threads=t),
        lambda t: qv.inverse_distances_vjp(R, g, cell=cell, threads=t),
    ):
        one = compute(1)
        for threads in (2, 3, 7):
            assert np.array_equal(compute(threads).view(np.uint64), one.view(np.uint64))


@pytest.mark.parametrize(
    ("cell", "pbc", "message"),
    [
        (np.array([[1.0, 0, 0], [2.0, 0, 0], [0, 0, 1.0]]), None, "cell must not be singular"),
        ([5.0, 0.0, 5.0], (True, True, False), "cell must not be singular"),
        (np.array([[1.0, 0, 0], [0, 0, 0], [2.0, 0, 0]]), (True, False, True), "linearly indep"),
        (np.array([[np.inf, 0, 0], np.eye(3)[1], np.eye(3)[2]]), None, "must not be singular"),
        (np.eye(2), None, r"cell must have shape \(3, 3\), \(3,\) or \(F, 3, 3\), got \(2, 2\)"),
        (None, True, "need a cell"),
        (None, (False, True, False), "need a cell"),
        (np.eye(3), "yes", "pbc must be a bool or three bools"),
        (np.eye(3), (True, False), "pbc must be a bool or three bools"),
        (np.eye(3), (1, 2, 0), "pbc must be a bool or three bools"),
        (np.eye(3), (1.0, 1.0, 0.0), "pbc must be a bool or three bools"),
    ],
)
def test_bad_cells_raise(cell, pbc, message):
    R = np.arange(12.0).reshape(4, 3)
    saved = R.copy()
    with pytest.raises(ValueError, match=message):
        qv.inverse_distances(R, cell=cell, pbc=pbc)
    with pytest.raises(ValueError, match=message):
        qv.inverse_distances_vjp(R, np.ones(6), cell=cell, pbc=pbc)
    assert np.array_equal(R, saved)


# Structures as ASE builds them: a molecule's cell of zeros, slabs, sheets and a wire whose
# aperiodic vectors are zero (or vacuum), and bulk supercells, cubic and triclinic.
ASE_STRUCTURES = {
    "molecule": lambda: build.molecule("C6H6"),
    "cubic supercell": lambda: build.bulk("Cu", cubic=True) * (2, 2, 2),
    "fcc primitive supercell": lambda: build.bulk("Si") * (3, 2, 2),
    "hcp supercell": lambda: build.bulk("Mg") * (2, 2, 2),
    "slab without vacuum": lambda: build.fcc111("Al", size=(2, 2, 3)),
    "slab with vacuum": lambda: build.fcc111("Al", size=(2, 2, 3), vacuum=5.0),
    "graphene": lambda: build.graphene(size=(2, 2, 1)),
    "mx2": lambda: build.mx2(size=(2, 2, 1)),
    "nanotube": lambda: build.nanotube(3, 3, length=2),
}


@pytest.fixture(params=ASE_STRUCTURES, ids=str)
def ase_structure(request):
    atoms = ASE_STRUCTURES[request.param]()
    atoms.rattle(0.15, seed=4)
    return atoms


def test_ase_structures_as_ase_gives_them_have_ases_distances(ase_structure):
    atoms = ase_structure
    i, j = qv.pair_indices(len(atoms))
    D = atoms.get_all_distances(mic=True, vector=True)[i, j]  # R[j] - R[i], minimum images
    r = np.linalg.norm(D, axis=1)
    options = {"cell": atoms.cell.array, "pbc": atoms.pbc}
    np.testing.assert_allclose(qv.inverse_distances(atoms.positions, **options), 1 / r, rtol=1e-12)
    # The exhaustive search over the periodic vectors agrees (a zero vector adds no image).
    d = atoms.positions[i] - atoms.positions[j]
    np.testing.assert_allclose(r, image_lengths(d, atoms.cell.array, atoms.pbc, reach=3)[:, 0])
    # The gradient of g . x from ASE's image vectors: atom i's term of pair k is g[k] D / r³.
    g = np.random.default_rng(5).normal(size=len(i))
    terms = g[:, None] * D / r[:, None] ** 3
    expected = np.zeros_like(atoms.positions)
    np.add.at(expected, i, terms)
    np.add.at(expected, j, -terms)
    np.testing.assert_allclose(
        qv.inverse_distances_vjp(atoms.positions, g, **options), expected, rtol=1e-10, atol=1e-12
    )


def test_a_cell_of_zeros_with_no_periodic_axis_is_no_cell():
    water = build.molecule("H2O")
    assert not water.pbc.any() and not water.cell.array.any()
    assert_same_bits(
        qv.inverse_distances(water.positions, cell=water.cell.array, pbc=water.pbc),
        qv.inverse_distances(water.positions),
    )


@pytest.mark.parametrize(
    "aperiodic", [np.zeros(3), np.full(3, np.nan), [1e300, 0.0, 0.0], [3.0, 1.0, 0.0]]
)
def test_an_aperiodic_vector_is_never_read(aperiodic):
    cell = CELLS["triclinic"].copy()
    R = atoms_in(cell, 20, seed=6)
    pbc = (True, False, True)
    expected = qv.inverse_distances(R, cell=cell, pbc=pbc)
    cell[1] = aperiodic
    assert_same_bits(qv.inverse_distances(R, cell=cell, pbc=pbc), expected)


@pytest.mark.parametrize(
    ("cell", "pbc"),
    [
        (np.zeros((3, 3)), (True, False, False)),  # a zero periodic vector
        ([[2.0, 0, 0], [4.0, 0, 0], [0, 0, 0]], (True, True, False)),  # parallel ones
        ([[1.0, 0, 0], [0, 1.0, 0], [1.0, 1.0, 0]], True),  # three in a plane
    ],
)
def test_dependent_periodic_vectors_are_refused(cell, pbc):
    with pytest.raises(ValueError, match="cell must not be singular: its periodic vectors must"):
        qv.inverse_distances(np.zeros((3, 3)), cell=cell, pbc=pbc)
    with pytest.raises(ValueError, match="cell 1 is singular: its periodic vectors must"):
        qv.inverse_distances(np.zeros((2, 3, 3)), cell=np.stack([np.eye(3), cell]), pbc=pbc)


def frame_products(R, cells, g, u, dense=True):
    """Every batch function of frames R with operands g and u under cells (one for all, or
    one per frame), by name."""
    options = {"cell": cells, "pbc": (True, False, True)}
    products = {
        "x": qv.inverse_distances(R, **options),
        "float32 x": qv.inverse_distances(R, dtype=np.float32, **options),
        "pairs": qv.inverse_distance_jacobian(R, **options),
        "vjp": qv.inverse_distances_vjp(R, g, **options),
        "jvp": qv.inverse_distances_jvp(R, u, **options),
        "hvp": qv.inverse_distances_hvp(R, g, u, **options),
    }
    if dense:
        products["dense"] = qv.inverse_distance_jacobian(R, layout="dense", **options)
    return products


# 300 atoms: the products per atom are summed in tiles, over threads.
@pytest.mark.parametrize(("n", "threads"), [(7, None), (300, 1), (300, 5)])
def test_a_cell_per_frame_gives_each_frame_its_own_call(n, threads):
    cells = np.stack([CELLS["cubic"], CELLS["skewed"], 1.3 * CELLS["triclinic"]])
    R = np.stack([atoms_in(cell, n, seed=f) for f, cell in enumerate(cells)])
    rng = np.random.default_rng(7)
    g, u = rng.normal(size=(3, n * (n - 1) // 2)), rng.normal(size=R.shape)
    together = frame_products(R, cells, g, u, dense=n < 100)
    for f in range(3):
        alone = frame_products(R[f], cells[f], g[f], u[f], dense=n < 100)
        for name, result in together.items():
            assert np.array_equal(result[f], alone[name]), (name, f)


def test_a_cell_per_frame_is_checked_frame_by_frame():
    R = np.stack([atoms_in(CELLS["cubic"], 4, seed=8)] * 2)
    with pytest.raises(ValueError, match=r"cell must have shape \(3, 3\) or \(F, 3, 3\) = \(2"):
        qv.inverse_distances(R, cell=np.stack([CELLS["cubic"]] * 3))
    with pytest.raises(ValueError, match=r"cell must have shape \(3, 3\), got \(2, 3, 3\)"):
        qv.inverse_distances(R[0], cell=np.stack([CELLS["cubic"]] * 2))
    R[1, 0] = 2.0**42 * 7.0
    with pytest.raises(ValueError, match=r"\(in frame 1\) are too far"):
        qv.inverse_distances(R, cell=np.stack([CELLS["cubic"]] * 2))
