"""Import: NumPy's C interface is bound first; when that fails, its own
exception is printed and the import fails with ImportError."""

import os
import subprocess
import sys
import textwrap

import pytest

FAKE_NUMPY = {
    "no numpy": (
        {"numpy/__init__.py": "raise ImportError('no numpy here')"},
        "ImportError: no numpy here",
    ),
    "no _ARRAY_API": (
        {
            "numpy/__init__.py": "",
            "numpy/_core/__init__.py": "",
            "numpy/_core/_multiarray_umath.py": "x = 1",
        },
        "AttributeError",
    ),
    "not a capsule": (
        {
            "numpy/__init__.py": "",
            "numpy/_core/__init__.py": "",
            "numpy/_core/_multiarray_umath.py": "_ARRAY_API = 1",
        },
        "RuntimeError: _ARRAY_API is not PyCapsule object",
    ),
}


@pytest.mark.parametrize("case", list(FAKE_NUMPY))
def test_import_fails_when_numpy_cannot_be_bound(case, tmp_path):
    files, printed = FAKE_NUMPY[case]
    for name, text in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    script = textwrap.dedent("""
        try:
            import asymopt
        except ImportError as e:
            print("ImportError:", e)
    """)
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    result = subprocess.run(
        [sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60
    )
    assert result.stdout == ("ImportError: numpy.core.multiarray failed to import\n")
    assert printed in result.stderr


def test_import_in_a_fresh_interpreter_is_clean():
    script = "import warnings; warnings.simplefilter('error'); import asymopt"
    result = subprocess.run(
        [sys.executable, "-W", "error", "-c", script], capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0 and result.stderr == ""
