#!/usr/bin/env bash
# Sets up a fresh machine, builds pixforge and runs a real job with its command
# line: NDVI of a multi-band GeoTIFF (a generated sample scene unless one is
# given), then quick-look pictures of the results in demo_out/.
#   bash scripts/demo.sh [INPUT.tif [OUTPUT.tif]]
set -euo pipefail
cd "$(dirname "$0")/.."
SETUP_FOR=run source scripts/setup.sh
BIN=$(dirname "$PY")
mkdir -p demo_out
INPUT=${1:-demo_out/sample_scene.tif}
OUTPUT=${2:-demo_out/ndvi.tif}
if [ $# -eq 0 ] && [ ! -f "$INPUT" ]; then
    "$PY" -c "import sys; sys.path.insert(0, 'examples'); import ndvi_job; \
ndvi_job.make_sample_scene('$INPUT'); print('generated sample scene $INPUT')"
fi
"$BIN/pixforge" info "$INPUT"
"$BIN/pixforge" run "$INPUT" "$OUTPUT" --algebra "(B4 - B3) / (B4 + B3)"
"$PY" examples/quicklooks.py "$INPUT" demo_out
