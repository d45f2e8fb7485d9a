"""Band algebra end to end: to_memory, save_local and iter_begin against numpy."""
import json
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import rasterio
import rasterio.features
from rasterio.transform import Affine

import pixforge
from conftest import UTM_TRANSFORM, write_geotiff

NDVI = "(B4 - B3) / (B4 + B3)"
NOTHING_TO_COMPUTE = ("Chain must contain at least one algebra(), focal(), terrain(), texture(), "
                      "or zonal_stats() operation.")


def ndvi_oracle(pixels):
    b3, b4 = pixels[2].astype(np.float32), pixels[3].astype(np.float32)
    return (b4 - b3) / (b4 + b3 + np.float32(1e-6))


def drain(queue):
    chunks = []
    while (chunk := queue.next()) is not None:
        chunks.append(chunk)
    return chunks


def assemble(chunks, height, width):
    """Places streamed chunks by their offsets; every row must arrive exactly once."""
    out = np.full((height, width), np.nan, np.float32)
    seen = np.zeros(height, int)
    for c in chunks:
        y, h = c["y_offset"], c["height"]
        assert c["width"] == width and c["data"].shape == (h, width)
        out[y:y + h] = c["data"]
        seen[y:y + h] += 1
    assert (seen == 1).all(), "rows missing or delivered twice"
    return out


# Storage layouts and sample types the reading paths must all handle.
LAYOUTS = [
    dict(name="stripped float32", dtype=np.float32, opts=dict(rows_per_strip=8)),
    dict(name="tiled uint16", dtype=np.uint16, opts=dict(tiled=True, block=(32, 16))),
    dict(name="pixel interleaved int16", dtype=np.int16,
         opts=dict(interleave="pixel", rows_per_strip=4)),
    dict(name="deflate float64", dtype=np.float64, opts=dict(compress="deflate", rows_per_strip=16)),
    dict(name="byte", dtype=np.uint8, opts=dict(tiled=True, block=(16, 16))),
]


@pytest.fixture(params=LAYOUTS, ids=lambda layout: layout["name"])
def layout_raster(request, tmp_path, rng):
    layout = request.param
    pixels = rng.integers(1, 120, size=(4, 70, 45)).astype(layout["dtype"])
    return write_geotiff(tmp_path / "src.tif", pixels, **layout["opts"]), pixels


def test_ndvi_agrees_with_numpy_through_every_delivery(layout_raster, tmp_path):
    path, pixels = layout_raster
    want = ndvi_oracle(pixels)
    chain = pixforge.open(path).algebra(NDVI)

    result = chain.to_memory()
    assert (result.width, result.height, result.bands) == (45, 70, 1)
    np.testing.assert_allclose(result.data, want, rtol=1e-6, atol=1e-7)

    streamed = assemble(drain(chain.iter_begin()), 70, 45)
    np.testing.assert_array_equal(streamed, result.data)

    out = str(tmp_path / "ndvi.tif")
    chain.save_local(out)
    with rasterio.open(out) as dst:
        np.testing.assert_array_equal(dst.read(1), result.data)
        assert dst.dtypes == ("float32",) and dst.count == 1
        assert dst.block_shapes == [(512, 512)] and dst.profile["tiled"]
        structure = dst.tags(ns="IMAGE_STRUCTURE")
        assert structure.get("COMPRESSION") == "DEFLATE" and structure.get("PREDICTOR") == "3"
        assert dst.transform == UTM_TRANSFORM and dst.crs.to_epsg() == 32633
    with open(out, "rb") as f:
        # BIGTIFF=IF_SAFER: a small result stays a classic TIFF that every reader opens.
        assert f.read(4) == b"II*\x00"


def test_evaluator_rules_seen_from_python(tmp_path):
    values = np.array([[0.0, 2.0, np.nan, -1.0, 5.0]], np.float32)
    path = write_geotiff(tmp_path / "v.tif", values)
    cases = {
        "B1 / 0": values * np.float32(1e6),
        "B1 + 1": values + 1,
        "B1 > 0": np.array([[0, 1, 0, 0, 1]], np.float32),
        "B1 != B1": np.array([[0, 0, 1, 0, 0]], np.float32),
        "B1 == B1": np.array([[1, 1, 0, 1, 1]], np.float32),
        "2 * (B1 + 3)": 2 * (values + 3),
        "0 - 5 * B1 - 1": -5 * values - 1,
    }
    for expression, want in cases.items():
        got = pixforge.open(path).algebra(expression).to_memory().data
        np.testing.assert_allclose(got, want, rtol=1e-6, err_msg=expression)


def test_a_result_is_one_array_with_its_georeferencing(four_band, tmp_path):
    path, pixels = four_band
    chain = pixforge.open(pathlib.Path(path)).algebra(["B1", "B2 * 2"])
    result = chain.to_memory(rows=(10, 30))
    first, second = result.data, result.data
    assert first is second and first.flags.c_contiguous and first.dtype == np.float32
    np.testing.assert_array_equal(first, np.stack([pixels[0], pixels[1] * 2])[:, 10:30])
    with rasterio.open(path) as source:  # the window's own origin, 10 rows down
        assert result.geotransform == tuple((source.transform * Affine.translation(0, 10))[:6][i]
                                            for i in (2, 0, 1, 5, 3, 4))
        assert rasterio.crs.CRS.from_wkt(result.crs) == source.crs
    assert result.band_names == ["B1", "B2 * 2"] and result.nodata is None
    assert np.isnan(pixforge.open(path, masked=True).to_memory().nodata)
    # Paths may be os.PathLike; streams are iterators.
    chain.save_local(tmp_path / "saved.tif")
    chunks = list(chain.iter_begin())
    assert sum(c["height"] for c in chunks) == 50 and all(c["data"].shape[0] == 2 for c in chunks)


@pytest.mark.parametrize("make_chain, error, message", [
    (lambda p: pixforge.open(p + ".missing").algebra("B1"), RuntimeError, "^Cannot open: "),
    (lambda p: pixforge.open(p).algebra("B5"), ValueError, r"band B5 does not exist"),
    (lambda p: pixforge.open(p).algebra("B1 + * 2"), ValueError, r"missing an operand"),
    (lambda p: pixforge.open(p).algebra("1e99"), ValueError,
     r"^Invalid expression '1e99': number '1e99' at position 0 is out of the float range$"),
    (lambda p: pixforge.open(p).algebra("."), ValueError,
     r"^Invalid expression '\.': malformed number '\.' at position 0$"),
    (lambda p: pixforge.open(p).algebra("B1").clip("{not json"), ValueError,
     r"^clip: invalid GeoJSON: the text is not JSON; "),
])
def test_execution_errors_reach_every_terminal_method(four_band, tmp_path, make_chain, error, message):
    chain = make_chain(four_band[0])
    with pytest.raises(error, match=message):
        chain.to_memory()
    out = tmp_path / "never.tif"
    with pytest.raises(error, match=message):
        chain.save_local(str(out))
    assert not out.exists()
    queue = chain.iter_begin()
    with pytest.raises(error, match=message):
        queue.next()
    assert queue.next() is None


def test_recording_leaves_the_receiver_unchanged(four_band):
    path, pixels = four_band
    base = pixforge.open(path)
    base.algebra("B1 * 2")
    # Still the bare source: all four bands as they are.
    np.testing.assert_array_equal(base.to_memory().data, pixels)


def test_memory_guard_refuses_outputs_that_cannot_fit(tmp_path):
    # A sparse 200000 x 200000 raster: a tiny file whose output needs 160 GB.
    path = str(tmp_path / "huge.tif")
    with rasterio.open(path, "w", driver="GTiff", width=200000, height=200000, count=1,
                       dtype="float32", tiled=True, compress="deflate", sparse_ok=True,
                       crs="EPSG:32633", transform=UTM_TRANSFORM):
        pass
    with pytest.raises(RuntimeError) as info:
        pixforge.open(path).algebra("B1").to_memory()
    m = re.fullmatch(r"MemoryError: raster requires (\d+) MB but only (\d+) MB is safely available "
                     r"for output allocation \(pipeline mode: standard\)\. Use iter_begin\(\) to "
                     r"stream chunks instead\.", str(info.value))
    assert m, str(info.value)
    assert int(m.group(1)) == (200000 * 200000 * 4) >> 20


def test_stream_tiles_the_raster_and_stays_ended(tmp_path, rng):
    pixels = rng.uniform(0, 1, (1, 300, 20)).astype(np.float32)
    path = write_geotiff(tmp_path / "tall.tif", pixels, rows_per_strip=8)
    for buf_chunks in (1, 4):
        queue = pixforge.open(path).algebra("B1 * 2").iter_begin(buf_chunks=buf_chunks)
        chunks = drain(queue)
        assert len(chunks) > 1
        assert sum(c["height"] for c in chunks) == 300
        np.testing.assert_array_equal(assemble(chunks, 300, 20), pixels[0] * 2)
        assert queue.next() is None and queue.next() is None


def test_stream_rejects_an_empty_buffer(four_band):
    for bad in (0, -1):
        with pytest.raises(ValueError):
            pixforge.open(four_band[0]).algebra("B1").iter_begin(bad)


def engine_threads():
    return int(os.environ.get("OMP_NUM_THREADS", os.cpu_count() or 1))


def test_an_unread_stream_holds_up_no_other_run(tmp_path, rng):
    pixels = rng.uniform(0, 1, (1, 400, 30)).astype(np.float32)
    path = write_geotiff(tmp_path / "tall.tif", pixels, rows_per_strip=4)
    chain = pixforge.open(path).algebra("B1")
    queue = chain.iter_begin(buf_chunks=1)
    first = queue.next()  # not inside an assert: pytest would keep queue.next, and queue, alive
    assert first is not None
    # While the stream's run waits for its reader, other runs and streams go on.
    np.testing.assert_array_equal(chain.to_memory().data, pixels[0])
    second = pixforge.open(path).algebra("B1 + 1").iter_begin(buf_chunks=1)
    np.testing.assert_array_equal(assemble(drain(second), 400, 30), pixels[0] + 1)
    # The first stream still delivers every row it has not yet handed over.
    rest = assemble([first] + drain(queue), 400, 30)
    np.testing.assert_array_equal(rest, pixels[0])


def _map_ring(points):
    return [list(UTM_TRANSFORM @ (c, r)) for c, r in points]


def _polygon(*rings):
    return {"type": "Polygon", "coordinates": [_map_ring(ring) for ring in rings]}


def _box(col0, row0, col1, row1):
    return [(col0, row0), (col1, row0), (col1, row1), (col0, row1), (col0, row0)]


def _star(rng, centre, points=9):
    angles = np.sort(rng.uniform(0, 2 * np.pi, points))
    radii = rng.uniform(3, 18, points)
    ring = [(centre[0] + r * np.cos(a), centre[1] + r * np.sin(a)) for a, r in zip(angles, radii)]
    return ring + ring[:1]


def _gdal_mask(geometry, shape):
    """GDAL's own rasteriser: a pixel is burnt when its centre is inside."""
    return rasterio.features.rasterize([(geometry, 1)], out_shape=shape, transform=UTM_TRANSFORM,
                                       fill=0, dtype="uint8").astype(bool)


def test_clip_keeps_the_pixels_gdal_burns(tmp_path, rng):
    pixels = rng.uniform(1, 2, (1, 50, 60)).astype(np.float32)
    path = write_geotiff(tmp_path / "c.tif", pixels)
    field_with_lake = _polygon(_box(5.3, 4.6, 40.2, 30.7), _box(12.5, 10.5, 20.5, 18.5))
    cases = {
        "fractional box": _polygon(_box(10.2, 20.7, 30.6, 40.4)),
        "hole is outside": field_with_lake,
        "multipolygon": {"type": "MultiPolygon", "coordinates": [
            field_with_lake["coordinates"], _polygon(_box(45, 35, 58.8, 49.1))["coordinates"]]},
        "collection": {"type": "GeometryCollection", "geometries": [
            _polygon(_box(2.2, 2.2, 9.9, 47.3)), {"type": "Point", "coordinates": [0, 0]}]},
    }
    for i in range(8):
        cases[f"star {i}"] = _polygon(_star(rng, rng.uniform(10, 50, 2)))
    for name, geometry in cases.items():
        got = pixforge.open(path).algebra("B1").clip(json.dumps(geometry)).to_memory().data
        want = np.where(_gdal_mask(geometry, pixels.shape[1:]), pixels[0], 0)
        np.testing.assert_array_equal(got, want, err_msg=name)

    # Two clips keep the pixels inside both; a point keeps nothing.
    first, second = _polygon(_box(10, 20, 30, 40)), _polygon(_box(25.5, 0, 59, 33.3))
    got = (pixforge.open(path).algebra("B1").clip(json.dumps(first)).clip(json.dumps(second))
           .to_memory().data)
    both = _gdal_mask(first, pixels.shape[1:]) & _gdal_mask(second, pixels.shape[1:])
    assert both.any() and not both.all()
    np.testing.assert_array_equal(got, np.where(both, pixels[0], 0))
    point = json.dumps({"type": "Point", "coordinates": list(UTM_TRANSFORM @ (5, 5))})
    assert not pixforge.open(path).algebra("B1").clip(point).to_memory().data.any()


def test_verbose_progress_is_one_whole_line_in_order_with_python_prints(four_band, capsys):
    # Written through sys.stdout, so capsys (not only the file descriptor) sees it.
    print("before")
    pixforge.open(four_band[0]).algebra("B1").focal("mean", 1).to_memory(verbose=True)
    print("after")
    assert capsys.readouterr().out == (
        "before\nalgebra, focal: 0...10...20...30...40...50...60...70...80...90...100 - done.\n"
        "after\n")


def test_save_local_refuses_an_uncreatable_path(four_band, tmp_path):
    bad = str(tmp_path / "no" / "such" / "dir" / "out.tif")
    with pytest.raises(RuntimeError, match="^Cannot create output: " + re.escape(bad) + "$"):
        pixforge.open(four_band[0]).algebra("B1").save_local(bad)


def test_failed_write_raises_and_leaves_no_file(tmp_path, rng):
    # The child process may write at most 64 KiB per file, so the output cannot
    # be completed: the failure must be reported and the partial file removed.
    pixels = rng.uniform(0, 1, (1, 700, 700)).astype(np.float32)
    src = write_geotiff(tmp_path / "noise.tif", pixels, rows_per_strip=64)
    out = tmp_path / "out.tif"
    script = textwrap.dedent(f"""
        import resource, signal, pixforge
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
        try:
            pixforge.open({src!r}).algebra("B1").save_local({str(out)!r})
        except RuntimeError as e:
            print("raised:", e)
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert run.stdout.strip() == f"raised: Cannot write output: {out}", run.stdout + run.stderr
    assert not out.exists()
