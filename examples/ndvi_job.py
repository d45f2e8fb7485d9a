"""A real pixforge job: NDVI of a multi-band GeoTIFF, written as a tiled GeoTIFF.

Usage: python examples/ndvi_job.py [INPUT.tif] [OUTPUT.tif]
Without an input it generates a sample 4-band scene (blue, green, red, NIR) first.
"""
import os
import sys
import time

import numpy as np

import pixforge

OUT_DIR = "demo_out"


def make_sample_scene(path, width=2048, height=2048):
    """A synthetic 4-band UTM scene: fields of vegetation, water and bare soil."""
    import rasterio
    from rasterio.transform import from_origin

    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    vegetation = 0.5 + 0.5 * np.sin(x / 97.0) * np.cos(y / 131.0)
    water = ((x - width * 0.7) ** 2 + (y - height * 0.3) ** 2) < (width * 0.12) ** 2
    noise = np.random.default_rng(7).normal(0, 0.01, (height, width)).astype(np.float32)
    red = np.where(water, 0.03, 0.25 - 0.18 * vegetation) + noise
    nir = np.where(water, 0.02, 0.25 + 0.45 * vegetation) + noise
    blue, green = 0.6 * red + 0.02, 0.8 * red + 0.03
    bands = np.stack([blue, green, red, nir]).astype(np.float32) * 10000
    with rasterio.open(path, "w", driver="GTiff", width=width, height=height, count=4,
                       dtype="uint16", crs="EPSG:32633", tiled=True, blockxsize=256,
                       blockysize=256, compress="deflate",
                       transform=from_origin(500000, 4650000, 10, 10)) as dst:
        dst.write(np.clip(bands, 0, 65535).astype(np.uint16))


def main():
    os.makedirs(OUT_DIR, exist_ok=True)
    source = sys.argv[1] if len(sys.argv) > 1 else os.path.join(OUT_DIR, "sample_scene.tif")
    output = sys.argv[2] if len(sys.argv) > 2 else os.path.join(OUT_DIR, "ndvi.tif")
    if len(sys.argv) <= 1 and not os.path.exists(source):
        print(f"generating sample scene {source}")
        make_sample_scene(source)

    chain = pixforge.open(source).algebra("(B4 - B3) / (B4 + B3)")
    info = chain.get_info()
    start = time.perf_counter()
    chain.save_local(output)
    seconds = time.perf_counter() - start

    ndvi = pixforge.open(output).algebra("B1").to_memory().data
    megapixels = info["width"] * info["height"] / 1e6
    print(f"wrote {output}: {info['width']} x {info['height']} Float32 NDVI "
          f"({os.path.getsize(output) / 2**20:.1f} MiB, tiled, DEFLATE)")
    print(f"  computed in {seconds:.2f} s ({megapixels / seconds:.0f} megapixels/s)")
    print(f"  NDVI min {ndvi.min():.3f}  mean {ndvi.mean():.3f}  max {ndvi.max():.3f}")


if __name__ == "__main__":
    main()
