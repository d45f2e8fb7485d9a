"""Zonal statistics of a chain's result, against a float64 numpy reference over
GDAL's own rasteriser."""
import json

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
