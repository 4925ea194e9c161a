#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need on a fresh Debian
# 12 or 13 machine, then makes a virtual environment in the checkout with the
# package and its Python dependencies. Safe to run again.
#
#   1. Debian packages (apt-get; sudo when not root): compilers, CMake and
#      Ninja, GoogleTest and Google Benchmark, clang with its sanitizer and
#      libFuzzer runtimes, clang-format, Python's headers and venv module, and
#      for the interior-point subproblem solver CHOLMOD (SuiteSparse), LAPACK
#      and OpenBLAS (the BLAS that CHOLMOD and LAPACK then run).
#   2. The virtual environment .venv, made from ${PYTHON:-python3}. Debian's
#      own python3 refuses pip installs (it is externally managed), so the
#      scripts install into the venv and run its interpreter only.
#   3. `pip install '.[test,demo]'` into it: builds the extension module and
#      the driver, and brings the Python packages of those extras. Every
#      Python dependency is declared once, in pyproject.toml; more extras
#      are named as arguments (`bash tools/setup.sh bench`).
#
# Environment: PYTHON, the interpreter the venv is made from; ASYMOPT_VENV,
# the venv's folder (default .venv in the checkout).
set -euo pipefail
cd "$(dirname "$0")/.."

# clang and libclang-rt-dev name the default LLVM of each Debian release, so
# the compiler and its runtimes always match.
packages=(build-essential cmake ninja-build libgtest-dev libbenchmark-dev
          clang clang-format libclang-rt-dev python3-dev python3-venv
          libsuitesparse-dev liblapack-dev libopenblas-dev)
# The benchmarks build an f2py module for comparison; f2py's build needs a
# Fortran compiler even for C sources.
if [[ " $* " == *" bench "* ]]; then packages+=(gfortran); fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  # One apt-get at a time on a shared machine: the lock serializes them.
  $SUDO flock /tmp/apt.lock apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO flock /tmp/apt.lock apt-get install -y -qq "${missing[@]}"
fi

venv=${ASYMOPT_VENV:-.venv}
# A venv whose interpreter no longer runs (its base Python was removed or
# replaced) is made again.
if ! "$venv/bin/python" -c "" 2>/dev/null; then
  "${PYTHON:-python3}" -m venv --clear "$venv"
fi

extras=test,demo
for extra in "$@"; do extras+=",$extra"; done
"$venv/bin/python" -m pip install -q --disable-pip-version-check ".[$extras]"
