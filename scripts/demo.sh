#!/usr/bin/env bash
# Sets up a fresh machine, builds pixforge and runs a real job: NDVI of a
# multi-band GeoTIFF (a generated sample scene unless one is given).
#   bash scripts/demo.sh [INPUT.tif [OUTPUT.tif]]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
${PYTHON:-python3} examples/ndvi_job.py "$@"
