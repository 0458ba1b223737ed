"""The optional frameworks stay optional: the core package imports none of them, and each
adapter imports only its own."""

import importlib.util
import subprocess
import sys

import pytest

ADAPTERS = {"torch", "jax", "dask", "distributed"}


def adapter(framework):
    """The adapter of one framework, which it needs installed, and what it must not load."""
    missing = importlib.util.find_spec(framework) is None
    return pytest.param(
        f"quorvane.{framework}",
        ADAPTERS - {framework},
        marks=[
            getattr(pytest.mark, framework),
            pytest.mark.skipif(missing, reason=f"{framework} is not installed"),
        ],
        id=framework,
    )


@pytest.mark.parametrize(
    "module, forbidden",
    [
        pytest.param("quorvane", ADAPTERS | {"zarr", "ase", "tqdm", "matplotlib"}, id="quorvane"),
        adapter("torch"),
        adapter("jax"),
        adapter("dask"),
    ],
)
def test_importing_loads_no_other_framework(module, forbidden):
    code = f"import sys, {module}\nprint(' '.join({{m.split('.')[0] for m in sys.modules}}))"
    loaded = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True, timeout=120
    ).stdout.split()
    assert not forbidden & set(loaded)
