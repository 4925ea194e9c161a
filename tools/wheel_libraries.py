"""The shared libraries a repaired wheel bundles: one BLAS, their licences, no GPL code.

    python tools/wheel_libraries.py REPAIRED RAW OUTDIR

REPAIRED is the wheel `auditwheel repair` wrote (the libraries the extension
modules need beyond the manylinux policy copied into ``asymopt.libs/`` under
hashed names), RAW the wheel it was made from (whose modules still name the
system's files, so that each bundled copy is traced back to the Debian package
it came from). The wheel written into OUTDIR is REPAIRED with these changes
and checks:

1. Debian reaches OpenBLAS through two forwarding libraries, ``libblas.so.3``
   and ``liblapack.so.3``, which export a subset of OpenBLAS's entry points and
   load OpenBLAS itself. A bundled library whose every exported function the
   bundled OpenBLAS also exports, and which loads it, is such a copy: the
   libraries that need it are pointed at OpenBLAS and it is left out, so the
   wheel brings one BLAS, which threadpoolctl lists once and the solver's
   thread hold finds. More than one library exporting ``dgemm_`` or
   ``dpotrf_`` is refused.
2. No GPL code: tools/check_no_gpl.py on the wheel's modules and every library
   they load from the wheel (the symbols, the source-file names GPL modules
   leave in the code, and a table of libraries with shippable licences, in
   which every bundled library must be).
3. Each bundled library's licence (from that table) and the copyright file of
   the Debian package it came from go into
   ``<dist-info>/licenses/LICENSES_bundled.txt``; a library that comes from no
   Debian package is refused, as its licence text cannot be shipped.

The record of the wheel is written afresh. The report (tag, size, each bundled
library with its package and licence) goes to standard output; a refusal
makes the exit status 1.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile
from elftools.elf.sections import SymbolTableSection

sys.path.insert(0, str(Path(__file__).resolve().parent))
import check_no_gpl  # noqa: E402


def elf_files(root: Path) -> list[Path]:
    found = []
    for path in sorted(root.rglob("*")):
        if path.is_file() and not path.is_symlink():
            with path.open("rb") as f:
                if f.read(4) == b"\x7fELF":
                    found.append(path)
    return found


def needed(path: Path) -> list[str]:
    with path.open("rb") as f:
        for section in ELFFile(f).iter_sections():
            if isinstance(section, DynamicSection):
                return [t.needed for t in section.iter_tags() if t.entry.d_tag == "DT_NEEDED"]
    return []


def symbols(path: Path) -> set[str]:
    """The names of the symbols a file exports."""
    names = set()
    with path.open("rb") as f:
        for section in ELFFile(f).iter_sections():
            if isinstance(section, SymbolTableSection) and section.name == ".dynsym":
                for sym in section.iter_symbols():
                    if sym.name and sym["st_shndx"] != "SHN_UNDEF":
                        names.add(sym.name)
    return names


def functions(path: Path) -> set[str]:
    """The functions a file exports."""
    names = set()
    with path.open("rb") as f:
        section = ELFFile(f).get_section_by_name(".dynsym")
        for sym in section.iter_symbols() if section else ():
            if sym["st_info"]["type"] == "STT_FUNC" and sym["st_shndx"] != "SHN_UNDEF":
                names.add(sym.name)
    return names


def original_name(bundled: str) -> str:
    """libopenblasp-r0-234bd196.3.21.so -> libopenblasp-r0.3.21.so: auditwheel
    puts 8 hex digits of the file's hash before the first dot after the stem."""
    return re.sub(r"-[0-9a-f]{8}(?=\.)", "", bundled, count=1)


def system_files(raw_wheel: Path) -> dict[str, Path]:
    """The files the raw wheel's modules load, by the name of the file itself."""
    files: dict[str, Path] = {}
    with tempfile.TemporaryDirectory() as tmp:
        zipfile.ZipFile(raw_wheel).extractall(tmp)
        for module in elf_files(Path(tmp)):
            out = subprocess.run(["ldd", str(module)], capture_output=True, text=True, check=True)
            for match in re.finditer(r"=> (/\S+)", out.stdout):
                real = Path(os.path.realpath(match.group(1)))
                files[real.name] = real
    return files


def debian_package(path: Path) -> tuple[str, str]:
    """(package, version) of the Debian package that installed path."""
    candidates = [str(path)]
    if str(path).startswith("/usr/"):
        candidates.append(str(path)[4:])  # packages of merged /usr name /lib paths
    for candidate in candidates:
        out = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
        if out.returncode == 0:
            package = out.stdout.split(":")[0].strip()
            version = subprocess.run(
                ["dpkg-query", "-W", "-f=${Version}", package],
                capture_output=True, text=True, check=True,
            ).stdout  # fmt: skip
            return package, version
    raise LookupError(f"{path} comes from no Debian package")


def merge_blas_copies(libs: Path, elves: list[Path], report: list[str]) -> None:
    blas = [p for p in libs.iterdir() if "openblas_get_num_threads" in symbols(p)]
    if len(blas) != 1:
        return
    openblas = blas[0]
    exported = functions(openblas)
    for lib in sorted(libs.iterdir()):
        if lib == openblas or openblas.name not in needed(lib):
            continue
        own = functions(lib)
        if not own or not own <= exported:
            continue
        for elf in elves:
            if elf.exists() and lib.name in needed(elf):
                change = (
                    ["--remove-needed", lib.name]
                    if openblas.name in needed(elf)
                    else ["--replace-needed", lib.name, openblas.name]
                )
                subprocess.run(["patchelf", *change, str(elf)], check=True)
        lib.unlink()
        report.append(f"  left out {lib.name}: forwards to {openblas.name}")


def write_record(root: Path, dist_info: Path) -> None:
    lines = []
    for path in sorted(p for p in root.rglob("*") if p.is_file()):
        name = path.relative_to(root).as_posix()
        if path == dist_info / "RECORD":
            continue
        data = path.read_bytes()
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        lines.append(f"{name},sha256={digest},{len(data)}")
    lines.append(f"{dist_info.name}/RECORD,,")
    (dist_info / "RECORD").write_text("\n".join(lines) + "\n")


def pack(root: Path, dist_info: Path, target: Path) -> None:
    write_record(root, dist_info)
    files = sorted(p for p in root.rglob("*") if p.is_file())
    # The dist-info folder last, as wheels are written.
    files.sort(key=lambda p: p.is_relative_to(dist_info))
    with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as out:
        for path in files:
            info = zipfile.ZipInfo(path.relative_to(root).as_posix(), (1980, 1, 1, 0, 0, 0))
            info.external_attr = (path.stat().st_mode & 0o777 | 0o100000) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            out.writestr(info, path.read_bytes())


def blas_refusals(bundled: list[Path]) -> list[str]:
    refusals = []
    for entry, what in (("dgemm_", "BLAS"), ("dpotrf_", "LAPACK")):
        having = [p.name for p in bundled if entry in symbols(p)]
        if len(having) > 1:
            refusals.append(f"more than one {what} bundled: {', '.join(having)}")
    return refusals


def licences(
    bundled: list[Path], originals: dict[str, Path], report: list[str], refusals: list[str]
) -> tuple[list[str], dict[str, str]]:
    """The table (bundled file, package, version, licence) and each package's
    copyright text."""
    table = ["| bundled file | Debian package | version | licence |", "|---|---|---|---|"]
    texts: dict[str, str] = {}
    for lib in bundled:
        source = originals.get(original_name(lib.name))
        if source is None:
            refusals.append(f"{lib.name}: the system file it was copied from is not found")
            continue
        try:
            package, version = debian_package(source)
        except LookupError as error:
            refusals.append(f"{lib.name}: {error}; its licence cannot be told")
            continue
        licence = check_no_gpl.LIBRARIES.get(check_no_gpl.library_key(lib.name))
        if licence is None:
            continue  # refused by check_no_gpl
        copyright_file = Path("/usr/share/doc", package, "copyright").resolve()
        if not copyright_file.is_file():
            refusals.append(f"{lib.name}: {package} has no copyright file to ship")
            continue
        texts[package] = copyright_file.read_text(encoding="utf-8", errors="replace")
        table.append(f"| {lib.name} | {package} | {version} | {licence} |")
        size = lib.stat().st_size / 1e6
        report.append(f"  {lib.name:45} {size:6.1f} MB  {package}: {licence}")
    return table, texts


def licence_file(libs: Path, table: list[str], texts: dict[str, str]) -> str:
    out = io.StringIO()
    out.write(
        f"Shared libraries bundled in this wheel (folder {libs.name}/), the Debian\n"
        "packages they were copied from and their licences. The copyright file of\n"
        "each package follows the table.\n\n"
    )
    out.write("\n".join(table) + "\n")
    for package, text in texts.items():
        out.write(f"\n\n{'=' * 78}\n{package}: /usr/share/doc/{package}/copyright\n")
        out.write(f"{'=' * 78}\n\n{text}")
    return out.getvalue()


def main(repaired: Path, raw: Path, outdir: Path) -> int:
    report = [repaired.name]
    originals = system_files(raw)
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        zipfile.ZipFile(repaired).extractall(root)
        (dist_info,) = root.glob("*.dist-info")
        libs = next(root.glob("*.libs"), root / "no.libs")
        if libs.is_dir():
            merge_blas_copies(libs, elf_files(root), report)
        bundled = sorted(libs.iterdir()) if libs.is_dir() else []
        modules = [str(p) for p in elf_files(root) if not p.is_relative_to(libs)]
        refusals = blas_refusals(bundled) + check_no_gpl.findings(modules)
        table, texts = licences(bundled, originals, report, refusals)
        if refusals:
            print("\n".join(report))
            print("refused:\n  " + "\n  ".join(refusals), file=sys.stderr)
            return 1
        (dist_info / "licenses").mkdir(exist_ok=True)
        text = licence_file(libs, table, texts)
        (dist_info / "licenses" / "LICENSES_bundled.txt").write_text(text, encoding="utf-8")
        outdir.mkdir(parents=True, exist_ok=True)
        target = outdir / repaired.name
        pack(root, dist_info, target)
    tag = "-".join(repaired.stem.split("-")[2:])
    report[0] = f"{target.name}: {tag}, {target.stat().st_size / 1e6:.1f} MB"
    print("\n".join(report))
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    if shutil.which("patchelf") is None:
        sys.exit("patchelf is not on PATH")
    sys.exit(main(Path(sys.argv[1]), Path(sys.argv[2]), Path(sys.argv[3])))
