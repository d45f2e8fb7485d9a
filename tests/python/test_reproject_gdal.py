"""Reprojection against GDAL's own warper: the grid gdalwarp chooses, and the
values of every resampling method on the grid pixforge reports (gdalwarp with
exact transformations, its kernels at their size: see test_reproject.gdalwarp)."""
import re
import subprocess

import numpy as np
import pytest
import rasterio
from rasterio.crs import CRS
from scipy import ndimage

import pixforge
from conftest import write_geotiff
from test_reproject import WEST, gdalwarp, smooth

GDAL_NAMES = {"nearest": "near", "bilinear": "bilinear", "cubic": "cubic", "average": "average"}
NODATA = -9999.0


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    return tmp_path_factory.mktemp("gdal")


@pytest.fixture(scope="module")
def scene(folder):
    """Smooth values on a UTM grid far west of its meridian: a rotated footprint."""
    return write_geotiff(folder / "scene.tif", smooth(1), transform=WEST)


def gdalwarp_grid(path, crs, *args):
    """Size and geotransform of gdalwarp's output with the given grid options."""
    out = f"{path}.grid.tif"
    subprocess.run(["gdalwarp", "-q", "-overwrite", "-t_srs", crs, *map(str, args), "-ot",
                    "Float32", path, out], check=True)
    with rasterio.open(out) as warped:
        return warped.width, warped.height, list(warped.transform.to_gdal())


# -------------------------------------------------------------------- grids

SOURCES = {
    "UTM far west": (32633, WEST),
    "geographic": (4326, rasterio.Affine(0.004, 0, 14.1, 0, -0.003, 46.2)),
}


@pytest.mark.parametrize("source, crs", [
    ("UTM far west", "EPSG:3857"),
    ("UTM far west", "EPSG:4326"),
    ("UTM far west", "EPSG:32632"),
    ("UTM far west", "EPSG:3035"),
    ("geographic", "EPSG:32633"),
    ("geographic", "EPSG:3857"),
])
def test_default_grid_is_gdalwarps(folder, source, crs):
    epsg, transform = SOURCES[source]
    path = write_geotiff(folder / f"grid{epsg}.tif", smooth(1), crs=CRS.from_epsg(epsg),
                         transform=transform)
    info = pixforge.open(path).reproject(crs).get_info()
    width, height, gt = gdalwarp_grid(path, crs)
    assert (info["width"], info["height"]) == (width, height)
    assert info["geotransform"] == pytest.approx(gt, rel=1e-12, abs=1e-12)
    assert info["geotransform"][1] == -info["geotransform"][5]  # square pixels


@pytest.mark.parametrize("crs", ["EPSG:4326", "EPSG:3857"])
def test_resolution_and_extent_options_follow_gdalwarp(scene, crs):
    g = pixforge.open(scene).reproject(crs).get_info()["geotransform"]
    # An extent off the default grid's lines, a resolution that is neither
    # square nor a multiple of the default one.
    te = [g[0] + 3.3 * g[1], g[3] + 90.2 * g[5], g[0] + 120.7 * g[1], g[3] + 7.9 * g[5]]
    tr = [1.37 * g[1], -0.81 * g[5]]
    extent = dict(zip(["te_xmin", "te_ymin", "te_xmax", "te_ymax"], te))
    resolution = dict(res_x=tr[0], res_y=tr[1])
    for kwargs, args in [(resolution, ["-tr", *tr]),
                         (extent, ["-te", *te]),
                         ({**extent, "res_x": 2.1 * g[1], "res_y": -2.1 * g[5]},
                          ["-te", *te, "-tr", 2.1 * g[1], -2.1 * g[5]])]:
        info = pixforge.open(scene).reproject(crs, **kwargs).get_info()
        width, height, gt = gdalwarp_grid(scene, crs, *args)
        assert (info["width"], info["height"]) == (width, height), args[0]
        assert info["geotransform"] == pytest.approx(gt, rel=1e-12, abs=1e-12), args[0]


# --------------------------------------------------------------- resampling

def compare(got, want, method, rtol, missing=NODATA):
    """pixforge's warp `got` against gdalwarp's `want` (NODATA where it has no
    value): the same pixels have values, and those agree to float precision
    (nearest: the same source pixel, but where the lattice moves a sample
    across a pixel edge)."""
    has = ~np.isnan(got) if np.isnan(missing) else got != missing
    wants = want != NODATA
    assert has.mean() > 0.4
    if method == "average":
        # gdalwarp's average decides which footprints along the raster's edge get
        # a value by its own rules (it fills some that end up to a source pixel
        # before the top or left edge, and leaves out some that reach partway
        # in): the two differ on a rim of the footprint a few pixels wide.
        differ = has != wants
        assert differ.mean() < 0.02
        empty = np.pad(~has & ~wants, 1, constant_values=True)
        rim = ndimage.binary_dilation(empty, np.ones((3, 3)), iterations=3)[1:-1, 1:-1]
        assert not (differ & ~rim).any()
    else:
        assert np.mean(has != wants) < 0.001
    both = has & wants
    if method == "nearest":
        assert np.mean(got[both] == want[both]) >= 0.999
    else:
        scale = np.abs(want[both]).max()  # values near zero get the same absolute slack
        np.testing.assert_allclose(got[both], want[both], rtol=rtol, atol=rtol * scale)


def grid_kwargs(scene, grid):
    """Reproject arguments of a named grid: gdalwarp's default one, or finer or
    coarser pixels over its extent, or the source's own CRS past its edges."""
    crs, scale = grid
    if crs == "EPSG:32633":  # 0.37 and 2.3 source pixels, 2.3 pixels past every edge
        size = 30 * scale
        return crs, dict(res_x=size, res_y=size, te_xmin=WEST.c - 69, te_xmax=WEST.c + 6069,
                         te_ymin=WEST.f - 4569, te_ymax=WEST.f + 69)
    if scale == 1:
        return crs, {}
    g = pixforge.open(scene).reproject(crs).get_info()["geotransform"]
    return crs, dict(res_x=scale * g[1], res_y=-scale * g[5])


GRIDS = {"EPSG:4326": ("EPSG:4326", 1), "EPSG:3857": ("EPSG:3857", 1),
         "EPSG:4326 finer": ("EPSG:4326", 0.5), "EPSG:3857 coarser": ("EPSG:3857", 2.5),
         "same CRS, finer": ("EPSG:32633", 0.37), "same CRS, coarser": ("EPSG:32633", 2.3)}


@pytest.mark.parametrize("grid", GRIDS)
@pytest.mark.parametrize("method", GDAL_NAMES)
def test_resampling_agrees_with_gdalwarp(scene, tmp_path, method, grid):
    crs, kwargs = grid_kwargs(scene, GRIDS[grid])
    chain = pixforge.open(scene).reproject(crs, resampling=method, **kwargs)
    info = chain.get_info()
    got = chain.algebra("B1").to_memory().data
    want = gdalwarp(scene, tmp_path / "want.tif", info, crs, GDAL_NAMES[method])
    assert got.shape == want.shape == (info["height"], info["width"])
    compare(got, want, method, rtol=1e-5)


@pytest.fixture(scope="module")
def holes(folder):
    """The smooth scene with nodata (-5000) in scattered pixels and a block."""
    pixels = smooth(1)
    rng = np.random.default_rng(4)
    hole = rng.random(pixels.shape) < 0.08
    hole[:, 40:47, 60:70] = True
    pixels[hole] = -5000
    return write_geotiff(folder / "holes.tif", pixels, transform=WEST, nodata=-5000)


@pytest.mark.parametrize("crs", ["EPSG:4326", "EPSG:3857"])
@pytest.mark.parametrize("method", GDAL_NAMES)
def test_masked_chains_leave_out_nodata_as_gdalwarp_does(holes, tmp_path, method, crs):
    # gdalwarp honours the file's nodata: a pixel under the sample point that is
    # nodata gives no value, other nodata taps are left out of the weights (cubic
    # falls back to bilinear), the average takes the valid pixels only.
    chain = pixforge.open(holes, masked=True).reproject(crs, resampling=method)
    got = chain.algebra("B1").to_memory().data
    want = gdalwarp(holes, tmp_path / "want.tif", chain.get_info(), crs, GDAL_NAMES[method])
    compare(got, want, method, rtol=5e-5, missing=np.nan)


@pytest.mark.parametrize("method", GDAL_NAMES)
def test_unmasked_chains_take_nodata_as_a_value(holes, tmp_path, method):
    chain = pixforge.open(holes).reproject("EPSG:3857", resampling=method)
    got = chain.algebra("B1").to_memory().data
    want = gdalwarp(holes, tmp_path / "want.tif", chain.get_info(), "EPSG:3857",
                    GDAL_NAMES[method], extra=["-srcnodata", "None"])
    outside = (got == NODATA) | (want == NODATA)
    assert outside.mean() < 0.3 and (got[~outside] < -1000).any()
    if method != "average":  # the average's edge: see compare()
        assert np.array_equal(got == NODATA, want == NODATA)
    # Samples that blend -5000 with values near 500 move by the jump times the
    # lattice's position error (about 1e-5 pixel).
    np.testing.assert_allclose(got[~outside], want[~outside], rtol=1e-5, atol=0.5)


@pytest.mark.parametrize("method", GDAL_NAMES)
def test_row_windows_of_a_tall_warp_are_the_whole_and_gdalwarps(folder, tmp_path, method):
    # Over 1000 rows of output: several 256-row lattice bands and 512-row chunks,
    # whose source windows must hold every tap and footprint of their rows.
    path = write_geotiff(folder / "tall.tif", smooth(1, 1100, 60), transform=WEST)
    chain = pixforge.open(path).reproject("EPSG:4326", resampling=method).algebra("B1")
    info = chain.get_info()
    assert info["height"] > 1000
    whole = chain.to_memory().data
    edges = [0, 1, 255, 257, 511, 700, 1023, info["height"] - 3, info["height"]]
    parts = [chain.to_memory(rows=(a, b)).data for a, b in zip(edges, edges[1:])]
    np.testing.assert_array_equal(np.concatenate(parts), whole)
    want = gdalwarp(path, tmp_path / "want.tif", info, "EPSG:4326", GDAL_NAMES[method])
    compare(whole, want, method, rtol=1e-5)


@pytest.mark.parametrize("name", ["Nearest", "lanczos", "bilinear ", ""])
def test_unknown_resampling_names_raise(scene, name):
    message = f"Unknown resampling: {name} (resamplings: nearest, bilinear, cubic, average)"
    for reproject in [pixforge.open(scene).reproject,
                      pixforge.open_stack([scene, scene]).reproject]:
        with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
            reproject("EPSG:4326", resampling=name)
