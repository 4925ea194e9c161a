#!/usr/bin/env bash
# Installs a wheel where nothing else is installed and runs the tests there:
#
#   bash tools/wheel_root_test.sh dist/asymopt-...-cp311-...whl dist/asymopt-....tar.gz
#
# A minimal Debian root (debootstrap's minbase variant of the release whose
# python3 the wheel is for, plus python3 and python3-venv: no compiler, no
# SuiteSparse, MUMPS, LAPACK or OpenBLAS) is made from nothing in a
# temporary folder outside the checkout. The wheel, its dependencies and the
# test tools (the extra `test`) are downloaded on the host by pip for the
# root's Python and glibc and copied in with the unpacked sdist, whose tests
# then run in a fresh venv in the root, entered with chroot, installed with
# pip --no-index: the README's examples, runs with a sparse dfdx on the
# interior-point solver and through scipy.optimize.minimize, the solver and
# its BLAS threads, and the module's conformance tests (the files the 2.7
# step of tools/test.sh runs). Nothing from the host is bound into the root;
# a fresh /proc is mounted there and unmounted, and the root removed with
# rm --one-file-system, however the script ends. Needs root (debootstrap,
# chroot) and the .venv of tools/setup.sh (its pip downloads).
set -euo pipefail
cd "$(dirname "$0")/.."
if (($# != 2)); then
  sed -n '2,4p' "$0" | sed 's/^# //' >&2
  exit 2
fi
wheel=$(realpath "$1")
sdist=$(realpath "$2")
venv=$(pwd)/.venv
checkout=$(pwd)
# The Debian release whose python3 each wheel's CPython is.
case "$(basename "$wheel")" in
  *-cp311-*) suite=bookworm ;;
  *-cp313-*) suite=trixie ;;
  *) echo "no Debian release has the Python of $(basename "$wheel")" >&2; exit 1 ;;
esac
mirror=${ASYMOPT_DEBIAN_MIRROR:-http://deb.debian.org/debian}
SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"

root=$(mktemp -d "${TMPDIR:-/tmp}/asymopt-root.XXXXXX")
case "$(realpath "$root")/" in
  "$checkout"/*) echo "the root must lie outside the checkout: set TMPDIR" >&2; exit 1 ;;
esac
cleanup() {
  # Whatever is mounted below the root, innermost first, then the root's own
  # files only (a mount that would not go stays untouched).
  awk -v r="$root/" 'index($2, r) == 1 {print $2}' /proc/mounts | sort -r |
    while read -r mount; do $SUDO umount "$mount" || $SUDO umount -l "$mount"; done
  $SUDO rm -rf --one-file-system "$root"
}
trap cleanup EXIT
log=$root.log
start=$SECONDS
lap() { echo "   $1: $((SECONDS - start)) s"; start=$SECONDS; }

echo "== minimal root: debootstrap $suite (minbase, python3, python3-venv) in $root"
$SUDO debootstrap --variant=minbase --include=python3,python3-venv "$suite" "$root" "$mirror" \
  >"$log" 2>&1 || { cat "$log"; rm -f "$log"; exit 1; }
rm -f "$log"
in_root() { $SUDO chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
lap "root made"

# The wheels for the root's Python and glibc, downloaded on the host.
read -r pyver glibc < <(in_root python3 -c \
  'import platform, sys; print("%d.%d" % sys.version_info[:2], platform.libc_ver()[1])')
platforms=()
for ((minor = 17; minor <= ${glibc#2.}; minor++)); do
  platforms+=(--platform "manylinux_2_${minor}_x86_64")
done
$SUDO mkdir -p "$root/opt/wheelhouse" "$root/opt/src"
"$venv/bin/python" -m pip download -q --disable-pip-version-check --only-binary=:all: \
  --python-version "$pyver" --implementation cp "${platforms[@]}" -d "$root/opt/wheelhouse" \
  "$wheel[test]"
$SUDO tar -xzf "$sdist" -C "$root/opt/src"
src=/opt/src/$(basename "$sdist" .tar.gz)
lap "wheels for CPython $pyver and glibc $glibc downloaded"

$SUDO mount -t proc proc "$root/proc"
in_root python3 -m venv /opt/venv
in_root /opt/venv/bin/python -m pip install -q --disable-pip-version-check --no-index \
  --find-links /opt/wheelhouse "asymopt[test]"
lap "venv and pip install"

# No compiler, no system BLAS or MUMPS: what the solver loads comes from the wheel.
found=$(in_root sh -c 'command -v cc gcc c++; for f in /usr/lib/*/libopenblas* \
  /usr/lib/*/liblapack* /usr/lib/*/libblas* /usr/lib/*/libdmumps*; do [ -e "$f" ] && echo "$f"; done' ||
  true)
if [[ -n $found ]]; then
  echo "the minimal root has a compiler or a system BLAS or MUMPS: $found" >&2
  exit 1
fi
tests=(test_readme.py test_sparse_state.py test_ipm.py test_blas_threads.py
  test_module.py test_conversion.py test_arrays.py test_lengths.py test_leaks.py
  test_results.py test_import.py test_threads.py test_chain.py)
in_root sh -c "cd /tmp && ASYMOPT_REQUIRE_OPENBLAS=1 /opt/venv/bin/python -m pytest -q -rs \
  -p no:cacheprovider $(printf "$src/python/tests/%s " "${tests[@]}")"
lap "tests in the root"
