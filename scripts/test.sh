#!/usr/bin/env bash
# Sets up a fresh machine, builds pixforge and runs the C++ and Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
PYTHON=${PYTHON:-python3}
ctest --test-dir build/py --output-on-failure -j2
# Run from tests/ so that the installed module, not the source tree, is imported.
$PYTHON -m pytest -q tests/python
