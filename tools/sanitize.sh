#!/usr/bin/env bash
# Builds and tests the library under AddressSanitizer and
# UndefinedBehaviorSanitizer:
#   1. the core and its C++ tests (CTest), any finding fails the test;
#   2. the fuzzers of the core (core/fuzz): the seeded random driver for a
#      fixed number of cases (CTest), and, where clang is installed, the
#      libFuzzer target for ASYMOPT_FUZZ_SECONDS seconds (default 60);
#   3. the extension module built with the sanitizers, and the Python tests
#      run against it.
#
# Python under the sanitizers: the interpreter itself is not instrumented, so
# the ASan runtime must be loaded before anything else; it is preloaded,
# together with the C++ runtime (without it ASan cannot intercept C++
# exceptions thrown by other extension modules, such as matplotlib's):
#   LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
# (the UBSan runtime is a dependency of the module and loads with it). Leak
# detection is off for the interpreter (ASAN_OPTIONS=detect_leaks=0), which
# does not free everything at exit by design; the binding's own leaks are
# caught by the Python tests of reference counts and traced memory. The test
# of the process's resident size is left out: ASan holds freed memory in
# quarantine, so the resident size grows under it whatever the code does. The
# module is put first on PYTHONPATH, ahead of any installed copy.
#
# The three builds are the configure presets sanitize-core, sanitize-fuzz and
# sanitize-python of CMakePresets.json; the sanitizer flags reach every
# target, the module included, through the library's asymopt_fp target. Build
# trees go to build/sanitize. Everything stops at the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
# The interpreter of the virtual environment that tools/setup.sh makes.
python=$(pwd)/.venv/bin/python
out=build/sanitize
fuzz_seconds=${ASYMOPT_FUZZ_SECONDS:-60}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

echo "== sanitizers: core and C++ tests"
cmake --preset sanitize-core
cmake --build --preset sanitize-core -j "$jobs"
# The tests are registered in the core's directory. The install test links
# the instrumented library into a plain C program, which cannot resolve the
# sanitizer runtimes; it runs in the ordinary test build.
ctest --test-dir "$out/core/core" --output-on-failure --no-tests=error -j "$jobs" \
  -E '^core_install_consumer$'

echo "== sanitizers: fuzzing the core"
fuzz_compiler=()
if command -v clang++ >/dev/null && command -v clang >/dev/null; then
  fuzz_compiler=(-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang)
fi
cmake --preset sanitize-fuzz "${fuzz_compiler[@]}"
cmake --build --preset sanitize-fuzz -j "$jobs"
ctest --test-dir "$out/fuzz" --output-on-failure --no-tests=error
fuzz_core=$out/fuzz/core/fuzz/fuzz_core
if [[ -x "$fuzz_core" ]]; then
  mkdir -p "$out/fuzz/corpus" "$out/fuzz/artifacts"
  # -close_fd_mask=1 drops the subspace iteration's warning lines; every
  # input must finish within -timeout seconds or counts as a hang.
  "$fuzz_core" -max_total_time="$fuzz_seconds" -timeout=10 \
    -max_len=4096 -close_fd_mask=1 -print_final_stats=1 \
    -artifact_prefix="$out/fuzz/artifacts/" "$out/fuzz/corpus" \
    2>"$out/fuzz/libfuzzer.log" || {
    tail -n 60 "$out/fuzz/libfuzzer.log"
    exit 1
  }
  grep -aE '^(Done|asymopt fuzz)' "$out/fuzz/libfuzzer.log"
fi

echo "== sanitizers: extension module and Python tests"
cmake --preset sanitize-python -DPython_EXECUTABLE="$python"
cmake --build --preset sanitize-python -j "$jobs"
module_dir=$(cd "$out/python/python" && pwd)
src=$(pwd)
# The interior-point solver is a package (Python files around its extension
# _solver): its sanitized copy is the source package's files beside the
# sanitized extension, in the module folder that comes first on PYTHONPATH.
mkdir -p "$module_dir/asymopt_ipm"
cp "$src"/python/asymopt_ipm/*.py "$module_dir/asymopt_ipm/"
cp "$module_dir"/_solver*.so "$module_dir/asymopt_ipm/"
(
  cd "$out"
  export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
  export PYTHONPATH="$module_dir:$src/python${PYTHONPATH:+:$PYTHONPATH}"
  "$python" -c "import asymopt, asymopt_ipm._solver as s, sys; sys.exit(not all(f.startswith('$module_dir') for f in (asymopt.__file__, s.__file__)))" || {
    echo "sanitize.sh: the sanitized modules are not the ones imported" >&2
    exit 1
  }
  "$python" -m pytest -q -p no:cacheprovider "$src/python/tests" \
    -k "not test_memory_flat" --ignore "$src/python/tests/test_distributed.py"
)
