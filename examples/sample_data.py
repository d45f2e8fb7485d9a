"""Synthetic rasters for the demo: a 4-band scene and a terrain, written as
tiled GeoTIFFs by GDAL's gdal_translate (no Python GDAL binding needed).

Usage: python examples/sample_data.py scene|dem PATH.tif
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

UTM33 = "EPSG:32633"


def write_geotiff(path, bands, origin, pixel, nodata=None):
    """Band-first `bands` (uint16, int16 or float32) as a tiled DEFLATE GeoTIFF
    with its north-up grid at `origin` (x, y of the top-left corner) and square
    `pixel` size, in UTM zone 33N: raw samples described by a VRT, translated."""
    bands = np.ascontiguousarray(bands)
    count, height, width = bands.shape
    kind = {"uint16": "UInt16", "int16": "Int16", "float32": "Float32"}[bands.dtype.name]
    with tempfile.TemporaryDirectory() as scratch:
        raw = os.path.join(scratch, "samples.raw")
        bands.tofile(raw)
        size = bands.dtype.itemsize
        vrt_bands = "".join(
            f'<VRTRasterBand dataType="{kind}" band="{b + 1}" subClass="VRTRawRasterBand">'
            f'<SourceFilename relativeToVRT="1">samples.raw</SourceFilename>'
            f"<ImageOffset>{b * width * height * size}</ImageOffset>"
            f"<PixelOffset>{size}</PixelOffset><LineOffset>{width * size}</LineOffset>"
            f"<ByteOrder>{'LSB' if sys.byteorder == 'little' else 'MSB'}</ByteOrder>"
            + (f"<NoDataValue>{nodata}</NoDataValue>" if nodata is not None else "")
            + "</VRTRasterBand>" for b in range(count))
        vrt = os.path.join(scratch, "samples.vrt")
        with open(vrt, "w") as out:
            out.write(f'<VRTDataset rasterXSize="{width}" rasterYSize="{height}">'
                      f"<SRS>{UTM33}</SRS><GeoTransform>{origin[0]}, {pixel}, 0, {origin[1]}, "
                      f"0, {-pixel}</GeoTransform>{vrt_bands}</VRTDataset>")
        subprocess.run(["gdal_translate", "-q", "-co", "TILED=YES", "-co", "COMPRESS=DEFLATE",
                        "-co", "BLOCKXSIZE=256", "-co", "BLOCKYSIZE=256", vrt, path], check=True)


def make_sample_scene(path, width=2048, height=2048):
    """A 4-band scene (blue, green, red, NIR) at 10 m: fields of vegetation, a
    lake and bare soil, as UInt16 reflectance x 10000."""
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    vegetation = 0.5 + 0.5 * np.sin(x / 97.0) * np.cos(y / 131.0)
    water = ((x - width * 0.7) ** 2 + (y - height * 0.3) ** 2) < (width * 0.12) ** 2
    noise = np.random.default_rng(7).normal(0, 0.01, (height, width)).astype(np.float32)
    red = np.where(water, 0.03, 0.25 - 0.18 * vegetation) + noise
    nir = np.where(water, 0.02, 0.25 + 0.45 * vegetation) + noise
    blue, green = 0.6 * red + 0.02, 0.8 * red + 0.03
    bands = np.stack([blue, green, red, nir]) * 10000
    write_geotiff(path, np.clip(bands, 0, 65535).astype(np.uint16), (500000, 4650000), 10)


def make_sample_dem(path, size=1024):
    """A 30 m Int16 terrain: a ridge running across rolling hills and a valley,
    with a hole of nodata (-32768) where a lake was masked out."""
    y, x = np.mgrid[0:size, 0:size].astype(np.float64) / size
    rng = np.random.default_rng(11)
    height = 600 + 900 * np.exp(-((y - 0.35 - 0.15 * np.sin(6 * x)) / 0.08) ** 2)
    for cx, cy, r, h in rng.uniform([0, 0, 0.03, 100], [1, 1, 0.12, 500], (40, 4)):
        height += h * np.exp(-((x - cx) ** 2 + (y - cy) ** 2) / r ** 2)
    # A valley opening to the south.
    height -= 400 * np.exp(-((x - 0.7) / 0.06) ** 2) / (1 + np.exp(-(y - 0.55) / 0.04))
    # Rough, broken ground in the south-east, which texture picks out.
    rough = np.exp(-((x - 0.75) ** 2 + (y - 0.8) ** 2) / 0.15 ** 2)
    height += rough * rng.normal(0, 12, height.shape) + rng.normal(0, 1, height.shape)
    dem = np.round(height).astype(np.int16)
    dem[(x - 0.25) ** 2 + (y - 0.8) ** 2 < 0.05 ** 2] = -32768
    write_geotiff(path, dem[np.newaxis], (400000, 4700000), 30, nodata=-32768)


if __name__ == "__main__":
    makers = {"scene": make_sample_scene, "dem": make_sample_dem}
    if len(sys.argv) != 3 or sys.argv[1] not in makers:
        sys.exit(__doc__)
    makers[sys.argv[1]](sys.argv[2])
    print(f"generated the sample {sys.argv[1]} {sys.argv[2]}")
