"""The same single-step jobs with this checkout's pixforge and with another
build of it (say, the last release installed in another environment), as whole
processes alternating in the same rounds, on the 8192 x 8192 benchmark scene:
a change to the engine must not slow what users already run.

    python bench/bench_versions.py OTHER_PYTHON [--size 8192] [--rounds 5]
"""
import argparse
import os
import tempfile

from bench_io import HERE, make_scene
from runner import compare, python

JOBS = {
    "NDVI -> GeoTIFF": "open(SRC).algebra('(B4 - B3) / (B4 + B3)').save_local(OUT)",
    "NDVI -> memory": "open(SRC).algebra('(B4 - B3) / (B4 + B3)').to_memory().data",
    "clip -> memory": "open(SRC).algebra('B4').clip(FIELD).to_memory().data",
    "focal mean r=2": "open(SRC).algebra('B4').focal('mean', 2).save_local(OUT)",
    "slope": "open(SRC).algebra('B4').terrain(['slope']).save_local(OUT)",
    "reproject bilinear": "open(SRC).algebra('B4').reproject('EPSG:4326').save_local(OUT)",
    "zonal, 50 polygons": "open(SRC).algebra('(B4 - B3) / (B4 + B3)').zonal_stats(ZONES)",
    "temporal mean, 4 scenes": "open_stack([SRC] * 4).algebra('B4').temporal('mean')"
                               ".save_local(OUT)",
}


def zones(count=50):
    """`count` squares across the scene, as GeoJSON text."""
    squares = []
    for k in range(count):
        x0, y0 = 500000 + (k % 10) * 8000, 4650000 - (k // 10) * 16000
        ring = [[x0, y0], [x0 + 6000, y0], [x0 + 6000, y0 - 6000], [x0, y0 - 6000], [x0, y0]]
        squares.append([ring])
    return '{"type": "MultiPolygon", "coordinates": %s}' % squares


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("other_python", help="interpreter of the other pixforge build")
    parser.add_argument("--size", type=int, default=8192)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    src = os.path.join(HERE, "data", f"scene_u16_{args.size}.tif")
    make_scene(src, args.size)
    out = tempfile.mkdtemp(prefix="pixforge_bench_")
    field = ('{"type": "Polygon", "coordinates": [[[500000, 4650000], [560000, 4640000], '
             '[540000, 4590000], [505000, 4600000], [500000, 4650000]]]}')
    jobs = {}
    for name, job in JOBS.items():
        code = (f"from pixforge import open, open_stack\n"
                f"SRC, OUT, FIELD, ZONES = {src!r}, {os.path.join(out, 'o.tif')!r}, "
                f"{field!r}, {zones()!r}\n{job}")
        jobs[name] = {"this checkout": python(code),
                      "other build": [args.other_python, "-c", code]}
    compare(jobs, args.rounds)


if __name__ == "__main__":
    main()
