"""The code of the documentation's pages runs as written: every ``>>>`` block of docs/ is a
doctest, and a page fails on the first output that differs from the page."""

import doctest
import pathlib
import re

import pytest

DOCS = pathlib.Path(__file__).parent.parent / "docs"
PAGES = sorted(DOCS.rglob("*.rst"))

# The modules a page imports beyond the package and NumPy: without them the page is skipped.
NEEDS = {
    "guide/periodic.rst": ["ase"],
    "guide/torch.rst": ["torch"],
    "guide/jax.rst": ["jax"],
    "guide/dask.rst": ["dask.array", "distributed"],
    "guide/one-molecule.rst": ["scipy"],
    "guide/ragged.rst": ["scipy"],
}
MARKS = {"torch": pytest.mark.torch, "jax": pytest.mark.jax, "dask.array": pytest.mark.dask}


def page_param(page):
    name = page.relative_to(DOCS).as_posix()
    marks = [MARKS[module] for module in NEEDS.get(name, []) if module in MARKS]
    return pytest.param(page, id=name, marks=marks)


def test_every_page_with_requirements_exists():
    names = {page.relative_to(DOCS).as_posix() for page in PAGES}
    assert set(NEEDS) <= names


def test_python_on_the_pages_is_all_doctests():
    """Python in a code-block would be shown but never run: the pages write it as >>> lines."""
    untested = re.compile(r"^\s*\.\. (code-block|code|sourcecode):: (python|py|pycon)\b", re.M)
    assert [page.name for page in PAGES if untested.search(page.read_text())] == []


@pytest.mark.parametrize("page", [page_param(page) for page in PAGES])
def test_page_examples(page):
    for module in NEEDS.get(page.relative_to(DOCS).as_posix(), []):
        pytest.importorskip(module)
    flags = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE
    result = doctest.testfile(str(page), module_relative=False, optionflags=flags, encoding="utf-8")
    assert result.failed == 0, f"{result.failed} of {result.attempted} examples failed (above)"
