"""ASE structures as the batch functions take them.

An ``ase.Atoms`` may be passed as R to every batch function of ``quorvane`` as it is: its
positions, and its cell and pbc where none are given. ``batch_of`` turns one structure or a
list of them into the keyword arguments of one batched call.
"""

from collections.abc import Sequence
from typing import Any

import numpy as np

__all__ = ["batch_of"]


def batch_of(structures: Any) -> dict[str, Any]:
    """The keyword arguments R, cell and pbc (and counts) of one batched call on structures.

    A trajectory of one structure becomes frames with a cell each, as a run at constant
    pressure has them; structures of different sizes become molecules given with counts.
    Every batch function takes the result, ``**batch_of(structures)``.

    Parameters
    ----------
    structures : ase.Atoms or sequence of ase.Atoms
        One structure, or frames of a trajectory, or molecules of different sizes. All of them
        must share their pbc, which the batch functions take once; each keeps its own cell.

    Returns
    -------
    arguments : dict
        For one structure of N atoms, R (N, 3), cell (3, 3) and pbc (3,). For F structures of
        N atoms each, R (F, N, 3) and a cell per frame, (F, 3, 3). For structures of different
        sizes, R (sum(counts), 3), their atom counts as ``counts`` and a cell per molecule,
        (F, 3, 3). Every array is new: the structures are not modified, nor are they changed
        by writing into the arrays.

    Raises
    ------
    TypeError
        If structures is neither an ``ase.Atoms`` nor a sequence of them.
    ValueError
        If the sequence is empty, or the structures' pbc differ.

    See Also
    --------
    quorvane.inverse_distances : Takes the arguments, ``**batch_of(structures)``.

    Examples
    --------
    >>> from ase.build import bulk, molecule
    >>> import quorvane as qv
    >>> from quorvane.ase import batch_of
    >>> water = molecule("H2O")
    >>> qv.inverse_distances(**batch_of([water, water])).shape
    (2, 3)
    >>> arguments = batch_of([molecule("H2O"), molecule("CH4")])
    >>> arguments["counts"], qv.inverse_distances(**arguments).shape
    ([3, 5], (13,))
    >>> crystal = bulk("Cu", cubic=True)
    >>> frames = [crystal, crystal.copy()]
    >>> frames[1].set_cell(crystal.cell * 1.01, scale_atoms=True)
    >>> qv.inverse_distances(**batch_of(frames)).shape
    (2, 6)
    """
    from ase import Atoms

    if isinstance(structures, Atoms):
        return {
            "R": structures.get_positions(),
            "cell": structures.cell.array.copy(),
            "pbc": structures.pbc.copy(),
        }
    if not isinstance(structures, Sequence) or not all(isinstance(a, Atoms) for a in structures):
        kind = type(structures).__name__
        raise TypeError(f"structures must be an ase.Atoms or a sequence of them, got {kind}")
    if not structures:
        raise ValueError("structures must hold at least one ase.Atoms, got none")
    pbc = structures[0].pbc
    for f, atoms in enumerate(structures):
        if not np.array_equal(atoms.pbc, pbc):
            raise ValueError(
                f"structures must share their pbc: structure {f} has {atoms.pbc.tolist()}, "
                f"structure 0 {pbc.tolist()}"
            )
    counts = [len(atoms) for atoms in structures]
    same_size = len(set(counts)) == 1
    join = np.stack if same_size else np.concatenate
    arguments: dict[str, Any] = {
        "R": join([atoms.positions for atoms in structures]),
        "cell": np.stack([atoms.cell.array for atoms in structures]),
        "pbc": pbc.copy(),
    }
    if not same_size:
        arguments["counts"] = counts
    return arguments
