#!/usr/bin/env bash
# Builds and runs every test. Usage: bash tools/test.sh [--quick]
#
# Each step below is one block that starts with its `== name` line; a new
# step goes in as a block of its own. --quick, for the local edit-test cycle,
# leaves out the steps marked "(full only)": the set-up from Debian's
# interpreter, the sanitizer builds and the fuzzing. CI (.ci/run) runs
# everything. Every Python tool runs from the virtual environment .venv that
# tools/setup.sh makes; Python dependencies belong in pyproject.toml's extras.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=false
case "${1:-}" in
  --quick) quick=true ;;
  "") ;;
  *) echo "usage: bash tools/test.sh [--quick]" >&2; exit 2 ;;
esac
jobs=$(nproc)
venv=$(pwd)/.venv

echo "== set-up: Debian packages, .venv, pip install '.[test,demo,mpi,docs,openmdao]'"
bash tools/setup.sh mpi docs openmdao

echo "== format: clang-format on every C and C++ file"
git ls-files '*.c' '*.cpp' '*.h' '*.hpp' | xargs clang-format --dry-run -Werror

echo "== lint: ruff check and ruff format --check on the Python code"
"$venv/bin/ruff" check --no-cache .
"$venv/bin/ruff" format --check --no-cache .

echo "== core: build and CTest (warnings as errors)"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Release -DASYMOPT_BUILD_TESTS=ON \
  -DASYMOPT_BUILD_EXAMPLES=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure --no-tests=error -j "$jobs"

echo "== python: pytest against the package installed in .venv"
# Run from outside the source tree so that the installed package is tested.
(cd build && "$venv/bin/python" -m pytest -q ../python/tests --ignore=../python/tests/test_distributed.py \
  --ignore=../python/tests/test_openmdao.py)

echo "== openmdao: MMADriver on OpenMDAO's example problems, side by side with SLSQP"
# OpenMDAO must be there: a missing openmdao fails these tests instead of skipping them.
(cd build && ASYMOPT_REQUIRE_OPENMDAO=1 "$venv/bin/python" -m pytest -q ../python/tests/test_openmdao.py)

echo "== distributed: ranks started by mpiexec (MPICH), results compared bit for bit"
# MPI must be there: a missing mpi4py fails these tests instead of skipping them.
(cd build && ASYMOPT_REQUIRE_MPI=1 "$venv/bin/python" -m pytest -q ../python/tests/test_distributed.py)

echo "== docs and types: the Sphinx site and its doctests, mypy --strict, stubtest"
# tools/docs.sh builds the site with warnings as errors, runs every tutorial
# and checks every printed output; mypy checks the driver and the examples
# ([tool.mypy] in pyproject.toml); stubtest compares the installed stub of the
# extension module with the module itself.
bash tools/docs.sh --no-setup
"$venv/bin/python" -m mypy
(cd build && "$venv/bin/python" -m mypy.stubtest asymopt)

if ! $quick; then
  echo "== debian: set-up and a short demo from Debian's /usr/bin/python3 (full only)"
  # The README's demo command on a venv made afresh from Debian's own
  # interpreter, which refuses pip installs outside a venv. Its own build
  # folder keeps the two interpreters' builds apart.
  debian=build/debian-python
  rm -rf "$debian/venv" "$debian/out"
  PYTHON=/usr/bin/python3 ASYMOPT_VENV="$debian/venv" SKBUILD_BUILD_DIR="$debian/wheel" \
    bash tools/demo.sh --nelx 30 --nely 10 --iters 5 --out "$debian/out"
  "$debian/venv/bin/python" -c 'import sys; sys.exit(sys.base_prefix != "/usr")'
  test -s "$debian/out/density.png" && test -s "$debian/out/convergence.png"
fi

if ! $quick; then
  echo "== sanitizers and fuzzing (full only)"
  bash tools/sanitize.sh
fi
