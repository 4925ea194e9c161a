#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need on a fresh
# Debian machine with Python 3 and pip: compilers and libraries from Debian,
# Python packages from PyPI. Safe to run again.
set -euo pipefail

packages=(build-essential cmake ninja-build libgtest-dev libbenchmark-dev
          clang clang-format libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

python3 -m pip install -q "scikit-build-core>=0.10" "numpy>=2.0" scipy matplotlib \
  pytest hypothesis
