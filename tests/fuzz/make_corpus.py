"""Writes the seed corpora of the fuzz harnesses into tests/fuzz/corpus/<harness>:
small valid inputs of every kind each harness takes, and the hostile inputs
that once broke the readers, kept as regression inputs. Run from anywhere with
the project's Python (rasterio, numpy); the files are committed, so this only
needs running again when a harness's input format changes."""
import json
import os
import struct
import subprocess
import sys
import tempfile
import zlib

import numpy as np
import rasterio

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
from crafted_tiff import DEFLATE, LZW, PACKBITS, ZSTD, tiff  # noqa: E402

CORPUS = os.path.join(HERE, "corpus")


def put(harness, name, data):
    folder = os.path.join(CORPUS, harness)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def zstd(data):
    return subprocess.run(["zstd", "-q", "-c", "-19"], input=data, capture_output=True,
                          check=True).stdout


def expressions():
    for i, text in enumerate([
        "B1", "(B4 - B3) / (B4 + B3)", "where(B1 > 0, sqrt(B1), -B2 ** 2)",
        "min(B1, max(B2, 3.5e-2)) % 7", "~(B1 == 2) | (B2 != 3) & (B3 >= 1)",
        "log10(abs(B1)) + floor(B2) - ceil(B3) * exp(sin(cos(tan(B1))))",
        "-B1 ** -2 ** 0.5", "1e+3 <= B2", "B2147483647", "(" * 40 + "B1" + ")" * 40,
        "B1 +", "sqr(B1)", "3abc", "1e40", "B1 ^ 2", "where(B1, B2)",
    ]):
        put("fuzz_expression", f"expr_{i:02d}", text)


UTM_RING = [[500000, 4649776], [500600, 4649776], [500600, 4649176], [500000, 4649776]]
HOLE = [[500100, 4649700], [500300, 4649700], [500300, 4649500], [500100, 4649700]]


def geojsons():
    polygon = {"type": "Polygon", "coordinates": [UTM_RING]}
    seeds = {
        "polygon": (0, polygon),
        "hole": (0, {"type": "Polygon", "coordinates": [UTM_RING, HOLE]}),
        "multipolygon": (0, {"type": "MultiPolygon", "coordinates": [[UTM_RING], [HOLE]]}),
        "collection": (0, {"type": "GeometryCollection",
                           "geometries": [polygon, {"type": "Point", "coordinates": [1, 2]}]}),
        "features": (0, {"type": "FeatureCollection", "features": [
            {"type": "Feature", "id": 7, "properties": {"name": "a"}, "geometry": polygon},
            {"type": "Feature", "id": "b", "properties": None, "geometry": None}]}),
        "wgs84": (1, {"type": "Polygon", "coordinates": [
            [[15.0, 42.0], [15.01, 42.0], [15.01, 41.99], [15.0, 42.0]]]}),
        "crs_member": (0, {"type": "Feature", "properties": {},
                           "crs": {"type": "name", "properties": {"name": "EPSG:4326"}},
                           "geometry": {"type": "Polygon", "coordinates": [
                               [[15.0, 42.0], [15.01, 42.0], [15.0, 41.99], [15.0, 42.0]]]}}),
        "huge_coordinates": (0, {"type": "Polygon", "coordinates": [
            [[-1e300, 1e300], [1e300, 1e300], [1e300, -1e300], [-1e300, 1e300]]]}),
    }
    for name, (crs, value) in seeds.items():
        put("fuzz_geojson", name, bytes([crs]) + json.dumps(value).encode())


def decoder_header(compression, predictor, type_index, width, rows, samples, mask=0, nodata=0):
    return bytes([compression, predictor, type_index, width - 1, rows - 1, samples - 1, mask,
                  nodata])


def blocks():
    ramp = bytes((i * 7 + i // 13) & 0xFF for i in range(16 * 16 * 2))
    floats = np.linspace(-3, 3, 16 * 8, dtype=np.float32).tobytes()
    seeds = {
        "none_byte": decoder_header(0, 1, 0, 16, 16, 1) + ramp[:256],
        "deflate_uint16_pred2": decoder_header(1, 2, 2, 16, 8, 1) + zlib.compress(ramp),
        "zstd_float32_pred3": decoder_header(2, 3, 6, 16, 8, 1) + zstd(floats),
        "packbits_int8": decoder_header(3, 1, 1, 8, 2, 1) + b"\xf9\x05\x07" + bytes(range(8)),
        "deflate_longer_than_block": decoder_header(1, 1, 0, 4, 4, 1) + zlib.compress(ramp),
        "none_masked_two_samples": decoder_header(0, 1, 5, 4, 2, 2, 0x03, 9) + ramp[:64],
        "predictor_0": decoder_header(1, 0, 0, 16, 16, 1) + zlib.compress(ramp[:256]),
    }
    for name, data in seeds.items():
        put("fuzz_block_decoder", name, data)


def layouts():
    def layout(width, height, bands, bw, bh, flags, file_size, x0, y0, w, h, band_list):
        head = struct.pack(">HHBBBB", width, height, bands, bw + 8, bh + 8, flags)
        head += file_size.to_bytes(3, "big") + struct.pack(">hhBB", x0, y0, w, h)
        head += bytes([len(band_list)] + band_list)
        return head + bytes(range(256)) * 8
    seeds = {
        "tiles_window": layout(100, 50, 3, 32, 32, 1, 100000, 5, 7, 60, 30, [2, 0]),
        "pixel_tiles_edge": layout(100, 50, 3, 32, 32, 1 | 4, 100000, 90, 40, 20, 20, [0, 1, 2]),
        "strips_short_last": layout(45, 70, 2, 45, 8, 0, 100000, 0, 60, 45, 10, [1]),
        "column_of_tiles": layout(96, 75, 1, 96, 32, 2, 100000, 0, 0, 96, 75, [0]),
        "negative_window": layout(64, 64, 1, 16, 16, 1, 100000, -10, -10, 30, 30, [0]),
        "short_lists": layout(64, 64, 2, 16, 16, 1 | 16, 100000, 0, 0, 64, 64, [1, 0]),
    }
    for name, data in seeds.items():
        put("fuzz_block_layout", name, data)


def tiffs():
    rng = np.random.default_rng(7)
    with tempfile.TemporaryDirectory() as tmp:
        layouts_ = [  # dtype, compress, predictor, tiled, interleave, bands, nodata
            ("uint16", "deflate", 2, True, "band", 2, None),
            ("float32", "zstd", 3, False, "pixel", 3, -9999),
            ("int16", "packbits", None, True, "band", 1, -1),
            ("uint8", None, None, False, "pixel", 2, 0),
            ("float64", "deflate", 3, True, "band", 1, None),
            ("int32", "deflate", 2, False, "band", 1, 16777217),
            ("int8", "zstd", 2, True, "pixel", 2, -1),
            ("uint32", None, None, True, "band", 1, 4294967295),
        ]
        for i, (dtype, compress, predictor, tiled, interleave, count, nodata) in enumerate(layouts_):
            path = os.path.join(tmp, f"{i}.tif")
            info = np.iinfo(dtype) if np.dtype(dtype).kind in "iu" else None
            low, high = (info.min, info.max) if info else (-1e3, 1e3)
            pixels = rng.uniform(max(low, -3e4), min(high, 6e4), (count, 21, 19)).astype(dtype)
            profile = dict(driver="GTiff", width=19, height=21, count=count, dtype=dtype,
                           interleave=interleave)
            if tiled:
                profile.update(tiled=True, blockxsize=16, blockysize=16)
            else:
                profile["blockysize"] = 8
            for key, value in (("compress", compress), ("predictor", predictor),
                               ("nodata", nodata)):
                if value is not None:
                    profile[key] = value
            with rasterio.open(path, "w", **profile) as dst:
                dst.write(pixels)
            put("fuzz_tiff_reader", f"{dtype}_{compress}_{interleave}.tif",
                open(path, "rb").read())
    # The hostile files the readers once mishandled.
    ramp = bytes(range(256))
    hostile = {
        "huge_tile_deflate.tif": tiff(100, 100, [zlib.compress(bytes(1000))], tile=(65536, 65536),
                                      compression=DEFLATE),
        "huge_tile_lzw.tif": tiff(100, 100, [b"\x80\x00" * 50], tile=(65536, 65536),
                                  compression=LZW),
        "huge_byte_count_none.tif": tiff(16, 16, [ramp], tile=(16, 16), byte_counts=[0xFFFFFFF0]),
        "huge_byte_count_deflate.tif": tiff(16, 16, [zlib.compress(ramp)], tile=(16, 16),
                                            compression=DEFLATE, byte_counts=[0xFFFFFFF0]),
        "predictor_0.tif": tiff(16, 16, [zlib.compress(ramp)], tile=(16, 16),
                                compression=DEFLATE, predictor=0),
        "long_deflate.tif": tiff(16, 16, [zlib.compress(ramp * 5)], tile=(16, 16),
                                 compression=DEFLATE),
        "long_zstd.tif": tiff(16, 16, [zstd(ramp * 5)], tile=(16, 16), compression=ZSTD),
        "long_packbits.tif": tiff(16, 16, [(b"\x7f" + ramp[:128]) * 2 + b"\x81\x09"],
                                  tile=(16, 16), compression=PACKBITS),
        "signed_byte_nodata.tif": tiff(4, 2, [bytes([246, 255, 0, 127, 128, 5, 255, 3])],
                                       rows_per_strip=2, sample_format=2, nodata="-1"),
        "int32_nodata_beyond_float.tif": tiff(
            2, 2, [np.array([16777216, 16777217, 16777218, 5], "<i4").tobytes()],
            rows_per_strip=2, bits=32, sample_format=2, nodata="16777217"),
    }
    for name, data in hostile.items():
        put("fuzz_tiff_reader", name, data)


def responses():
    def response(members, first_offset, blocks, status_index, events):
        head = bytes([members - 1]) + struct.pack(">H", first_offset)
        for size, gap in blocks:
            head += bytes([size, gap])
        head += bytes([status_index, len(events)])
        for kind, text in events:
            head += bytes([kind, len(text)]) + text
        return head
    seeds = {
        "partial_content": response(2, 100, [(40, 3), (20, 0)], 1, [
            (1, b"Content-Range: bytes 100-162/5000\r\n"), (0, bytes(range(63)))]),
        "whole_object": response(1, 10, [(30, 0)], 0, [(0, bytes(200))]),
        "error_document": response(1, 0, [(10, 0)], 4, [
            (0, b"<Error><Code>AccessDenied</Code></Error>")]),
        "wrong_range_start": response(1, 50, [(20, 0)], 1, [
            (1, b"content-range: bytes 60-79/100\r\n"), (0, bytes(20))]),
        "short_body": response(3, 0, [(10, 1), (0, 0), (30, 0)], 2, [(0, bytes(5))]),
    }
    for name, data in seeds.items():
        put("fuzz_range_response", name, data)


if __name__ == "__main__":
    expressions()
    geojsons()
    blocks()
    layouts()
    tiffs()
    responses()
