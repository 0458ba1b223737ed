"""Inverse-distance descriptors of molecular geometries and their Jacobian.

For the N atoms of a geometry, x holds the inverse distance 1 / norm(R[i] - R[j])
of each of the M = N (N - 1) / 2 pairs (i, j), i < j, row by row over the
strict upper triangle (``pair_indices(N)``), and the Jacobian
J[3a + c, k] = dx[k] / dR[a, c] holds its derivatives.

The functions, loaded on first use (importing the package loads no NumPy):

inverse_distances
    x of one frame, of many frames or of molecules of different sizes.
inverse_distances_vjp
    ``J @ g``, the gradient of g . x, without J.
inverse_distances_jvp
    ``J.T @ dR.ravel()``, the derivative of x along dR, without J.
inverse_distances_hvp
    The Hessian of g . x times u, without the Hessian or J.
inverse_distance_jacobian
    J in the ``"pairs"``, ``"sparse"`` or ``"dense"`` layout.
pair_indices
    The atoms (i, j) of each pair.
pair_offsets
    Where each molecule's pairs start, for molecules given with ``counts``.

See Also
--------
quorvane.invdist_repr : The compiled module: x and the dense J of one frame.
quorvane.torch, quorvane.jax, quorvane.dask : These functions for PyTorch, JAX and Dask.
quorvane.ase : ASE structures, trajectories and sets of molecules as one batched call.

Notes
-----
R is one frame (N, 3) or F frames (F, N, 3), in any length unit, and results
follow the frames the same way: x is in the inverse of that unit, J in the
inverse of its square. Molecules of different sizes go in one call with
``counts``: R (sum(counts), 3) holds them one after another, and results are
their results concatenated, molecule f's pairs from ``pair_offsets(counts)[f]``
on.

Periodic cells follow ASE: ``cell`` holds the lattice vectors as rows (or the
three lengths of an orthorhombic box), in R's unit, and ``pbc`` is a bool or
three bools, all True when only a cell is given; F frames may have a cell
each, (F, 3, 3). Only the periodic vectors are read, so a cell as ASE gives it
(zero along aperiodic axes) is taken as it is, and so is an ``ase.Atoms`` as R.
Each pair then takes its minimum image, and derivatives are those of that
image. A NaN coordinate gives NaN in every result it enters.

Examples
--------
Two molecules of different sizes in one call, and the forces of the energy
sum(x) on their atoms:

>>> import numpy as np
>>> import quorvane as qv
>>> water = np.array([[0.0, 0.0, 0.0], [0.96, 0.0, 0.0], [-0.24, 0.93, 0.0]])
>>> pair = np.array([[0.0, 0.0, 0.0], [0.0, 0.0, 1.1]])
>>> R = np.concatenate([water, pair])
>>> x = qv.inverse_distances(R, counts=[3, 2])
>>> offsets = qv.pair_offsets([3, 2])
>>> offsets
array([0, 3, 4])
>>> np.array_equal(x[offsets[0] : offsets[1]], qv.inverse_distances(water))
True
>>> forces = -qv.inverse_distances_vjp(R, np.ones_like(x), counts=[3, 2])
>>> forces.shape
(5, 3)
"""

import sys
import types
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from quorvane._api import (
        inverse_distance_jacobian,
        inverse_distances,
        inverse_distances_hvp,
        inverse_distances_jvp,
        inverse_distances_vjp,
        pair_indices,
        pair_offsets,
    )

    __version__: str

__all__ = [
    "inverse_distances",
    "inverse_distances_vjp",
    "inverse_distances_jvp",
    "inverse_distances_hvp",
    "inverse_distance_jacobian",
    "pair_indices",
    "pair_offsets",
]


class _Package(types.ModuleType):
    """The package, whose functions and version are looked up on first use. As
    methods of the module's class, these hooks stay out of help(quorvane)."""

    def __getattr__(self, name: str) -> object:
        if name in __all__:
            from quorvane import _api

            value = getattr(_api, name)
        elif name == "__version__":
            from importlib.metadata import version

            value = version(__name__)  # from CMakeLists.txt's project() line
        else:
            raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
        setattr(self, name, value)
        return value

    def __dir__(self) -> list[str]:
        return sorted({*vars(self), *__all__, "__version__"})


sys.modules[__name__].__class__ = _Package
