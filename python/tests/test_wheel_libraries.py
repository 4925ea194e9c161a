"""How tools/wheel_libraries.py traces a library auditwheel copied into a wheel
back to the system file it came from (the wheel itself is checked by
tools/wheels.sh)."""

import importlib.util
import pathlib

import pytest

pytest.importorskip("elftools")
SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "tools" / "wheel_libraries.py"
found = importlib.util.spec_from_file_location("wheel_libraries", SCRIPT)
wl = importlib.util.module_from_spec(found)
found.loader.exec_module(wl)


# auditwheel puts 8 hex digits of the hash before the first dot after the stem,
# which may come before the version or before ".so".
@pytest.mark.parametrize(
    "bundled, original",
    [
        ("libopenblasp-r0-234bd196.3.21.so", "libopenblasp-r0.3.21.so"),
        ("libgfortran-59811b6f.so.5.0.0", "libgfortran.so.5.0.0"),
        ("libdmumps_seq-5-14eb3711.5.0.so", "libdmumps_seq-5.5.0.so"),
    ],
)
def test_a_bundled_copy_names_its_system_file(bundled, original):
    assert wl.original_name(bundled) == original
