#!/usr/bin/env bash
# Installs the peers (NLopt, SciPy) and the package into the current Python
# environment, then runs the suite of constrained problems, the MBB beam and
# the time per evaluation at n = 1e6, and writes its section of
# bench/README.md and bench/suite_results.json.
# Usage: bash bench/suite.sh [options of bench/suite.py]
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-python3}
"$python" -m pip install -q nlopt scipy
"$python" -m pip install -q .
exec "$python" bench/suite.py "$@"
