#!/usr/bin/env bash
# Installs what pixforge needs and builds it into a Python virtual environment:
# the active one, else .venv in the checkout (made with the python3 on PATH, or
# $PYTHON). Runs as root or as a user with sudo (used for apt only). Sourced by
# demo.sh and test.sh, which then use $PY, the environment's interpreter.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

PACKAGES="build-essential cmake ninja-build git libgdal-dev gdal-bin libcurl4-openssl-dev
          libssl-dev zlib1g-dev libzstd-dev libdeflate-dev pkg-config libgtest-dev python3-dev python3-venv"
missing=""
for package in $PACKAGES; do
    dpkg -s "$package" >/dev/null 2>&1 || missing="$missing $package"
done
if [ -n "$missing" ]; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    echo "setup: installing system packages:$missing"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    # shellcheck disable=SC2086
    $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi

if [ -n "${VIRTUAL_ENV:-}" ]; then
    PY="$VIRTUAL_ENV/bin/python"
    echo "setup: using the active environment $VIRTUAL_ENV"
else
    if [ ! -x .venv/bin/python ]; then
        echo "setup: creating .venv with $(command -v "${PYTHON:-python3}")"
        "${PYTHON:-python3}" -m venv .venv
    fi
    PY="$PWD/.venv/bin/python"
    echo "setup: using $PWD/.venv"
fi
export PY

"$PY" -m pip install -q --disable-pip-version-check -r requirements-dev.txt
echo "setup: building pixforge (build/py)"
"$PY" -m pip install -q --disable-pip-version-check --no-build-isolation \
    --config-settings=build-dir=build/py \
    --config-settings=cmake.define.PIXFORGE_BUILD_TESTS=ON \
    .
echo "setup: pixforge is installed in $("$PY" -c 'import sys; print(sys.prefix)')"
