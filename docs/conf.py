"""Sphinx configuration of quaymark's documentation.

The reference is made from the installed package (the extension modules must be importable:
``pip install ".[docs]"``), never from the source tree: autodoc imports what a user would.
"""

import os
import sys

import quaymark

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "_ext"))

project = "quaymark"
copyright = "2026, The quaymark developers"
author = "The quaymark developers"
version = release = quaymark.__version__

extensions = ["sphinx.ext.autodoc", "sphinxarg.ext", "stubdoc"]

# The docstrings are the modules' own; the signatures come from the stubs (see _ext/stubdoc.py).
autodoc_typehints = "signature"
autodoc_member_order = "bysource"
add_module_names = False
# Every cross-reference must resolve (.ci/docs.sh builds with -n), but the standard library's
# pages are not at hand offline: its names that the stubs use are let through.
nitpick_ignore = [("py:class", name) for name in ("re.Pattern", "os.PathLike", "Self")]

html_theme = "furo"
html_title = f"quaymark {release}"
templates_path: list[str] = []
exclude_patterns = ["_build"]
