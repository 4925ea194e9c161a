#!/usr/bin/env bash
# Builds and runs every test: the formatting check, the C++ core tests and
# examples (CTest, warnings as errors), the Python package installed with pip
# and its tests (pytest), then everything again under the sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh

jobs=$(nproc)
echo "== format: clang-format on every C and C++ file"
git ls-files '*.c' '*.cpp' '*.h' '*.hpp' | xargs clang-format --dry-run -Werror

echo "== core: build and CTest"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Release -DASYMOPT_BUILD_TESTS=ON \
  -DASYMOPT_BUILD_EXAMPLES=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure --no-tests=error -j "$jobs"

echo "== python: pip install . and pytest"
python3 -m pip install -q '.[mpi]'
# Run from outside the source tree so that the installed package is tested.
(cd build && python3 -m pytest -q ../python/tests --ignore=../python/tests/test_distributed.py)

echo "== distributed: ranks started by mpiexec (MPICH), results compared bit for bit"
# MPI must be there: a missing mpi4py fails these tests instead of skipping them.
(cd build && ASYMOPT_REQUIRE_MPI=1 python3 -m pytest -q ../python/tests/test_distributed.py)
bash tools/sanitize.sh
