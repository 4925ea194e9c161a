"""The type information installed with the package: the stub of the extension
module is current, and the wheel puts it and the driver's marker where type
checkers look for them."""

import ast
import importlib.metadata
import importlib.util
import pathlib

import asymopt
import numpy as np
import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
STUB = SOURCE / "python" / "asymopt.pyi"


def load_stub_writer():
    found = importlib.util.spec_from_file_location("make_stub", SOURCE / "tools" / "make_stub.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_committed_stub_is_what_the_module_generates():
    # A routine, argument or kind added to the binding without regenerating
    # the stub fails here (fix: python tools/make_stub.py).
    assert STUB.read_text() == load_stub_writer().render(asymopt)


def stub_routines():
    """{routine: [(argument, annotation)]} of the committed stub, read as Python."""
    tree = ast.parse(STUB.read_text())
    mma = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "_Mma")
    return {
        f.name: [(a.arg, ast.unparse(a.annotation)) for a in f.args.args[1:]]
        for f in mma.body
        if isinstance(f, ast.FunctionDef)
    }


# A value of each annotated kind for m_mma = n = 0, where no element is touched.
EMPTY = {
    "int": lambda: 0,
    "float": lambda: 0.0,
    "_Float64Array": lambda: np.zeros(0),
    "_Int64Array": lambda: np.zeros(0, dtype=np.int64),
}


@pytest.mark.parametrize("name", sorted(stub_routines()))
def test_every_routine_accepts_the_stub_arguments_by_keyword(name):
    # The binding's own parser, not the stub writer, decides: a name missing
    # from the stub or not known to the routine raises TypeError.
    kwargs = {arg: EMPTY[kind]() for arg, kind in stub_routines()[name]}
    assert getattr(asymopt.mma, name)(**dict(reversed(kwargs.items()))) is None


def test_stub_has_the_twelve_routines_of_the_module():
    assert list(stub_routines()) == load_stub_writer().routine_names(asymopt)
    assert len(stub_routines()) == 12


@pytest.mark.parametrize(
    "path",
    ["asymopt.pyi", "asymopt-stubs/__init__.pyi", "asymopt_driver/py.typed"],
)
def test_wheel_installs_the_type_information(path):
    files = {str(f).replace("\\", "/"): f for f in importlib.metadata.files("asymopt")}
    assert path in files
    if path.endswith(".pyi"):
        assert files[path].read_text() == STUB.read_text()


def test_the_driver_modules_import_each_other_without_a_circle():
    # Every relative import counts, those under TYPE_CHECKING too: a circle
    # held open only by the annotations is still a circle.
    imports = {}
    for path in (SOURCE / "python" / "asymopt_driver").glob("*.py"):
        found = set()
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.ImportFrom) and node.level == 1:
                names = [node.module] if node.module else [a.name for a in node.names]
                found.update(name.split(".")[0] for name in names)
        imports[path.stem] = found
    assert {"rows", "pattern", "solvers", "interior"} <= set(imports)

    def reaches(start, target, seen):
        for module in imports.get(start, ()):
            if module == target:
                return True
            if module not in seen and reaches(module, target, seen | {module}):
                return True
        return False

    assert sorted(module for module in imports if reaches(module, module, {module})) == []
