"""Inputs shared by the tests of the framework adapters, and an independent reference for them.

The reference builds every pair's difference as R[i] - R[j] + shift, with the lattice shift of
the minimum image found by ASE: written in any framework, it is differentiable like the real
thing (the shift is constant away from image switches).
"""

import pathlib

import numpy as np
from ase.geometry import find_mic

MOLECULES = pathlib.Path(__file__).resolve().parent.parent / "examples" / "molecules"


def read_xyz(name):
    return np.loadtxt(MOLECULES / f"{name}.xyz", skiprows=2, usecols=(1, 2, 3), ndmin=2)


def separated_atoms(n, seed, box=4.0, closest=0.9):
    """n random atoms in a box, no two closer than ``closest``, so finite differences are tame."""
    rng = np.random.default_rng(seed)
    atoms = []
    while len(atoms) < n:
        candidate = rng.uniform(0, box, 3)
        if all(np.linalg.norm(candidate - a) > closest for a in atoms):
            atoms.append(candidate)
    return np.array(atoms)


TRICLINIC = np.array([[4.0, 0.0, 0.0], [1.3, 4.4, 0.0], [-0.8, 0.9, 4.7]])
# The non-periodic vector is orthogonal to the periodic ones, where find_mic is exact.
SLAB = np.array([[4.0, 0.0, 0.0], [1.1, 4.2, 0.0], [0.0, 0.0, 6.0]])

# name: (R, options); every option is one of the adapters' keyword arguments.
CASES = {
    "water": (read_xyz("water"), {}),
    "cluster": (separated_atoms(6, seed=1), {}),
    "frames": (np.stack([separated_atoms(5, seed=s) for s in range(3)]), {}),
    "ragged": (separated_atoms(8, seed=2), {"counts": np.array([4, 0, 1, 3])}),
    "triclinic": (separated_atoms(5, seed=3, box=7.0), {"cell": TRICLINIC, "pbc": True}),
    "slab": (separated_atoms(5, seed=4, box=7.0), {"cell": SLAB, "pbc": [True, True, False]}),
}

# pbc values that the core refuses, and ones it takes (integers 0 and 1 count as bools).
REFUSED_PBC = [["False", "", "x"], [2, 0, 0], [1.0, 0.0, 1.0], [True, False], [True]]
ACCEPTED_PBC = [1, [1, 0, 1], np.array([True, False, True]), np.int8(0)]

# Atom counts whose pairs do not fit in int64; with the first, a sum in int64 wraps to 2.
TOO_MANY_PAIRS = [[2**62] * 8 + [2], [2**33], [2**32, 2**32]]


def raised(call):
    """The exception that call() raises, as its repr: its type and message."""
    try:
        call()
    except Exception as error:
        return repr(error)
    raise AssertionError(f"{call} raised nothing")


def pair_geometry(R, options):
    """(i, j, shift): pair k's minimum-image difference is R[..., i, :] - R[..., j, :] + shift."""
    counts = options.get("counts")
    if counts is None:
        i, j = np.triu_indices(R.shape[-2], 1)
    else:
        starts = np.cumsum(counts) - counts
        pairs = [np.triu_indices(n, 1) for n in counts]
        i = np.concatenate([p[0] + s for p, s in zip(pairs, starts)]).astype(int)
        j = np.concatenate([p[1] + s for p, s in zip(pairs, starts)]).astype(int)
    d = R[..., i, :] - R[..., j, :]
    if options.get("cell") is None:
        return i, j, np.zeros_like(d)
    pbc = np.broadcast_to(options.get("pbc", True), 3)
    mic = find_mic(d.reshape(-1, 3), options["cell"], pbc)[0].reshape(d.shape)
    return i, j, mic - d


def reference_x(R, options):
    i, j, shift = pair_geometry(R, options)
    return 1.0 / np.linalg.norm(R[..., i, :] - R[..., j, :] + shift, axis=-1)


def counted(calls, name, function):
    """function, appending name to calls each time it is called."""

    def call(*args, **kwargs):
        calls.append(name)
        return function(*args, **kwargs)

    return call
