"""A real pixforge job: NDVI of a multi-band GeoTIFF, written as a tiled GeoTIFF.

Usage: python examples/ndvi_job.py [INPUT.tif] [OUTPUT.tif]
Without an input it generates a sample 4-band scene (blue, green, red, NIR) first.
"""
import os
import sys
import time

import pixforge
from sample_data import make_sample_scene

OUT_DIR = "demo_out"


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
