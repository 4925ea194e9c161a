"""Sphinx configuration of the asymopt documentation.

Built by ``bash tools/docs.sh`` from inside this folder. The pages import the
installed ``asymopt`` and ``asymopt_driver``; the tutorials run their code and
draw their pictures during the build, and the doctest builder checks every
printed output.
"""

import importlib.metadata
import os
import pathlib
import shutil
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE / "_ext"))
# The tutorials reuse the problems of examples/ (not part of the package).
sys.path.insert(0, str(ROOT / "examples"))

# The OpenMDAO tutorial's problems write their output folders (and the
# recorder's file) under the build folder, and no reports.
os.environ.setdefault("OPENMDAO_WORKDIR", str(HERE / "_build" / "openmdao"))
os.environ.setdefault("OPENMDAO_REPORTS", "0")

project = "asymopt"
author = "the asymopt developers"
copyright = "the asymopt developers"  # noqa: A001
# The version of the installed package, shown on every page.
release = version = importlib.metadata.version("asymopt")

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.napoleon",
    "sphinx.ext.doctest",
    "myst_parser",
    "matplotlib.sphinxext.plot_directive",
    "sphinxcontrib.katex",
    "sphinx_copybutton",
    "asymopt_docs",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build"]
root_doc = "index"

# Paths of the sources that generated pages read.
asymopt_header = str(ROOT / "core" / "include" / "asymopt.h")
asymopt_routine_table = str(ROOT / "core" / "signatures" / "routine_table.hpp")

html_theme = "furo"
html_title = f"asymopt {release}"
html_static_path = [str(HERE / "_static")]
html_css_files = ["asymopt.css"]

# Mathematics: KaTeX renders it in the reader's browser, from files that the
# site ships, so that the pages need no network. sphinxcontrib-katex brings
# KaTeX's scripts; its style sheet and fonts come from Debian's libjs-katex
# (tools/setup.sh docs installs it) and are copied into the site's _static.
KATEX = pathlib.Path("/usr/share/javascript/katex")
if not (KATEX / "katex.min.css").is_file():
    raise RuntimeError(f"{KATEX}/katex.min.css is missing: run `bash tools/setup.sh docs`")
_katex_static = HERE / "_build" / "katex"
shutil.rmtree(_katex_static, ignore_errors=True)
(_katex_static / "fonts").mkdir(parents=True)
shutil.copy(KATEX / "katex.min.css", _katex_static / "katex.min.css")
for font in (KATEX / "fonts").glob("*.woff2"):
    shutil.copy(font, _katex_static / "fonts" / font.name)
html_static_path.append(str(_katex_static))
html_math_renderer = "katex"
katex_css_path = "katex.min.css"
katex_prerender = False
# Macros shared by the pages' formulas.
katex_options = r"""macros: {"\\R": "\\mathbb{R}"}"""

# The copy button copies the code without the prompts (>>>, ...) and without
# the output lines of an example, so that what is pasted runs.
copybutton_prompt_text = r">>> |\.\.\. |\$ "
copybutton_prompt_is_regexp = True
copybutton_only_copy_prompt_lines = True

# Long C prototypes one parameter per line.
c_maximum_signature_line_length = 80

autodoc_member_order = "bysource"
autodoc_typehints = "description"
napoleon_google_docstring = False
napoleon_numpy_docstring = True

myst_heading_anchors = 3
# The Markdown pages include files written for the repository
# (bench/README.md): their heading levels and relative links are theirs.
suppress_warnings = ["myst.header", "myst.xref_missing"]

# Tutorials: every code block is a `.. plot::` in doctest form. The HTML build
# runs the blocks of a page in one namespace and keeps the figures they make;
# the doctest builder runs the same lines and compares every printed output.
plot_include_source = True
plot_html_show_source_link = False
plot_html_show_formats = False
plot_formats = [("png", 90)]
# Constrained layout and a tight bounding box keep every axis label and title
# inside the saved picture, and no empty margin around it.
plot_rcparams = {
    "figure.figsize": (6.4, 3.6),
    "figure.constrained_layout.use": True,
    "savefig.bbox": "tight",
}
plot_apply_rcparams = True

doctest_global_setup = f"""
import pathlib
import numpy as np
np.set_printoptions(precision=6, suppress=True)
ROOT = pathlib.Path({str(ROOT)!r})
"""
