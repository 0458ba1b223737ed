"""The module's surface: docstrings, registration, import behaviour, packaging."""

import glob
import importlib
import os
import shutil
import subprocess
import sys

import pytest

from quorvane import invdist_repr

FUNCTIONS = [
    "num_pairs",
    "pair_to_index",
    "inverse_distance_upper",
    "inverse_distance_upper_and_jacobian",
]

DOCS = {
    "num_pairs": "num_pairs(arg0: typing.SupportsInt | typing.SupportsIndex) -> int\n",
    "pair_to_index": (
        "pair_to_index(i: typing.SupportsInt | typing.SupportsIndex, "
        "j: typing.SupportsInt | typing.SupportsIndex, "
        "N: typing.SupportsInt | typing.SupportsIndex) -> int\n"
        "\n"
        "Map pair (i,j) with i<j to linear index in upper triangle.\n"
    ),
    "inverse_distance_upper": (
        "inverse_distance_upper(R: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], "
        "eps: typing.SupportsFloat | typing.SupportsIndex = 1e-12) "
        "-> numpy.typing.NDArray[numpy.float64]\n"
        "\n"
        "Return x (M,), the strict upper-triangle inverse distances.\n"
    ),
    "inverse_distance_upper_and_jacobian": (
        "inverse_distance_upper_and_jacobian(R: typing.Annotated[numpy.typing.ArrayLike, "
        "numpy.float64], eps: typing.SupportsFloat | typing.SupportsIndex = 1e-12) -> tuple\n"
        "\n"
        "Return (x, J) where x is (M,) upper-triangle and J is (3N, M).\n"
    ),
}


def test_module_docstring():
    assert invdist_repr.__doc__ == "Inverse distance representation and Jacobians"


def test_functions_registered_in_order_and_nothing_else():
    public = [name for name in vars(invdist_repr) if not name.startswith("__")]
    assert public == FUNCTIONS


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_doc_and_module(name):
    function = getattr(invdist_repr, name)
    assert function.__doc__ == DOCS[name]
    assert function.__module__ == invdist_repr.__name__ == "quorvane.invdist_repr"


def test_reimport_returns_the_cached_module():
    before = invdist_repr
    del sys.modules["quorvane.invdist_repr"]
    again = importlib.import_module("quorvane.invdist_repr")
    assert again is before
    assert again.num_pairs is before.num_pairs


def run_python(interpreter, code):
    return subprocess.run(
        [interpreter, "-c", code], capture_output=True, text=True, check=True, timeout=60
    ).stdout


def test_import_does_not_import_numpy():
    code = "import sys\nfrom quorvane import invdist_repr\nprint('numpy' in sys.modules)"
    assert run_python(sys.executable, code).strip() == "False"


def other_interpreters():
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    found = {}
    for minor in ("3.11", "3.13"):
        paths = sorted(
            glob.glob(os.path.join(root, "versions", minor + "*", "bin", "python" + minor))
        )
        found[minor] = paths[-1] if paths else None
    return found


@pytest.mark.parametrize("minor", ["3.11", "3.13"])
def test_other_interpreter_versions_are_refused(minor):
    interpreter = other_interpreters()[minor]
    if interpreter is None:
        pytest.skip(f"no CPython {minor} under pyenv")
    code = f"""
import importlib.machinery, importlib.util, sys
path = {invdist_repr.__file__!r}
loader = importlib.machinery.ExtensionFileLoader("invdist_repr", path)
spec = importlib.util.spec_from_file_location("invdist_repr", path, loader=loader)
try:
    importlib.util.module_from_spec(spec)
except ImportError as error:
    print(repr(str(error)))
    print(repr(sys.version))
"""
    message, version = (eval(line) for line in run_python(interpreter, code).splitlines())
    assert version.startswith(minor)
    assert message == (
        "Python version mismatch: module was compiled for Python 3.12, "
        f"but the interpreter version is incompatible: {version}."
    )


def binutils(tool, *args):
    if shutil.which(tool) is None:
        pytest.skip(f"{tool} not installed")
    return subprocess.run(
        [tool, *args, invdist_repr.__file__], capture_output=True, text=True, check=True
    ).stdout


def test_shared_object_exports_the_native_functions():
    exported = binutils("nm", "-DC", "--defined-only")
    for signature in [
        "qv::invdist::num_pairs(unsigned long)",
        "qv::invdist::pair_to_index(unsigned long, unsigned long, unsigned long)",
        "qv::invdist::inverse_distance_upper(double const*, unsigned long, double, double*)",
        "qv::invdist::inverse_distance_upper_and_jacobian"
        "(double const*, unsigned long, double, double*, double*)",
    ]:
        assert f" T {signature}\n" in exported


def test_shared_object_search_path_and_libraries():
    dynamic = binutils("readelf", "-d")
    assert "Library runpath: [$ORIGIN/../quorvane.libs]" in dynamic
    needed = [line for line in dynamic.splitlines() if "(NEEDED)" in line]
    assert not [line for line in needed if "blas" in line or "gomp" in line]
