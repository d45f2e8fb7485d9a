"""Reprojection end to end: nodata, clipped and saved warps, scale changes,
bad arguments and points a projection cannot reach (the agreement of every
resampling method with gdalwarp is in test_reproject_gdal.py)."""
import json
import subprocess

import numpy as np
import pytest
import rasterio
import rasterio.features

import pixforge
from conftest import write_geotiff


def smooth(bands=1, rows=150, cols=200):
    y, x = np.mgrid[0:rows, 0:cols].astype(np.float64)
    layers = [500 + 200 * np.sin(x / (17.0 + 3 * b)) * np.cos(y / (13.0 + b)) + x - y
              for b in range(bands)]
    return np.stack(layers).astype(np.float32)


# Far west of the zone's central meridian, so north in the raster is not north
# in the target: the footprint is rotated.
WEST = rasterio.Affine(30.0, 0.0, 300000.0, 0.0, -30.0, 4649776.0)


@pytest.fixture
def utm(tmp_path):
    pixels = smooth(4)
    return write_geotiff(tmp_path / "utm.tif", pixels, tiled=True, block=(64, 64),
                         transform=WEST), pixels


def gdalwarp(src, dst, info, crs, resampling, band=1, extra=()):
    """Band `band` of `src` warped by gdalwarp onto the grid `info` describes, with
    exact transformations and -9999 where it has no value. Its kernels stay at
    their size (-wo XSCALE=1 -wo YSCALE=1): by default gdalwarp widens bilinear and
    cubic by a scale it measures per chunk when it shrinks the raster, and
    pixforge interpolates at the sample point whatever the scale."""
    single = str(dst) + f".band{band}.tif"
    subprocess.run(["gdal_translate", "-q", "-b", str(band), src, single], check=True)
    gt = info["geotransform"]
    xmin, ymax = gt[0], gt[3]
    xmax, ymin = xmin + gt[1] * info["width"], ymax + gt[5] * info["height"]
    subprocess.run(["gdalwarp", "-q", "-overwrite", "-t_srs", crs,
                    "-te", repr(xmin), repr(ymin), repr(xmax), repr(ymax),
                    "-ts", str(info["width"]), str(info["height"]), "-r", resampling,
                    "-et", "0", "-wo", "XSCALE=1", "-wo", "YSCALE=1", "-dstnodata", "-9999",
                    "-ot", "Float32", *extra, single, str(dst)],
                   check=True)
    with rasterio.open(dst) as out:
        return out.read(1)


def test_pixels_without_source_hold_nodata_through_the_algebra(utm):
    path, _ = utm
    chain = pixforge.open(path).reproject("EPSG:4326", nodata=-5)
    raw = chain.algebra("B1").to_memory().data
    plus = chain.algebra("B1 + 1").to_memory().data
    outside = raw == -5
    assert outside.any() and (~outside).any()  # a rotated footprint leaves corners empty
    assert np.all(plus[outside] == -4)
    np.testing.assert_allclose(plus[~outside], raw[~outside] + 1, rtol=1e-6)


def test_reprojected_chains_clip_and_read_only_the_bands_they_use(utm, tmp_path):
    path, pixels = utm
    chain = pixforge.open(path).reproject("EPSG:3857", resampling="nearest")
    info = chain.get_info()
    gt = info["geotransform"]
    corners = [[gt[0] + gt[1] * c, gt[3] + gt[5] * r] for c, r in
               [(20.3, 15.2), (150.7, 30.1), (120.2, 130.9), (10.1, 100.4), (20.3, 15.2)]]
    field = {"type": "Polygon", "coordinates": [corners]}
    got = chain.algebra("B2 - B4").clip(json.dumps(field)).to_memory().data
    assert got.shape == (info["height"], info["width"])
    b2 = gdalwarp(path, tmp_path / "b2.tif", info, "EPSG:3857", "near", band=2)
    b4 = gdalwarp(path, tmp_path / "b4.tif", info, "EPSG:3857", "near", band=4)
    inside = rasterio.features.rasterize([(field, 1)], out_shape=got.shape,
                                         transform=rasterio.Affine.from_gdal(*gt)).astype(bool)
    valid = inside & (b2 != -9999)
    assert np.mean(got[valid] == (b2 - b4)[valid]) >= 0.995
    assert not got[~inside].any()

    # Saved and streamed results carry the same grid and pixels.
    out = tmp_path / "warped.tif"
    chain.algebra("B1").save_local(str(out))
    with rasterio.open(out) as saved:
        assert list(saved.transform.to_gdal()) == pytest.approx(gt)
        np.testing.assert_array_equal(saved.read(1), chain.algebra("B1").to_memory().data)


def test_a_strong_scale_change_keeps_every_source_pixel(tmp_path):
    # Output pixels 8 times finer than the source: windows far larger than the
    # sizing estimate must still deliver data, not nodata, inside the footprint.
    pixels = smooth(1, 64, 64)
    path = write_geotiff(tmp_path / "coarse.tif", pixels)
    chain = pixforge.open(path).reproject("EPSG:32633", res_x=30 / 8, res_y=30 / 8,
                                          resampling="nearest")
    got = chain.algebra("B1").to_memory().data
    assert got.shape == (512, 512)
    assert not np.any(got == -9999)
    np.testing.assert_array_equal(got[::8, ::8], pixels[0])


def test_bad_reprojections_fail_before_any_pixel(utm, tmp_path):
    path, _ = utm
    nocrs = write_geotiff(tmp_path / "nocrs.tif", np.ones((5, 5), np.float32), crs=None)
    for make, error, pattern in [
        (lambda: pixforge.open(path).reproject("EPSG:999999"), RuntimeError,
         "^Invalid target CRS"),
        (lambda: pixforge.open(nocrs).reproject("EPSG:4326"), RuntimeError, ""),
        (lambda: pixforge.open(path).reproject("EPSG:4326", res_x=1e-12, res_y=1e-12),
         RuntimeError, "Reprojected grid is too large"),
    ]:
        with pytest.raises(error, match=pattern):
            make().algebra("B1").to_memory()


def test_points_outside_the_projection_domain_give_nodata(tmp_path):
    # A world in longitude/latitude seen by an orthographic projection: the far
    # side cannot be transformed. Those points must neither widen the windows nor
    # produce values; the near side keeps its data.
    lon, lat = np.meshgrid(np.linspace(-179.5, 179.5, 360), np.linspace(89.5, -89.5, 180))
    world = (1000 + 10 * lon + lat).astype(np.float32)
    path = write_geotiff(tmp_path / "world.tif", world, crs="EPSG:4326",
                         transform=rasterio.Affine(1.0, 0, -180.0, 0, -1.0, 90.0))
    radius = 6378137.0
    chain = pixforge.open(path).reproject("+proj=ortho +lat_0=0 +lon_0=0 +R=6378137",
                                          res_x=radius / 50, res_y=radius / 50,
                                          resampling="nearest", te_xmin=-1.2 * radius,
                                          te_ymin=-1.2 * radius, te_xmax=1.2 * radius,
                                          te_ymax=1.2 * radius)
    got = chain.algebra("B1").to_memory().data
    assert got.shape == (120, 120)
    y, x = (np.mgrid[0:120, 0:120] + 0.5 - 60) / 50  # pixel centres in earth radii
    r = np.hypot(x, y)
    assert np.all(got[r > 1.05] == -9999)  # beyond the disk: nothing to sample
    centre = got[r < 0.9]
    assert np.all(centre != -9999)
    # Lon/lat 0, 0 sits under the centre of the output.
    assert abs(got[59:61, 59:61].mean() - 1000) < 25
