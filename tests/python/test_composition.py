"""Chains of several steps. Each step works on the raster the step before it
produced (every band of it, on its grid) and every terminal delivers every band
of the last step. Each chain of the table below is checked against the same
steps done one at a time by independent tools (numpy, scipy.ndimage, GDAL's
rasteriser and gdalwarp); then the same chains cut into row windows, streamed,
computed by dask, pickled, run from several threads at once and saved must give
exactly their whole in-memory result."""
import json
import pickle
import threading
import uuid
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import numpy as np
import pytest
import rasterio
import rasterio.features
import rasterio.warp
from rasterio.crs import CRS
from scipy import ndimage
from skimage.feature import graycoprops

import pixforge
from conftest import UTM33, write_geotiff
from test_chain_and_grid import expected_grid
from test_first_pixels import NDVI, drain, ndvi_oracle
from test_neighbourhood import FEATURES, cooccurrence
from test_reproject import WEST, gdalwarp, smooth
from test_zonal import check

NODATA = -9999.0  # what reproject gives pixels without source, and the stack's holes
YEARS = [2016.0, 2017.0, 2019.0, 2020.0, 2023.0]
SMALL = (90, 110)  # rows, cols of the rasters checked against the oracles
TALL = (1100, 24)  # several chunks, for windows, streams and dask blocks

# Polygons through points given as fractions of the raster's width and height,
# off the pixel lattice so that their edges cut pixels partway.
QUAD = [(0.08, 0.11), (0.71, 0.04), (0.83, 0.86), (0.13, 0.69)]
RECT = [(0.33, 0.27), (0.97, 0.27), (0.97, 0.93), (0.33, 0.93)]
ZONES = [[(0.05, 0.06), (0.48, 0.09), (0.41, 0.52), (0.07, 0.44)],
         [(0.55, 0.58), (0.96, 0.61), (0.71, 0.97)]]


# ------------------------------------------------------------------ sources

@dataclass
class Sources:
    """The rasters the chains start from, all on one UTM grid far west of the
    zone's meridian (so a reprojected footprint is rotated)."""
    folder: Path
    shape: tuple
    scene: str  # 4 Float32 bands, smooth with noise, different in every band
    scene_px: np.ndarray
    dem: str  # steep enough for slopes on both sides of 30 degrees
    dem_px: np.ndarray
    holes: str  # 2 Int16 bands with nodata -9999 in scattered pixels and a block
    holes_px: np.ndarray  # as stored
    holes_truth: np.ndarray  # NaN in the holes
    stack: list  # 5 scenes of 2 bands, band 2 rising by its own rate per pixel
    stack_px: np.ndarray  # (scene, band, row, col); a block is nodata in every scene


def make_sources(folder, rows, cols, seed=11):
    folder.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:rows, 0:cols].astype(np.float64)

    def put(name, pixels, **kwargs):
        return write_geotiff(folder / f"{name}.tif", pixels, transform=WEST, rows_per_strip=8,
                             **kwargs)

    scene = (smooth(4, rows, cols) + rng.normal(0, 60, (4, rows, cols))).astype(np.float32)
    dem = (300 + 150 * np.sin(x / 6) * np.cos(y / 5) + 3 * x - y
           + rng.normal(0, 0.5, x.shape)).astype(np.float32)
    holes_px = np.round(scene[:2] / 3).astype(np.int16)
    hole = rng.random(holes_px.shape) < 0.1
    hole[:, 5:9, 7:12] = True
    holes_px[hole] = NODATA
    truth = np.where(hole, np.nan, holes_px).astype(np.float32)
    rate = np.stack([np.full(x.shape, 0.2), 1 + x / cols - 2 * y / rows])
    elapsed = (np.asarray(YEARS) - YEARS[0])[:, None, None, None]
    noise = rng.normal(0, 2, (5, 2, rows, cols))
    stack_px = (scene[:2] + elapsed * rate + noise).astype(np.float32)
    stack_px[:, :, 2:5, 3:7] = NODATA
    return Sources(folder, (rows, cols), put("scene", scene), scene, put("dem", dem), dem,
                   put("holes", holes_px, nodata=NODATA), holes_px, truth,
                   [put(f"year{k}", stack_px[k], nodata=NODATA) for k in range(5)], stack_px)


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    return make_sources(tmp_path_factory.mktemp("small"), *SMALL)


@pytest.fixture(scope="module")
def tall(tmp_path_factory):
    return make_sources(tmp_path_factory.mktemp("tall"), *TALL)


# ------------------------------------------------------------------ oracles

def field(points, s, crs=None):
    """A polygon through `points` (fractions of the source's width and height) in
    the source's CRS, or carried into `crs` vertex by vertex."""
    rows, cols = s.shape
    ring = [list(WEST @ (fx * cols, fy * rows)) for fx, fy in points]
    geometry = {"type": "Polygon", "coordinates": [ring + ring[:1]]}
    return rasterio.warp.transform_geom(UTM33, crs, geometry) if crs else geometry


def inside(geometry, shape, transform=WEST):
    """GDAL's rasteriser: the pixels whose centres are inside `geometry`."""
    return rasterio.features.rasterize([(geometry, 1)], out_shape=shape,
                                       transform=transform).astype(bool)


def transform_of(info):
    return rasterio.Affine.from_gdal(*info["geotransform"])


def bands_of(pixels):
    return pixels if pixels.ndim == 3 else pixels[np.newaxis]


def to_file(s, pixels, info=None):
    """Band-first pixels as a GeoTIFF on the source grid, or on the grid `info`
    describes with nodata -9999 (the output of a reprojection)."""
    path = s.folder / f"{uuid.uuid4().hex}.tif"
    if info is None:
        return write_geotiff(path, pixels, transform=WEST)
    return write_geotiff(path, pixels, crs=CRS.from_wkt(info["crs"]), transform=transform_of(info),
                         nodata=NODATA)


def warp(s, path, info, crs, resampling):
    """gdalwarp of every band of `path` onto the grid `info` (pixforge's report)."""
    with rasterio.open(path) as src:
        count = src.count
    name = {"nearest": "near"}.get(resampling, resampling)
    out = [gdalwarp(path, s.folder / f"{uuid.uuid4().hex}.tif", info, crs, name, band=band)
           for band in range(1, count + 1)]
    return np.stack(out) if count > 1 else out[0]


def horn_slope(z, info=None):
    """Slope in degrees from Horn's differences, the edge repeated."""
    gt = info["geotransform"] if info else WEST.to_gdal()
    p = np.pad(z.astype(np.float64), 1, mode="edge")
    a, b, c, d, f, g, h, i = (p[:-2, :-2], p[:-2, 1:-1], p[:-2, 2:], p[1:-1, :-2], p[1:-1, 2:],
                              p[2:, :-2], p[2:, 1:-1], p[2:, 2:])
    dx = ((c + 2 * f + i) - (a + 2 * d + g)) / (8 * abs(gt[1]))
    dy = ((g + 2 * h + i) - (a + 2 * b + c)) / (8 * abs(gt[5]))
    return np.degrees(np.arctan(np.hypot(dx, dy)))


def tpi(z):
    """The pixel less the mean of its 8 neighbours, the edge repeated."""
    z = z.astype(np.float64)
    window_sum = ndimage.uniform_filter(z, 3, mode="nearest") * 9
    return z - (window_sum - z) / 8


def trend(v):
    """Least-squares slope over YEARS of each pixel of (scene, row, col) values."""
    v = v.astype(np.float64)
    x = np.asarray(YEARS) - np.mean(YEARS)
    return np.tensordot(x, v - v.mean(axis=0), axes=1) / (x * x).sum()


def zone_reference(values, zones):
    out = []
    for zone in zones:
        v = values[inside(zone, values.shape)].astype(np.float64)
        out.append(dict(count=v.size, sum=v.sum(), mean=v.mean(), min=v.min(), max=v.max(),
                        std=v.std()))
    return out


def assemble(chunks, shape):
    """Streamed chunks placed by their offsets; every row must arrive exactly once."""
    out = np.full(shape, np.nan, np.float32)
    seen = np.zeros(shape[-2], int)
    for chunk in chunks:
        y, h = chunk["y_offset"], chunk["height"]
        assert chunk["data"].shape == shape[:-2] + (h, shape[-1])
        out[..., y:y + h, :] = chunk["data"]
        seen[y:y + h] += 1
    assert (seen == 1).all(), "rows missing or delivered twice"
    return out


# -------------------------------------------------------------- comparisons

def close(got, want, rtol=1e-5, atol=1e-6):
    """Pointwise and focal results in float32 (NaN where the oracle has NaN)."""
    assert got.dtype == np.float32 and got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=rtol, atol=atol)


def exact(got, want):
    """Steps that only pass values through or replace them."""
    assert got.dtype == np.float32 and got.shape == want.shape
    np.testing.assert_array_equal(got, want)


def warped(nearest=True, share=0.995, coverage=0.01, p99=None, median=None):
    """Warps against gdalwarp, band by band, where both have a value: nearest
    values differ only where the lattice moves a sample across a pixel edge,
    bilinear ones by little; coverage differs along the footprint's edge only."""
    def compare(got, want):
        assert got.dtype == np.float32 and got.shape == want.shape
        for band, (g, w) in enumerate(zip(bands_of(got), bands_of(want)), 1):
            assert np.mean((g == NODATA) != (w == NODATA)) < coverage, band
            both = (g != NODATA) & (w != NODATA)
            assert both.mean() > 0.4, band  # the footprint covers most of the grid
            if nearest:
                assert np.mean(g[both] == w[both]) >= share, band
            else:
                diff = np.abs(g[both] - w[both])
                assert np.percentile(diff, 99) < p99 and np.median(diff) < median, band
    return compare


def warped_terrain(got, want):
    """Terrain of a bilinear warp: compared where the oracle's 3 x 3 window held no
    nodata (want is NaN elsewhere)."""
    assert got.shape == want.shape
    valid = ~np.isnan(want)
    assert valid.mean() > 0.4
    diff = np.abs(got[valid] - want[valid])
    assert np.percentile(diff, 95) < 0.1 and np.median(diff) < 0.03


# -------------------------------------------------------------------- chains

@dataclass
class Case:
    build: Callable  # Sources -> Chain
    oracle: Callable  # (Sources, Chain) -> the pixels the chain must give
    compare: Callable = close


def f32(value):
    return np.float32(value)


def _algebra_focal_algebra_clip(s, chain):
    b = s.scene_px
    low = ndimage.minimum_filter(b[3] - b[0], 5, mode="nearest")
    return np.where(inside(field(QUAD, s), s.shape), low * low * f32(0.001) - low, 0)


def _clip_reproject_clip(s, chain):
    first = np.where(inside(field(QUAD, s), s.shape), s.scene_px, 0)
    info = chain.get_info()
    moved = warp(s, to_file(s, first), info, "EPSG:3857", "nearest")
    second = inside(field(RECT, s, "EPSG:3857"), moved.shape[-2:], transform_of(info))
    return np.where(second, moved, 0)


def _reproject_reproject(s, chain):
    first_info = pixforge.open(s.scene).reproject("EPSG:4326").get_info()
    first = warp(s, s.scene, first_info, "EPSG:4326", "nearest")
    return warp(s, to_file(s, first, first_info), chain.get_info(), "EPSG:32632", "nearest")


def _reproject_terrain_algebra(s, chain):
    info = chain.get_info()
    dem = warp(s, s.dem, info, "EPSG:3857", "bilinear")
    near_nodata = ndimage.maximum_filter(dem == NODATA, 3, mode="nearest")
    return np.where(near_nodata, np.nan, horn_slope(dem, info) - tpi(dem) * 0.5)


def slope_limit(s):
    """A limit near 30 degrees that no pixel's slope comes within 0.001 degree
    of, so that rounding cannot decide on which side of it a pixel falls."""
    slope = horn_slope(s.dem_px)
    return next(limit for limit in np.round(np.arange(30, 31, 0.01), 2)
                if np.abs(slope - limit).min() > 1e-3)


def _terrain_algebra(s, chain):
    slope, limit = horn_slope(s.dem_px), slope_limit(s)
    assert 0.2 < np.mean(slope > limit) < 0.8
    return np.where(slope > limit, tpi(s.dem_px), 0)


def _temporal(s, masked):
    v = s.stack_px[:, 1] - s.stack_px[:, 0]
    hole = (s.stack_px == NODATA).any(axis=(0, 1))
    return np.where(hole & masked, np.nan, trend(v))


CASES = {
    # pointwise steps
    "one algebra": Case(
        lambda s: pixforge.open(s.scene).algebra(NDVI),
        lambda s, c: ndvi_oracle(s.scene_px)),
    "algebra, algebra": Case(
        lambda s: pixforge.open(s.scene).algebra("B4 - B2 * 0.5").algebra("B1 * B1 - B1 * 3"),
        lambda s, c: (lambda a: a * a - a * f32(3))(s.scene_px[3] - s.scene_px[1] * f32(0.5))),
    "expression list": Case(
        lambda s: pixforge.open(s.scene).algebra(["B4 - B3", "B1 * 2", "B2 > 500"]),
        lambda s, c: (lambda b: np.stack([b[3] - b[2], b[0] * f32(2), b[1] > 500]))(s.scene_px)),
    "expression list, algebra": Case(
        lambda s: pixforge.open(s.scene).algebra(["B1 + B2", "B3 - B4"]).algebra("B2 * 2 - B1"),
        lambda s, c: (lambda b: (b[2] - b[3]) * f32(2) - (b[0] + b[1]))(s.scene_px)),
    # sources without steps
    "source alone": Case(
        lambda s: pixforge.open(s.holes),
        lambda s, c: s.holes_px.astype(np.float32), exact),
    "one band alone": Case(
        lambda s: pixforge.open(s.dem),
        lambda s, c: s.dem_px, exact),
    "source alone, masked": Case(
        lambda s: pixforge.open(s.holes, masked=True),
        lambda s, c: s.holes_truth, exact),
    # clips
    "clip, clip": Case(
        lambda s: pixforge.open(s.scene).clip(json.dumps(field(QUAD, s)))
        .clip(json.dumps(field(RECT, s))),
        lambda s, c: np.where(inside(field(QUAD, s), s.shape) & inside(field(RECT, s), s.shape),
                              s.scene_px, 0), exact),
    "clip, clip, masked": Case(
        lambda s: pixforge.open(s.holes, masked=True).clip(json.dumps(field(QUAD, s)))
        .clip(json.dumps(field(RECT, s))),
        lambda s, c: np.where(inside(field(QUAD, s), s.shape) & inside(field(RECT, s), s.shape),
                              s.holes_truth, np.nan), exact),
    # neighbourhoods
    "focal, focal": Case(
        lambda s: pixforge.open(s.scene).focal("mean", 1).focal("max", 2),
        lambda s, c: ndimage.maximum_filter(
            ndimage.uniform_filter(s.scene_px.astype(np.float64), (1, 3, 3), mode="nearest"),
            (1, 5, 5), mode="nearest")),
    "algebra, focal, algebra, clip": Case(
        lambda s: pixforge.open(s.scene).algebra("B4 - B1").focal("min", 2)
        .algebra("B1 * B1 * 0.001 - B1").clip(json.dumps(field(QUAD, s))),
        _algebra_focal_algebra_clip),
    "terrain": Case(
        lambda s: pixforge.open(s.dem).terrain(["slope", "tpi"]),
        lambda s, c: np.stack([horn_slope(s.dem_px), tpi(s.dem_px)]),
        lambda got, want: close(got, want, atol=1e-3)),
    "terrain, algebra": Case(
        lambda s: pixforge.open(s.dem).terrain(["slope", "tpi"])
        .algebra(f"(B1 > {slope_limit(s)}) * B2"),
        _terrain_algebra, lambda got, want: close(got, want, atol=1e-3)),
    "expression list, terrain of band 2": Case(
        lambda s: pixforge.open(s.scene).algebra(["B1 * 0.5", "B3 * 2 - B4"])
        .terrain(["slope", "tpi"], band=2),
        lambda s, c: (lambda z: np.stack([horn_slope(z), tpi(z)]))(
            s.scene_px[2] * f32(2) - s.scene_px[3]),
        lambda got, want: close(got, want, atol=1e-3)),
    # reprojections
    "reproject of four bands": Case(
        lambda s: pixforge.open(s.scene).reproject("EPSG:4326"),
        lambda s, c: warp(s, s.scene, c.get_info(), "EPSG:4326", "bilinear"),
        warped(nearest=False, p99=1.0, median=0.2)),
    "reproject, reproject": Case(
        lambda s: pixforge.open(s.scene).reproject("EPSG:4326", resampling="nearest")
        .reproject("EPSG:32632", resampling="nearest"),
        _reproject_reproject, warped(share=0.99, coverage=0.02)),
    "clip, reproject, clip": Case(
        lambda s: pixforge.open(s.scene).clip(json.dumps(field(QUAD, s)))
        .reproject("EPSG:3857", resampling="nearest")
        .clip(json.dumps(field(RECT, s, "EPSG:3857"))),
        _clip_reproject_clip, warped()),
    "algebra, reproject (nearest)": Case(
        lambda s: pixforge.open(s.scene).algebra(NDVI).reproject("EPSG:4326",
                                                                 resampling="nearest"),
        lambda s, c: warp(s, to_file(s, ndvi_oracle(s.scene_px)), c.get_info(), "EPSG:4326",
                          "nearest"), warped()),
    "algebra, reproject (bilinear)": Case(
        lambda s: pixforge.open(s.scene).algebra(NDVI).reproject("EPSG:4326"),
        lambda s, c: warp(s, to_file(s, ndvi_oracle(s.scene_px)), c.get_info(), "EPSG:4326",
                          "bilinear"),
        warped(nearest=False, p99=0.003, median=5e-4)),
    "reproject, terrain, algebra": Case(
        lambda s: pixforge.open(s.dem).reproject("EPSG:3857").terrain(["slope", "tpi"])
        .algebra("B1 - B2 * 0.5"),
        _reproject_terrain_algebra, warped_terrain),
    # time
    "temporal, focal": Case(
        lambda s: pixforge.open_stack(s.stack).algebra("B2 - B1")
        .temporal("trend", time_values=YEARS).focal("mean", 1),
        lambda s, c: ndimage.uniform_filter(_temporal(s, masked=False), 3, mode="nearest"),
        lambda got, want: close(got, want, rtol=1e-4, atol=1e-5)),
    "temporal, masked": Case(
        lambda s: pixforge.open_stack(s.stack, masked=True).algebra("B2 - B1")
        .temporal("trend", time_values=YEARS),
        lambda s, c: _temporal(s, masked=True),
        lambda got, want: close(got, want, rtol=1e-4, atol=1e-5)),
}


@pytest.mark.parametrize("name", CASES)
def test_chains_agree_with_their_steps_done_one_by_one(small, name):
    case = CASES[name]
    chain = case.build(small)
    got = chain.to_memory().data
    info = chain.get_info()
    assert got.shape[-2:] == (info["height"], info["width"])
    case.compare(got, case.oracle(small, chain))


def test_a_second_reprojection_covers_the_output_of_the_first(small):
    first = pixforge.open(small.scene).reproject("EPSG:4326", resampling="nearest")
    before = first.get_info()
    after = first.reproject("EPSG:32632", resampling="nearest").get_info()
    assert CRS.from_wkt(after["crs"]) == CRS.from_epsg(32632)
    want, width, height = expected_grid(CRS.from_epsg(4326), transform_of(before),
                                        before["width"], before["height"], "EPSG:32632")
    assert (after["width"], after["height"]) == (width, height)
    assert after["geotransform"] == pytest.approx(want, rel=1e-9, abs=1e-9)


def test_texture_measures_the_chosen_band_of_its_input(small):
    levels, window = 8, 5
    chain = pixforge.open(small.scene).algebra(["B2", "B1 - B3"]).texture(
        window=window, levels=levels, direction_mode="separate", band=2)
    got = chain.to_memory().data
    assert got.shape == (72,) + small.shape
    z = small.scene_px[0] - small.scene_px[2]
    lo, hi = float(z.min()), float(z.max())
    quantised = np.clip(((z - np.float32(lo)) * np.float32(1 / (hi - lo)) * levels)
                        .astype(np.int64), 0, levels - 1)
    rows, cols = small.shape
    for d, (dx, dy) in enumerate([(1, 0), (1, 1), (0, 1), (-1, 1)]):
        for x, y in [(0, 0), (40, 33), (cols - 1, rows - 1), (17, 70)]:
            p = cooccurrence(quantised, x, y, window, dx, dy, levels)[:, :, None, None]
            for name, prop in [("asm", "ASM"), ("contrast", "contrast"),
                               ("correlation", "correlation"), ("homogeneity", "homogeneity")]:
                assert got[18 * d + FEATURES.index(name), y, x] == pytest.approx(
                    graycoprops(p, prop)[0, 0], rel=2e-4, abs=2e-5), (name, dx, dy, x, y)


@pytest.mark.parametrize("name, band", [("temporal, focal", 1), ("focal, focal", 3),
                                        ("expression list", 2), ("terrain, algebra", 1)])
def test_zonal_statistics_measure_one_band_of_the_result(small, name, band):
    chain = CASES[name].build(small)
    zones = [field(points, small) for points in ZONES]
    results = chain.zonal_stats(json.dumps({"type": "GeometryCollection", "geometries": zones}),
                                band=band)
    check(results, zone_reference(bands_of(chain.to_memory().data)[band - 1], zones))


# ----------------------------------------------- the same result, however run

def by_row_windows(chain, shape):
    h = shape[-2]
    edges = [0, 7, 8, h // 2 + 3, h - 2, h]
    return np.concatenate([chain.to_memory(rows=(a, b)).data for a, b in zip(edges, edges[1:])],
                          axis=-2)


def by_stream(chain, shape):
    return assemble(drain(chain.iter_begin(buf_chunks=4)), shape)


def by_dask(chain, shape):
    dask = pytest.importorskip("dask")
    with dask.config.set(scheduler="threads"):
        return pixforge.to_dask(chain, rows_per_block=97).compute()


def unpickled(chain, shape):
    return pickle.loads(pickle.dumps(chain)).to_memory().data


@pytest.mark.parametrize("deliver", [by_row_windows, by_stream, by_dask, unpickled],
                         ids=lambda f: f.__name__)
@pytest.mark.parametrize("name", CASES)
def test_every_delivery_gives_the_whole_result_bit_for_bit(tall, name, deliver):
    chain = CASES[name].build(tall)
    whole = chain.to_memory().data
    np.testing.assert_array_equal(deliver(chain, whole.shape), whole)


def test_threads_running_different_chains_get_their_own_results(tall):
    chains = [CASES[name].build(tall) for name in
              ("focal, focal", "reproject, reproject", "temporal, focal")]
    alone = [chain.to_memory().data for chain in chains]
    results, errors = [[] for _ in chains], []
    start = threading.Barrier(len(chains))

    def run(k):
        try:
            start.wait(60)
            for _ in range(3):
                results[k].append(chains[k].to_memory().data)
        except Exception as error:  # reported below, in the test's thread
            errors.append(error)

    threads = [threading.Thread(target=run, args=(k,), daemon=True) for k in range(len(chains))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert not any(thread.is_alive() for thread in threads)
    assert not errors, errors
    for got, want in zip(results, alone):
        assert len(got) == 3
        for result in got:
            np.testing.assert_array_equal(result, want)


@pytest.mark.parametrize("read_first", [False, True], ids=["unread", "first chunk read"])
def test_an_unread_stream_does_not_hold_up_another_chain(tmp_path, small, read_first):
    pixels = np.random.default_rng(3).uniform(0, 100, (3000, 64)).astype(np.float32)
    path = write_geotiff(tmp_path / "long.tif", pixels, rows_per_strip=16)
    stream = pixforge.open(path).algebra(["B1 * 2", "B1 + 1"]).iter_begin(buf_chunks=1)
    chunks = [stream.next()] if read_first else []
    case = CASES["focal, focal"]
    outcome = {}

    def run():
        try:
            outcome["data"] = case.build(small).to_memory().data
        except Exception as error:  # reported below, in the test's thread
            outcome["error"] = error

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(60)
    assert not worker.is_alive(), "to_memory() waited for the stream's reader"
    assert "error" not in outcome, outcome.get("error")
    case.compare(outcome["data"], case.oracle(small, None))
    # The stream, read only now, still delivers its whole result.
    chunks += drain(stream)
    assert len(chunks) > 1  # more chunks than its buffer holds
    np.testing.assert_array_equal(assemble(chunks, (2, 3000, 64)),
                                  np.stack([pixels * 2, pixels + 1]))


@pytest.mark.parametrize("name", ["source alone, masked", "clip, clip, masked",
                                  "temporal, masked"])
def test_pickled_masked_chains_keep_their_holes(small, name):
    case = CASES[name]
    chain = case.build(small)
    again = pickle.loads(pickle.dumps(chain))
    assert again.get_info()["masked"] == chain.get_info()["masked"]
    got = again.to_memory().data
    want = case.oracle(small, chain)
    assert np.isnan(want).any() and not np.isnan(want).all()
    case.compare(got, want)
    np.testing.assert_array_equal(got, chain.to_memory().data)


@pytest.mark.parametrize("name", ["source alone", "expression list", "focal, focal", "terrain",
                                  "reproject of four bands", "clip, reproject, clip",
                                  "algebra, algebra"])
def test_saved_files_hold_every_band_of_the_result(small, tmp_path, name):
    chain = CASES[name].build(small)
    out = tmp_path / "out.tif"
    chain.save_local(str(out))
    info = chain.get_info()
    want = bands_of(chain.to_memory().data)
    with rasterio.open(out) as saved:
        assert saved.count == want.shape[0]
        assert (saved.width, saved.height) == (info["width"], info["height"])
        assert list(saved.transform.to_gdal()) == pytest.approx(info["geotransform"])
        assert saved.crs == CRS.from_wkt(info["crs"])
        np.testing.assert_array_equal(saved.read(), want)
