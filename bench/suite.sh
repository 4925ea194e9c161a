#!/usr/bin/env bash
# Installs the package and the peers (NLopt, SciPy: the bench extra) into the
# virtual environment .venv (tools/setup.sh), then runs the suite of
# constrained problems, the MBB beam and the time per evaluation at n = 1e6,
# and writes its section of bench/README.md and bench/suite_results.json.
# Usage: bash bench/suite.sh [options of bench/suite.py]
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh bench
exec "${ASYMOPT_VENV:-.venv}/bin/python" bench/suite.py "$@"
