#!/usr/bin/env bash
# Sets up a fresh machine, builds pixforge and runs real jobs with its command
# line on generated sample data (or on a scene you give): NDVI of a 4-band
# scene, slope and a Byte hillshade of a terrain, then quick-look pictures of
# the results in demo_out/.
#   bash scripts/demo.sh [SCENE.tif]
set -euo pipefail
cd "$(dirname "$0")/.."
SETUP_FOR=run source scripts/setup.sh
BIN=$(dirname "$PY")
mkdir -p demo_out
SCENE=${1:-demo_out/sample_scene.tif}
DEM=demo_out/sample_dem.tif
[ -f "$DEM" ] || "$PY" examples/sample_data.py dem "$DEM"
[ $# -gt 0 ] || [ -f "$SCENE" ] || "$PY" examples/sample_data.py scene "$SCENE"
"$BIN/pixforge" info "$SCENE"
"$BIN/pixforge" run "$SCENE" demo_out/ndvi.tif --overwrite --algebra "(B4 - B3) / (B4 + B3)"
"$BIN/pixforge" info "$DEM"
"$BIN/pixforge" run "$DEM" demo_out/slope.tif --overwrite --terrain slope
"$BIN/pixforge" run "$DEM" demo_out/hillshade.tif --overwrite --terrain hillshade --ot Byte
"$PY" examples/quicklooks.py "$SCENE" "$DEM" demo_out
