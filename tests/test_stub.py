"""The type stubs shipped with the package must describe the built modules."""

import ast
import pathlib
import subprocess
import sys

import pytest

import quorvane
from quorvane import _batch, invdist_repr

# Beside the package's Python files: in site-packages, or in src/ for an
# editable install.
PACKAGE = pathlib.Path(quorvane.__file__).parent
MODULES = {"invdist_repr": invdist_repr, "_batch": _batch}


def stub_path(module_name):
    return PACKAGE / f"{module_name}.pyi"


@pytest.mark.parametrize("module_name", MODULES)
def test_stub_and_marker_are_installed(module_name):
    assert stub_path(module_name).is_file()
    assert (PACKAGE / "py.typed").is_file()


@pytest.mark.slow
def test_stubtest_finds_no_difference():
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", *(f"quorvane.{name}" for name in MODULES)],
        capture_output=True,
        text=True,
        cwd=PACKAGE.anchor,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def parameters(function):
    arguments = function.args
    names = [a.arg for a in arguments.posonlyargs + arguments.args]
    annotations = [ast.unparse(a.annotation) for a in arguments.posonlyargs + arguments.args]
    defaults = [ast.unparse(d) for d in arguments.defaults]
    return names, annotations, defaults


def stubbed(module_name):
    return {
        node.name: node
        for node in ast.parse(stub_path(module_name).read_text()).body
        if isinstance(node, ast.FunctionDef)
    }


FUNCTIONS = [
    (module_name, name)
    for module_name, module in MODULES.items()
    for name in vars(module)
    if not name.startswith("__")
]


# pybind11 functions carry no introspectable signature, so stubtest cannot
# compare parameters: compare them with the signature line of each __doc__.
@pytest.mark.parametrize(("module_name", "name"), FUNCTIONS)
def test_stub_signatures_match_the_runtime_signature_lines(module_name, name):
    function = getattr(MODULES[module_name], name)
    runtime_line = function.__doc__.splitlines()[0]
    runtime = ast.parse(f"def {runtime_line}: ...").body[0]
    stub = stubbed(module_name)[name]
    assert parameters(stub) == parameters(runtime)
    # The stub may only refine the runtime's bare result type (tuple -> tuple[...]).
    stub_result, runtime_result = ast.unparse(stub.returns), ast.unparse(runtime.returns)
    assert stub_result == runtime_result or stub_result.startswith(runtime_result + "[")
    docstring = function.__doc__.split("\n\n", 1)[1:]
    assert ast.get_docstring(stub) == (docstring[0].strip() if docstring else None)
