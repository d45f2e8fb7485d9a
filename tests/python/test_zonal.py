"""Zonal statistics of a chain's result, against a float64 numpy reference over
GDAL's own rasteriser."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest
import rasterio.features

import pixforge
from conftest import UTM_TRANSFORM, write_geotiff

def polygon(*rings):
    return {"type": "Polygon",
            "coordinates": [[list(UTM_TRANSFORM @ (c, r)) for c, r in ring] for ring in rings]}


def box(c0, r0, c1, r1):
    return [(c0, r0), (c1, r0), (c1, r1), (c0, r1), (c0, r0)]


def reference(values, zones, shape):
    """Zone k + 1 per pixel (later zones overwrite earlier ones), then float64 stats."""
    ids = np.zeros(shape, np.int64)
    for k, zone in enumerate(zones):
        ids[rasterio.features.rasterize([(zone, 1)], out_shape=shape,
                                        transform=UTM_TRANSFORM).astype(bool)] = k + 1
    out = []
    for k in range(len(zones)):
        v = values[ids == k + 1].astype(np.float64)
        empty = np.nan  # a zone without pixels has no statistic but its count
        out.append(dict(count=v.size, sum=v.sum() if v.size else empty,
                        mean=v.mean() if v.size else empty,
                        min=np.nanmin(v) if v.size else empty,
                        max=np.nanmax(v) if v.size else empty,
                        std=v.std() if v.size else empty))
    return out


def check(results, want):
    assert [r.zone_id for r in results] == list(range(1, len(want) + 1))
    for r, w in zip(results, want):
        assert r.count == w["count"]
        for name, got in [("sum", r.sum), ("mean", r.mean), ("min", r.min), ("max", r.max),
                          ("std", r.std_dev)]:
            assert got == pytest.approx(w[name], rel=1e-6, abs=1e-6, nan_ok=True), (r.zone_id,
                                                                                      name)


@pytest.fixture
def scene(tmp_path, rng):
    pixels = rng.uniform(1, 1000, (4, 90, 70)).astype(np.float32)
    return write_geotiff(tmp_path / "scene.tif", pixels, rows_per_strip=4), pixels


def test_zones_agree_with_numpy_over_gdal_rasterised_polygons(scene):
    path, pixels = scene
    zones = [
        polygon(box(3.3, 4.6, 40.2, 50.7), box(10.5, 12.5, 20.2, 30.1)),  # a field with a lake
        polygon(box(30.1, 40.4, 66.6, 85.3)),  # overlaps the first: counts for zone 2
        polygon([(5.5, 60.2), (25.1, 88.8), (2.2, 80.3), (5.5, 60.2)]),
        polygon(box(200, 200, 260, 260)),  # outside the raster
    ]
    for geometry in ({"type": "MultiPolygon", "coordinates": [z["coordinates"] for z in zones]},
                     {"type": "GeometryCollection", "geometries": zones + [
                         {"type": "Point", "coordinates": [0, 0]}]}):
        results = pixforge.open(path).zonal_stats(json.dumps(geometry), band=3)
        want = reference(pixels[2], zones, pixels.shape[1:])
        check(results, want)
        assert results[3].count == 0 and np.isnan(results[3].min)
        assert np.isnan(results[3].to_dict()["max"])
    # Two identical calls agree exactly.
    again = pixforge.open(path).zonal_stats(json.dumps(zones[0]), band=3)
    assert [r.to_dict() for r in again] == [
        r.to_dict() for r in pixforge.open(path).zonal_stats(json.dumps(zones[0]), band=3)]


def test_zonal_statistics_of_a_chain_are_those_of_its_result(scene):
    path, pixels = scene
    zones = [polygon(box(2.3, 3.6, 50.4, 40.2)), polygon(box(10.1, 45.2, 69.9, 89.9))]
    geometry = json.dumps({"type": "MultiPolygon", "coordinates": [z["coordinates"]
                                                                   for z in zones]})
    ndvi = (pixels[3] - pixels[2]) / (pixels[3] + pixels[2] + np.float32(1e-6))
    results = pixforge.open(path).algebra("(B4 - B3) / (B4 + B3)").zonal_stats(geometry)
    check(results, reference(ndvi, zones, ndvi.shape))
    # A band of a multi-band result.
    terrain = pixforge.open(path).terrain(["slope", "aspect"])
    aspect = terrain.to_memory().data[1]
    check(terrain.zonal_stats(geometry, band=2), reference(aspect, zones, aspect.shape))


def test_statistics_stay_exact_far_from_zero_and_with_nan(tmp_path, rng):
    values = (10000 + rng.choice([-1.0, 1.0], (64, 64))).astype(np.float32)
    values[5, 5] = np.nan
    path = write_geotiff(tmp_path / "tight.tif", values)
    whole = polygon(box(0, 0, 64, 64))
    small = polygon(box(10, 10, 64, 64))
    results = pixforge.open(path).zonal_stats(json.dumps({"type": "GeometryCollection",
                                                          "geometries": [whole, small]}))
    # The NaN pixel (zone 1) makes sum and mean NaN; min and max skip it.
    assert np.isnan(results[0].sum) and np.isnan(results[0].mean)
    assert (results[0].min, results[0].max) == (9999.0, 10001.0)
    # Zone 2 holds 54 x 54 values of 10000 +- 1: its std is about 1, not noise.
    inner = values[10:64, 10:64].astype(np.float64)
    assert results[1].std_dev == pytest.approx(inner.std(), rel=1e-9)
    assert results[1].mean == pytest.approx(inner.mean(), rel=1e-12)


def test_bands_are_checked_and_shapes_without_area_give_nothing(scene):
    path, pixels = scene
    zone = json.dumps(polygon(box(0, 0, 70, 90)))
    assert pixforge.open(path).zonal_stats(zone, band=4)[0].sum == pytest.approx(
        pixels[3].astype(np.float64).sum(), rel=1e-9)
    for band in (0, 5):
        with pytest.raises(ValueError, match=rf"^zonal_stats: band {band} does not exist "
                                             r"\(the result has 4 bands\)$"):
            pixforge.open(path).zonal_stats(zone, band=band)
    for geometry in ({"type": "Point", "coordinates": [500100, 4649700]},
                     {"type": "LineString", "coordinates": [[500000, 4649000],
                                                            [501000, 4648000]]}):
        assert pixforge.open(path).zonal_stats(json.dumps(geometry)) == []
    with pytest.raises(ValueError, match="^zonal_stats: invalid GeoJSON: the text is not JSON; "
                                         "give a Polygon, MultiPolygon, GeometryCollection, "
                                         "Feature or FeatureCollection$"):
        pixforge.open(path).zonal_stats("{not json")


def test_more_zones_than_16_bit_ids_are_refused(scene):
    path, _ = scene
    square = [[0, 0], [1, 0], [1, 1], [0, 1], [0, 0]]
    geometry = json.dumps({"type": "MultiPolygon", "coordinates": [[square]] * 65536})
    with pytest.raises(ValueError, match="65536 polygons are more than the 65535 zones"):
        pixforge.open(path).zonal_stats(geometry)


def poison_tiles(path, keep_rows, keep_columns):
    """Overwrites, in place, every tile outside rows keep_rows = (first, end) or
    columns keep_columns with bytes no inflater accepts, so reading it fails."""
    import tifffile
    with tifffile.TiffFile(path) as tif:
        page = tif.pages[0]
        offsets, counts = page.dataoffsets, page.databytecounts
        tile_height, tile_width = page.tilelength, page.tilewidth
        across = -(-page.imagewidth // tile_width)
    with open(path, "r+b") as file:
        for k, (offset, count) in enumerate(zip(offsets, counts)):
            top, left = k // across * tile_height, k % across * tile_width
            if (keep_rows[0] < top + tile_height and top < keep_rows[1]
                    and keep_columns[0] < left + tile_width and left < keep_columns[1]):
                continue
            file.seek(offset)
            file.write(b"\xff" * count)


def statistics_of(results):
    return np.array([[r.count, r.sum, r.mean, r.min, r.max, r.std_dev] for r in results])


# name, chain, rows of halo each step reads, whether the step reads columns as windows
WINDOWED_CHAINS = [
    ("source", lambda path: pixforge.open(path), 0, True),
    ("masked algebra", lambda path: pixforge.open(path, masked=True).algebra("B1 * 2 - 7"), 0,
     True),
    ("focal", lambda path: pixforge.open(path).focal("mean", 3), 1, False),
]


@pytest.mark.parametrize("where", ["top", "bottom"])
@pytest.mark.parametrize("name, make, halo, columns", WINDOWED_CHAINS,
                         ids=[c[0] for c in WINDOWED_CHAINS])
def test_small_zones_read_only_their_rows_and_columns(tmp_path, rng, where, name, make, halo,
                                                      columns):
    import rasterstats
    height, width = 512, 384
    values = rng.uniform(-50, 950, (height, width)).astype(np.float32)
    top = 20 if where == "top" else height - 80
    boxes = [(100.4, top + 2.2, 140.6, top + 30.7), (145.2, top + 10.1, 200.9, top + 58.3),
             (250.5, top + 40.2, 289.3, top + 49.8)]
    for c0, r0, c1, r1 in boxes:  # missing pixels inside the zones
        values[int(r0) + 3, int(c0) + 2:int(c0) + 9] = -9999
    intact = write_geotiff(tmp_path / "intact.tif", values, tiled=True, block=(16, 16),
                           compress="deflate", nodata=-9999)
    zones = [polygon(box(*b)) for b in boxes]
    geometry = json.dumps({"type": "GeometryCollection", "geometries": zones})
    got_intact = make(intact).zonal_stats(geometry)

    # A run of every chunk at full width: strips down the first and last columns
    # make every chunk hold a zone pixel; the small zones must come out the same
    # to the last bit.
    strips = [polygon(box(0, 0, 1, height)), polygon(box(width - 1, 0, width, height))]
    whole = make(intact).zonal_stats(json.dumps({"type": "GeometryCollection",
                                                 "geometries": zones + strips}))
    np.testing.assert_array_equal(statistics_of(got_intact), statistics_of(whole[:3]))

    # No chunk is longer than half the raster (each thread gets at least one),
    # so the half away from the zones, less the halo, is never read; nor, where
    # the steps read column windows, are the columns beside the zones.
    keep_rows = (0, height // 2 + 16 + halo) if where == "top" else (height // 2 - 16 - halo,
                                                                     height)
    keep_columns = (100, 290) if columns else (0, width)
    poisoned = str(tmp_path / "poisoned.tif")
    with open(intact, "rb") as file:
        data = file.read()
    with open(poisoned, "wb") as file:
        file.write(data)
    poison_tiles(poisoned, keep_rows, keep_columns)
    np.testing.assert_array_equal(statistics_of(make(poisoned).zonal_stats(geometry)),
                                  statistics_of(got_intact))
    with pytest.raises(RuntimeError):  # the poisoned tiles do fail a read
        make(poisoned).to_memory()

    # rasterstats over the intact result; a chain that is not masked keeps -9999
    # as a value, a masked one leaves those pixels out (NaN in its result).
    result = np.asarray(make(intact).to_memory().data, np.float64).reshape(height, width)
    missing = -9999 if np.isnan(result).any() else -1e30
    want = rasterstats.zonal_stats(zones, np.where(np.isnan(result), missing, result),
                                   affine=UTM_TRANSFORM, nodata=missing,
                                   stats="count sum mean min max std")
    for r, w in zip(got_intact, want):
        assert r.count == w["count"], name
        for got, expected in [(r.sum, w["sum"]), (r.mean, w["mean"]), (r.min, w["min"]),
                              (r.max, w["max"]), (r.std_dev, w["std"])]:
            assert got == pytest.approx(expected, rel=1e-9), name


# How the same raster may be stored: each cuts a run into other chunks (chunk
# heights are whole blocks), as other memory or thread counts would.
LAYOUTS = [dict(rows_per_strip=1), dict(rows_per_strip=7), dict(tiled=True, block=(16, 16)),
           dict(tiled=True, block=(64, 64), compress="deflate")]

# Zones far apart and near each other, one over another (the later wins), one
# with a hole, and one of two polygons far apart: boxes grouped every way.
SPREAD_ZONES = [
    polygon(box(3.3, 2.6, 30.2, 27.7)),
    polygon(box(20.1, 20.4, 61.6, 70.3), box(35.5, 40.5, 45.2, 50.1)),
    polygon(box(250.5, 10.2, 262.3, 19.8)),
    polygon(box(140.2, 200.6, 180.7, 251.9)),
    polygon(box(150.5, 230.2, 220.3, 239.8)),
    polygon([(280.4, 100.3), (299.6, 140.9), (230.2, 130.1), (280.4, 100.3)]),
]
SPREAD_ZONES.append({"type": "MultiPolygon", "coordinates": [
    polygon(box(5.1, 240.3, 15.6, 255.2))["coordinates"],
    polygon(box(290.2, 5.5, 299.9, 12.1))["coordinates"]]})


def features(zones):
    """One zone per geometry, a MultiPolygon's parts included."""
    return json.dumps({"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {}, "geometry": zone} for zone in zones]})


SPREAD_CHAINS = [
    ("source", lambda path: pixforge.open(path)),
    ("algebra", lambda path: pixforge.open(path).algebra("B1 * 3 - 20000")),
    ("focal", lambda path: pixforge.open(path).focal("mean", 5)),
    ("terrain", lambda path: pixforge.open(path).terrain(["slope"])),
]


@pytest.fixture
def far_from_zero(tmp_path, rng):
    """Values of 10000 plus noise, where the order of adding shows in the last bits."""
    values = (10000 + rng.normal(0, 3, (260, 300))).astype(np.float32)
    return [write_geotiff(tmp_path / f"layout{k}.tif", values, **layout)
            for k, layout in enumerate(LAYOUTS)], values


@pytest.mark.parametrize("name, make", SPREAD_CHAINS, ids=[c[0] for c in SPREAD_CHAINS])
def test_zone_statistics_do_not_depend_on_chunks_or_groups(far_from_zero, name, make):
    paths, values = far_from_zero
    geometry = features(SPREAD_ZONES)
    got = [statistics_of(make(path).zonal_stats(geometry)) for path in paths]
    for other in got[1:]:
        np.testing.assert_array_equal(other, got[0], err_msg=name)
    # A first zone over the whole raster puts every zone in one box; the others
    # still win their pixels and come out the same to the last bit.
    everything = polygon(box(0, 0, 300, 260))
    grouped = make(paths[0]).zonal_stats(features([everything] + SPREAD_ZONES))
    np.testing.assert_array_equal(statistics_of(grouped[1:]), got[0], err_msg=name)
    # The statistics of the chain's result over GDAL's rasterisation.
    result = np.asarray(make(paths[0]).to_memory().data, np.float32).reshape(values.shape)
    check(make(paths[0]).zonal_stats(geometry), reference(result, SPREAD_ZONES, values.shape))


def test_zone_statistics_do_not_depend_on_threads(far_from_zero):
    paths, _ = far_from_zero
    geometry = features(SPREAD_ZONES)
    script = ("import json, sys, pixforge\n"
              "for path in sys.argv[2:]:\n"
              "    print([r.to_dict() for r in pixforge.open(path).focal('mean', 3)"
              ".zonal_stats(sys.argv[1])])\n")
    outputs = []
    for threads in ("1", "3"):
        env = dict(os.environ, OMP_NUM_THREADS=threads, PYTHONPATH=os.pathsep.join(sys.path))
        done = subprocess.run([sys.executable, "-c", script, geometry, *paths[:2]], env=env,
                              capture_output=True, text=True, check=True)
        outputs += done.stdout.splitlines()
    assert len(outputs) == 4 and len(set(outputs)) == 1


def test_zone_partials_of_all_rows_are_zonal_stats_and_blocks_merge_to_them(far_from_zero):
    paths, _ = far_from_zero
    geometry = features(SPREAD_ZONES)
    for path in paths[:3]:
        chain = pixforge.open(path).focal("mean", 3)
        whole = statistics_of(chain.zonal_stats(geometry))
        # One window of every row folds the rows as zonal_stats does.
        np.testing.assert_array_equal(statistics_of(chain.zonal_partials(geometry).results()),
                                      whole)
        # Blocks cut through zones, and through the rows a zone's box holds.
        for cuts in ([0, 25, 131, 260], [0, 1, 2, 230, 259, 260]):
            parts = [chain.zonal_partials(geometry, rows=(a, b))
                     for a, b in zip(cuts[:-1], cuts[1:])]
            merged = parts[0]
            for part in parts[1:]:
                merged = merged.merge(part)
            blocks = statistics_of(merged.results())
            np.testing.assert_array_equal(blocks[:, [0, 3, 4]], whole[:, [0, 3, 4]])
            np.testing.assert_allclose(blocks, whole, rtol=1e-12)
