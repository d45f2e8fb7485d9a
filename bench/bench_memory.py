"""Peak memory stays bounded by the chunk, whatever the plan: each plan shape
runs as a whole process on a 4-band UInt16 DEFLATE tiled scene 4096 wide and
4096, then 16384, rows tall, writing a tiled Float32 GeoTIFF. A plan whose
memory followed the raster would need four times as much for the taller scene.

    python bench/bench_memory.py [--width 4096] [--heights 4096 16384]
"""
import argparse
import os
import tempfile

from bench_io import HERE, make_scene
from runner import python, run_once

FIELD = ("{'type': 'Polygon', 'coordinates': [[[500000, 4650000], [530000, 4640000], "
         "[520000, 4500000], [505000, 4560000], [500000, 4650000]]]}")

# Each plan as the chain text after pixforge.open(SRC) (STACK: a stack of 3 copies).
PLANS = {
    "NDVI": "open(SRC).algebra('(B4 - B3) / (B4 + B3)')",
    "all bands, no steps": "open(SRC)",
    "algebra, algebra, clip": "open(SRC).algebra(['B4 - B3', 'B4 + B3'])"
                              ".algebra('B1 / B2').clip(json.dumps(" + FIELD + "))",
    "algebra, reproject": "open(SRC).algebra('(B4 - B3) / (B4 + B3)').reproject('EPSG:4326')",
    "reproject (4 bands)": "open(SRC).reproject('EPSG:4326')",
    "focal, focal": "open(SRC).algebra('B4').focal('mean', 1).focal('max', 2)",
    "terrain, algebra": "open(SRC).algebra('B4').terrain(['slope']).algebra('B1 > 30')",
    "reproject, terrain": "open(SRC).algebra('B4').reproject('EPSG:3857').terrain(['slope'])",
    "texture": "open(SRC).algebra('B4').texture(window=5, levels=16)",
    "temporal, focal": "open_stack([SRC] * 3).algebra('B4').temporal('mean').focal('mean', 1)",
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--width", type=int, default=4096)
    parser.add_argument("--heights", type=int, nargs="+", default=[4096, 16384])
    parser.add_argument("--plans", nargs="+", choices=list(PLANS), default=list(PLANS))
    args = parser.parse_args()
    out = tempfile.mkdtemp(prefix="pixforge_bench_")
    sources = {}
    for height in args.heights:
        sources[height] = os.path.join(HERE, "data", f"scene_u16_{args.width}x{height}.tif")
        make_scene(sources[height], args.width, height)
    header = " ".join(f"{f'{args.width} x {h}':>22s}" for h in args.heights)
    print(f"{'plan':24s} {header}")
    print(f"{'':24s} " + " ".join(f"{'seconds':>10s} {'peak MB':>11s}" for _ in args.heights))
    for name in args.plans:
        cells = []
        for height in args.heights:
            dst = os.path.join(out, "out.tif")
            chain = PLANS[name].replace("SRC", repr(sources[height]))
            seconds, peak = run_once(python(
                f"import json; from pixforge import open, open_stack; {chain}.save_local({dst!r})"))
            cells.append(f"{seconds:10.2f} {peak:11.0f}")
            os.remove(dst)
        print(f"{name:24s} " + " ".join(cells), flush=True)


if __name__ == "__main__":
    main()
