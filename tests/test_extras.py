"""The optional frameworks stay optional: the core package imports none of them, and each
adapter imports only its own."""

import subprocess
import sys

import pytest

ADAPTERS = {"torch", "jax", "dask", "distributed"}


@pytest.mark.parametrize(
    "module, forbidden",
    [
        ("quorvane", ADAPTERS | {"zarr", "ase", "tqdm", "matplotlib"}),
        ("quorvane.torch", ADAPTERS - {"torch"}),
        ("quorvane.jax", ADAPTERS - {"jax"}),
        ("quorvane.dask", ADAPTERS - {"dask"}),
    ],
)
def test_importing_loads_no_other_framework(module, forbidden):
    code = f"import sys, {module}\nprint(' '.join({{m.split('.')[0] for m in sys.modules}}))"
    loaded = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True, timeout=120
    ).stdout.split()
    assert not forbidden & set(loaded)
