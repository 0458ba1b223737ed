"""Sphinx configuration of the documentation site: ``make docs`` builds it into build/docs."""

import importlib
import inspect

from docutils import nodes
from docutils.statemachine import StringList
from sphinx.util.docutils import SphinxDirective
from sphinx.util.nodes import nested_parse_with_titles

import quorvane

project = "quorvane"
release = quorvane.__version__
version = release
copyright = "the quorvane developers"

extensions = [
    "sphinx.ext.autodoc",
    "numpydoc",
    "myst_parser",
]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
# The benchmark reports are written by make bench and included by the pages of bench/.
exclude_patterns = [
    "benchmark.md",
    "batch.md",
    "ragged.md",
    "training.md",
    "training_jax.md",
    "floors.md",
]
root_doc = "index"

# The parameter types are in each docstring's Parameters section, in words.
autodoc_typehints = "none"
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False

html_theme = "alabaster"
html_title = f"quorvane {release}"
html_theme_options = {
    "description": "Inverse distances of molecular geometries and their Jacobian",
    "fixed_sidebar": True,
    "page_width": "1160px",
    "sidebar_width": "300px",  # the longest function name in the navigation
}
html_sidebars = {"**": ["about.html", "navigation.html", "searchbox.html"]}


class PublicFunctions(SphinxDirective):
    """``.. public-functions:: module``: a table of the summary lines and the full entry of
    every name in the module's ``__all__``, so that a function added there appears without
    editing a page."""

    required_arguments = 1

    def run(self):
        module = self.arguments[0]
        module_object = importlib.import_module(module)
        lines = [f".. currentmodule:: {module}", "", ".. list-table::", ""]
        for name in module_object.__all__:
            summary = inspect.getdoc(getattr(module_object, name)).partition("\n")[0]
            lines += [f"   * - :py:func:`{name}`", f"     - {summary}"]
        for name in module_object.__all__:
            lines += ["", f".. autofunction:: {name}"]
        container = nodes.container()
        nested_parse_with_titles(self.state, StringList(lines, f"__all__ of {module}"), container)
        return container.children


def plain_defaults(app, what, name, obj, options, signature, return_annotation):
    """Defaults that are types read as their names: dtype=numpy.float64."""
    if signature:
        signature = signature.replace("<class 'numpy.float64'>", "numpy.float64")
    return signature, return_annotation


def setup(app):
    app.add_directive("public-functions", PublicFunctions)
    app.connect("autodoc-process-signature", plain_defaults)
