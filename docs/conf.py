"""Sphinx configuration of the asymopt documentation.

Built by ``bash tools/docs.sh`` from inside this folder. The pages import the
installed ``asymopt`` and ``asymopt_driver``; the tutorials run their code and
draw their pictures during the build, and the doctest builder checks every
printed output.
"""

import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE / "_ext"))
# The tutorials reuse the problems of examples/ (not part of the package).
sys.path.insert(0, str(ROOT / "examples"))


project = "asymopt"
author = "the asymopt developers"
copyright = "the asymopt developers"  # noqa: A001
release = version = "0.1.0"

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.napoleon",
    "sphinx.ext.doctest",
    "myst_parser",
    "matplotlib.sphinxext.plot_directive",
    "asymopt_docs",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build"]
root_doc = "index"

# Paths of the sources that generated pages read.
asymopt_header = str(ROOT / "core" / "include" / "asymopt.h")
asymopt_routine_table = str(ROOT / "core" / "signatures" / "routine_table.hpp")

html_theme = "furo"
html_title = "asymopt"
html_static_path = []

# Long C prototypes one parameter per line.
c_maximum_signature_line_length = 80

autodoc_member_order = "bysource"
autodoc_typehints = "description"
napoleon_google_docstring = False
napoleon_numpy_docstring = True

myst_heading_anchors = 3
# The Markdown pages include files written for the repository (the README's
# compatibility section, bench/README.md): their heading levels and relative
# links are theirs.
suppress_warnings = ["myst.header", "myst.xref_missing"]

# Tutorials: every code block is a `.. plot::` in doctest form. The HTML build
# runs the blocks of a page in one namespace and keeps the figures they make;
# the doctest builder runs the same lines and compares every printed output.
plot_include_source = True
plot_html_show_source_link = False
plot_html_show_formats = False
plot_formats = [("png", 90)]
plot_rcparams = {"figure.figsize": (6.4, 3.6)}
plot_apply_rcparams = True

doctest_global_setup = f"""
import pathlib
import numpy as np
np.set_printoptions(precision=6, suppress=True)
ROOT = pathlib.Path({str(ROOT)!r})
"""
