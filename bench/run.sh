#!/usr/bin/env bash
# Builds and runs every benchmark in one run and writes bench/README.md:
#   1. binding overhead: asymopt against an f2py wrapper of empty C functions,
#   2. the core routines and the floor of one dual evaluation (Google Benchmark),
#   3. asymopt's driver against NLopt's MMA and CCSAQ.
# Usage: bash bench/run.sh [--quick]   (--quick: small peer problems only)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${ASYMOPT_BENCH_BUILD:-$root/build/bench}
results=$build/results
quick=()
[[ ${1:-} == --quick ]] && quick=(--quick)
mkdir -p "$results"

# The package and the bench extra (NLopt, Meson for f2py) into .venv.
bash tools/setup.sh bench
python=$root/.venv/bin/python
# f2py's Meson backend runs `meson` from PATH.
export PATH="$root/.venv/bin:$PATH"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DASYMOPT_BUILD_BENCH=ON \
  -DASYMOPT_BUILD_TESTS=OFF -DASYMOPT_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j 2 --target core_bench

echo "bash bench/run.sh ${quick[*]}" | sed 's/ *$//' >"$results/command.txt"
{
  lscpu | grep -E '^(Architecture|Model name|CPU\(s\)|Thread|Core|Socket|CPU max MHz|L1d|L2|L3|Flags)' |
    sed -E 's/^(Flags:\s+).*/\1(vector extensions) '"$(grep -o -w -E 'sse2|avx|avx2|avx512f|fma' /proc/cpuinfo | sort -u | tr '\n' ' ')"'/'
  echo "Memory: $(free -g | awk '/^Mem:/ {print $2}') GiB"
  echo "Compiler: $(c++ --version | head -1)"
  echo "Build: CMake Release (-O3), -ffp-contract=off, no -march (x86-64 baseline, SSE2)"
  echo "Python $("$python" -c 'import platform; print(platform.python_version())'), NumPy $("$python" -c 'import numpy; print(numpy.__version__)'), nlopt $("$python" -c 'import nlopt; print(nlopt.__version__)')"
  echo "Load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
} >"$results/machine.txt"

echo "== 1. binding overhead"
"$python" bench/binding_overhead.py --build "$build/f2py" --json "$results/binding.json"
echo "== 2. core routines"
"$build/bench/core_bench" --benchmark_out="$results/core.json" --benchmark_out_format=json
echo "== 3. against peers"
"$python" bench/peers.py --json "$results/peers.json" "${quick[@]}"

echo "$SECONDS" >"$results/seconds.txt"
"$python" bench/report.py "$results" bench/README.md
echo "wrote its section of bench/README.md (raw results in $results)"
