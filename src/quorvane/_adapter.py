"""What the framework adapters share: the check of their options, and batching of mapped axes
onto the frames of one call."""

import functools
import math
from collections.abc import Sequence
from typing import Any, SupportsFloat, SupportsIndex

import numpy as np
from numpy.typing import ArrayLike, DTypeLike

from quorvane import _api


def check_options(
    shape: Sequence[int],
    *,
    eps: SupportsFloat,
    cell: ArrayLike | None,
    pbc: ArrayLike | None,
    counts: ArrayLike | None,
    dtype: DTypeLike = np.float64,
    threads: SupportsIndex | None = None,
) -> None:
    """Refuse what the core would refuse of coordinates of this shape with these options, with
    the core's exception and message, before anything is computed.

    The core checks the options on no frames (on frames of no atoms, as many as R has, for
    cells given one per frame), or with counts on molecules of no atoms (as many as counts has,
    for cells given one per molecule), and counts with ``pair_offsets``. Where it
    refuses R's shape of frames, it says so of zeros of that shape, which it refuses before
    reading them (and untouched zeros take no memory). R's shape with counts, which molecules
    of no atoms cannot carry, is checked here in the core's words.
    """
    plain = counts is None and cell is None and pbc is None
    if plain and type(eps) is float and (threads is None or type(threads) is int):
        _check_frames(tuple(shape), eps, np.dtype(dtype), threads)
        return
    options: dict[str, Any] = {
        "eps": eps,
        "cell": cell,
        "pbc": pbc,
        "dtype": dtype,
        "threads": threads,
    }
    if counts is None:
        _check_frames_with(shape, options)
        return
    _api.pair_offsets(counts)  # counts refused, or more pairs than fit in int64
    n = np.asarray(counts)
    if len(shape) != 2 or shape[1] != 3:
        raise ValueError(f"R must have shape (N, 3) with counts, got {tuple(shape)}")
    if shape[0] != n.sum():
        raise ValueError(f"counts must add up to len(R) = {shape[0]}, got {int(n.sum())}")
    _api.inverse_distances(np.zeros((0, 3)), counts=np.zeros(n.shape, np.int64), **options)


def _check_frames_with(shape: Sequence[int], options: dict[str, Any]) -> None:
    frames = (0, *shape[1:]) if len(shape) > 2 else (0, *shape)
    cell = options.get("cell")
    if len(shape) == 3 and cell is not None and np.ndim(cell) == 3:
        frames = (shape[0], 0, 3)  # a cell per frame: as many frames, of no atoms
    try:
        _api.inverse_distances(np.zeros(frames), **options)
    except Exception:
        _api.inverse_distances(np.zeros(shape), **options)
        raise


# The options of a training loop repeat call after call: checked once (a refusal is not kept).
@functools.lru_cache(maxsize=256)
def _check_frames(
    shape: tuple[int, ...], eps: float, dtype: DTypeLike, threads: SupportsIndex | None
) -> None:
    _check_frames_with(shape, {"eps": eps, "dtype": dtype, "threads": threads})


def merge_frames(
    arrays: Sequence[Any], ranks: Sequence[int], ragged: bool
) -> tuple[list[Any], tuple[int, ...]]:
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


def split_frames(out: Any, leading: tuple[int, ...], ragged: bool) -> Any:
    """Undo merge_frames on a result: give it the leading axes back."""
    if ragged:
        per_index = out.shape[0] // max(math.prod(leading), 1)
        return out.reshape(*leading, per_index, *out.shape[1:])
    return out.reshape(*leading, *out.shape[1:])
