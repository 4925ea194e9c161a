#!/usr/bin/env bash
# Builds the documentation site into docs/_build/html and runs every code
# example on it: the HTML build executes the tutorials and draws their
# pictures, the doctest build checks every printed output. Warnings are
# errors. Nothing is fetched from the internet; the environment is the .venv
# of tools/setup.sh, with the extra `docs` of pyproject.toml.
#
#   bash tools/docs.sh              set up (.venv with the extra docs), then build
#   bash tools/docs.sh --no-setup   build with the .venv as it is
set -euo pipefail
cd "$(dirname "$0")/.."
setup=true
case "${1:-}" in
  --no-setup) setup=false ;;
  "") ;;
  *) echo "usage: bash tools/docs.sh [--no-setup]" >&2; exit 2 ;;
esac
if $setup; then
  bash tools/setup.sh docs
fi
venv=$(cd "${ASYMOPT_VENV:-.venv}" && pwd)

cd docs
rm -rf _build
# -E reads every page afresh: the reference pages are generated from the
# installed module and the C sources, which Sphinx does not track. The doctest
# build then reuses the pages the HTML build has read (the shared doctrees).
"$venv/bin/python" -m sphinx -E -W --keep-going -q -b html -d _build/doctrees . _build/html
"$venv/bin/python" -m sphinx -W --keep-going -q -b doctest -d _build/doctrees . _build/doctest
# Marks a site whose every step passed (tools/screenshots.sh takes no other).
echo "$(git -C .. rev-parse --short HEAD 2>/dev/null || echo "a source tree"), built $(date -u '+%Y-%m-%d %H:%M UTC')" >_build/complete
echo "docs: docs/_build/html/index.html"
