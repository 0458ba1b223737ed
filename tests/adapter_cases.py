"""Inputs shared by the tests of the framework adapters, and an independent reference for them.

The reference builds every pair's difference as R[i] - R[j] + shift, with the lattice shift of
the minimum image found by ASE: written in any framework, it is differentiable like the real
thing (the shift is constant away from image switches).
"""

import doctest
import pathlib
import re

import numpy as np
import numpydoc.validate
import pytest
from ase.geometry import find_mic

import quorvane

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
    "cell per frame": (
        np.stack([separated_atoms(5, seed=s, box=7.0) for s in range(3)]),
        {"cell": np.stack([TRICLINIC, 1.1 * TRICLINIC, np.diag([4.0, 5.0, 6.0])]), "pbc": True},
    ),
}

# pbc values that the core refuses, and ones it takes (integers 0 and 1 count as bools).
REFUSED_PBC = [["False", "", "x"], [2, 0, 0], [1.0, 0.0, 1.0], [True, False], [True]]
ACCEPTED_PBC = [1, [1, 0, 1], np.array([True, False, True]), np.int8(0)]

# Atom counts whose pairs do not fit in int64; with the first, a sum in int64 wraps to 2.
TOO_MANY_PAIRS = [[2**62] * 8 + [2], [2**33], [2**32, 2**32]]


# Mistakes in the options, each refused by the core: name: (R, options). R is of frames,
# (F, N, 3), which every adapter takes.
FEW_FRAMES = np.stack([separated_atoms(4, seed=s) for s in range(2)])
OPTION_MISTAKES = {
    "eps out of range": (FEW_FRAMES, {"eps": 1e300}),
    "eps NaN": (FEW_FRAMES, {"eps": float("nan")}),
    "eps no number": (FEW_FRAMES, {"eps": "small"}),
    "eps None": (FEW_FRAMES, {"eps": None}),
    "cell of a wrong shape": (FEW_FRAMES, {"cell": np.eye(2)}),
    "cell singular": (FEW_FRAMES, {"cell": np.zeros((3, 3))}),
    "cells of another number of frames": (FEW_FRAMES, {"cell": np.stack([9 * np.eye(3)] * 3)}),
    "a singular cell of one per frame": (FEW_FRAMES, {"cell": [9 * np.eye(3), np.zeros((3, 3))]}),
    "periodic pbc without a cell": (FEW_FRAMES, {"pbc": [True, False, False]}),
    **{f"pbc {pbc!r}": (FEW_FRAMES, {"cell": TRICLINIC, "pbc": pbc}) for pbc in REFUSED_PBC},
}
# Mistakes of R's shape, and of counts and what goes with them.
MOLECULES_R = separated_atoms(8, seed=2)
SHAPE_MISTAKES = {
    "R of two coordinates": (np.zeros((4, 2)), {}),
    "R of frames of frames": (np.zeros((2, 2, 4, 3)), {}),
    "R of one axis": (np.zeros(12), {}),
    "R of frames with counts": (FEW_FRAMES, {"counts": [4, 4]}),
}
COUNTS_MISTAKES = {
    "counts not adding up to len(R)": (MOLECULES_R, {"counts": [4, 3]}),
    "counts two-dimensional": (MOLECULES_R, {"counts": [[4, 4]]}),
    "counts of floats": (MOLECULES_R, {"counts": [4.0, 4.0]}),
    "counts of bools": (MOLECULES_R[:2], {"counts": [True, True]}),
    "counts negative": (MOLECULES_R, {"counts": [4, -1, 5]}),
    "counts with a singular cell": (MOLECULES_R, {"counts": [4, 4], "cell": np.zeros((3, 3))}),
    "counts with eps out of range": (MOLECULES_R, {"counts": [4, 4], "eps": -1e-200}),
}


def core_error(R, options):
    """The exception that quorvane.inverse_distances raises for R and options."""
    try:
        quorvane.inverse_distances(R, **options)
    except Exception as error:
        return error
    raise AssertionError(f"the core takes {options}")


def assert_refused_as_by_the_core(call, R, options):
    """call(R, **options) raises the core's exception for R and options: its class and message."""
    expected = core_error(R, options)
    with pytest.raises(type(expected), match=re.escape(str(expected))) as refused:
        call(R, **options)
    assert refused.type is type(expected)


def assert_documented(function):
    """numpydoc finds nothing amiss in function's docstring, and its examples run."""
    name = f"{function.__module__}.{function.__qualname__}"
    # RT02: a single result may be named, as in NumPy's own docstrings.
    assert [e for e in numpydoc.validate.validate(name)["errors"] if e[0] != "RT02"] == []
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    report = []
    for test in doctest.DocTestFinder().find(function, name):
        runner.run(test, out=report.append)
    assert runner.tries > 0 and runner.failures == 0, "".join(report)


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
    cells = np.broadcast_to(options["cell"], (*d.shape[:-2], 3, 3))  # one per frame
    frames = zip(d.reshape(-1, *d.shape[-2:]), cells.reshape(-1, 3, 3))
    mic = [find_mic(d_frame, cell, pbc)[0] for d_frame, cell in frames]
    return i, j, np.reshape(mic, d.shape) - d


CUBIC = np.diag([4.5, 4.5, 4.5])
# Systems whose cell is differentiated: name: (R, cell as given to the adapter, pbc, counts).
CELL_SYSTEMS = {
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
    "molecules, one cell": (separated_atoms(7, seed=12, box=6.0), TRICLINIC, True, [3, 4]),
    "molecules, a cell each": (
        separated_atoms(7, seed=11, box=6.0),
        np.stack([TRICLINIC, CUBIC]),
        True,
        [4, 3],
    ),
}


def integer_shifts(name):
    """(i, j, n, which) of a cell system: pair k's minimum-image difference is
    R[..., i, :] - R[..., j, :] + n[..., k, :] @ cells[which[k]], with the integers n held fixed
    and cells the system's (3, 3) cells, one or one per molecule."""
    R, cell, pbc, counts = CELL_SYSTEMS[name]
    cells = (np.diag(cell) if cell.ndim == 1 else cell).reshape(-1, 3, 3)
    starts = [0] if counts is None else np.cumsum(counts) - counts
    sizes = [R.shape[-2]] if counts is None else counts
    parts = []
    for f, (start, size) in enumerate(zip(starts, sizes)):
        c = f if len(cells) > 1 else 0  # the molecule's cell
        molecule = R[..., start : start + size, :]
        i, j, shift = pair_geometry(molecule, {"cell": cells[c], "pbc": pbc})
        n = np.rint(shift @ np.linalg.inv(cells[c]))
        parts.append((i + start, j + start, n, np.full(len(i), c)))
    i, j, n, which = zip(*parts)
    return np.concatenate(i), np.concatenate(j), np.concatenate(n, -2), np.concatenate(which)


def reference_x(R, options):
    i, j, shift = pair_geometry(R, options)
    return 1.0 / np.linalg.norm(R[..., i, :] - R[..., j, :] + shift, axis=-1)


def counted(calls, name, function):
    """function, appending name to calls each time it is called."""

    def call(*args, **kwargs):
        calls.append(name)
        return function(*args, **kwargs)

    return call
