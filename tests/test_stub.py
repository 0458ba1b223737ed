"""The type stub shipped with the package must describe the built module."""

import ast
import pathlib
import subprocess
import sys

import pytest

import quorvane
from quorvane import invdist_repr

# Beside the package's Python files: in site-packages, or in src/ for an
# editable install.
STUB = pathlib.Path(quorvane.__file__).with_name("invdist_repr.pyi")


def test_stub_and_marker_are_installed():
    assert STUB.is_file()
    assert STUB.with_name("py.typed").is_file()


def test_stubtest_finds_no_difference():
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "quorvane.invdist_repr"],
        capture_output=True,
        text=True,
        cwd=pathlib.Path(STUB).anchor,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def parameters(function):
    arguments = function.args
    names = [a.arg for a in arguments.posonlyargs + arguments.args]
    annotations = [ast.unparse(a.annotation) for a in arguments.posonlyargs + arguments.args]
    defaults = [ast.unparse(d) for d in arguments.defaults]
    return names, annotations, defaults


STUBBED = {
    node.name: node
    for node in ast.parse(STUB.read_text()).body
    if isinstance(node, ast.FunctionDef)
}


# pybind11 functions carry no introspectable signature, so stubtest cannot
# compare parameters: compare them with the signature line of each __doc__.
@pytest.mark.parametrize(
    "name",
    ["num_pairs", "pair_to_index", "inverse_distance_upper", "inverse_distance_upper_and_jacobian"],
)
def test_stub_signatures_match_the_runtime_signature_lines(name):
    runtime_line = getattr(invdist_repr, name).__doc__.splitlines()[0]
    runtime = ast.parse(f"def {runtime_line}: ...").body[0]
    stub = STUBBED[name]
    assert parameters(stub) == parameters(runtime)
    # The stub may only refine the runtime's bare result type (tuple -> tuple[...]).
    stub_result, runtime_result = ast.unparse(stub.returns), ast.unparse(runtime.returns)
    assert stub_result == runtime_result or stub_result.startswith(runtime_result + "[")
    docstring = getattr(invdist_repr, name).__doc__.split("\n\n", 1)[1:]
    assert ast.get_docstring(stub) == (docstring[0].strip() if docstring else None)
