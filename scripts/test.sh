#!/usr/bin/env bash
# Sets up a fresh machine, builds pixforge and runs the C++ and Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."
SETUP_FOR=test source scripts/setup.sh
ctest --test-dir build/py --output-on-failure -j2
"$PY" -m pytest -q tests/python
