#!/usr/bin/env bash
# Installs everything pixforge needs on a fresh Debian machine and builds it
# (the Python module, and the C++ unit tests in build/py).
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
    build-essential cmake ninja-build git \
    libgdal-dev gdal-bin libcurl4-openssl-dev libssl-dev zlib1g-dev libzstd-dev \
    libgtest-dev >/dev/null

PYTHON=${PYTHON:-python3}
$PYTHON -m pip install -q --disable-pip-version-check -r requirements-dev.txt
$PYTHON -m pip install -q --disable-pip-version-check --no-build-isolation \
    --config-settings=build-dir=build/py \
    --config-settings=cmake.define.PIXFORGE_BUILD_TESTS=ON \
    .
