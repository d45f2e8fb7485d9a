"""Focal statistics, terrain metrics and GLCM texture end to end, against
independent oracles: scipy.ndimage, GDAL's gdaldem and scikit-image."""
import json
import subprocess

import numpy as np
import pytest
import rasterio
import rasterio.features
from scipy import ndimage
from skimage.feature import graycoprops

import pixforge
from conftest import UTM_TRANSFORM, write_geotiff

FEATURES = ["asm", "contrast", "correlation", "variance", "homogeneity", "sum_average",
            "sum_variance", "sum_entropy", "entropy", "diff_variance", "diff_entropy",
            "dissimilarity", "autocorrelation", "max_probability", "cluster_shade",
            "cluster_prominence", "imc1", "imc2"]


def make_dem(rows=90, cols=70, seed=7):
    """A smooth surface with a little roughness, in metres."""
    y, x = np.mgrid[0:rows, 0:cols].astype(np.float64)
    rng = np.random.default_rng(seed)
    dem = 300 + 40 * np.sin(x / 9.0) * np.cos(y / 7.0) + 0.8 * x - 0.3 * y
    return (dem + rng.normal(0, 0.5, dem.shape)).astype(np.float32)


@pytest.fixture
def dem(tmp_path):
    pixels = make_dem()
    return write_geotiff(tmp_path / "dem.tif", pixels, rows_per_strip=4), pixels


def run_gdaldem(mode, src, dst, *args):
    subprocess.run(["gdaldem", mode, src, str(dst), "-compute_edges", "-q", *args], check=True)
    with rasterio.open(dst) as out:
        return out.read(1).astype(np.float64)


# ------------------------------------------------------------------- focal

@pytest.mark.parametrize("radius", [1, 2, 5])
def test_focal_square_statistics_agree_with_scipy(dem, radius):
    path, pixels = dem
    size = 2 * radius + 1
    data = pixels.astype(np.float64)
    got = {stat: pixforge.open(path).focal(stat, radius).to_memory().data
           for stat in ("mean", "min", "max", "median", "sum", "std", "range")}
    np.testing.assert_allclose(got["mean"], ndimage.uniform_filter(data, size, mode="nearest"),
                               rtol=1e-5)
    np.testing.assert_allclose(got["sum"],
                               ndimage.uniform_filter(data, size, mode="nearest") * size * size,
                               rtol=1e-5)
    np.testing.assert_array_equal(got["min"], ndimage.minimum_filter(pixels, size, mode="nearest"))
    np.testing.assert_array_equal(got["max"], ndimage.maximum_filter(pixels, size, mode="nearest"))
    np.testing.assert_array_equal(got["range"], got["max"] - got["min"])
    std = ndimage.generic_filter(data, lambda w: np.std(w, ddof=1), size, mode="nearest")
    np.testing.assert_allclose(got["std"], std, rtol=1e-4, atol=1e-4)
    median = ndimage.median_filter(pixels, size, mode="nearest")
    if radius == 1:
        np.testing.assert_array_equal(got["median"], median)  # the exact network
    else:
        # A 256-bin histogram: within one bin of the window's span.
        span = got["max"] - got["min"]
        assert np.all(np.abs(got["median"] - median) <= span / 256 + 1e-4)


def test_focal_circle_and_radius_zero(dem):
    path, pixels = dem
    data = pixels.astype(np.float64)
    cross = np.array([[0, 1, 0], [1, 1, 1], [0, 1, 0]], bool)
    mean5 = ndimage.generic_filter(data, np.mean, footprint=cross, mode="nearest")
    np.testing.assert_allclose(pixforge.open(path).focal("mean", 1, "circle").to_memory().data,
                               mean5, rtol=1e-5)
    # The radius-1 circle's median is the exact median of its five cells.
    np.testing.assert_array_equal(pixforge.open(path).focal("median", 1, "circle").to_memory().data,
                                  ndimage.median_filter(pixels, footprint=cross, mode="nearest"))
    for stat, want in [("mean", pixels), ("median", pixels), ("std", 0 * pixels)]:
        np.testing.assert_array_equal(pixforge.open(path).focal(stat, 0).to_memory().data, want)


def test_focal_works_on_the_chain_result(dem, tmp_path):
    path, pixels = dem
    doubled = pixforge.open(path).algebra("B1 * 2").focal("mean", 2).to_memory().data
    plain = pixforge.open(path).focal("mean", 2).to_memory().data
    np.testing.assert_allclose(doubled, 2 * plain, rtol=1e-6)

    corners = [list(UTM_TRANSFORM @ (c, r)) for c, r in
               [(10.2, 12.3), (55.7, 20.1), (40.4, 80.6), (5.5, 60.2), (10.2, 12.3)]]
    field = {"type": "Polygon", "coordinates": [corners]}
    inside = rasterio.features.rasterize([(field, 1)], out_shape=pixels.shape,
                                         transform=UTM_TRANSFORM).astype(bool)
    clipped = np.where(inside, pixels, 0).astype(np.float32)
    got = pixforge.open(path).clip(json.dumps(field)).focal("max", 3).to_memory().data
    np.testing.assert_array_equal(got, ndimage.maximum_filter(clipped, 7, mode="nearest"))

    # A single band reference selects the band.
    four = np.stack([pixels, pixels + 1, pixels * 3, pixels - 5])
    multi = write_geotiff(tmp_path / "four.tif", four)
    np.testing.assert_array_equal(pixforge.open(multi).algebra("B3").focal("min").to_memory().data,
                                  ndimage.minimum_filter(four[2], 3, mode="nearest"))


# ----------------------------------------------------------------- terrain

def test_terrain_agrees_with_gdaldem(dem, tmp_path):
    path, _ = dem
    metrics = ["slope", "aspect", "hillshade", "tri", "tpi", "roughness"]
    got = pixforge.open(path).terrain(metrics).to_memory().data.astype(np.float64)
    assert got.shape == (6, 90, 70)
    inner = (slice(1, -1), slice(1, -1))  # gdaldem extrapolates edges; we repeat them
    slope = run_gdaldem("slope", path, tmp_path / "s.tif")
    np.testing.assert_allclose(got[0][inner], slope[inner], atol=1e-3)
    # gdaldem reports the down-slope bearing, the up-slope one here.
    aspect = run_gdaldem("aspect", path, tmp_path / "a.tif")
    diff = (got[1][inner] - (aspect[inner] + 180)) % 360
    assert np.all(np.minimum(diff, 360 - diff) < 1e-2)
    # gdaldem scales the shade into 1 ... 255 bytes.
    shade = run_gdaldem("hillshade", path, tmp_path / "h.tif")
    assert np.all(np.abs(1 + 254 * got[2][inner] / 255 - shade[inner]) <= 1.0)
    for band, mode, extra in [(3, "TRI", ["-alg", "Riley"]), (4, "TPI", []),
                              (5, "roughness", [])]:
        want = run_gdaldem(mode, path, tmp_path / f"{mode}.tif", *extra)
        np.testing.assert_allclose(got[band][inner], want[inner], rtol=1e-5, atol=1e-3,
                                   err_msg=mode)


@pytest.mark.parametrize("azimuth", [0, 90, 135, 200, 315])
def test_hillshade_lights_the_slope_facing_the_sun(tmp_path, azimuth):
    # A 45-degree plane whose down-slope side faces the sun gets 255 cos(Z - S).
    theta = np.radians(azimuth)
    y, x = np.mgrid[0:20, 0:20].astype(np.float64) * 30.0
    east, north = x, -y
    height = -(east * np.sin(theta) + north * np.cos(theta))  # falls towards the sun
    path = write_geotiff(tmp_path / "plane.tif", height.astype(np.float32))
    shade = pixforge.open(path).terrain(["slope", "hillshade"], sun_azimuth=azimuth,
                                        sun_altitude=30).to_memory().data
    np.testing.assert_allclose(shade[0][5:15, 5:15], 45.0, atol=1e-3)
    np.testing.assert_allclose(shade[1][5:15, 5:15], 255 * np.cos(np.radians(60 - 45)),
                               rtol=1e-4)


def test_multi_band_terrain_saves_band_for_band(dem, tmp_path):
    path, _ = dem
    chain = pixforge.open(path).terrain(["tpi", "slope", "aspect"], unit="percent")
    out = tmp_path / "terrain.tif"
    chain.save_local(str(out))
    with rasterio.open(out) as saved:
        assert saved.count == 3 and saved.dtypes == ("float32",) * 3
        np.testing.assert_array_equal(saved.read(), chain.to_memory().data)
    chunks = list(iter(chain.iter_begin(2).next, None))
    assert all(c["data"].shape == (3, c["height"], 70) for c in chunks)
    assert sum(c["height"] for c in chunks) == 90


# ----------------------------------------------------------------- texture

def cooccurrence(levels_image, x, y, window, dx, dy, levels):
    """The symmetric co-occurrence matrix of one window. Beyond the raster the edge
    repeats, so a position and its neighbour are each clamped to it."""
    rows, cols = levels_image.shape
    half = window // 2
    counts = np.zeros((levels, levels))
    clamp = lambda v, n: min(max(v, 0), n - 1)  # noqa: E731
    for wy in range(window):
        for wx in range(window):
            px, py = clamp(x - half + wx, cols), clamp(y - half + wy, rows)
            nx, ny = clamp(x - half + wx + dx, cols), clamp(y - half + wy + dy, rows)
            counts[levels_image[py, px], levels_image[ny, nx]] += 1
            counts[levels_image[ny, nx], levels_image[py, px]] += 1
    return counts / counts.sum()


def test_texture_features_agree_with_scikit_image(dem, tmp_path):
    path, pixels = dem
    levels, window = 16, 7
    lo, hi = float(pixels.min()), float(pixels.max())
    got = pixforge.open(path).texture(window=window, levels=levels,
                                      direction_mode="separate").to_memory().data
    assert got.shape == (72, 90, 70)
    quantised = np.clip(((pixels - np.float32(lo)) * np.float32(1 / (hi - lo)) * levels)
                        .astype(np.int64), 0, levels - 1)
    props = {"asm": "ASM", "contrast": "contrast", "homogeneity": "homogeneity",
             "correlation": "correlation", "dissimilarity": "dissimilarity"}
    for d, (dx, dy) in enumerate([(1, 0), (1, 1), (0, 1), (-1, 1)]):
        for x, y in [(0, 0), (35, 44), (69, 89), (12, 70)]:
            p = cooccurrence(quantised, x, y, window, dx, dy, levels)[:, :, None, None]
            for name, prop in props.items():
                want = graycoprops(p, prop)[0, 0]
                assert got[18 * d + FEATURES.index(name), y, x] == pytest.approx(
                    want, rel=2e-4, abs=2e-5), (name, dx, dy, x, y)


def test_texture_does_not_depend_on_chunk_seams(tmp_path):
    pixels = make_dem(120, 40, seed=3)
    many = write_geotiff(tmp_path / "strips.tif", pixels, rows_per_strip=1)  # many chunks
    one = write_geotiff(tmp_path / "one.tif", pixels, rows_per_strip=120)  # a single chunk
    for chain in (lambda p: pixforge.open(p).texture(window=5, levels=8),
                  lambda p: pixforge.open(p).focal("median", 4)):
        np.testing.assert_array_equal(chain(many).to_memory().data,
                                      chain(one).to_memory().data)


def test_texture_of_a_constant_window(tmp_path):
    path = write_geotiff(tmp_path / "flat.tif", np.full((12, 12), 7, np.float32))
    got = pixforge.open(path).texture(window=3, levels=8, val_min=5, val_max=5).to_memory().data
    values = dict(zip(FEATURES, got[:, 6, 6]))
    for name, want in [("asm", 1), ("max_probability", 1), ("entropy", 0), ("contrast", 0),
                       ("homogeneity", 1), ("correlation", 0), ("imc1", 0)]:
        assert values[name] == pytest.approx(want, abs=1e-6), name


# ------------------------------------------------------ chains and errors

STATS = r"\(stats: mean, sum, min, max, std, variance, median, range\)"
METRICS = (r"\(metrics: slope, aspect, hillshade, tri, tpi, roughness, prof_curv, plan_curv, "
           r"total_curv\)")


@pytest.mark.parametrize("make, error, pattern", [
    (lambda c: c.focal("mean", -1), ValueError,
     r"^Invalid focal radius: -1 \(it must be 0 or more\)$"),
    (lambda c: c.focal("Mean"), ValueError, r"^Unknown focal stat: Mean " + STATS + "$"),
    (lambda c: c.focal("mean", 1, "disk"), ValueError,
     r"^Unknown focal shape: disk \(shapes: square, circle\)$"),
    (lambda c: c.terrain(["slope", "curvature"]), ValueError,
     r"^Unknown terrain metric: curvature " + METRICS + "$"),
    (lambda c: c.terrain(["slope", "aspect", "slope"]), ValueError,
     r"^Duplicate terrain metric: slope \(each metric may be listed once\)$"),
    (lambda c: c.terrain(unit="percnt"), ValueError,
     r"^Unknown terrain unit: percnt \(units: degrees, radians, percent\)$"),
    (lambda c: c.terrain(method="zevenberg"), ValueError,
     r"^Unknown terrain method: zevenberg \(methods: horn, zevenbergen\)$"),
    (lambda c: c.texture(window=0), ValueError,
     r"^Invalid texture window: 0 \(it must be 1 or more\)$"),
    (lambda c: c.texture(levels=200), ValueError,
     r"^Invalid texture levels: 200 \(they must be 2 to 128\)$"),
    (lambda c: c.texture(["Entropy"]), ValueError,
     r"^Unknown GLCM feature: Entropy \(features: asm, contrast, .*, imc1, imc2\)$"),
    (lambda c: c.texture(["entropy", "entropy"]), ValueError,
     r"^Duplicate GLCM feature: entropy \(each feature may be listed once\)$"),
    (lambda c: c.texture(direction_mode="seperate"), ValueError,
     r"^Unknown texture direction mode: seperate \(modes: average, separate\)$"),
    (lambda c: c.terrain(band=0), ValueError, r"^terrain: band must be 1 or more \(got 0\)$"),
    (lambda c: c.terrain(band=2).to_memory(), ValueError,
     r"^terrain: band 2 does not exist \(its input has 1 bands\)$"),
    (lambda c: c.algebra(["B1", "B1 * 2"]).texture(band=3).to_memory(), ValueError,
     r"^texture: band 3 does not exist \(its input has 2 bands\)$"),
])
def test_bad_neighbourhood_chains(dem, make, error, pattern):
    with pytest.raises(error, match=pattern):
        make(pixforge.open(dem[0]))


def test_terrain_opens_the_source_when_recorded(tmp_path):
    with pytest.raises(RuntimeError, match="^Cannot open: "):
        pixforge.open(str(tmp_path / "missing.tif")).terrain()
    pixforge.open(str(tmp_path / "missing.tif")).focal()  # focal does not open it


def test_neighbourhood_steps_work_on_the_reprojected_grid(dem, tmp_path):
    path, _ = dem
    chain = pixforge.open(path).reproject("EPSG:3857", resampling="nearest")
    info = chain.get_info()
    slope = chain.terrain(["slope"]).to_memory()
    assert (slope.width, slope.height) == (info["width"], info["height"])
    # The same as reprojecting to a file first and measuring that file.
    staged = tmp_path / "staged.tif"
    chain.algebra("B1").save_local(str(staged))
    want = pixforge.open(str(staged)).terrain(["slope"]).to_memory().data
    close = np.isclose(slope.data, want, atol=1e-3)
    assert close.mean() > 0.99
    mean = chain.algebra("B1 * 2").focal("mean", 2).to_memory().data
    np.testing.assert_allclose(np.median(mean / pixforge.open(str(staged)).focal("mean", 2)
                                         .to_memory().data), 2.0, rtol=1e-6)
