import os
import pathlib

import numpy as np
import pytest

from quorvane import invdist_repr

upper = invdist_repr.inverse_distance_upper
upper_and_jacobian = invdist_repr.inverse_distance_upper_and_jacobian

# Set by scripts/python-sanitized: the extension runs under AddressSanitizer,
# whose quarantine of freed memory makes resident memory no measure of leaks.
UNDER_SANITIZERS = os.environ.get("QV_UNDER_SANITIZERS") == "1"

MOLECULES = pathlib.Path(__file__).resolve().parent.parent / "examples" / "molecules"


def random_frames(frames, n, seed=0):
    return np.random.default_rng(seed).normal(scale=2.0, size=(frames, n, 3))


def random_coordinates(n, seed=0, scale=3.0):
    return np.random.default_rng(seed).normal(scale=scale, size=(n, 3))


def assert_same_bits(actual, expected):
    """Equal bit for bit, in the same dtype: for floats signed zeros and NaNs
    count. An expected value that is no array takes actual's dtype."""
    actual = np.asarray(actual)
    if not isinstance(expected, np.ndarray):
        expected = np.asarray(expected, dtype=actual.dtype)
    assert actual.shape == expected.shape and actual.dtype == expected.dtype
    if actual.dtype.kind == "f":
        unsigned = np.dtype(f"u{actual.dtype.itemsize}")
        actual, expected = actual.view(unsigned), expected.view(unsigned)
    assert np.array_equal(actual, expected), (actual, expected)


def read_xyz(path):
    return np.loadtxt(path, skiprows=2, usecols=(1, 2, 3), ndmin=2)


@pytest.fixture(params=sorted(p.stem for p in MOLECULES.glob("*.xyz")))
def molecule(request):
    """Coordinates of a real molecular geometry shipped with the examples."""
    return read_xyz(MOLECULES / f"{request.param}.xyz")


# The adapters' tests import their framework first thing: each module is marked with its
# framework and skipped whole where one of the modules it needs is not installed.
FRAMEWORK_TESTS = {
    "test_torch.py": ("torch", ["torch"]),
    "test_jax.py": ("jax", ["jax"]),
    "test_dask.py": ("dask", ["dask", "distributed"]),
}


class FrameworkTests(pytest.Module):
    def collect(self):
        for needed in FRAMEWORK_TESTS[self.path.name][1]:
            pytest.importorskip(needed, reason=f"{self.path.name} needs {needed}")
        return super().collect()


def pytest_pycollect_makemodule(module_path, parent):
    if module_path.name not in FRAMEWORK_TESTS:
        return None
    module = FrameworkTests.from_parent(parent, path=module_path)
    module.add_marker(FRAMEWORK_TESTS[module_path.name][0])
    return module


def numpy_hessian_vector_product(R, g, u, *, eps=1e-12, cell=None, pbc=None, counts=None):
    """∇²(g·x) u with respect to R in NumPy, from the core's x and pairs layout of J: the
    formula the adapters used before the core had inverse_distances_hvp, kept as its oracle.

    Per pair k with G_k = ∂x_k/∂R_i (so ∂x_k/∂R_j = -G_k) and x_k = 1/r_k, differentiating
    G_k = -d_k / r_k³ (d_k = R_i - R_j) along v = u_j - u_i gives x_k³ v - 3 G_k (G_k·v) / x_k,
    g_k times which is atom i's term and its negative atom j's. A floored pair (distance not
    above |eps|) has a constant 1/r³ in G: no second term.
    """
    import quorvane as qv
    from quorvane._api import _pair_atoms

    options = {"eps": eps, "cell": cell, "pbc": pbc}
    if counts is not None:
        options["counts"] = counts
    R = np.asarray(R, dtype=np.float64)
    x = np.asarray(qv.inverse_distances(R, **options), dtype=np.float64)[..., None]
    G = np.asarray(qv.inverse_distance_jacobian(R, layout="pairs", **options), dtype=np.float64)
    i, j = _pair_atoms(R.shape[-2], counts)
    u = np.asarray(u, dtype=np.float64)
    v = u[..., j, :] - u[..., i, :]
    Gv = np.einsum("...c,...c->...", G, v)[..., None]
    x3 = x**3
    unfloored = np.einsum("...c,...c->...", G, G)[..., None] > (eps * x3) ** 2
    with np.errstate(divide="ignore", invalid="ignore"):
        t = np.asarray(g, dtype=np.float64)[..., None] * (
            x3 * v - np.where(unfloored, 3 / x, 0) * Gv * G
        )
    # Scatter +t onto atom i and -t onto atom j of each pair, all frames in one bincount.
    n_atoms = R.shape[-2]
    frame_starts = n_atoms * np.arange(R.size // (3 * n_atoms) if n_atoms else 0)[:, None]
    atoms = (frame_starts + np.concatenate([i, j])).ravel()
    entries = (3 * atoms[:, None] + np.arange(3)).ravel()
    terms = np.concatenate([t, -t], axis=-2).ravel()
    return np.bincount(entries, terms, minlength=R.size).reshape(R.shape)
