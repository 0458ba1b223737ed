"""What the framework adapters share: keyword arguments for the core, batching of mapped axes
onto the frames of one call, and the second derivatives that the core does not provide."""

import math

import numpy as np

import quorvane as qv


def core_options(eps, cell, pbc, counts):
    """Keyword arguments for the core functions; counts only when given."""
    options = {"eps": eps, "cell": cell, "pbc": pbc}
    if counts is not None:
        options["counts"] = counts
    return options


def merge_frames(arrays, ranks, ragged):
    """Join the leading axes of NumPy arrays or tensors into the frame axis of one batched call.

    ranks: the number of trailing axes of one frame of each array ((N, 3): 2, (M,): 1). With
    ``ragged`` (counts given) the leading axes join the molecule axis instead: the caller
    repeats counts once per leading index. Returns the merged arrays and the leading shape.
    """
    leading = tuple(arrays[0].shape[: arrays[0].ndim - ranks[0]])
    merged = []
    for a, rank in zip(arrays, ranks):
        split = a.ndim - rank + (1 if ragged else 0)
        merged.append(a.reshape(math.prod(a.shape[:split]), *a.shape[split:]))
    return merged, leading


def split_frames(out, leading, ragged):
    """Undo merge_frames on a result: give it the leading axes back."""
    if ragged:
        per_index = out.shape[0] // max(math.prod(leading), 1)
        return out.reshape(*leading, per_index, *out.shape[1:])
    return out.reshape(*leading, *out.shape[1:])


def pair_atoms(n_atoms, counts):
    """Atom indices (i, j) of every pair, in the order of x (molecules one after another)."""
    if counts is None:
        return qv.pair_indices(n_atoms)
    counts = np.asarray(counts, dtype=np.int64)
    starts = np.cumsum(counts) - counts
    pairs = [qv.pair_indices(int(n)) for n in counts]
    i = np.concatenate([p[0] + s for p, s in zip(pairs, starts)] + [np.zeros(0, np.int64)])
    j = np.concatenate([p[1] + s for p, s in zip(pairs, starts)] + [np.zeros(0, np.int64)])
    return i, j


def hessian_vector_product(R, g, u, *, eps=1e-12, cell=None, pbc=None, counts=None):
    """∇²(g·x) u with respect to R: float64 of R's shape, (N, 3), (F, N, 3) or ragged.

    The double backward of the adapters needs it. Per pair k with G_k = ∂x_k/∂R_i (so
    ∂x_k/∂R_j = -G_k) and x_k = 1/r_k, differentiating G_k = d_k / r_k³ (d_k = R_i - R_j) along
    v gives x_k³ v - 3 G_k (G_k·v) / x_k. A slow path: the pairs layout of the Jacobian from
    the core, then NumPy arithmetic over the pairs.
    """
    options = core_options(eps, cell, pbc, counts)
    R = np.asarray(R, dtype=np.float64)
    x = np.asarray(qv.inverse_distances(R, **options), dtype=np.float64)[..., None]
    G = np.asarray(qv.inverse_distance_jacobian(R, layout="pairs", **options), dtype=np.float64)
    i, j = pair_atoms(R.shape[-2], counts)
    u = np.asarray(u, dtype=np.float64)
    v = u[..., j, :] - u[..., i, :]
    Gv = np.einsum("...c,...c->...", G, v)[..., None]
    # A floored pair (distance not above |eps|) has a constant 1/r³ in G: no second term.
    x3 = x**3
    unfloored = np.einsum("...c,...c->...", G, G)[..., None] > (eps * x3) ** 2
    t = np.asarray(g, dtype=np.float64)[..., None] * (
        x3 * v - np.where(unfloored, 3 / x, 0) * Gv * G
    )
    # Scatter +t onto atom i and -t onto atom j of each pair, all frames in one bincount.
    n_atoms = R.shape[-2]
    frame_starts = n_atoms * np.arange(R.size // (3 * n_atoms))[:, None]
    atoms = (frame_starts + np.concatenate([i, j])).ravel()
    entries = (3 * atoms[:, None] + np.arange(3)).ravel()
    terms = np.concatenate([t, -t], axis=-2).ravel()
    return np.bincount(entries, terms, minlength=R.size).reshape(R.shape)
