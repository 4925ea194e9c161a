"""Import: NumPy's C interface is bound first; when that fails, its own
exception is printed and the import fails with ImportError. Runs on CPython
2.7 too (2.7 syntax), with 2.7's NumPy layout and messages from
interpreter.py."""

import os
import subprocess
import sys
import textwrap

import pytest
from interpreter import MISSING_API_OBJECT, NOT_AN_API_OBJECT, NUMPY_API_MODULE


def fake_numpy(api_module_text):
    """A package `numpy` whose C-interface module holds the given text."""
    files = {"numpy/__init__.py": ""}
    files[os.path.dirname(NUMPY_API_MODULE) + "/__init__.py"] = ""
    files[NUMPY_API_MODULE] = api_module_text
    return files


FAKE_NUMPY = {
    "no numpy": (
        {"numpy/__init__.py": "raise ImportError('no numpy here')"},
        "ImportError: no numpy here",
    ),
    "no _ARRAY_API": (fake_numpy("x = 1"), MISSING_API_OBJECT),
    "not an entry-point object": (fake_numpy("_ARRAY_API = 1"), NOT_AN_API_OBJECT),
}


def run_python(script, env=None):
    """Runs `script` in a fresh interpreter: (return code, stdout, stderr)."""
    process = subprocess.Popen(
        [sys.executable, "-W", "error", "-c", script],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
    )
    out, err = process.communicate()
    return process.returncode, out, err


@pytest.mark.parametrize("case", sorted(FAKE_NUMPY))
def test_import_fails_when_numpy_cannot_be_bound(case, tmpdir):
    files, printed = FAKE_NUMPY[case]
    for name, text in files.items():
        path = os.path.join(str(tmpdir), name)
        if not os.path.isdir(os.path.dirname(path)):
            os.makedirs(os.path.dirname(path))
        with open(path, "wb") as f:
            f.write(text.encode("ascii"))
    # Imported twice: a failed import leaves no half-made module behind.
    script = textwrap.dedent("""
        import sys
        for attempt in range(2):
            try:
                import asymopt
            except ImportError as e:
                print("ImportError: " + str(e))
        print("asymopt" in sys.modules)
    """)
    env = dict(os.environ, PYTHONPATH=str(tmpdir))
    _, out, err = run_python(script, env)
    assert out == "ImportError: numpy.core.multiarray failed to import\n" * 2 + "False\n"
    assert err.count(printed) == 2


def test_import_in_a_fresh_interpreter_is_clean():
    code, _, err = run_python("import warnings; warnings.simplefilter('error'); import asymopt")
    assert code == 0 and err == ""
