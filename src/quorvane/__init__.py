"""Inverse-distance molecular descriptors and their Jacobians.

The compiled module lives in ``quorvane.invdist_repr``::

    from quorvane import invdist_repr

Batches of frames, the Jacobian's compact layouts and its products with
vectors are functions of the package itself: ``inverse_distances``,
``inverse_distances_vjp``, ``inverse_distances_jvp``,
``inverse_distance_jacobian``, ``pair_indices`` and, for molecules of
different sizes in one call, ``pair_offsets``.
"""

_BATCH_FUNCTIONS = (
    "inverse_distances",
    "inverse_distances_vjp",
    "inverse_distances_jvp",
    "inverse_distance_jacobian",
    "pair_indices",
    "pair_offsets",
)
__all__ = list(_BATCH_FUNCTIONS)


def __getattr__(name):
    # Imported on first use: importing invdist_repr alone does not load NumPy.
    if name in _BATCH_FUNCTIONS:
        from quorvane import _api

        function = globals()[name] = getattr(_api, name)
        return function
    raise AttributeError(f"module 'quorvane' has no attribute {name!r}")


def __dir__():
    return sorted([*globals(), *_BATCH_FUNCTIONS])
