"""The package's surface: its version, its help, the functions' docstrings and their examples,
and the types mypy sees through the lazy imports."""

import doctest
import importlib.metadata
import inspect
import pathlib
import pydoc
import re

import mypy.api
import numpydoc.validate
import pytest

import quorvane
import quorvane.ase
from quorvane import _api

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_the_version_is_the_one_of_the_cmake_project():
    stated = re.search(
        r"project\(quorvane VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()
    )
    assert quorvane.__version__ == stated[1] == importlib.metadata.version("quorvane")


def test_help_shows_the_functions_and_not_the_lookup_machinery():
    text = pydoc.render_doc(quorvane, renderer=pydoc.plaintext)
    functions = text[text.index("\nFUNCTIONS\n") :]
    for name in quorvane.__all__:
        function = getattr(quorvane, name)
        assert f"\n    {name}{inspect.signature(function)}\n" in functions
        assert function.__doc__.splitlines()[0] in functions
    for machinery in ("__getattr__", "__dir__", "_Package"):
        assert machinery not in text
    assert f"\nVERSION\n    {quorvane.__version__}\n" in text


def test_unknown_names_raise_attribute_error():
    with pytest.raises(AttributeError, match="module 'quorvane' has no attribute 'pairs'"):
        quorvane.pairs  # noqa: B018


DOCUMENTED = [
    quorvane,
    *(getattr(_api, name) for name in quorvane.__all__),
    quorvane.ase.batch_of,
]


@pytest.mark.parametrize("documented", DOCUMENTED, ids=lambda d: d.__name__)
def test_docstrings_follow_numpydoc(documented):
    name = documented.__name__
    if documented is not quorvane:
        name = f"{documented.__module__}.{name}"
    # RT02: a single result may be named, as in NumPy's own docstrings.
    errors = [e for e in numpydoc.validate.validate(name)["errors"] if e[0] != "RT02"]
    assert errors == []


@pytest.mark.parametrize("function", DOCUMENTED[1:], ids=lambda f: f.__name__)
def test_functions_document_what_they_raise(function):
    assert re.search(r"\n    Raises\n    ------\n    \w+Error\n", function.__doc__)


EXAMPLES = [
    test
    for module in (quorvane, _api, quorvane.ase)
    for test in doctest.DocTestFinder().find(module, module.__name__)
    if test.examples
]


@pytest.mark.parametrize("example", EXAMPLES, ids=lambda t: t.name)
def test_docstring_examples_run(example):
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    report = []
    runner.run(example, out=report.append)
    assert runner.failures == 0, "".join(report)


# Each line that mypy must reveal (a pattern of the type it names) or refuse says so at its end.
USE = """
import numpy as np
import quorvane as qv

R = np.zeros((3, 3))
reveal_type(qv.inverse_distances(R, threads=2))  # floating
reveal_type(qv.inverse_distances_jvp(R, R, dtype=np.float32))  # floating
reveal_type(qv.inverse_distance_jacobian(R, layout="dense"))  # floating
reveal_type(qv.pair_offsets([3, 4]))  # signedinteger|int64
reveal_type(qv.pair_indices(3))  # tuple
reveal_type(qv.__version__)  # str
qv.inverse_distance_jacobian(R, layout="csr")  # error
qv.inverse_distances(R, 1e-12)  # error
qv.inverse_distances(R, eps="small")  # error
qv.inverse_distances_vjp(R)  # error
qv.pairs  # error
"""


@pytest.mark.slow
def test_mypy_sees_the_annotated_functions_through_the_lazy_package(tmp_path):
    source = tmp_path / "use.py"
    source.write_text(USE)
    out, _, _ = mypy.api.run(["--strict", "--cache-dir", str(tmp_path / "cache"), str(source)])
    said = {}
    for number, kind, message in re.findall(r"^.*use\.py:(\d+): (\w+): (.*)$", out, re.M):
        said.setdefault(int(number), []).append(f"{kind}: {message}")
    for number, line in enumerate(USE.splitlines(), 1):
        expected = line.partition("  # ")[2]
        messages = said.get(number, [])
        if expected == "error":
            assert any(m.startswith("error: ") for m in messages), line
        elif expected:
            assert len(messages) == 1 and messages[0].startswith("note: Revealed type is"), line
            assert re.search(expected, messages[0]), (line, messages)
        else:
            assert messages == [], line
