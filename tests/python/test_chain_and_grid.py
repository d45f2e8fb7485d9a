"""Chains are lazy and immutable; get_info reports the grid the output will have."""
import math

import numpy as np
import pytest
import rasterio.transform
import rasterio.warp
from rasterio.crs import CRS

import pixforge
from conftest import write_geotiff


def expected_grid(src_crs, transform, width, height, dst="EPSG:4326"):
    """gdalwarp's default grid for the raster, computed by rasterio's own GDAL
    (its suggested warp output): geotransform, width and height."""
    bounds = rasterio.transform.array_bounds(height, width, transform)
    grid, cols, rows = rasterio.warp.calculate_default_transform(
        src_crs, CRS.from_user_input(dst), width, height, *bounds)
    return list(grid.to_gdal()), cols, rows


def test_open_is_lazy_and_probe_errors_name_the_path(tmp_path):
    missing = str(tmp_path / "missing.tif")
    chain = pixforge.open(missing)
    assert repr(chain.algebra("B1")) == f"pixforge.open({missing!r}).algebra(expression=['B1'])"
    with pytest.raises(RuntimeError, match=r"^Cannot open: " + missing.replace(".", r"\.") + "$"):
        chain.get_info()


def test_get_info_reports_the_source_grid(four_band):
    path, pixels = four_band
    info = pixforge.open(path).get_info()
    assert list(info) == ["width", "height", "geotransform", "crs", "nodata", "masked",
                          "result_nodata", "bands", "band_names"]
    assert info["result_nodata"] is None
    assert info["bands"] == 4 and info["band_names"] == ["B1", "B2", "B3", "B4"]
    assert (info["width"], info["height"]) == (60, 50)
    assert info["nodata"] == [None] * 4 and info["masked"] is False
    assert info["geotransform"] == [500000.0, 30.0, 0.0, 4649776.0, 0.0, -30.0]
    assert CRS.from_wkt(info["crs"]) == CRS.from_epsg(32633)


def test_raster_without_crs_reports_empty_crs(tmp_path):
    path = write_geotiff(tmp_path / "nocrs.tif", np.ones((5, 7), np.float32), crs=None)
    info = pixforge.open(path).get_info()
    assert info["crs"] == ""
    assert (info["width"], info["height"]) == (7, 5)


def test_reproject_reports_the_target_grid(four_band):
    path, _ = four_band
    source = pixforge.open(path)
    info = source.reproject("EPSG:4326").get_info()
    assert CRS.from_wkt(info["crs"]) == CRS.from_epsg(4326)
    # gdalwarp's default: the footprint's edges followed, square pixels.
    src = source.get_info()
    want, width, height = expected_grid(CRS.from_wkt(src["crs"]),
                                        rasterio.Affine.from_gdal(*src["geotransform"]), 60, 50)
    assert (info["width"], info["height"]) == (width, height)
    assert info["geotransform"] == pytest.approx(want, rel=1e-9, abs=1e-12)
    assert want[1] == -want[5]


@pytest.mark.parametrize("kwargs, size", [
    # an extent given only through y values is ignored: the default grid
    (dict(te_ymin=10.0, te_ymax=20.0), None),
    # an explicit extent and resolution (halves round up)
    (dict(res_x=0.25, res_y=0.5, te_xmin=10.0, te_ymin=40.0, te_xmax=12.5, te_ymax=41.25), (10, 3)),
    # an extent narrower than one pixel still gives one pixel
    (dict(res_x=1.0, res_y=1.0, te_xmin=10.0, te_ymin=40.0, te_xmax=10.1, te_ymax=40.1), (1, 1)),
    # an int is accepted where a float is expected
    (dict(res_x=1, res_y=1, te_xmin=10, te_ymin=40, te_xmax=13, te_ymax=42), (3, 2)),
])
def test_reproject_grid_options(four_band, kwargs, size):
    path, _ = four_band
    info = pixforge.open(path).reproject("EPSG:4326", **kwargs).get_info()
    if size is None:
        default = pixforge.open(path).reproject("EPSG:4326").get_info()
        size = (default["width"], default["height"])
    assert (info["width"], info["height"]) == size
    if "te_xmin" in kwargs:
        assert info["geotransform"][0] == kwargs["te_xmin"]
        assert info["geotransform"][3] == kwargs["te_ymax"]


def test_the_last_reproject_determines_the_grid(four_band):
    path, _ = four_band
    chain = pixforge.open(path)
    both = chain.reproject("EPSG:4326").reproject("EPSG:3857").get_info()
    assert CRS.from_wkt(both["crs"]) == CRS.from_epsg(3857)
    assert both["bands"] == 4


@pytest.mark.parametrize("crs, message", [
    ("EPSG:999999", "Invalid target CRS: EPSG:999999"),
    ("not a crs", "Invalid target CRS: not a crs"),
])
def test_invalid_target_crs_fails_only_when_the_grid_is_needed(four_band, crs, message):
    path, _ = four_band
    chain = pixforge.open(path).reproject(crs)  # recording does not check
    with pytest.raises(RuntimeError, match="^" + message + "$"):
        chain.get_info()


def test_reproject_without_source_crs_cannot_transform(tmp_path):
    path = write_geotiff(tmp_path / "nocrs.tif", np.ones((5, 7), np.float32), crs=None)
    with pytest.raises(RuntimeError, match="^Cannot create forward coordinate transformation.$"):
        pixforge.open(path).reproject("EPSG:4326").get_info()


def test_chains_are_immutable_values(four_band):
    path, _ = four_band
    base = pixforge.open(path)
    derived = base.algebra("B1").clip('{"type":"Point","coordinates":[0,0]}').reproject("EPSG:4326")
    assert derived is not base
    assert base.get_info()["crs"] != derived.get_info()["crs"]
    assert (base.get_info()["width"], base.get_info()["height"]) == (60, 50)


def test_classes_have_no_python_constructor():
    with pytest.raises(TypeError):
        pixforge.Chain()


@pytest.mark.parametrize("call", [
    lambda c: c.algebra(1),
    lambda c: c.reproject(4326),
    lambda c: c.reproject("EPSG:4326", res_x="1"),
])
def test_wrong_argument_types_raise_type_error(four_band, call):
    with pytest.raises(TypeError):
        call(pixforge.open(four_band[0]))


def test_keyword_names_match_the_documented_surface(four_band):
    chain = pixforge.open(path=four_band[0], masked=False)
    chain = chain.algebra(expression="B1").clip(geojson='{"type":"Point","coordinates":[0,0]}')
    chain = chain.reproject(target_crs="EPSG:4326", res_x=0.0, res_y=0.0, resampling="nearest",
                            nodata=0.0, te_xmin=0.0, te_ymin=0.0, te_xmax=0.0, te_ymax=0.0)
    assert math.isfinite(chain.get_info()["geotransform"][1])
    # After the signature, the documented first line; what masked does follows it.
    assert pixforge.open.__doc__.split("\n\n")[1] == "Open a GeoTIFF and return a lazy Chain."


@pytest.mark.parametrize("make, names", [
    (lambda c: c, ["B1", "B2", "B3", "B4"]),
    (lambda c: c.algebra(["(B4 - B3) / (B4 + B3)", "B2"]), ["(B4 - B3) / (B4 + B3)", "B2"]),
    (lambda c: c.algebra(["B4 - B3", "B2"]).clip('{"type":"Point","coordinates":[0,0]}')
     .focal("max").reproject("EPSG:4326"), ["B4 - B3", "B2"]),
    (lambda c: c.algebra("B1 * 2").algebra(["B1 + 1", "B1 - 1"]), ["B1 + 1", "B1 - 1"]),
    (lambda c: c.reproject("EPSG:3857").focal(), ["B1", "B2", "B3", "B4"]),
    (lambda c: c.terrain(["tpi", "slope"], band=2), ["tpi", "slope"]),
    (lambda c: c.texture(["entropy", "asm"], window=3, levels=8), ["entropy", "asm"]),
])
def test_bands_are_named_in_info_files_and_xarray(four_band, tmp_path, make, names):
    path, _ = four_band
    chain = make(pixforge.open(path))
    assert chain.get_info()["band_names"] == names
    out = str(tmp_path / "named.tif")
    chain.save_local(out)
    with rasterio.open(out) as saved:
        assert list(saved.descriptions) == names
    xarray = pytest.importorskip("xarray")
    array = chain.to_xarray()
    assert list(array.coords["band"].values) == names and isinstance(array, xarray.DataArray)


def test_a_temporal_band_is_named_by_its_operation(four_band):
    path, _ = four_band
    stack = pixforge.open_stack([path, path]).algebra(["B1 * 2", "B3"]).temporal("mean")
    assert stack.get_info()["band_names"] == ["mean(B1 * 2)", "mean(B3)"]
    assert pixforge.open_stack([path, path]).temporal("max").get_info()["band_names"] == [
        "max(B1)"]
