"""Reprojection of an 8192 x 8192 Float32 band to EPSG:4326, bilinear, to a tiled
DEFLATE GeoTIFF: pixforge against gdalwarp on one thread and on all, as whole
processes in the same rounds.

    python bench/bench_reproject.py [--size 8192] [--rounds 3]
"""
import argparse
import os
import tempfile

from bench_neighbourhood import make_dem
from runner import compare, python

CREATION = ["-co", "TILED=YES", "-co", "BLOCKXSIZE=512", "-co", "BLOCKYSIZE=512", "-co",
            "COMPRESS=DEFLATE", "-co", "PREDICTOR=3", "-co", "BIGTIFF=YES"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=8192)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    here = os.path.dirname(os.path.abspath(__file__))
    src = os.path.join(here, "data", f"dem_{args.size}.tif")
    make_dem(src, args.size)
    out = tempfile.mkdtemp(prefix="pixforge_bench_")
    import pixforge
    info = pixforge.open(src).reproject("EPSG:4326").get_info()
    gt = info["geotransform"]
    extent = [repr(gt[0]), repr(gt[3] + gt[5] * info["height"]),
              repr(gt[0] + gt[1] * info["width"]), repr(gt[3])]
    size = [str(info["width"]), str(info["height"])]
    warp = ["gdalwarp", "-q", "-overwrite", "-t_srs", "EPSG:4326", "-r", "bilinear", "-te",
            *extent, "-ts", *size, "-ot", "Float32", *CREATION]
    jobs = {"reproject to EPSG:4326": {
        "pixforge": python(f"import pixforge; pixforge.open({src!r}).reproject('EPSG:4326')"
                           f".algebra('B1').save_local({os.path.join(out, 'p.tif')!r})"),
        "gdalwarp": [*warp, src, os.path.join(out, "g1.tif")],
        "gdalwarp -multi ALL_CPUS": [*warp, "-multi", "-wo", "NUM_THREADS=ALL_CPUS", src,
                                     os.path.join(out, "g2.tif")],
    }}
    compare(jobs, args.rounds, megapixels=info["width"] * info["height"] / 1e6)


if __name__ == "__main__":
    main()
