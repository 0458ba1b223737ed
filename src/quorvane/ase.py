"""ASE for the inverse-distance descriptor: structures as the batch functions take them, and a
calculator of energy, forces and stress from a model of x.

An ``ase.Atoms`` may be passed as R to every batch function of ``quorvane`` as it is: its
positions, and its cell and pbc where none are given. ``batch_of`` turns one structure or a
list of them into the keyword arguments of one batched call.

``InverseDistanceCalculator(model)`` gives ASE's ``energy``, ``free_energy``, ``forces`` and,
for periodic systems, ``stress`` of an energy E(x) of the inverse distances, with each pair's
minimum image where the atoms are periodic: the forces through the VJP, the stress through the
derivative under a strain, both of one native call.

Needs ASE: pip install ".[examples]"
"""

import sys
from collections.abc import Callable, Sequence
from typing import Any, SupportsIndex

import numpy as np
from ase import Atoms
from ase.calculators.calculator import Calculator, PropertyNotImplementedError, all_changes
from ase.stress import full_3x3_to_voigt_6_stress
from numpy.typing import ArrayLike, NDArray

import quorvane as qv
from quorvane._api import EPS

__all__ = ["InverseDistanceCalculator", "batch_of"]

EnergyModel = Callable[[NDArray[np.float64]], tuple[float, ArrayLike]]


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
    positions = [atoms.positions for atoms in structures]
    arguments: dict[str, Any] = {
        "R": np.stack(positions) if same_size else np.concatenate(positions),
        "cell": np.stack([atoms.cell.array for atoms in structures]),
        "pbc": pbc.copy(),
    }
    if not same_size:
        arguments["counts"] = counts
    return arguments


class InverseDistanceCalculator(Calculator):  # type: ignore[misc]
    """An ASE calculator of an energy E(x) of the inverse distances x of the atoms.

    Parameters
    ----------
    model : callable or torch.nn.Module
        The energy: a callable taking x (float64, shape (M,), in pair order) and returning
        ``(energy, dE_dx)``, a float and an array of x's shape; or a PyTorch module mapping x
        (a tensor of the module's floating dtype, float64 for one without parameters) to the
        energy, a tensor of one element, whose gradient autograd takes. In eV, with x in 1/Å.
    eps : float, default 1e-12
        The distance floor, in Å, as in ``quorvane.inverse_distances``.
    threads : int, optional
        How many threads the descriptor and its derivatives compute on; default: as many as
        this process may run on.
    **kwargs
        Passed on to ``ase.calculators.calculator.Calculator``.

    Raises
    ------
    TypeError
        If model is not callable.

    Notes
    -----
    With dE/dx = g, the forces are ``-inverse_distances_vjp(R, g)`` and the stress, for atoms
    periodic along some axis, is W / V in ASE's sign and Voigt order (xx, yy, zz, yz, xz, xy),
    W the derivative of E when positions and cell are strained together
    (``inverse_distances_cell_vjp``) and V the cell's volume. Atoms periodic along no axis
    have no stress, nor have atoms whose cell has a zero vector (ASE's 2-D and 1-D builders): asking
    for it raises ``PropertyNotImplementedError``.

    Examples
    --------
    >>> import numpy as np
    >>> from ase.build import molecule
    >>> from quorvane.ase import InverseDistanceCalculator
    >>> atoms = molecule("H2O")
    >>> atoms.calc = InverseDistanceCalculator(lambda x: (x.sum(), np.ones_like(x)))
    >>> round(atoms.get_potential_energy(), 6)
    2.720013
    >>> atoms.get_forces().shape
    (3, 3)
    """

    implemented_properties = ["energy", "free_energy", "forces", "stress"]

    def __init__(
        self,
        model: "EnergyModel | Any",
        *,
        eps: float = EPS,
        threads: SupportsIndex | None = None,
        **kwargs: Any,
    ) -> None:
        if not callable(model):
            raise TypeError(f"model must be callable, got {type(model).__name__}")
        super().__init__(**kwargs)
        self.model = model
        self.eps, self.threads = eps, threads

    def calculate(
        self,
        atoms: Any = None,
        properties: Any = ("energy",),
        system_changes: Any = all_changes,
    ) -> None:
        super().calculate(atoms, properties, system_changes)
        periodic = bool(self.atoms.pbc.any())
        if "stress" in properties and not periodic:
            raise PropertyNotImplementedError("stress: the atoms are periodic along no axis")
        # A stress needs a volume: a zero cell vector along an aperiodic axis (ASE's 2-D and 1-D
        # builders) leaves the cell none.
        has_volume = periodic and self.atoms.cell.rank == 3
        if "stress" in properties and not has_volume:
            raise PropertyNotImplementedError("stress: the cell has no volume (a zero cell vector)")
        R = self.atoms.positions
        options: dict[str, Any] = {"eps": self.eps, "threads": self.threads}
        if periodic:
            options.update(cell=self.atoms.cell.array, pbc=self.atoms.pbc)
        energy, dE_dx = _energy_and_gradient(self.model, qv.inverse_distances(R, **options))
        vjp, _, virial = qv.inverse_distances_cell_vjp(R, dE_dx, **options)
        self.results = {"energy": energy, "free_energy": energy, "forces": -vjp}
        if has_volume:
            stress = virial / self.atoms.get_volume()
            self.results["stress"] = full_3x3_to_voigt_6_stress(stress)


def _energy_and_gradient(
    model: Any, x: NDArray[np.floating[Any]]
) -> tuple[float, NDArray[np.float64]]:
    """E(x) and dE/dx, float64, of a callable or of a PyTorch module."""
    torch = _torch_if_module(model)
    if torch is None:
        energy, gradient = model(x)
        gradient = np.asarray(gradient, dtype=np.float64)
        if gradient.shape != x.shape:
            raise ValueError(
                f"model: dE_dx must have the shape of x {x.shape}, got {gradient.shape}"
            )
        return float(energy), gradient
    dtype = next((p.dtype for p in model.parameters() if p.is_floating_point()), torch.float64)
    x_tensor = torch.tensor(x, dtype=dtype, requires_grad=True)
    with torch.enable_grad():
        energy = model(x_tensor)
        if energy.numel() != 1:
            raise ValueError(f"model must return one energy, got shape {tuple(energy.shape)}")
        (gradient,) = torch.autograd.grad(energy.sum(), x_tensor)
    return float(energy.detach().sum()), gradient.detach().numpy().astype(np.float64)


def _torch_if_module(model: Any) -> Any:
    """PyTorch, when model is one of its modules (PyTorch is imported only if loaded already)."""
    torch = sys.modules.get("torch")
    if torch is not None and isinstance(model, torch.nn.Module):
        return torch
    return None
