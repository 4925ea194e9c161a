#!/usr/bin/env bash
# Builds what a release publishes into dist/: the source distribution and,
# built from it, one wheel per CPython version that bundles the shared
# libraries it needs. Usage:
#
#   bash tools/wheels.sh                 wheels for CPython 3.9 to 3.13 (pyenv's
#                                        interpreters, or PYTHON39 ... PYTHON313)
#   bash tools/wheels.sh --python PY     one wheel, for the interpreter PY
#   options: --no-root (leave out the minimal-root test), --no-setup (the
#   Debian packages and .venv are there already, as in tools/test.sh)
#
# For each interpreter: `pip wheel` of the sdist (scikit-build-core, CMake,
# the system's libraries), `auditwheel repair`, which copies the libraries
# needed beyond the manylinux policy into the wheel and gives it the
# manylinux tag this machine's glibc allows, then tools/wheel_libraries.py,
# which leaves out Debian's forwarding copies of OpenBLAS, adds each bundled
# library's licence and refuses GPL code. Each wheel is installed into a
# fresh venv of its interpreter, where the README's examples must print what
# the README shows. Last, tools/wheel_root_test.sh installs the wheel for the
# host's Debian Python into a minimal Debian root, where nothing else is
# installed, and runs the tests there; the root's tests come from the sdist.
# The tags, sizes, bundled libraries and licences are written to
# build/wheels/report.txt and shown at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
usage() { sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; }

pythons=()
root_test=true
setup=true
while (($#)); do
  case "$1" in
    --python) pythons+=("$2"); shift 2 ;;
    --no-root) root_test=false; shift ;;
    --no-setup) setup=false; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
if ((${#pythons[@]} == 0)); then
  for version in 3.9 3.10 3.11 3.12 3.13; do
    variable=PYTHON${version/./}
    py=${!variable:-}
    if [[ -z $py ]]; then
      for candidate in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$version".*/bin/python"$version"; do
        [[ -x $candidate ]] && py=$candidate
      done
    fi
    if [[ -z $py ]]; then
      echo "no CPython $version: install it with pyenv or set $variable" >&2
      exit 1
    fi
    pythons+=("$py")
  done
fi

if $setup; then bash tools/setup.sh wheels; fi
venv=$(pwd)/.venv
work=build/wheels
jobs=${ASYMOPT_JOBS:-2}
rm -rf "$work/sdist" "$work/raw" "$work/repaired" "$work/try"
mkdir -p "$work" dist
rm -f dist/asymopt-*.whl dist/asymopt-*.tar.gz
: >"$work/report.txt"

echo "== sdist"
"$venv/bin/python" -m build --sdist -o "$work/sdist" . >"$work/sdist.log" 2>&1 ||
  { cat "$work/sdist.log"; exit 1; }
sdist=$(ls "$work"/sdist/asymopt-*.tar.gz)
cp "$sdist" dist/
sdist=dist/$(basename "$sdist")
echo "$(basename "$sdist"): $(du -k "$sdist" | cut -f1) kB" | tee -a "$work/report.txt"

for py in "${pythons[@]}"; do
  tag=$("$py" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
  echo "== wheel $tag ($py)"
  raw=$work/raw/$tag
  repaired=$work/repaired/$tag
  # The wheel is built from the sdist, as pip builds it where no wheel fits.
  CMAKE_BUILD_PARALLEL_LEVEL=$jobs "$py" -m pip wheel --no-deps --disable-pip-version-check \
    -w "$raw" "$sdist" >"$work/build-$tag.log" 2>&1 || { cat "$work/build-$tag.log"; exit 1; }
  PATH="$venv/bin:$PATH" "$venv/bin/auditwheel" repair -w "$repaired" "$raw"/*.whl \
    >"$work/repair-$tag.log" 2>&1 || { cat "$work/repair-$tag.log"; exit 1; }
  PATH="$venv/bin:$PATH" "$venv/bin/python" tools/wheel_libraries.py "$repaired"/*.whl \
    "$raw"/*.whl dist | tee -a "$work/report.txt"
  wheel=$(ls dist/asymopt-*-"$tag"-*.whl)

  # The README's examples with this interpreter, from a fresh venv.
  try=$work/try/$tag
  "$py" -m venv "$try"
  "$try/bin/python" -m pip install -q --disable-pip-version-check "$wheel[test]" \
    >"$work/try-$tag.log" 2>&1 || { cat "$work/try-$tag.log"; exit 1; }
  (cd build && "../$try/bin/python" -m pytest -q -p no:cacheprovider ../python/tests/test_readme.py)
done

if $root_test; then
  # The root is the host's Debian release, so its Python is /usr/bin/python3's.
  tag=$(/usr/bin/python3 -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
  wheel=$(ls dist/asymopt-*-"$tag"-*.whl 2>/dev/null || true)
  if [[ -z $wheel ]]; then
    echo "no $tag wheel for the minimal-root test (the host's /usr/bin/python3): --python it" >&2
    exit 1
  fi
  bash tools/wheel_root_test.sh "$wheel" "$sdist"
fi

echo "== wheels in dist/"
cat "$work/report.txt"
