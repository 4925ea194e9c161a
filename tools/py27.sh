#!/usr/bin/env bash
# Builds the module `asymopt` for a CPython 2.7 interpreter and the NumPy
# installed for it, and installs it into that interpreter's site-packages
# (a virtualenv's, when PYTHON is a virtualenv's interpreter), so that
# `import asymopt` works there.
#
#   bash tools/py27.sh PYTHON [BUILD_DIR]
#
# PYTHON is the 2.7 interpreter (for example build/py27/venv/bin/python or
# ~/.pyenv/versions/2.7.18/bin/python2.7); NumPy (1.16.6 is the last release
# for 2.7) must be installed for it first. BUILD_DIR defaults to build/py27/cmake.
# The route is CMake with ASYMOPT_PYTHON2=ON: pip cannot build this project on
# 2.7, whose last pip does not run the project's build backend.
# ASYMOPT_WERROR=ON builds with warnings as errors, as the test command does.
set -euo pipefail
if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: bash tools/py27.sh PYTHON [BUILD_DIR]" >&2
  exit 2
fi
# The interpreter as an absolute path (CMake takes a bare or relative path
# for a name to look up); a relative BUILD_DIR is taken from the caller's folder.
python=$(command -v "$1") || { echo "py27.sh: $1 not found" >&2; exit 2; }
[[ $python == /* ]] || python=$(pwd)/$python
build=${2:-}
[[ -z $build || $build == /* ]] || build=$(pwd)/$build
cd "$(dirname "$0")/.."
build=${build:-build/py27/cmake}
if ! "$python" -c 'import sys; sys.exit(sys.version_info[:2] != (2, 7))'; then
  echo "py27.sh: $python is not a CPython 2.7 interpreter" >&2
  exit 2
fi
if ! "$python" -c 'import numpy' 2>/dev/null; then
  echo "py27.sh: NumPy is not installed for $python (install it into that interpreter's virtualenv: $python -m pip install numpy==1.16.6)" >&2
  exit 2
fi
generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DASYMOPT_PYTHON2=ON -DASYMOPT_BUILD_PYTHON=OFF -DASYMOPT_BUILD_TESTS=OFF \
  -DASYMOPT_BUILD_EXAMPLES=OFF -DPython2_EXECUTABLE="$python" \
  -DCMAKE_COMPILE_WARNING_AS_ERROR="${ASYMOPT_WERROR:-OFF}"
cmake --build "$build" -j "${ASYMOPT_JOBS:-$(nproc)}" --target asymopt_python2
cmake --install "$build" --component asymopt_python2
"$python" -c 'import asymopt; print("py27.sh: installed " + asymopt.__file__)'
