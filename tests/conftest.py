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
