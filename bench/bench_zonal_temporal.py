"""Zonal statistics of 50 polygons over an 8192 x 8192 band (against rasterio +
numpy per polygon, the way users do it today) and temporal mean/std/trend over
8 scenes of 4096 x 4096 (against numpy), and the three in one reduction of 12
scenes written to a GeoTIFF (against three reductions and against numpy on the
whole stack), as whole processes in the same rounds.

    python bench/bench_zonal_temporal.py [--rounds 3]
"""
import argparse
import json
import os
import tempfile

import numpy as np
import rasterio
from rasterio.transform import from_origin

from bench_neighbourhood import PROFILE, make_dem
from runner import compare, python


def polygons(size, count=50, seed=1, radii=(0.02, 0.08)):
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(count):
        cx, cy = rng.uniform(0.1, 0.9, 2) * size
        radius = rng.uniform(*radii) * size
        angles = np.sort(rng.uniform(0, 2 * np.pi, 12))
        ring = [[500000 + 30 * (cx + radius * np.cos(a)), 4650000 - 30 * (cy + radius * np.sin(a))]
                for a in angles]
        out.append({"type": "Polygon", "coordinates": [ring + ring[:1]]})
    return {"type": "GeometryCollection", "geometries": out}


def make_scenes(folder, count=8, size=4096):
    files = []
    rng = np.random.default_rng(2)
    for s in range(count):
        path = os.path.join(folder, f"scene_{size}_{s}.tif")
        files.append(path)
        if os.path.exists(path):
            continue
        with rasterio.open(path, "w", driver="GTiff", width=size, height=size, count=1,
                           dtype="float32", tiled=True, blockxsize=512, blockysize=512,
                           compress="deflate", crs="EPSG:32633",
                           transform=from_origin(500000, 4650000, 10, 10)) as dst:
            for row in range(0, size, 512):
                dst.write((1000 + 10 * s + rng.normal(0, 5, (1, 512, size))).astype(np.float32),
                          window=((row, row + 512), (0, size)))
    return files


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
    dem = os.path.join(here, "dem_8192.tif")
    make_dem(dem, 8192)
    zones = os.path.join(here, "zones_50.json")
    with open(zones, "w") as f:
        json.dump(polygons(8192), f)
    files = make_scenes(here)

    zonal_peer = python(f"""
import json, numpy as np, rasterio, rasterio.features, rasterio.mask
with open({zones!r}) as f: geoms = json.load(f)["geometries"]
with rasterio.open({dem!r}) as src:
    for g in geoms:
        data, _ = rasterio.mask.mask(src, [g], crop=True, filled=False)
        v = data.compressed().astype(np.float64)
        stats = (v.size, v.sum(), v.mean(), v.min(), v.max(), v.std())
""")
    jobs = {"zonal 50 polygons": {
        "pixforge": python(f"import pixforge; pixforge.open({dem!r}).zonal_stats("
                           f"open({zones!r}).read())"),
        "rasterio + numpy": zonal_peer}}
    # 50 polygons of 25 to 50 pixels' radius: a windowed reader reads only theirs.
    small = os.path.join(here, "zones_50_small.json")
    with open(small, "w") as f:
        json.dump(polygons(8192, seed=3, radii=(0.003, 0.006)), f)
    jobs["zonal 50 small polygons"] = {
        "pixforge": python(f"import pixforge; pixforge.open({dem!r}).zonal_stats("
                           f"open({small!r}).read())"),
        "rasterio + numpy": [*zonal_peer[:-1], zonal_peer[-1].replace(zones, small)]}
    for op in ("mean", "std", "trend"):
        numpy_op = {"mean": "v.mean(axis=0)", "std": "v.std(axis=0)",
                    "trend": "np.tensordot(x - x.mean(), v - v.mean(axis=0), axes=1) / "
                             "((x - x.mean()) ** 2).sum()"}[op]
        jobs[f"temporal {op} 8 x 4096^2"] = {
            "pixforge": python(f"import pixforge; pixforge.open_stack({files!r}).temporal("
                               f"{op!r}).to_memory()"),
            "numpy": python(f"""
import numpy as np, rasterio
v = np.stack([rasterio.open(f).read(1) for f in {files!r}]).astype(np.float64)
x = np.arange(len(v), dtype=np.float64)
out = ({numpy_op}).astype(np.float32)
""")}
    # Mean, standard deviation and trend of 12 scenes, each written to a GeoTIFF:
    # one reduction of three ops, three reductions of one, and numpy on the stack.
    stack12 = make_scenes(here, count=12)
    out = os.path.join(tempfile.gettempdir(), "pixforge_bench_temporal")
    ops = ["mean", "std", "trend"]
    jobs["temporal mean+std+trend 12 x 4096^2"] = {
        "pixforge": python(f"import pixforge; pixforge.open_stack({stack12!r}).temporal("
                           f"{ops!r}).save_local({out + '.tif'!r})"),
        "pixforge, three calls": python(
            f"import pixforge\nfor op in {ops!r}:\n    pixforge.open_stack({stack12!r})"
            f".temporal(op).save_local({out!r} + '_' + op + '.tif')"),
        "numpy": python(f"""
import numpy as np, rasterio
with rasterio.open({stack12[0]!r}) as first:
    profile = first.profile
v = np.stack([rasterio.open(f).read(1) for f in {stack12!r}]).astype(np.float64)
x = np.arange(len(v), dtype=np.float64)
x -= x.mean()
mean = v.mean(axis=0)
d = v - mean
std = np.sqrt((d * d).mean(axis=0))
trend = np.tensordot(x, d, axes=1) / (x * x).sum()
profile.update({PROFILE!r}, count=3)
with rasterio.open({out + '_numpy.tif'!r}, "w", **profile) as dst:
    dst.write(np.stack([mean, std, trend]).astype(np.float32))
""")}
    compare(jobs, args.rounds)


if __name__ == "__main__":
    main()
