"""The Python examples of the README, and of the site's pages that hold the
sections moved out of it, run as written and print what the text shows."""

import contextlib
import io
import os
import re

import pytest

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
# The README (the shortest example) and the page of the error class's example.
PAGES = ["README.md", os.path.join("docs", "reference", "compatibility.md")]

# A Python block followed by "prints" and a text block with its output.
EXAMPLE = re.compile(r"```python\n(.*?)```\s*\n\s*prints\s*\n\s*```text\n(.*?)```", re.S)


def examples():
    found = []
    for page in PAGES:
        with open(os.path.join(ROOT, page), encoding="utf-8") as text:
            found += [(page, code, printed) for code, printed in EXAMPLE.findall(text.read())]
    return found


def test_every_page_has_its_examples():
    # A page whose example no longer matches the pattern would pass unseen.
    assert {page for page, _, _ in examples()} == set(PAGES)


@pytest.mark.parametrize(
    "page, code, printed", examples(), ids=lambda v: v.split("\n")[0][:30] if "\n" in v else v
)
def test_example_prints_what_the_text_shows(page, code, printed):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(code, page, "exec"), {})
    assert out.getvalue() == printed
