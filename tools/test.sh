#!/usr/bin/env bash
# Builds and runs every test. Usage: bash tools/test.sh [--quick]
#
# Each step below is one block that starts with its `== name` line; a new
# step goes in as a block of its own. --quick, for the local edit-test cycle,
# leaves out the steps marked "(full only)": the set-up from Debian's
# interpreter, the wheel in a minimal Debian root, the sanitizer builds and
# the fuzzing. CI (.ci/run) runs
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

echo "== set-up: Debian packages, .venv, pip install '.[demo,test,mpi,docs,openmdao,wheels]'"
bash tools/setup.sh test mpi docs openmdao openmdao-mpi wheels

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
  --ignore=../python/tests/test_distributed_faults.py --ignore=../python/tests/test_openmdao.py \
  --ignore=../python/tests/test_openmdao_distributed.py)

echo "== openmdao: MMADriver on OpenMDAO's example problems, side by side with SLSQP"
# OpenMDAO must be there: a missing openmdao fails these tests instead of skipping them.
(cd build && ASYMOPT_REQUIRE_OPENMDAO=1 "$venv/bin/python" -m pytest -q ../python/tests/test_openmdao.py)

echo "== distributed: ranks started by mpiexec (MPICH), results compared bit for bit, faults"
# MPI must be there: a missing mpi4py fails these tests instead of skipping them.
(cd build && ASYMOPT_REQUIRE_MPI=1 "$venv/bin/python" -m pytest -q ../python/tests/test_distributed.py \
  ../python/tests/test_distributed_faults.py)

echo "== openmdao distributed: MMADriver's distributed design variables on 1, 2 and 3 ranks"
# OpenMDAO runs under MPI only with petsc4py and mpi4py of one MPI library.
# They come from Debian (Open MPI's mpi4py, PETSc; tools/setup.sh
# openmdao-mpi) into a venv made from Debian's python3 with
# --system-site-packages, in build/openmdao-mpi and kept while it works (the
# MPICH of .venv and Open MPI cannot share a process). petsc4py is built
# there from its source against Debian's PETSc (PyPI has no wheels of it; pip
# keeps the wheel in its cache) and numpy 2, which OpenMDAO requires (Debian's
# own petsc4py is built for Debian's numpy 1.24). The package is installed
# afresh on every run. A missing petsc4py fails these tests instead of
# skipping them.
ommpi=$(pwd)/build/openmdao-mpi
petsc=/usr/lib/petsc
if ! "$ommpi/venv/bin/python" -c 'import sys, petsc4py, mpi4py, openmdao, pytest
petsc4py.init()
from petsc4py import PETSc
sys.exit(not petsc4py.__file__.startswith(sys.prefix))' 2>/dev/null; then
  rm -rf "$ommpi/venv" && mkdir -p "$ommpi"
  petsc_version=$(awk '/define PETSC_VERSION_(MAJOR|MINOR|SUBMINOR) /{printf "%s%s", s, $3; s="."}' \
    "$petsc/include/petscversion.h")
  {
    /usr/bin/python3 -m venv --system-site-packages "$ommpi/venv"
    "$ommpi/venv/bin/python" -m pip install --disable-pip-version-check openmdao pytest setuptools
    PETSC_DIR=$petsc PETSC_ARCH="" "$ommpi/venv/bin/python" -m pip install --disable-pip-version-check \
      --no-build-isolation --ignore-installed --no-deps "petsc4py==$petsc_version"
  } >"$ommpi/setup.log" 2>&1 || { cat "$ommpi/setup.log"; exit 1; }
fi
SKBUILD_BUILD_DIR="$ommpi/wheel" "$ommpi/venv/bin/python" -m pip install -q --disable-pip-version-check .
(cd build && ASYMOPT_REQUIRE_OPENMDAO_MPI=1 ASYMOPT_MPIEXEC="$(command -v mpiexec.openmpi)" \
  "$ommpi/venv/bin/python" -m pytest -q ../python/tests/test_openmdao_distributed.py)

echo "== docs and types: the Sphinx site and its doctests, mypy --strict, stubtest"
# tools/docs.sh builds the site with warnings as errors, runs every tutorial
# and checks every printed output; mypy checks the driver and the examples
# ([tool.mypy] in pyproject.toml); stubtest compares the installed stub of the
# extension module with the module itself.
bash tools/docs.sh --no-setup
"$venv/bin/python" -m mypy
(cd build && "$venv/bin/python" -m mypy.stubtest asymopt)

echo "== python 2.7: the module built for CPython 2.7 and NumPy 1.16, its tests, the same bits as on 3"
# The interpreter is $PYTHON2, else pyenv's 2.7. Its virtualenv is made in the
# build tree by virtualenv 20.15 (the last release that makes 2.7
# environments, itself in a small venv of its own; its cache stays in the
# build tree and it starts no background update), with NumPy 1.16.6 and
# pytest 4.6.11, the last releases for 2.7; it is kept while those versions are
# there. tools/py27.sh builds (warnings as errors) and installs the module into
# it. The chains of MMA steps run on 3 first and record their bits; the 2.7
# run of the module's tests compares its chains with them step by step.
py27=${PYTHON2:-}
if [[ -z $py27 ]]; then
  for candidate in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/2.7*/bin/python2.7; do
    if [[ -x $candidate ]]; then py27=$candidate; fi
  done
fi
if [[ -z $py27 ]] || ! "$py27" -c 'import sys; sys.exit(sys.version_info[:2] != (2, 7))' 2>/dev/null; then
  echo "python 2.7: no CPython 2.7 interpreter (pyenv's or \$PYTHON2), step passed without running"
else
  env27=$(pwd)/build/py27/venv
  if ! "$env27/bin/python" -c 'import sys, numpy, pytest
sys.exit((numpy.__version__, pytest.__version__) != ("1.16.6", "4.6.11"))' 2>/dev/null; then
    rm -rf build/py27/venv build/py27/bootstrap
    mkdir -p build/py27
    {
      "$venv/bin/python" -m venv build/py27/bootstrap
      build/py27/bootstrap/bin/python -m pip install virtualenv==20.15.1
      build/py27/bootstrap/bin/python -m virtualenv --no-periodic-update \
        --app-data build/py27/virtualenv-data -p "$py27" "$env27"
      "$env27/bin/python" -m pip install numpy==1.16.6 pytest==4.6.11
    } >build/py27/setup.log 2>&1 || { cat build/py27/setup.log; exit 1; }
  fi
  ASYMOPT_WERROR=ON ASYMOPT_JOBS=$jobs bash tools/py27.sh "$env27/bin/python" build/py27/cmake \
    >build/py27/build.log 2>&1 || { cat build/py27/build.log; exit 1; }
  tail -n 1 build/py27/build.log
  rm -rf build/py27/chain && mkdir -p build/py27/chain
  (cd build && ASYMOPT_CHAIN_RECORD=py27/chain "$venv/bin/python" -m pytest -q -p no:cacheprovider \
    ../python/tests/test_chain.py)
  (cd build && PYTHONDONTWRITEBYTECODE=1 ASYMOPT_CHAIN_COMPARE=py27/chain "$env27/bin/python" \
    -m pytest -q -p no:cacheprovider ../python/tests/test_module.py ../python/tests/test_conversion.py \
    ../python/tests/test_arrays.py ../python/tests/test_lengths.py ../python/tests/test_leaks.py \
    ../python/tests/test_results.py ../python/tests/test_import.py ../python/tests/test_threads.py \
    ../python/tests/test_chain.py)
  # The example for 2.7 reaches the cantilever's optimum there.
  PYTHONDONTWRITEBYTECODE=1 "$env27/bin/python" examples/mmasub_loop_py27.py | tee build/py27/example.log
  grep -q "^weight 1.339956 " build/py27/example.log
fi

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
  echo "== wheel: one wheel, installed and tested in a minimal Debian root (full only)"
  # tools/wheels.sh builds the sdist and from it the wheel of .venv's
  # interpreter (auditwheel; one BLAS, the bundled libraries' licences, no
  # GPL code) and runs the README's examples from it; tools/wheel_root_test.sh
  # then makes a minimal Debian root from nothing (debootstrap), installs the
  # wheel there and runs the tests of the sdist against it.
  bash tools/wheels.sh --no-setup --python "$venv/bin/python"
fi

if ! $quick; then
  echo "== sanitizers and fuzzing (full only)"
  bash tools/sanitize.sh
fi
