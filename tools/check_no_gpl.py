"""Checks that compiled modules link and bundle no GPL code.

    python tools/check_no_gpl.py FILE...     (exit status 1 on a finding)

For each file (an extension module or a shared library) and every shared
library it loads (``ldd``'s list, which follows the dependencies of the
dependencies and the run paths of a repaired wheel's bundled copies):

1. the symbols, dynamic and static (``nm -D`` and ``nm``), must not define
   an entry point of a known GPL library: CHOLMOD's Supernodal, MatrixOps
   and Modify modules, UMFPACK and SPQR (SuiteSparse's GPL-2+ parts), FFTW,
   GSL, readline;
2. the bytes must not hold the source paths that CHOLMOD's GPL modules
   compile into their error messages ("../Supernodal/cholmod_...", and the
   like), which a stripped static copy still carries;
3. every library must be one of LIBRARIES below, each with a licence that a
   BSD-3 project may ship in binaries (permissive, LGPL-type, or the GCC
   runtime libraries under the GPL's runtime-library exception). A library
   not listed fails the check until its licence is looked up and it is
   added.
"""

from __future__ import annotations

import pathlib
import re
import subprocess
import sys

# Entry points that only GPL code defines, by the code they belong to.
GPL_ENTRY_POINTS = {
    "CHOLMOD Supernodal (GPL-2+)": (
        "cholmod_super_numeric",
        "cholmod_l_super_numeric",
        "cholmod_super_symbolic",
        "cholmod_l_super_symbolic",
        "cholmod_super_lsolve",
        "cholmod_l_super_lsolve",
    ),
    "CHOLMOD MatrixOps (GPL-2+)": (
        "cholmod_sdmult",
        "cholmod_l_sdmult",
        "cholmod_ssmult",
        "cholmod_l_ssmult",
        "cholmod_submatrix",
        "cholmod_l_submatrix",
    ),
    "CHOLMOD Modify (GPL-2+)": (
        "cholmod_updown",
        "cholmod_l_updown",
        "cholmod_rowadd",
        "cholmod_l_rowadd",
        "cholmod_rowdel",
        "cholmod_l_rowdel",
    ),
    "UMFPACK (GPL-2+)": ("umfpack_di_numeric", "umfpack_dl_numeric"),
    "SPQR (GPL-2+)": ("SuiteSparseQR_C", "SuiteSparseQR_C_QR"),
    "FFTW (GPL-2+)": ("fftw_execute", "fftw_plan_dft_1d"),
    "GSL (GPL-3)": ("gsl_strerror", "gsl_set_error_handler"),
    "readline (GPL-3)": ("readline", "rl_initialize"),
}

# Source paths compiled into CHOLMOD's GPL modules (its error messages name
# the file).
GPL_SOURCE_MARKERS = (b"/Supernodal/cholmod_", b"/MatrixOps/cholmod_", b"/Modify/cholmod_")

# Libraries that may be linked or bundled, by the name before ".so" (a
# repaired wheel's copies add "-<hash>"), with their licences.
LIBRARIES = {
    "linux-vdso": "the kernel's, not a file",
    "ld-linux-x86-64": "LGPL-2.1+ (glibc)",
    "ld-linux-aarch64": "LGPL-2.1+ (glibc)",
    "libc": "LGPL-2.1+ (glibc)",
    "libm": "LGPL-2.1+ (glibc)",
    "libdl": "LGPL-2.1+ (glibc)",
    "libpthread": "LGPL-2.1+ (glibc)",
    "librt": "LGPL-2.1+ (glibc)",
    "libstdc++": "GPL-3+ with the GCC runtime library exception",
    "libgcc_s": "GPL-3+ with the GCC runtime library exception",
    "libgfortran": "GPL-3+ with the GCC runtime library exception",
    "libgomp": "GPL-3+ with the GCC runtime library exception",
    "libquadmath": "LGPL-2.1+",
    "libasan": "MIT / UIUC (GCC's sanitizer runtime; sanitizer test builds only)",
    "libubsan": "MIT / UIUC (GCC's sanitizer runtime; sanitizer test builds only)",
    "libblas": "BSD-3 (reference BLAS or OpenBLAS)",
    "liblapack": "BSD-3 (reference LAPACK or OpenBLAS)",
    "libopenblas": "BSD-3",
    # OpenBLAS's files by their own names (pthread, OpenMP and serial builds),
    # under which a wheel bundles them.
    "libopenblasp-r0": "BSD-3 (OpenBLAS)",
    "libopenblaso-r0": "BSD-3 (OpenBLAS)",
    "libopenblas-r0": "BSD-3 (OpenBLAS)",
    "libdmumps_seq": "CeCILL-C (MUMPS)",
    "libmumps_common_seq": "CeCILL-C (MUMPS)",
    "libpord_seq": "public domain (PORD, part of MUMPS)",
    "libmpiseq_seq": "CeCILL-C (MUMPS)",
    "libesmumps": "CeCILL-C (Scotch)",
    "libscotch": "CeCILL-C (Scotch)",
    "libscotcherr": "CeCILL-C (Scotch)",
    "libmetis": "Apache-2.0",
    "libamd": "BSD-3 (SuiteSparse)",
    "libcamd": "BSD-3 (SuiteSparse)",
    "libcolamd": "BSD-3 (SuiteSparse)",
    "libccolamd": "BSD-3 (SuiteSparse)",
    "libsuitesparseconfig": "BSD-3 (SuiteSparse)",
    "libcholmod": "LGPL-2.1+ when built without its GPL modules (the symbol checks tell)",
    "libz": "Zlib",
    "libbz2": "bzip2 (BSD-style)",
    "liblzma": "0BSD / public domain (XZ Utils)",
}


def library_key(path: str) -> str:
    """The name a library is listed under: its file name up to ".so", less a
    repaired wheel's "-<hash>" and Debian's "-<version>" suffixes."""
    # auditwheel puts the hash before the first dot after the stem:
    # libopenblasp-r0-234bd196.3.21.so, libgfortran-59811b6f.so.5.0.0.
    name = re.sub(r"-[0-9a-f]{8}(?=\.)", "", pathlib.PurePath(path).name, count=1)
    name = re.sub(r"-[0-9]+\.[0-9.]+$", "", name.split(".so")[0])
    return re.sub(r"\.[0-9][0-9.]*$", "", name)  # libopenblasp-r0.3.21.so


def loaded_libraries(path: str) -> dict[str, str]:
    """Name -> file of every shared library ``path`` loads (``ldd``); a
    library that cannot be found is an error."""
    out = subprocess.run(["ldd", path], capture_output=True, text=True, check=True).stdout
    libs = {}
    for line in out.splitlines():
        line = line.strip()
        if "not found" in line:
            raise RuntimeError(f"{path}: {line}")
        m = re.match(r"(\S+)\s+=>\s+(\S+)\s+\(", line) or re.match(r"(\S+)\s+\(", line)
        if m is None:
            continue
        name = m.group(1)
        libs[name] = m.group(2) if m.lastindex == 2 else name
    return libs


def defined_symbols(path: str) -> set[str]:
    """The symbols the file defines, dynamic and (where not stripped) static."""
    names = set()
    for args in (["nm", "-D", "--defined-only"], ["nm", "--defined-only"]):
        done = subprocess.run([*args, path], capture_output=True, text=True)
        for line in done.stdout.splitlines():
            parts = line.split()
            if len(parts) == 3:
                names.add(parts[2].split("@")[0])
    return names


def findings(paths: list[str]) -> list[str]:
    """What the checks find in the files and the libraries they load; empty
    when there is no GPL code and every library is listed."""
    found = []
    files = {}
    for path in paths:
        files[path] = path
        for name, file in loaded_libraries(path).items():
            if file.startswith("/") or name.startswith("linux-vdso"):
                files[name] = file
    for name, file in sorted(files.items()):
        if file not in paths and library_key(name) not in LIBRARIES:
            found.append(f"{file}: not a library known to be shippable; look up its licence")
        if not file.startswith("/"):
            continue
        symbols = defined_symbols(file)
        for code, entries in GPL_ENTRY_POINTS.items():
            hit = sorted(symbols.intersection(entries))
            if hit:
                found.append(f"{file}: defines {', '.join(hit)}: {code}")
        data = pathlib.Path(file).read_bytes()
        for marker in GPL_SOURCE_MARKERS:
            if marker in data:
                found.append(f"{file}: holds {marker.decode()}...: CHOLMOD's GPL modules")
    return found


def main(argv: list[str]) -> int:
    if not argv:
        print(__doc__)
        return 2
    found = findings(argv)
    for line in found:
        print(line)
    if not found:
        print(f"no GPL code in {len(argv)} file(s) and the libraries they load")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
