"""masked=True: nodata pixels are missing (NaN) in every step, against numpy
oracles that use NaN; masked=False keeps the stored values as they are."""
import json
import subprocess
import sys
import warnings
from contextlib import contextmanager

import numpy as np
import pytest
import rasterio
from numpy.lib.stride_tricks import sliding_window_view

import pixforge
from conftest import UTM_TRANSFORM, write_geotiff

H, W = 40, 50


def with_holes(values, rng, fill):
    """`values` with about one pixel in eight (and one whole 4 x 4 block) set to `fill`."""
    out = values.copy()
    holes = rng.random(values.shape) < 0.12
    holes[..., 10:14, 20:24] = True
    out[holes] = fill
    return out, holes


@pytest.fixture
def rasters(tmp_path, rng):
    """Int16 with -32768, Float32 with -9999, and Float32 without nodata (NaN holes)."""
    y, x = np.mgrid[0:H, 0:W]
    smooth = 300 + 40 * np.sin(x / 7) + 30 * np.cos(y / 5)
    made = {}
    for name, dtype, fill in [("int16", np.int16, -32768), ("float32", np.float32, -9999.0),
                              ("plain", np.float32, np.nan)]:
        bands = np.stack([smooth + rng.normal(0, 5, smooth.shape), smooth * 0.5 + 20])
        stored, holes = with_holes(np.round(bands).astype(dtype), rng, fill)
        path = write_geotiff(tmp_path / f"{name}.tif", stored, tiled=True, block=(16, 16),
                             nodata=None if name == "plain" else fill)
        truth = stored.astype(np.float64)
        truth[holes] = np.nan
        made[name] = (path, stored, truth)
    return made


@contextmanager
def quiet_nan_reductions():
    """numpy warns about all-NaN windows; they are expected here."""
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        yield


def nan_equal(got, want, **tolerance):
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    both = ~np.isnan(want)
    np.testing.assert_allclose(got[both], want[both], **tolerance)


@pytest.mark.parametrize("name", ["int16", "float32", "plain"])
def test_algebra_and_comparisons_of_a_hole_are_holes(rasters, name):
    path, stored, truth = rasters[name]
    for expression, oracle in [("B1 * 2 + B2", truth[0] * 2 + truth[1]),
                               ("B1 > 300", np.where(np.isnan(truth[0]), np.nan, truth[0] > 300)),
                               ("B2 == B2", np.where(np.isnan(truth[1]), np.nan, 1.0))]:
        got = pixforge.open(path, masked=True).algebra(expression).to_memory().data
        nan_equal(got, oracle, rtol=1e-6)
    # Unmasked: the stored values, nodata included, exactly as before.
    raw = pixforge.open(path).algebra("B1 > 300").to_memory().data
    np.testing.assert_array_equal(raw, (stored[0].astype(np.float32) > 300).astype(np.float32))
    assert pixforge.open(path, masked=True).get_info()["masked"] is True


@pytest.mark.parametrize("interleave", ["pixel", "band"])
def test_files_read_through_gdal_mask_the_same(rasters, tmp_path, interleave):
    """LZW is read through GDAL, not the block reader: its pixel-interleaved
    read (one call for every band) and its per-band reads mask alike."""
    for name in ["int16", "float32"]:
        _, stored, truth = rasters[name]
        path = write_geotiff(tmp_path / f"{name}_{interleave}.tif", stored, compress="lzw",
                             interleave=interleave, nodata=-32768 if name == "int16" else -9999.0)
        nan_equal(pixforge.open(path, masked=True).to_memory().data, truth, rtol=0)
        np.testing.assert_array_equal(pixforge.open(path).to_memory().data,
                                      stored.astype(np.float32))


def test_get_info_reports_each_bands_nodata(rasters):
    assert pixforge.open(rasters["int16"][0]).get_info()["nodata"] == [-32768.0, -32768.0]
    assert pixforge.open(rasters["plain"][0]).get_info()["nodata"] == [None, None]


def test_clip_makes_the_outside_missing(rasters):
    path, _, truth = rasters["float32"]
    corners = [list(UTM_TRANSFORM @ (c, r)) for c, r in [(5, 5), (45, 5), (45, 35), (5, 35),
                                                         (5, 5)]]
    field = json.dumps({"type": "Polygon", "coordinates": [corners]})
    got = pixforge.open(path, masked=True).algebra("B1").clip(field).to_memory().data
    want = np.full((H, W), np.nan)
    want[5:35, 5:45] = truth[0, 5:35, 5:45]
    nan_equal(got, want)
    plain = pixforge.open(path).algebra("B1").clip(field).to_memory().data
    assert plain[0, 0] == 0.0  # unmasked: outside stays 0


def sample(reduce):
    """A sample statistic (n - 1), 0 for a single value, as the focal std and variance."""
    def of(windows, axis):
        count = (~np.isnan(windows)).sum(axis=axis)
        return np.where(count == 1, 0.0, reduce(windows, axis=axis, ddof=1))
    return of


@pytest.mark.parametrize("stat, reduce, tolerance", [
    ("mean", np.nanmean, 1e-5), ("sum", np.nansum, 1e-5), ("min", np.nanmin, 0),
    ("max", np.nanmax, 0), ("std", sample(np.nanstd), 1e-3), ("variance", sample(np.nanvar), 1e-3),
    ("range", lambda w, axis: np.nanmax(w, axis=axis) - np.nanmin(w, axis=axis), 0),
])
@pytest.mark.parametrize("radius", [1, 2])
def test_focal_statistics_over_the_valid_pixels(rasters, stat, reduce, tolerance, radius):
    path, _, truth = rasters["int16"]
    got = pixforge.open(path, masked=True).algebra("B1").focal(stat, radius).to_memory().data
    with quiet_nan_reductions():
        want = reduce(sliding_window_view(np.pad(truth[0], radius, mode="edge"),
                                          (2 * radius + 1,) * 2), axis=(-2, -1))
        if stat == "sum":  # a window with no valid pixel is missing, not 0
            empty = np.isnan(sliding_window_view(np.pad(truth[0], radius, mode="edge"),
                                                 (2 * radius + 1,) * 2)).all(axis=(-2, -1))
            want = np.where(empty, np.nan, want)
    nan_equal(got, want, rtol=tolerance, atol=tolerance * 100)


def test_terrain_and_texture_are_missing_where_the_window_holds_a_hole(rasters):
    path, _, truth = rasters["float32"]
    near_hole = sliding_window_view(np.pad(np.isnan(truth[0]), 1, mode="edge"),
                                    (3, 3)).any(axis=(-2, -1))
    masked = pixforge.open(path, masked=True).algebra("B1")
    plain = pixforge.open(path).algebra("B1")
    slope = masked.terrain(["slope", "hillshade"]).to_memory().data
    assert np.array_equal(np.isnan(slope[0]), near_hole)
    assert np.array_equal(np.isnan(slope[1]), near_hole)
    # Away from holes, exactly the unmasked result.
    np.testing.assert_array_equal(slope[:, ~near_hole],
                                  plain.terrain(["slope", "hillshade"]).to_memory().data[:, ~near_hole])
    window = 5
    near = sliding_window_view(np.pad(np.isnan(truth[0]), window // 2, mode="edge"),
                               (window, window)).any(axis=(-2, -1))
    kwargs = dict(window=window, levels=8, val_min=250.0, val_max=400.0)
    texture = masked.texture(**kwargs).to_memory().data
    assert np.array_equal(np.isnan(texture).all(axis=0), near)
    np.testing.assert_array_equal(texture[:, ~near], plain.texture(**kwargs).to_memory().data[:, ~near])


def test_reprojection_outside_and_under_holes_is_missing(rasters):
    path, _, truth = rasters["int16"]
    masked = pixforge.open(path, masked=True).reproject("EPSG:4326", resampling="nearest")
    plain = pixforge.open(path).reproject("EPSG:4326", resampling="nearest", nodata=-9999)
    got = masked.algebra("B1").to_memory().data
    raw = plain.algebra("B1").to_memory().data
    # Where the unmasked warp found a source pixel, the masked one has it, or a hole.
    outside = raw == -9999  # none, when the footprint fills the grid
    hole = raw == -32768
    assert hole.any()
    assert np.isnan(got[outside | hole]).all()
    np.testing.assert_array_equal(got[~(outside | hole)], raw[~(outside | hole)])
    # Bilinear, cubic and average leave holes out of their weights, as gdalwarp
    # leaves out nodata: bilinear and cubic are missing where the pixel under the
    # sample is, the average only where its footprint holds nothing else.
    for method in ["bilinear", "cubic"]:
        other = pixforge.open(path, masked=True).reproject("EPSG:4326", resampling=method)
        assert np.array_equal(np.isnan(other.algebra("B1").to_memory().data), np.isnan(got))
    average = pixforge.open(path, masked=True).reproject("EPSG:4326", resampling="average")
    assert np.isnan(average.algebra("B1").to_memory().data).sum() < np.isnan(got).sum()


def test_zonal_statistics_skip_missing_pixels(rasters):
    path, _, truth = rasters["int16"]
    corners = [list(UTM_TRANSFORM @ (c, r)) for c, r in [(0, 0), (30, 0), (30, 25), (0, 25),
                                                         (0, 0)]]
    zone = json.dumps({"type": "Polygon", "coordinates": [corners]})
    result = pixforge.open(path, masked=True).algebra("B1").zonal_stats(zone)[0]
    inside = truth[0, :25, :30]
    valid = inside[~np.isnan(inside)]
    assert result.count == valid.size < inside.size
    assert result.sum == pytest.approx(valid.sum(), rel=1e-12)
    assert result.mean == pytest.approx(valid.mean(), rel=1e-12)
    assert (result.min, result.max) == (valid.min(), valid.max())
    assert result.std_dev == pytest.approx(valid.std(), rel=1e-9)


def test_temporal_reductions_over_the_valid_scenes(tmp_path, rng):
    scenes = rng.normal(100, 10, (5, 1, H, W)).astype(np.float32)
    holes = rng.random(scenes.shape) < 0.3
    holes[:, :, 0, 0] = True  # a pixel missing in every scene
    holes[1:, :, 0, 1] = True  # a pixel with one valid scene
    stored = np.where(holes, -9999.0, scenes).astype(np.float32)
    files = [write_geotiff(tmp_path / f"t{s}.tif", stored[s], nodata=-9999.0) for s in range(5)]
    truth = np.where(holes[:, 0], np.nan, scenes[:, 0].astype(np.float64))
    times = np.array([1.0, 2.0, 4.0, 7.0, 8.0])
    stack = pixforge.open_stack(files, masked=True)
    with quiet_nan_reductions():
        oracles = {"mean": np.nanmean(truth, 0), "std": np.nanstd(truth, 0),
                   "min": np.nanmin(truth, 0), "max": np.nanmax(truth, 0),
                   "diff": truth[4] - truth[0]}
        valid = ~np.isnan(truth)
        n = valid.sum(0)
        tx = np.where(valid, times[:, None, None], np.nan)
        xm = np.nanmean(tx, 0)
        slope = np.nansum((tx - xm) * (truth - np.nanmean(truth, 0)), 0) / np.nansum((tx - xm) ** 2, 0)
        oracles["trend"] = np.where(n >= 2, slope, np.nan)
    for op, want in oracles.items():
        kwargs = {"time_values": list(times)} if op == "trend" else {}
        got = stack.temporal(op, **kwargs).to_memory().data
        nan_equal(got, want, rtol=1e-5, atol=1e-4)


def test_saved_files_hold_nan_and_tag_it(rasters, tmp_path):
    path, _, truth = rasters["int16"]
    out = str(tmp_path / "masked.tif")
    pixforge.open(path, masked=True).algebra("B1 + B2").save_local(out)
    with rasterio.open(out) as saved:
        assert np.isnan(saved.nodata)
        nan_equal(saved.read(1), truth[0] + truth[1])
    # Unmasked: a plain band of a reprojection is tagged with its outside value;
    # anything computed from it is not tagged, as before.
    for chain, tag in [(pixforge.open(path).reproject("EPSG:4326", nodata=-5555).algebra("B1"),
                        -5555), (pixforge.open(path).reproject("EPSG:4326").algebra("B1 * 2"),
                                 None), (pixforge.open(path).algebra("B1"), None)]:
        chain.save_local(out)
        with rasterio.open(out) as saved:
            assert saved.nodata == tag


def test_cli_masks_by_default(rasters, tmp_path):
    path, _, truth = rasters["int16"]
    out = tmp_path / "cli.tif"
    run = subprocess.run([sys.executable, "-m", "pixforge_cli", "run", path, str(out),
                          "--algebra", "B1", "-q"], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    with rasterio.open(out) as saved:
        nan_equal(saved.read(1), truth[0])
    run = subprocess.run([sys.executable, "-m", "pixforge_cli", "run", path, str(out),
                          "--algebra", "B1", "-q", "--no-mask", "--overwrite"],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    with rasterio.open(path) as source, rasterio.open(out) as saved:
        np.testing.assert_array_equal(saved.read(1), source.read(1).astype(np.float32))
