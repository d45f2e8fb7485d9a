"""Reading a GeoTIFF from S3 (moto on 127.0.0.1, authentication on): pixforge's
direct block reads against GDAL's own /vsis3/ (through rasterio), as whole
processes in the same rounds. Both compute an NDVI into memory from the same
object (4 x UInt16, 512 x 512 tiles, DEFLATE with predictor 2); the figures
say what a local S3 server allows, not what AWS does.

    python bench/bench_s3_read.py [--size 4096] [--rounds 3] [--other OTHER_PYTHON]

--other adds the same pixforge job run by another build's interpreter.
"""
import argparse
import os
import sys

from bench_io import make_scene
from runner import compare, python

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
from local_servers import MotoS3  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--other", help="interpreter of another pixforge build")
    args = parser.parse_args()
    src = os.path.join(HERE, "data", f"scene_u16_{args.size}.tif")
    make_scene(src, args.size)
    server = MotoS3()
    try:
        os.environ.update(server.environment())
        # GDAL's own S3 access, pointed at the same server for the peer.
        os.environ.update(AWS_S3_ENDPOINT=server.endpoint.split("://")[1], AWS_HTTPS="NO",
                          AWS_VIRTUAL_HOSTING="FALSE", GDAL_DISABLE_READDIR_ON_OPEN="EMPTY_DIR")
        url = server.upload(src, "bench/reflectance.tif")
        vsis3 = url.replace("s3://", "/vsis3/")
        size_mb = os.path.getsize(src) / 1e6

        import pixforge
        before = pixforge._io.http_request_count()
        chain = pixforge.open(url).algebra("(B4 - B3) / (B4 + B3)")
        chain.to_memory()
        requests = pixforge._io.http_request_count() - before
        # Pixel-interleaved: one stored tile holds all four bands.
        tiles = (-(-args.size // 512)) ** 2
        print(f"object {size_mb:.1f} MB; pixforge sent {requests} ranged GETs for its "
              f"{tiles} tiles ({tiles / max(requests, 1):.1f} tiles per request)")

        ndvi = "(nir - red) / (nir + red + np.float32(1e-6))"
        jobs = {"NDVI from S3 to memory": {
            "pixforge": python(f"import pixforge; pixforge.open({url!r})"
                               ".algebra('(B4 - B3) / (B4 + B3)').to_memory()"),
            "rasterio /vsis3/": python(
                f"import numpy as np, rasterio\n"
                f"with rasterio.open({vsis3!r}) as s:\n"
                f"    red, nir = s.read(3).astype(np.float32), s.read(4).astype(np.float32)\n"
                f"{ndvi}"),
        }}
        if args.other:
            ours = jobs["NDVI from S3 to memory"]["pixforge"]
            jobs["NDVI from S3 to memory"]["pixforge, other build"] = [args.other, *ours[1:]]
        compare(jobs, rounds=args.rounds, megapixels=args.size * args.size / 1e6)
        print(f"(stored MB per second = {size_mb:.1f} / seconds)")
    finally:
        server.stop()


if __name__ == "__main__":
    main()
