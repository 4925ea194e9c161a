"""The rules by which tools/wheel_libraries.py tells GPL code, licences and the
system file behind a bundled copy (the wheel itself is checked by tools/wheels.sh)."""

import importlib.util
import pathlib

import pytest

pytest.importorskip("elftools")
SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "tools" / "wheel_libraries.py"
spec = importlib.util.spec_from_file_location("wheel_libraries", SCRIPT)
wl = importlib.util.module_from_spec(spec)
spec.loader.exec_module(wl)

# (symbol, GPL): CHOLMOD's GPL modules in both integer flavours, the LGPL
# modules beside them, other GPL parts of SuiteSparse, the BSD/LGPL libraries.
SYMBOLS = [
    ("cholmod_super_numeric", True),
    ("cholmod_l_super_symbolic2", True),
    ("cholmod_l_updown_solve", True),
    ("cholmod_rowdel_mark", True),
    ("cholmod_l_sdmult", True),
    ("cholmod_norm_sparse", True),
    ("cholmod_l_gpu_probe", True),
    ("umfpack_dl_numeric", True),
    ("SuiteSparseQR_C_factorize", True),
    ("cholmod_l_factorize", False),
    ("cholmod_analyze_p2", False),
    ("cholmod_l_gpu_stats", False),
    ("cholmod_l_change_factor", False),
    ("cholmod_symmetry", True),
    ("amd_l_order", False),
    ("dmumps_c", False),
    ("METIS_NodeND", False),
]


@pytest.mark.parametrize("symbol, gpl", SYMBOLS)
def test_gpl_entry_points(symbol, gpl):
    assert bool(wl.GPL_SYMBOLS.match(symbol)) == gpl


@pytest.mark.parametrize(
    "text, gpl",
    [
        (b"\0../Supernodal/cholmod_super_numeric.c\0", True),
        (b"\0../Modify/cholmod_updown.c\0", True),
        (b"\0../MatrixOps/cholmod_sdmult.c\0", True),
        (b"\0../Cholesky/cholmod_factorize.c\0", False),
        (b"\0../Core/cholmod_common.c\0", False),
    ],
)
def test_gpl_source_names(text, gpl):
    assert bool(wl.GPL_SOURCES.search(text)) == gpl


@pytest.mark.parametrize(
    "package, licence, refused",
    [
        ("libcholmod3", "LGPL-2.1-or-later", False),
        ("libgfortran5", "GPL-3.0-or-later WITH GCC-exception-3.1", False),
        ("libmumps-seq-5.5", "CeCILL-C AND BSD-3-Clause", False),
        ("libopenblas0-pthread", "BSD-3-Clause AND BSD-2-Clause", False),
        ("libumfpack5", None, None),  # not reviewed: refused as unknown
    ],
)
def test_package_licences(package, licence, refused):
    assert wl.licence_of(package) == licence
    if licence is not None:
        assert wl.is_gpl(licence) == refused
    assert wl.is_gpl("GPL-2.0-or-later") and wl.is_gpl("LGPL-2.1-or-later AND GPL-2.0-or-later")


@pytest.mark.parametrize(
    "bundled, original",
    [
        ("libopenblasp-r0-234bd196.3.21.so", "libopenblasp-r0.3.21.so"),
        ("libcholmod-7426373e.so.3.0.14", "libcholmod.so.3.0.14"),
        ("libmumps_common_seq-5-0a1b2c3d.5.so", "libmumps_common_seq-5.5.so"),
    ],
)
def test_bundled_copy_names_the_system_file(bundled, original):
    assert wl.original_name(bundled) == original
