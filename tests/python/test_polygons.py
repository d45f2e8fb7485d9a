"""Polygons as GIS tools write them: Features and FeatureCollections, polygons
in another CRS, zones without pixels, polygons that miss the raster, and stacks
whose scenes lie on different grids. Oracles: rasterstats over the same
polygons, and GDAL's rasteriser."""
import json
import warnings

import numpy as np
import pytest
import rasterio.features
import rasterio.warp
from rasterstats import zonal_stats as rs_zonal_stats

import pixforge
from conftest import UTM33, UTM_TRANSFORM, write_geotiff

SHAPE = (80, 90)


@pytest.fixture(scope="module")
def scene(tmp_path_factory):
    rng = np.random.default_rng(21)
    pixels = rng.uniform(1, 1000, (2, *SHAPE)).astype(np.float32)
    path = write_geotiff(tmp_path_factory.mktemp("polygons") / "scene.tif", pixels)
    return path, pixels


def ring(*pixel_points):
    """A closed ring through points given in pixel (column, row) positions."""
    points = [list(UTM_TRANSFORM @ p) for p in pixel_points]
    return points + points[:1]


def feature(geometry, fid=None, **properties):
    out = {"type": "Feature", "properties": properties, "geometry": geometry}
    if fid is not None:
        out["id"] = fid
    return out


FIELDS = [
    feature({"type": "Polygon", "coordinates": [ring((3.3, 4.6), (40.2, 4.1), (38.5, 50.7),
                                                     (5.2, 44.4))]}, 7, name="north", crop="wheat"),
    feature({"type": "MultiPolygon", "coordinates": [
        [ring((50.5, 10.2), (85.1, 12.3), (80.3, 40.4))],
        [ring((60.2, 55.5), (88.8, 60.1), (70.4, 78.9))]]}, "b-2", name="east parts"),
    feature(None, name="no geometry"),
    feature({"type": "Point", "coordinates": list(UTM_TRANSFORM @ (20, 20))}, name="a point"),
    feature({"type": "Polygon", "coordinates": [ring((8.1, 55.3), (30.7, 57.9), (22.2, 77.7))]},
            name="south"),
]
COLLECTION = {"type": "FeatureCollection", "features": FIELDS}
STATS = ["count", "sum", "mean", "min", "max", "std"]


def oracle(path, collection, band=1):
    """rasterstats over the same features (pixel centres, as pixforge). A feature
    without an area (no geometry, which rasterstats cannot read, or a point, which
    it samples) counts nothing: zones are areas."""
    polygonal = ("Polygon", "MultiPolygon")
    return [rs_zonal_stats([f], path, band=band, stats=STATS, all_touched=False,
                           nodata=-1e30)[0]
            if f["geometry"] and f["geometry"]["type"] in polygonal else
            dict(count=0, **{name: None for name in STATS[1:]})
            for f in collection["features"]]


def assert_zones_match(results, want, collection):
    assert len(results) == len(want) == len(collection["features"])
    for k, (got, w, f) in enumerate(zip(results, want, collection["features"])):
        assert got.zone_id == k + 1
        assert got.feature_id == f.get("id")
        assert got.properties == f["properties"]
        assert got.count == w["count"]
        for name, value in [("sum", got.sum), ("mean", got.mean), ("min", got.min),
                            ("max", got.max), ("std", got.std_dev)]:
            expected = np.nan if w[name] is None or w["count"] == 0 else w[name]
            assert value == pytest.approx(expected, rel=1e-5, nan_ok=True), (k, name)


def test_feature_collections_give_one_zone_per_feature_with_its_id_and_properties(scene):
    path, _ = scene
    for band in (1, 2):
        results = pixforge.open(path).zonal_stats(json.dumps(COLLECTION), band=band)
        assert_zones_match(results, oracle(path, COLLECTION, band), COLLECTION)
    # The features without area count nothing, and say so with NaN, not numbers.
    empty = pixforge.open(path).zonal_stats(json.dumps(COLLECTION))[2]
    assert empty.count == 0 and all(np.isnan(v) for v in (empty.sum, empty.mean, empty.min,
                                                          empty.max, empty.std_dev))
    assert empty.to_dict()["properties"] == {"name": "no geometry"}
    # One Feature alone is one zone.
    one = pixforge.open(path).zonal_stats(json.dumps(FIELDS[1]))
    assert len(one) == 1 and one[0].feature_id == "b-2"


def to_lonlat(collection):
    """The same features with their coordinates in EPSG:4326."""
    out = json.loads(json.dumps(collection))
    for f in out["features"]:
        if f["geometry"]:
            f["geometry"] = rasterio.warp.transform_geom(UTM33, "EPSG:4326", f["geometry"],
                                                         precision=-1)
    return out


@pytest.mark.parametrize("how", ["crs argument", "crs member"])
def test_polygons_in_another_crs_are_transformed_to_the_grid(scene, how):
    path, pixels = scene
    lonlat = to_lonlat(COLLECTION)
    kwargs = {"crs": "EPSG:4326"} if how == "crs argument" else {}
    if how == "crs member":
        lonlat["crs"] = {"type": "name", "properties": {"name": "urn:ogc:def:crs:OGC:1.3:CRS84"}}
    # The oracle measures the polygons brought back to the raster's CRS.
    back = json.loads(json.dumps(lonlat))
    for f in back["features"]:
        if f["geometry"]:
            f["geometry"] = rasterio.warp.transform_geom("EPSG:4326", UTM33, f["geometry"],
                                                         precision=-1)
    results = pixforge.open(path).zonal_stats(json.dumps(lonlat), **kwargs)
    assert_zones_match(results, oracle(path, back), COLLECTION)
    # A clip the same way keeps what GDAL burns for the polygons back in UTM.
    shapes = [(f["geometry"], 1) for f in back["features"] if f["geometry"]
              and f["geometry"]["type"] != "Point"]
    inside = rasterio.features.rasterize(shapes, out_shape=SHAPE, transform=UTM_TRANSFORM,
                                         fill=0, dtype="uint8").astype(bool)
    got = pixforge.open(path).clip(json.dumps(lonlat), **kwargs).to_memory().data
    assert inside.any() and not inside.all()
    np.testing.assert_array_equal(got, np.where(inside, pixels, 0))


def test_polygons_that_miss_the_raster_warn_with_both_bounds(scene):
    path, _ = scene
    lonlat = json.dumps(to_lonlat(COLLECTION))  # lon/lat numbers read as UTM metres
    pattern = (r"^(clip|zonal_stats): every polygon lies outside the raster: polygons \(.*\), "
               r"raster \(.*\) \(xmin, ymin, xmax, ymax in the raster's CRS\); if the polygons "
               r"are in another CRS, give it with crs=$")
    calls = {
        "to_memory": lambda: pixforge.open(path).clip(lonlat).to_memory(),
        "zonal_stats": lambda: pixforge.open(path).zonal_stats(lonlat),
        "get_info": lambda: pixforge.open(path).clip(lonlat).get_info(),
        "stream": lambda: [c for c in iter(pixforge.open(path).clip(lonlat).iter_begin().next,
                                           None)],
    }
    for name, call in calls.items():
        with pytest.warns(UserWarning, match=pattern):
            call()
    # Polygons that meet the raster do not warn.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        pixforge.open(path).clip(json.dumps(COLLECTION)).to_memory()
        pixforge.open(path).zonal_stats(json.dumps(COLLECTION))


def test_stack_scenes_must_share_a_grid_unless_reprojected(tmp_path):
    rng = np.random.default_rng(5)
    values = rng.uniform(0, 1, (3, 40, 50)).astype(np.float32)
    utm = [write_geotiff(tmp_path / f"utm{i}.tif", values[i]) for i in range(2)]
    shifted = write_geotiff(tmp_path / "shifted.tif", values[2],
                            transform=UTM_TRANSFORM * rasterio.Affine.translation(3, 0))
    lonlat = write_geotiff(tmp_path / "lonlat.tif", values[2], crs="EPSG:4326",
                           transform=rasterio.Affine(0.001, 0, 12.0, 0, -0.001, 42.0))
    for other, why in [(shifted, r"origin \(500090, 4649776\)"), (lonlat, r"in WGS 84;")]:
        with pytest.raises(ValueError, match=r"^open_stack: scene 2 lies on another grid than "
                                             r"scene 0 \(.*" + why + r".*\); reproject the stack "
                                             r"onto one grid first$"):
            pixforge.open_stack(utm + [other]).temporal("mean").to_memory()
    # Scenes of one grid reduce; reprojected to one grid, any scenes do.
    np.testing.assert_allclose(pixforge.open_stack(utm).temporal("mean").to_memory().data,
                               values[:2].mean(axis=0), rtol=1e-6)
    reduced = pixforge.open_stack(utm + [lonlat]).reproject("EPSG:3857").temporal("max")
    assert np.isfinite(reduced.to_memory().data).any()
