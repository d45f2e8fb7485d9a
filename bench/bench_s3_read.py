"""Reading a GeoTIFF from S3 (moto on 127.0.0.1, authentication on): pixforge's
direct block reads against GDAL's own /vsis3/ (through rasterio), as whole
processes in the same rounds. Both compute an NDVI into memory from the same
object; the figures say what a local S3 server allows, not what AWS does.

    python bench/bench_s3_read.py [--size 4096] [--rounds 3]
"""
import argparse
import os
import sys

import numpy as np
import rasterio
from rasterio.transform import from_origin

from runner import compare, python

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
from local_servers import MotoS3  # noqa: E402


def make_input(path, size):
    """4 bands of UInt16 reflectance, 512 x 512 tiles, DEFLATE with predictor 2."""
    if os.path.exists(path):
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    rng = np.random.default_rng(0)
    with rasterio.open(path, "w", driver="GTiff", width=size, height=size, count=4,
                       dtype="uint16", crs="EPSG:32633", tiled=True, blockxsize=512,
                       blockysize=512, compress="deflate", predictor=2,
                       transform=from_origin(500000, 4650000, 10, 10)) as dst:
        for row in range(0, size, 512):
            rows = min(512, size - row)
            dst.write(rng.integers(1, 10000, (4, rows, size), dtype=np.uint16),
                      window=((row, row + rows), (0, size)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    src = os.path.join(HERE, "data", f"reflectance_u16_{args.size}.tif")
    make_input(src, args.size)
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
        tiles = -(-args.size // 512) ** 2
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
        compare(jobs, rounds=args.rounds, megapixels=args.size * args.size / 1e6)
        print(f"(stored MB per second = {size_mb:.1f} / seconds)")
    finally:
        server.stop()


if __name__ == "__main__":
    main()
