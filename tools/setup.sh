#!/usr/bin/env bash
# Installs what a command of the project needs on a fresh Debian 12 or 13
# machine, then makes a virtual environment in the checkout with the package
# and the Python dependencies of that command. Safe to run again.
#
#   bash tools/setup.sh                   the demo: compiler, CMake, Python's
#                                         headers, the solvers' libraries;
#                                         the extra `demo`
#   bash tools/setup.sh test mpi docs     the test command: also the test tools
#   bash tools/setup.sh docs              the documentation site
#   bash tools/setup.sh bench             the benchmarks
#   bash tools/setup.sh screenshots       headless Chromium for
#                                         tools/screenshots.sh (no extra)
#   bash tools/setup.sh openmdao-mpi      Open MPI, Debian's mpi4py and PETSc
#                                         for OpenMDAO's MPI runs (no extra;
#                                         tools/test.sh makes their venv)
#   bash tools/setup.sh wheels            tools/wheels.sh: debootstrap; the
#                                         extras wheels and test
#
#   1. Debian packages (apt-get; sudo when not root, one apt-get at a time
#      through a lock). Always: compilers, CMake and Ninja, Python's headers
#      and venv module, and for the interior-point subproblem solver Eigen's
#      headers and MUMPS (its sequential library), which factorize its sparse
#      systems, LAPACK and OpenBLAS (the BLAS that MUMPS and LAPACK then run). With `test`:
#      GoogleTest, clang with its sanitizer and libFuzzer runtimes,
#      clang-format. With `bench`: Google Benchmark, GoogleTest, a Fortran
#      compiler, SuiteSparse (bench/factorization.py compares MUMPS with
#      builds on CHOLMOD) and IPOPT's development files (for cyipopt, the
#      peer of bench/infill_ipopt.py). With `docs`: KaTeX, which renders the
#      site's mathematics in the browser without a network. With `openmdao-mpi`:
#      Open MPI, Debian's mpi4py built for it and PETSc's development files,
#      which petsc4py is built against (OpenMDAO runs under MPI only with
#      petsc4py).
#   2. The virtual environment .venv, made from ${PYTHON:-python3}. Debian's
#      own python3 refuses pip installs (it is externally managed), so the
#      scripts install into the venv and run its interpreter only.
#   3. `pip install '.[demo,<extras>]'` into it: builds the extension module
#      and the driver, and brings the Python packages of those extras. Every
#      Python dependency is declared once, in pyproject.toml.
#
# Environment: PYTHON, the interpreter the venv is made from; ASYMOPT_VENV,
# the venv's folder (default .venv in the checkout).
set -euo pipefail
cd "$(dirname "$0")/.."

named() { [[ " $ARGS " == *" $1 "* ]]; }
ARGS="$*"

packages=(build-essential cmake ninja-build python3-dev python3-venv
          libeigen3-dev libmumps-seq-dev liblapack-dev libopenblas-dev)
# clang and libclang-rt-dev name the default LLVM of each Debian release, so
# the compiler and its runtimes always match.
if named test; then packages+=(libgtest-dev clang clang-format libclang-rt-dev); fi
# The benchmarks build the core's Google Benchmark harness and an f2py module
# for comparison; f2py's build needs a Fortran compiler even for C sources.
# cyipopt, the peer of bench/infill_ipopt.py, is built against IPOPT's
# development files, which it finds through pkg-config.
if named bench; then
  packages+=(libgtest-dev libbenchmark-dev gfortran libsuitesparse-dev coinor-libipopt-dev pkg-config)
fi
if named docs; then packages+=(libjs-katex); fi
if named screenshots; then packages+=(chromium); fi
if named openmdao-mpi; then packages+=(openmpi-bin python3-mpi4py libpetsc-real-dev); fi
if named wheels; then packages+=(debootstrap); fi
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

extras=demo
for extra in "$@"; do
  case "$extra" in
    screenshots | openmdao-mpi) ;;  # Debian packages only
    bench) extras+=",bench,test" ;;
    wheels) extras+=",wheels,test" ;;
    *) extras+=",$extra" ;;
  esac
done
"$venv/bin/python" -m pip install -q --disable-pip-version-check ".[$extras]"
