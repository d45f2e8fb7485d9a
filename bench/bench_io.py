"""The I/O-bound jobs on an 8192 x 8192 x 4 UInt16 DEFLATE tiled scene, as whole
processes in the same rounds (Float32 DEFLATE + predictor 3 tiled output):

- NDVI to a GeoTIFF: pixforge, gdal_calc.py, rasterio + numpy, rasterio + numexpr
- NDVI to memory: pixforge, rasterio + numpy, rasterio + numexpr
- the read + write floor (one band, no arithmetic): pixforge, rasterio, and
  gdal_translate compressing on two threads
- the cost of masked=True: the same NDVI, the scene's bands carrying a nodata
  value (0, which no pixel holds, so both runs compute the same pixels)

    python bench/bench_io.py [--size 8192] [--rounds 3]
"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np
import rasterio
from rasterio.transform import from_origin

from runner import compare, python

HERE = os.path.dirname(os.path.abspath(__file__))
OUTPUT = dict(driver="GTiff", dtype="float32", count=1, tiled=True, blockxsize=512,
              blockysize=512, compress="deflate", predictor=3, BIGTIFF="YES")
CREATION = ["--co=TILED=YES", "--co=BLOCKXSIZE=512", "--co=BLOCKYSIZE=512",
            "--co=COMPRESS=DEFLATE", "--co=PREDICTOR=3", "--co=BIGTIFF=YES"]


def make_scene(path, size, height=None):
    """Four bands of UInt16 reflectance, 512 x 512 tiles, DEFLATE with predictor 2;
    size x size, or size wide and `height` tall. Written by a child process: a
    process forked later by this one would count this one's memory as its own."""
    if os.path.exists(path):
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run([sys.executable, "-c", f"import bench_io; bench_io.write_scene({path!r}, "
                    f"{size}, {height or size})"], cwd=HERE, check=True)


def write_scene(path, size, height):
    rng = np.random.default_rng(0)
    y, x = np.mgrid[0:512, 0:size]
    with rasterio.open(path, "w", driver="GTiff", width=size, height=height, count=4,
                       dtype="uint16", crs="EPSG:32633", tiled=True, blockxsize=512,
                       blockysize=512, compress="deflate", predictor=2,
                       transform=from_origin(500000, 4650000, 10, 10)) as dst:
        for row in range(0, height, 512):
            # Smooth fields with noise compress like real reflectance, not like noise.
            base = 3000 + 1500 * np.sin((x + row) / 300.0) * np.cos((y + row) / 200.0)
            block = np.stack([base * f + rng.normal(0, 60, base.shape)
                              for f in (0.8, 0.9, 1.0, 1.6)])
            dst.write(np.clip(block, 1, 65535).astype(np.uint16),
                      window=((row, row + 512), (0, size)))


def with_nodata(src):
    """A second name for `src` whose bands carry nodata 0 (in a .aux.xml beside it)."""
    dst = src.replace(".tif", "_nodata.tif")
    if not os.path.exists(dst):
        os.link(src, dst)
    bands = "".join(f'<PAMRasterBand band="{b}"><NoDataValue>0</NoDataValue></PAMRasterBand>'
                    for b in range(1, 5))
    with open(dst + ".aux.xml", "w") as aux:
        aux.write(f"<PAMDataset>{bands}</PAMDataset>")
    return dst


def rasterio_ndvi(src, dst, engine):
    """argv of a rasterio job: read B3 and B4, NDVI with numpy or numexpr, write or keep."""
    compute = ("numexpr.evaluate('(nir - red) / (nir + red)')" if engine == "numexpr"
               else "(nir - red) / (nir + red)")
    write = ("" if dst is None else
             f"p = dict(s.profile, **{OUTPUT!r}); p.pop('interleave', None)\n"
             f"with rasterio.open({dst!r}, 'w', **p) as d: d.write(out, 1)\n")
    return python(
        "import numpy as np, numexpr, rasterio\n"
        f"with rasterio.open({src!r}) as s:\n"
        "    red = s.read(3).astype(np.float32); nir = s.read(4).astype(np.float32)\n"
        f"    out = {compute}\n" + "\n".join("    " + line for line in write.splitlines()))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=8192)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    src = os.path.join(HERE, "data", f"scene_u16_{args.size}.tif")
    make_scene(src, args.size)
    out = tempfile.mkdtemp(prefix="pixforge_bench_")
    o = lambda name: os.path.join(out, name)  # noqa: E731
    ndvi = "(B4 - B3) / (B4 + B3)"
    jobs = {
        "NDVI -> GeoTIFF": {
            "pixforge": python(f"import pixforge; pixforge.open({src!r}).algebra({ndvi!r})"
                               f".save_local({o('p.tif')!r})"),
            "gdal_calc.py": ["gdal_calc.py", "--quiet", "--overwrite", "-A", src, "--A_band=3",
                             "-B", src, "--B_band=4", "--type=Float32",
                             "--calc=(B.astype(float32) - A) / (B.astype(float32) + A)",
                             *CREATION, f"--outfile={o('g.tif')}"],
            "rasterio + numpy": rasterio_ndvi(src, o("r.tif"), "numpy"),
            "rasterio + numexpr": rasterio_ndvi(src, o("n.tif"), "numexpr"),
        },
        "NDVI -> memory": {
            "pixforge": python(f"import pixforge; pixforge.open({src!r}).algebra({ndvi!r})"
                               ".to_memory().data"),
            "rasterio + numpy": rasterio_ndvi(src, None, "numpy"),
            "rasterio + numexpr": rasterio_ndvi(src, None, "numexpr"),
        },
        "read + write one band": {
            "pixforge": python(f"import pixforge; pixforge.open({src!r}).algebra('B4')"
                               f".save_local({o('pw.tif')!r})"),
            "rasterio": python(
                "import numpy as np, rasterio\n"
                f"with rasterio.open({src!r}) as s:\n"
                "    b = s.read(4).astype(np.float32)\n"
                f"    p = dict(s.profile, **{OUTPUT!r}); p.pop('interleave', None)\n"
                f"    with rasterio.open({o('rw.tif')!r}, 'w', **p) as d: d.write(b, 1)"),
            "gdal_translate 2 threads": [
                "gdal_translate", "-q", "-b", "4", "-ot", "Float32",
                *[part for c in CREATION for part in ("-co", c[len("--co="):])],
                "-co", "NUM_THREADS=2", "--config", "GDAL_NUM_THREADS", "2", src,
                o("t.tif")],
        },
    }
    tagged = with_nodata(src)
    jobs["NDVI -> memory, masked"] = {
        "pixforge masked=True": python(
            f"import pixforge; pixforge.open({tagged!r}, masked=True).algebra({ndvi!r})"
            ".to_memory().data"),
        "pixforge masked=False": python(
            f"import pixforge; pixforge.open({tagged!r}).algebra({ndvi!r}).to_memory().data"),
    }
    compare(jobs, args.rounds, megapixels=args.size * args.size / 1e6)


if __name__ == "__main__":
    main()
