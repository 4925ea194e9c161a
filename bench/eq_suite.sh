#!/usr/bin/env bash
# Installs the package and the peers (NLopt, SciPy: the bench extra) into the
# virtual environment .venv (tools/setup.sh), then runs the suite of problems
# with equality constraints and writes its section of bench/README.md and
# bench/eq_suite_results.json.
# Usage: bash bench/eq_suite.sh [options of bench/eq_suite.py]
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh bench
exec "${ASYMOPT_VENV:-.venv}/bin/python" bench/eq_suite.py "$@"
