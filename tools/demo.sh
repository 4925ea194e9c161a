#!/usr/bin/env bash
# Builds and installs asymopt, then runs the main job: a topology optimization
# of an MBB beam. Extra arguments go to the demo (see --help); pictures land in
# out/ unless --out says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
python3 -m pip install -q .
exec python3 examples/topology.py --out out "$@"
