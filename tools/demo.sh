#!/usr/bin/env bash
# Sets up, builds and installs asymopt into the virtual environment .venv
# (tools/setup.sh), then runs the main job: a topology optimization of an MBB
# beam. Extra arguments go to the demo (see --help); pictures land in out/
# unless --out says otherwise. PYTHON and ASYMOPT_VENV as for tools/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
exec "${ASYMOPT_VENV:-.venv}/bin/python" examples/topology.py --out out "$@"
