"""Hostile inputs: broken files, odd expressions, polygons, paths and arguments,
interrupted and concurrent runs. Each gets a clear error, and nothing on disk is
lost."""
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
import rasterio
from scipy.io import netcdf_file

import pixforge
from conftest import UTM_TRANSFORM, write_geotiff


# ---------------------------------------------------------------- fixtures

@pytest.fixture
def scene(tmp_path, rng):
    """A tiled DEFLATE raster of 512 x 512 and its pixels."""
    pixels = rng.uniform(1, 100, (1, 512, 512)).astype(np.float32)
    return write_geotiff(tmp_path / "scene.tif", pixels, tiled=True, block=(256, 256),
                         compress="deflate"), pixels


def damaged_copies(path, tmp_path):
    """A copy with one byte flipped inside tile (0, 1), and a copy cut in half."""
    with rasterio.open(path) as src:
        offset = int(src.get_tag_item("BLOCK_OFFSET_0_1", "TIFF", bidx=1))
        size = int(src.get_tag_item("BLOCK_SIZE_0_1", "TIFF", bidx=1))
    data = bytearray(open(path, "rb").read())
    flipped = bytearray(data)
    flipped[offset + size // 2] ^= 0xFF
    (tmp_path / "flipped.tif").write_bytes(flipped)
    (tmp_path / "truncated.tif").write_bytes(data[: len(data) // 2])
    return str(tmp_path / "flipped.tif"), str(tmp_path / "truncated.tif")


def two_variable_netcdf(tmp_path):
    path = str(tmp_path / "two_vars.nc")
    with netcdf_file(path, "w") as nc:
        nc.createDimension("y", 4)
        nc.createDimension("x", 5)
        for name in ("a", "b"):
            nc.createVariable(name, "f4", ("y", "x"))[:] = np.ones((4, 5), np.float32)
    return path


def stripes(count):
    """`count` one-pixel-wide polygons side by side, all crossing rows 4 ... 6."""
    members = [[[list(UTM_TRANSFORM @ (c, r)) for c, r in
                 [(2 * i, 4), (2 * i + 1, 4), (2 * i + 1, 7), (2 * i, 7), (2 * i, 4)]]]
               for i in range(count)]
    return json.dumps({"type": "MultiPolygon", "coordinates": members})


# ------------------------------------------------------ the bad-input table

def bad_inputs(tmp_path, path):
    """(what, call, error type, message pattern) for every class of bad input."""
    flipped, truncated = damaged_copies(path, tmp_path)
    nc = two_variable_netcdf(tmp_path)
    complex_tif = write_geotiff(tmp_path / "complex.tif", np.ones((1, 4, 4), np.complex64))
    wide = write_geotiff(tmp_path / "wide.tif", np.ones((1, 10, 2300), np.float32))
    crs_file = tmp_path / "crs.wkt"
    crs_file.write_text(rasterio.crs.CRS.from_epsg(4326).to_wkt())
    huge = "B1 + " + "x" * 100_000
    with rasterio.open(path) as source:  # the same raster, three pixels east
        shifted = write_geotiff(tmp_path / "shifted.tif", source.read(),
                                transform=source.transform * rasterio.Affine.translation(3, 0))
    open_ = pixforge.open
    return [
        # files
        ("missing file", lambda: open_(path + ".missing").algebra("B1").to_memory(),
         RuntimeError, r"^Cannot open: .*\.missing$"),
        ("container without bands", lambda: open_(nc).algebra("1").to_memory(), ValueError,
         r"^Cannot read .*two_vars\.nc: it has no raster bands; open one of its subdatasets "
         r"instead: NETCDF:\".*two_vars\.nc\":a NETCDF:\".*two_vars\.nc\":b$"),
        ("complex samples", lambda: open_(complex_tif).algebra("B1").to_memory(), ValueError,
         r"band 1 holds complex CFloat32 samples; only real-valued bands are supported$"),
        ("flipped byte in a tile", lambda: open_(flipped).algebra("B1").to_memory(),
         RuntimeError, r"^Cannot read rows 256 to 511 of .*flipped\.tif: "),
        ("truncated file", lambda: open_(truncated).algebra("B1").to_memory(), RuntimeError,
         r"^Cannot read rows \d+ to \d+ of .*truncated\.tif"),
        # expressions
        ("unknown function", lambda: open_(path).algebra("sqr(B1)").to_memory(), ValueError,
         r"^Invalid expression 'sqr\(B1\)': unknown function 'sqr' at position 0; the functions "
         r"are abs, ceil, cos, exp, floor, log, log10, max, min, sin, sqrt, tan, where$"),
        ("power operator", lambda: open_(path).algebra("B1 ^ 2").to_memory(), ValueError,
         r"unknown token '\^' at position 3$"),
        ("lower-case band", lambda: open_(path).algebra("b1").to_memory(), ValueError,
         r"unknown token 'b1' at position 0$"),
        ("number with a tail", lambda: open_(path).algebra("3abc").to_memory(), ValueError,
         r"malformed number '3abc' at position 0$"),
        ("band beyond int32", lambda: open_(path).algebra("B2147483648").to_memory(), ValueError,
         r"band reference 'B2147483648' at position 0 is out of range$"),
        ("number beyond float", lambda: open_(path).algebra("1e40").to_memory(), ValueError,
         r"number '1e40' at position 0 is out of the float range$"),
        ("100 kB expression", lambda: open_(path).algebra(huge).to_memory(), ValueError,
         r"^Invalid expression 'B1 \+ x{52}\.\.\.': unknown token 'x{57}\.\.\.' at position 5$"),
        # polygons
        ("not GeoJSON", lambda: open_(path).algebra("B1").clip("{not json").to_memory(),
         ValueError, r"^clip: invalid GeoJSON: the text is not JSON; give a Polygon, "
         r"MultiPolygon, GeometryCollection, Feature or FeatureCollection$"),
        ("row with 1100 runs", lambda: open_(wide).algebra("B1").clip(stripes(1100)).to_memory(),
         RuntimeError,  # whichever thread stages one of rows 4 ... 6 first reports it
         r"^clip: row [456] has 1100 separate inside runs; a row can hold at most 1024$"),
        # paths
        ("NUL in the source path", lambda: open_(path + "\0.tif"), ValueError,
         r"^embedded null byte$"),
        ("NUL in the output path",
         lambda: open_(path).algebra("B1").save_local(str(tmp_path / "report.tif\0.new.tif")),
         ValueError, r"^embedded null byte$"),
        # arguments
        ("negative resolution", lambda: open_(path).reproject("EPSG:4326", res_x=-1, res_y=-1),
         ValueError, r"^reproject: res_x and res_y must be finite and not negative \(got -1, -1\)$"),
        ("NaN resolution", lambda: open_(path).reproject("EPSG:4326", res_x=float("nan"), res_y=1),
         ValueError, r"must be finite and not negative"),
        ("one resolution only", lambda: open_(path).reproject("EPSG:4326", res_x=30),
         ValueError, r"^reproject: give both res_x and res_y, or neither \(got 30, 0\)$"),
        ("inverted extent",
         lambda: open_(path).reproject("EPSG:4326", te_xmin=16, te_ymin=40, te_xmax=14, te_ymax=42),
         ValueError, r"^reproject: the extent needs finite te_xmin < te_xmax and te_ymin < te_ymax"),
        ("CRS read from a file", lambda: open_(path).reproject(str(crs_file)).get_info(),
         RuntimeError, r"^Invalid target CRS: "),
        ("no expression", lambda: open_(path).algebra([]), ValueError,
         r"^algebra: give at least one expression$"),
        ("expression list with a number", lambda: open_(path).algebra(["B1", 2]), TypeError,
         r"^algebra: every expression must be a str, got 2$"),
        ("band of an earlier step's result", lambda: open_(path).algebra("B1").algebra("B2")
         .to_memory(), ValueError,
         r"^Invalid expression 'B2': band B2 does not exist \(the raster has 1 bands\)$"),
        ("zonal band beyond the result",
         lambda: open_(path).terrain(["slope", "aspect"]).zonal_stats(stripes(1), band=3),
         ValueError, r"^zonal_stats: band 3 does not exist \(the result has 2 bands\)$"),
        ("unknown statistic", lambda: open_(path).zonal_stats(stripes(1), stats=["meen"]),
         ValueError, r"^zonal_stats: unknown statistic 'meen' \(statistics: count, sum, mean, "
         r"min, max, std_dev\)$"),
        ("GeoJSON of another kind", lambda: open_(path).clip('{"type": "Topology"}').to_memory(),
         ValueError, r"^clip: invalid GeoJSON: type 'Topology'; give a Polygon, MultiPolygon, "
         r"GeometryCollection, Feature or FeatureCollection$"),
        ("collection of geometries, not features",
         lambda: open_(path).zonal_stats('{"type": "FeatureCollection", "features": '
                                         '[{"type": "Point", "coordinates": [1, 2]}]}'),
         ValueError, r"^zonal_stats: invalid GeoJSON: a FeatureCollection member is not a "
                     r"Feature; "),
        ("unknown polygon CRS", lambda: open_(path).clip(stripes(1), crs="EPSG:99999").to_memory(),
         ValueError, r"^clip: unknown CRS 'EPSG:99999'$"),
        ("scenes on different grids",
         lambda: pixforge.open_stack([path, shifted]).temporal("mean").to_memory(), ValueError,
         r"^open_stack: scene 1 lies on another grid than scene 0 \(origin \(500090, "
         r"4649776\).*\); reproject the stack onto one grid first$"),
    ]


def test_every_bad_input_gets_a_clear_error(scene, tmp_path, capfd):
    path, _ = scene
    for what, call, error, pattern in bad_inputs(tmp_path, path):
        with pytest.raises(error, match=pattern) as raised:
            call()
        assert len(str(raised.value)) < 1000, what
    # GDAL's own complaints never reach the terminal: the errors say it all.
    assert capfd.readouterr().err == ""


def test_corrected_inputs_compute_what_they_say(scene, tmp_path):
    path, pixels = scene
    for expression, want in [("B1 * 1e-3", pixels[0] * np.float32(1e-3)),
                             ("B1 - 2.5E+1", pixels[0] - np.float32(25)),
                             ("1e+3", np.full_like(pixels[0], 1000))]:
        np.testing.assert_array_equal(pixforge.open(path).algebra(expression).to_memory().data,
                                      want, err_msg=expression)
    # 1024 runs on one row fit: every one of them is kept.
    wide = write_geotiff(tmp_path / "wide.tif", np.ones((1, 10, 2300), np.float32))
    row = pixforge.open(wide).algebra("B1").clip(stripes(1024)).to_memory().data[5]
    np.testing.assert_array_equal(row[:2048], np.tile([1, 0], 1024))
    assert not row[2048:].any()


# ------------------------------------------------------------- data loss

def test_saving_over_the_source_is_refused_and_keeps_it(scene):
    path, _ = scene
    before = open(path, "rb").read()
    for target in (path, os.path.join(os.path.dirname(path), ".", os.path.basename(path))):
        with pytest.raises(ValueError, match="it is the chain's own source raster$"):
            pixforge.open(path).algebra("B1 + 1").save_local(target)
    assert open(path, "rb").read() == before


def test_a_failed_run_leaves_the_file_it_would_replace(scene, tmp_path):
    path, pixels = scene
    flipped, _ = damaged_copies(path, tmp_path)
    out = tmp_path / "out.tif"
    pixforge.open(path).algebra("B1").save_local(str(out))
    before = out.read_bytes()
    failing = [
        lambda: pixforge.open(flipped).algebra("B1").save_local(str(out)),  # fails mid-run
        lambda: pixforge.open(path).algebra("B9").save_local(str(out)),  # refused plan
    ]
    for call in failing:
        with pytest.raises((RuntimeError, ValueError)):
            call()
        assert out.read_bytes() == before
        assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("out")) == ["out.tif"]
    # A run that succeeds replaces it.
    pixforge.open(path).algebra("B1 * 2").save_local(str(out))
    with rasterio.open(out) as result:
        np.testing.assert_array_equal(result.read(1), pixels[0] * 2)


# --------------------------------------------- interrupts, threads, exit

@pytest.fixture(scope="module")
def large(tmp_path_factory):
    """A 16384 x 16384 raster of ones (compressed, so small on disk) and a chain
    heavy enough to run for seconds."""
    path = tmp_path_factory.mktemp("large") / "ones.tif"
    n = 16384
    with rasterio.open(path, "w", driver="GTiff", width=n, height=n, count=1, dtype="float32",
                       tiled=True, blockxsize=512, blockysize=512, compress="deflate",
                       transform=UTM_TRANSFORM, crs="EPSG:32633") as dst:
        row = np.ones((1, 512, n), np.float32)
        for y in range(0, n, 512):
            dst.write(row, window=((y, y + 512), (0, n)))
    heavy = " + ".join(f"B1 * {1 + i / 100}" for i in range(24))
    return str(path), heavy


def test_sigint_stops_a_run_within_a_second_and_leaves_nothing(large, tmp_path):
    path, heavy = large
    out = tmp_path / "interrupted.tif"
    for call in (lambda: pixforge.open(path).algebra(heavy).save_local(str(out)),
                 lambda: pixforge.open(path).algebra(heavy).to_memory()):
        # The signal comes once the run is under way (past the result's allocation).
        timer = threading.Timer(1.0, os.kill, (os.getpid(), signal.SIGINT))
        start = time.monotonic()
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            call()
        # The whole run takes about four seconds; it must stop well before that
        # (about 0.2 s after the signal on an idle machine, allowed 2 s).
        assert time.monotonic() - start < 3.0, "the run did not stop promptly"
        timer.join()
        assert list(tmp_path.iterdir()) == []  # no file, no partial file
    # Nothing is left holding the engine: the next run starts and completes.
    small = pixforge.open(path).algebra("B1 + 1").iter_begin(buf_chunks=2)
    assert small.next()["data"][0, 0] == 2


def test_two_python_threads_run_chains_and_both_progress(large):
    path, heavy = large
    results, ticks = {}, [0]
    done = threading.Event()

    def run(name, expression):
        stream = pixforge.open(path).algebra(expression).iter_begin(buf_chunks=2)
        total = 0.0
        while (chunk := stream.next()) is not None:
            total += float(chunk["data"].sum(dtype=np.float64))
        results[name] = total

    def tick():
        while not done.is_set():
            ticks[0] += 1
            time.sleep(0.001)

    ticker = threading.Thread(target=tick)
    ticker.start()
    workers = [threading.Thread(target=run, args=("a", "B1 * 2")),
               threading.Thread(target=run, args=("b", heavy))]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(timeout=120)
    done.set()
    ticker.join()
    pixels = 16384.0 * 16384.0
    assert results["a"] == pytest.approx(2 * pixels)
    assert results["b"] == pytest.approx(sum(1 + i / 100 for i in range(24)) * pixels, rel=1e-5)
    # The interpreter was free while the engine worked.
    assert ticks[0] > 100


def test_exit_with_live_streams_is_prompt(large):
    path, heavy = large
    script = textwrap.dedent(f"""
        import pixforge
        chain = pixforge.open({path!r}).algebra({heavy!r})
        first = chain.iter_begin(1)
        first.next()
        second = chain.iter_begin(1)
    """)
    start = time.monotonic()
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    assert time.monotonic() - start < 10


def test_a_stream_fits_under_a_3_gib_address_space_limit(large):
    path, _ = large
    script = textwrap.dedent(f"""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        import pixforge
        stream = pixforge.open({path!r}).algebra("B1 * 2").iter_begin(1)
        rows = 0
        while (chunk := stream.next()) is not None:
            rows += chunk["height"]
        print(rows)
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "16384"
