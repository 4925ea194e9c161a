"""The README's Python example of catching the module's error class runs as written."""

import os
import re

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def section(title):
    text = open(README, encoding="utf-8").read()
    start = text.index(f"## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start : end if end >= 0 else len(text)]


def test_compatibility_example_runs():
    blocks = re.findall(r"```python\n(.*?)```", section("Compatibility"), re.S)
    assert len(blocks) == 1
    namespace = {}
    exec(compile(blocks[0], "README.md (Compatibility)", "exec"), namespace)
    assert namespace["AsymoptError"].__name__ == "error"
    assert namespace["message"].endswith("2 elements, 6 needed")
