"""The optional frameworks stay optional: the core package imports none of them."""

import subprocess
import sys

import pytest

FRAMEWORKS = ["torch", "jax", "dask", "distributed", "zarr", "ase", "tqdm", "matplotlib"]


@pytest.mark.parametrize(
    "module, allowed",
    [
        ("quorvane", set()),
        ("quorvane.torch", {"torch"}),
        ("quorvane.jax", {"jax"}),
        ("quorvane.dask", {"dask"}),
    ],
)
def test_importing_loads_no_other_framework(module, allowed):
    code = (
        f"import sys, {module}\nprint(' '.join(sorted({{m.split('.')[0] for m in sys.modules}})))"
    )
    loaded = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True, timeout=120
    ).stdout.split()
    assert set(FRAMEWORKS) & set(loaded) == allowed
