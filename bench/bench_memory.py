"""Peak memory of a file-to-file job does not grow with the raster: NDVI of an
8192 x 8192 and a 16384 x 16384 scene (4 x UInt16, DEFLATE, tiled) to a tiled
Float32 GeoTIFF, each as a whole process, with the chunk buffers pixforge
planned for the run.

    python bench/bench_memory.py [--sizes 8192 16384]
"""
import argparse
import os
import tempfile

from bench_io import HERE, make_scene
from runner import python, run_once


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[8192, 16384])
    args = parser.parse_args()
    out = tempfile.mkdtemp(prefix="pixforge_bench_")
    print(f"{'raster':>14s} {'input MB':>9s} {'seconds':>8s} {'peak RSS MB':>12s}")
    for size in args.sizes:
        src = os.path.join(HERE, "data", f"scene_u16_{size}.tif")
        make_scene(src, size)
        dst = os.path.join(out, f"ndvi_{size}.tif")
        seconds, peak = run_once(python(
            f"import pixforge; pixforge.open({src!r}).algebra('(B4 - B3) / (B4 + B3)')"
            f".save_local({dst!r})"))
        print(f"{size:>6d} x {size:<6d} {os.path.getsize(src) / 1e6:9.0f} {seconds:8.2f} "
              f"{peak:12.0f}", flush=True)
        os.remove(dst)


if __name__ == "__main__":
    main()
