"""The README's Python examples run as written and print what the README shows."""

import contextlib
import io
import os
import re

import pytest

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")

# A Python block followed by "prints" and a text block with its output.
EXAMPLE = re.compile(r"```python\n(.*?)```\s*\n\s*prints\s*\n\s*```text\n(.*?)```", re.S)


def examples():
    text = open(README, encoding="utf-8").read()
    return EXAMPLE.findall(text)


def test_readme_has_its_examples():
    # The shortest example at the top and the error class in Compatibility.
    assert len(examples()) >= 2


@pytest.mark.parametrize("code, printed", examples(), ids=lambda v: v.split("\n")[0][:30])
def test_example_prints_what_the_readme_shows(code, printed):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(code, "README.md", "exec"), {})
    assert out.getvalue() == printed
