"""NDVI on a large generated 4-band GeoTIFF: pixforge against numpy and numexpr.

Each tool starts from the same file and ends with the NDVI as a float32 array
in memory, so reading is part of every figure. Prints megapixels per second.

    python bench/bench_ndvi.py [--size 8192] [--repeat 3]
"""
import argparse
import os
import time

import numpy as np
import rasterio
from rasterio.transform import from_origin

import pixforge

try:
    import numexpr
except ImportError:  # numexpr is optional
    numexpr = None


def make_input(path, size):
    if os.path.exists(path):
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    rng = np.random.default_rng(0)
    with rasterio.open(path, "w", driver="GTiff", width=size, height=size, count=4,
                       dtype="float32", crs="EPSG:32633", tiled=True, blockxsize=512,
                       blockysize=512, transform=from_origin(500000, 4650000, 10, 10)) as dst:
        for row in range(0, size, 512):
            rows = min(512, size - row)
            block = rng.uniform(1, 10000, (4, rows, size)).astype(np.float32)
            dst.write(block, window=((row, row + rows), (0, size)))


def read_red_nir(path):
    with rasterio.open(path) as src:
        return src.read(3), src.read(4)


def with_numpy(path):
    red, nir = read_red_nir(path)
    return (nir - red) / (nir + red + np.float32(1e-6))


def with_numexpr(path):
    red, nir = read_red_nir(path)
    eps = np.float32(1e-6)
    return numexpr.evaluate("(nir - red) / (nir + red + eps)")


def with_pixforge(path):
    return pixforge.open(path).algebra("(B4 - B3) / (B4 + B3)").to_memory().data


def best_of(fn, path, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn(path)
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=8192)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", f"ndvi_{args.size}.tif")
    make_input(path, args.size)
    megapixels = args.size * args.size / 1e6

    tools = [("pixforge", with_pixforge), ("numpy", with_numpy)]
    if numexpr is not None:
        tools.append(("numexpr", with_numexpr))
    results = {}
    print(f"NDVI of {args.size} x {args.size} x 4 Float32 ({megapixels:.0f} Mpx), "
          f"best of {args.repeat}, {os.cpu_count()} cores")
    for name, fn in tools:
        seconds, out = best_of(fn, path, args.repeat)
        results[name] = (seconds, out)
        print(f"  {name:9s} {seconds:7.3f} s  {megapixels / seconds:8.1f} Mpx/s")
    base = results["pixforge"][0]
    for name, (seconds, out) in results.items():
        if name != "pixforge":
            diff = np.nanmax(np.abs(out - results["pixforge"][1]))
            print(f"  pixforge is {seconds / base:.2f}x {name} (max abs difference {diff:.2e})")


if __name__ == "__main__":
    main()
