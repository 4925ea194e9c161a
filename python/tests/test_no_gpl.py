"""The installed package's compiled modules link and bundle no GPL code
(tools/check_no_gpl.py: the libraries they load, the symbols those define,
the source paths CHOLMOD's GPL modules carry), and the check finds GPL code
where it is."""

import importlib.util
import pathlib
import shutil
import subprocess

import asymopt
import asymopt_ipm
import asymopt_ipm._solver
import pytest

TOOLS = pathlib.Path(__file__).resolve().parents[2] / "tools"
_spec = importlib.util.spec_from_file_location("check_no_gpl", TOOLS / "check_no_gpl.py")
assert _spec is not None and _spec.loader is not None
check_no_gpl = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_no_gpl)


def compiled_modules():
    files = [asymopt.__file__, asymopt_ipm._solver.__file__]
    dist = importlib.util.find_spec("asymopt_dist")
    if dist is not None and dist.origin is not None:
        files.append(dist.origin)
    return files


def test_the_installed_modules_link_no_gpl_code():
    found = check_no_gpl.findings(compiled_modules())
    if asymopt_ipm.build_info()["gpl"]:
        # A build with the GPL option: the check must see what it links.
        assert any("CHOLMOD Supernodal" in line for line in found), found
    else:
        assert found == []


# A C file with a function of CHOLMOD's Supernodal module and the source path
# its error messages carry; built as a library that another one loads, and as
# a stripped library that keeps the function hidden (a static copy).
GPL_STUB = """
const char *where = "../Supernodal/cholmod_super_numeric.c";
VISIBILITY int cholmod_l_super_numeric(void) { return where[0]; }
"""
USER = "int cholmod_l_super_numeric(void); int user(void) { return cholmod_l_super_numeric(); }"


@pytest.mark.parametrize(
    "how, expected",
    [
        ("loaded", ["not a library known", "defines cholmod_l_super_numeric", "/Supernodal/"]),
        ("stripped-copy", ["/Supernodal/"]),
    ],
)
def test_the_check_finds_gpl_code_loaded_or_copied_in(tmp_path, how, expected):
    cc = shutil.which("cc")
    if cc is None:
        pytest.skip("needs a C compiler")
    (tmp_path / "stub.c").write_text(GPL_STUB)
    (tmp_path / "user.c").write_text(USER)
    user = tmp_path / "libuser.so"
    if how == "loaded":
        visible = '-DVISIBILITY=__attribute__((visibility("default")))'
        stub = tmp_path / "libgplstub.so"
        subprocess.run(
            [cc, "-shared", "-fPIC", visible, "-o", stub, tmp_path / "stub.c"], check=True
        )
        link = ["-L", tmp_path, "-lgplstub", f"-Wl,-rpath,{tmp_path}"]
        subprocess.run([cc, "-shared", "-fPIC", "-o", user, tmp_path / "user.c", *link], check=True)
    else:
        hidden = '-DVISIBILITY=__attribute__((visibility("hidden")))'
        sources = [tmp_path / "stub.c", tmp_path / "user.c"]
        subprocess.run([cc, "-shared", "-fPIC", "-s", hidden, "-o", user, *sources], check=True)
    found = check_no_gpl.findings([str(user)])
    for text in expected:
        assert any(text in line for line in found), (text, found)
    if how == "stripped-copy":
        # Stripped: no symbol tells, only the bytes.
        assert not any("defines" in line for line in found)


@pytest.mark.parametrize(
    "name, key",
    [
        ("libdmumps_seq-5.5.so", "libdmumps_seq"),
        ("libscotch-7.0.so", "libscotch"),
        ("libgfortran-040039e1.so.5.0.0", "libgfortran"),
        # A wheel's copies whose hash auditwheel put before the version.
        ("libopenblasp-r0-234bd196.3.21.so", "libopenblasp-r0"),
        ("libdmumps_seq-5-14eb3711.5.0.so", "libdmumps_seq"),
        ("libscotcherr-7-6c75d6e1.0.3.so", "libscotcherr"),
        ("/lib64/ld-linux-x86-64.so.2", "ld-linux-x86-64"),
        ("libstdc++.so.6", "libstdc++"),
    ],
)
def test_library_names_reduce_to_their_listed_key(name, key):
    assert check_no_gpl.library_key(name) == key
