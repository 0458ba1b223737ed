"""Sphinx configuration of the documentation site: ``make docs`` builds it into build/docs."""

import importlib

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
    "sphinx.ext.autosummary",
    "numpydoc",
    "myst_parser",
]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
# The benchmark reports are written by make bench and included by the pages of bench/.
exclude_patterns = ["benchmark.md", "batch.md", "ragged.md"]
root_doc = "index"

# The parameter types are in each docstring's Parameters section, in words.
autodoc_typehints = "none"
autosummary_generate = False
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False

html_theme = "alabaster"
html_title = f"quorvane {release}"
html_theme_options = {
    "description": "Inverse distances of molecular geometries and their Jacobian",
    "fixed_sidebar": True,
    "page_width": "1100px",
    "sidebar_width": "240px",
}
html_sidebars = {"**": ["about.html", "navigation.html", "searchbox.html"]}


class PublicFunctions(SphinxDirective):
    """``.. public-functions:: module``: a summary table and the full entry of every name in
    the module's ``__all__``, so that a function added there appears without editing a page."""

    required_arguments = 1

    def run(self):
        module = self.arguments[0]
        names = importlib.import_module(module).__all__
        lines = [".. autosummary::", ""]
        lines += [f"   {module}.{name}" for name in names]
        for name in names:
            lines += ["", f".. autofunction:: {module}.{name}"]
        container = nodes.container()
        nested_parse_with_titles(self.state, StringList(lines, f"__all__ of {module}"), container)
        return container.children


def setup(app):
    app.add_directive("public-functions", PublicFunctions)
