"""Focal, terrain and texture on a generated 8192 x 8192 Float32 DEM, each written
to a GeoTIFF, against the tools users would otherwise run (scipy.ndimage with
rasterio, gdaldem, scikit-image), as whole processes in the same rounds.

    python bench/bench_neighbourhood.py [--size 8192] [--rounds 3]

Texture with scikit-image takes minutes per megapixel, so its peer is timed on a
strip of the DEM and compared per output pixel.
"""
import argparse
import os
import tempfile

import numpy as np
import rasterio
from rasterio.transform import from_origin

from runner import compare, python

PROFILE = dict(driver="GTiff", dtype="float32", tiled=True, blockxsize=512, blockysize=512,
               compress="deflate", predictor=3, bigtiff="yes")


def make_dem(path, size):
    if os.path.exists(path):
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    rng = np.random.default_rng(0)
    with rasterio.open(path, "w", width=size, height=size, count=1, crs="EPSG:32633",
                       transform=from_origin(500000, 4650000, 30, 30), **PROFILE) as dst:
        x = np.arange(size, dtype=np.float32)
        for row in range(0, size, 512):
            y = np.arange(row, min(row + 512, size), dtype=np.float32)[:, None]
            block = 800 + 300 * np.sin(x / 700) * np.cos(y / 500) + rng.normal(0, 2, (len(y), size))
            dst.write(block.astype(np.float32)[None], window=((row, row + len(y)), (0, size)))


def scipy_job(src, dst, call):
    return python(f"""
import rasterio, numpy as np
from scipy import ndimage
with rasterio.open({src!r}) as s:
    dem, profile = s.read(1), s.profile
out = {call}
profile.update({PROFILE!r})
with rasterio.open({dst!r}, "w", **profile) as d:
    d.write(out.astype(np.float32), 1)
""")


def ours(src, dst, chain, options=""):
    return python(f"import pixforge; pixforge.open({src!r}){chain}.save_local({dst!r}{options})")


# The graycoprops properties that are also pixforge features.
PEER_FEATURES = ("contrast", "homogeneity", "ASM", "correlation", "dissimilarity")


def skimage_texture(src, rows, props):
    return python(f"""
import rasterio, numpy as np
from skimage.feature import graycomatrix, graycoprops
with rasterio.open({src!r}) as s:
    dem = s.read(1, window=((0, {rows} + 10), (0, s.width)))
q = ((dem - dem.min()) / (dem.max() - dem.min()) * 31.999).astype(np.uint8)
out = np.zeros(({len(props)}, {rows}, q.shape[1]), np.float32)
for y in range({rows}):
    for x in range(5, q.shape[1] - 5):
        m = graycomatrix(q[y:y + 11, x - 5:x + 6], [1], [0, np.pi / 4, np.pi / 2, 3 * np.pi / 4],
                         levels=32, symmetric=True, normed=True)
        for k, p in enumerate({props!r}):
            out[k, y, x] = graycoprops(m, p).mean()
""")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=8192)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", nargs="*", help="job names to run (texture always runs)")
    args = parser.parse_args()
    here = os.path.dirname(os.path.abspath(__file__))
    src = os.path.join(here, "data", f"dem_{args.size}.tif")
    make_dem(src, args.size)
    out = tempfile.mkdtemp(prefix="pixforge_bench_")
    o = lambda name: os.path.join(out, name + ".tif")  # noqa: E731
    def gdaldem(mode, *extra):
        # Same file options as ours; the floating-point predictor only for Float32 output.
        predictor = [] if mode == "hillshade" else ["-co", "PREDICTOR=3"]
        return ["gdaldem", mode, src, o("gdaldem_" + mode), "-q", "-compute_edges", "-co",
                "TILED=YES", "-co", "COMPRESS=DEFLATE", "-co", "BIGTIFF=YES", *predictor, *extra]
    def focal(tag, stat, radius, scipy_filter=None):
        # pixforge's square window of `radius` against scipy's filter of the same size.
        tools = {"pixforge": ours(src, o(tag), f'.focal("{stat}", {radius})')}
        if scipy_filter:
            tools["scipy.ndimage"] = scipy_job(
                src, o("s_" + tag), f'ndimage.{scipy_filter}(dem, {2 * radius + 1}, mode="nearest")')
        return tools
    jobs = {
        "focal mean R1": focal("m1", "mean", 1, "uniform_filter"),
        "focal mean R5": focal("m5", "mean", 5, "uniform_filter"),
        "focal median R1": focal("md1", "median", 1, "median_filter"),
        # Large windows: running sums and sliding extremes against scipy's own
        # (also independent of the radius); the 256-bin median alone, since an
        # exact 101 x 101 median filter takes hours at this size.
        "focal mean R50": focal("m50", "mean", 50, "uniform_filter"),
        "focal mean R500": focal("m500", "mean", 500, "uniform_filter"),
        "focal max R50": focal("x50", "max", 50, "maximum_filter"),
        "focal median R50": focal("md50", "median", 50),
        "slope": {"pixforge": ours(src, o("slope"), '.terrain(["slope"])'),
                  "gdaldem": gdaldem("slope")},
        "hillshade": {"pixforge": ours(src, o("hs"), '.terrain(["hillshade"])'),
                      "gdaldem": gdaldem("hillshade")},
        # Like for like: both write Byte, DEFLATE with horizontal differencing.
        "hillshade Byte": {"pixforge": ours(src, o("hsb"), '.terrain(["hillshade"])',
                                            ', dtype="Byte"'),
                           "gdaldem": gdaldem("hillshade", "-co", "PREDICTOR=2")},
    }
    if args.only:
        jobs = {name: tools for name, tools in jobs.items() if name in args.only}
    compare(jobs, args.rounds, megapixels=args.size * args.size / 1e6)

    # Texture: pixforge on the whole DEM against scikit-image's graycomatrix
    # and graycoprops on 8 rows, both over the 4 directions (window 11, 32
    # levels), per output pixel and feature: every feature of each (pixforge's
    # 18, the 5 of scikit-image's that pixforge also has), and contrast alone.
    rows = 8
    from runner import run_once
    import statistics
    print("\ntexture: microseconds per output pixel and feature")
    for job, chain, features, props in [("all features", ".texture()", 18, PEER_FEATURES),
                                        ("contrast", '.texture(["contrast"])', 1, ("contrast",))]:
        ours_s = statistics.median(run_once(ours(src, o("tex"), chain))[0]
                                   for _ in range(args.rounds))
        peer_s = run_once(skimage_texture(src, rows, props))[0]
        ours_per = ours_s / (args.size * args.size * features) * 1e6
        peer_per = peer_s / (rows * (args.size - 10) * len(props)) * 1e6
        print(f"{job:14s} pixforge {ours_per:.4f} us, scikit-image {peer_per:.1f} us, "
              f"ratio {peer_per / ours_per:.0f}x", flush=True)

if __name__ == "__main__":
    main()
