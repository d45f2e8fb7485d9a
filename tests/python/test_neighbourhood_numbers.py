"""The numbers of the neighbourhood steps against textbook definitions evaluated
in numpy: Zevenbergen-Thorne curvatures, Haralick's difference variance, exact
medians (scipy.ndimage, numpy's nanmedian); and the bands come in the order
asked for."""
import warnings

import numpy as np
import pytest
from rasterio.transform import Affine
from scipy import ndimage

import pixforge
from conftest import write_geotiff
from test_neighbourhood import FEATURES, cooccurrence, make_dem

# ------------------------------------------------------------------ curvature


def zevenbergen_thorne(z, cell):
    """D, E, F, G, H of Zevenbergen and Thorne (1987) at every pixel, from its
    3 x 3 neighbours Z1 ... Z9 (row by row from the north-west), edges repeated."""
    p = np.pad(z, 1, mode="edge")
    zs = {k + 1: p[r:r + z.shape[0], c:c + z.shape[1]]
          for k, (r, c) in enumerate((r, c) for r in range(3) for c in range(3))}
    d = ((zs[4] + zs[6]) / 2 - zs[5]) / cell**2
    e = ((zs[2] + zs[8]) / 2 - zs[5]) / cell**2
    f = (-zs[1] + zs[3] + zs[7] - zs[9]) / (4 * cell**2)
    g = (-zs[4] + zs[6]) / (2 * cell)
    h = (zs[2] - zs[8]) / (2 * cell)
    return d, e, f, g, h


def curvatures(z, cell):
    """Profile, plan and total curvature by their formulas. Profile is theirs,
    -2 (D G^2 + E H^2 + F G H) / (G^2 + H^2); plan is reported with the opposite
    sign of their 2 (D H^2 + E G^2 - F G H) / (G^2 + H^2), so that laterally
    convex ground is positive; total is 2 (D + E), the Laplacian."""
    d, e, f, g, h = zevenbergen_thorne(z, cell)
    slope2 = g * g + h * h
    profile = -2 * (d * g * g + e * h * h + f * g * h) / slope2
    plan = -2 * (d * h * h + e * g * g - f * g * h) / slope2
    return {"prof_curv": profile, "plan_curv": plan, "total_curv": 2 * (d + e)}


def surface(tmp_path, name, function, cell, shape=(30, 40)):
    """`function` of ground x (east) and y (north) in metres sampled at the pixel
    centres of a grid of `cell`-metre pixels; the file and the float32 heights."""
    rows, cols = np.mgrid[0:shape[0], 0:shape[1]].astype(np.float64)
    heights = function(cols * cell, -rows * cell).astype(np.float32)
    transform = Affine(cell, 0.0, 500000.0, 0.0, -cell, 4649776.0)
    return write_geotiff(tmp_path / f"{name}.tif", heights, transform=transform), heights


def turned(a, b, c, degrees):
    """a u^2 + b u + c v^2, u pointing `degrees` anticlockwise from east."""
    cos, sin = np.cos(np.radians(degrees)), np.sin(np.radians(degrees))
    return lambda x, y: a * (x * cos + y * sin) ** 2 + b * (x * cos + y * sin) + \
        c * (-x * sin + y * cos) ** 2


@pytest.mark.parametrize("name, function, cell, profile", [
    # Gentle slopes, 0.1 ... 0.88: along the slope z'' = 0.002, so the profile
    # curvature is -0.002 everywhere, however small the gradient.
    ("parabola", lambda x, y: 0.001 * x * x + 0.1 * x, 10.0, -0.002),
    ("parabola on 2.5 m cells", lambda x, y: 0.001 * x * x + 0.1 * x, 2.5, -0.002),
    # Valleys and ridges turned through 30 and 135 degrees: the cross term F
    # carries them, and the gradient no longer points along the axes. (No
    # surface here is flat anywhere: the slope stays above 0.09.)
    ("turned 30 degrees", turned(0.001, 0.5, 0.0, 30), 10.0, -0.002),
    ("turned 135 degrees", turned(-0.002, 0.3, 0.0, 135), 5.0, 0.004),
    # Across-slope curvature too, so the gradient's direction changes.
    ("bent and turned", turned(0.002, 0.6, -0.003, 60), 5.0, None),
])
def test_curvatures_follow_zevenbergen_thorne(tmp_path, name, function, cell, profile):
    path, heights = surface(tmp_path, name.replace(" ", "_"), function, cell)
    want = curvatures(heights.astype(np.float64), cell)
    metrics = ["prof_curv", "plan_curv", "total_curv"]
    got = pixforge.open(path).terrain(metrics).to_memory().data.astype(np.float64)
    # The 3 x 3 fits are exact on quadratic surfaces; the edges repeat cells,
    # which no longer lie on the surface.
    inner = (slice(1, -1), slice(1, -1))
    if profile is not None:  # the oracle is the surface's own curvature
        np.testing.assert_allclose(want["prof_curv"][inner], profile, rtol=1e-3)
    # Float heights: allow a little of the surface's curvature, even where a
    # curvature is zero.
    d, e, f, _, _ = zevenbergen_thorne(heights.astype(np.float64), cell)
    scale = 2 * (np.abs(d) + np.abs(e) + np.abs(f))[inner].max()
    for band, metric in enumerate(metrics):
        np.testing.assert_allclose(got[band][inner], want[metric][inner], rtol=2e-3,
                                   atol=2e-3 * scale, err_msg=metric)


# -------------------------------------------------------------- band order

@pytest.fixture
def dem(tmp_path):
    pixels = make_dem(40, 30)
    return write_geotiff(tmp_path / "dem.tif", pixels), pixels


@pytest.mark.parametrize("metrics", [
    ["aspect", "slope", "tpi"],
    ["total_curv", "hillshade", "prof_curv", "roughness"],
    ["plan_curv", "tri", "aspect", "slope", "tpi", "prof_curv", "hillshade", "roughness",
     "total_curv"],
])
def test_terrain_bands_follow_the_listed_order(dem, metrics):
    path, _ = dem
    got = pixforge.open(path).terrain(metrics, unit="percent").to_memory().data
    one_by_one = np.stack([pixforge.open(path).terrain([m], unit="percent").to_memory().data
                           for m in metrics])
    np.testing.assert_array_equal(got, one_by_one)


def test_terrain_units_and_methods_give_what_they_name(dem):
    path, pixels = dem
    degrees = pixforge.open(path).terrain(["slope"]).to_memory().data.astype(np.float64)
    percent = pixforge.open(path).terrain(["slope"], unit="percent").to_memory().data
    radians = pixforge.open(path).terrain(["slope"], unit="radians").to_memory().data
    np.testing.assert_allclose(percent, 100 * np.tan(np.radians(degrees)), rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(radians, np.radians(degrees), rtol=1e-5, atol=1e-7)
    # Zevenbergen-Thorne's gradient is the central difference of the centre row and column.
    zt = pixforge.open(path).terrain(["slope"], unit="percent",
                                     method="zevenbergen").to_memory().data
    z = np.pad(pixels.astype(np.float64), 1, mode="edge")
    g = (z[1:-1, 2:] - z[1:-1, :-2]) / 60.0
    h = (z[:-2, 1:-1] - z[2:, 1:-1]) / 60.0
    np.testing.assert_allclose(zt, 100 * np.hypot(g, h), rtol=1e-4, atol=1e-3)


# ----------------------------------------------------------------- texture

def haralick(p):
    """Contrast, dissimilarity and difference variance of a normalised matrix, by
    Haralick's definitions over p-(k) = sum of p(i, j) with |i - j| = k."""
    i, j = np.indices(p.shape)
    p_minus = np.bincount(np.abs(i - j).ravel(), weights=p.ravel(), minlength=p.shape[0])
    k = np.arange(p_minus.size)
    mean = (k * p_minus).sum()
    return {"contrast": (k * k * p_minus).sum(), "dissimilarity": mean,
            "diff_variance": ((k - mean) ** 2 * p_minus).sum()}


DIRECTIONS = [(1, 0), (1, 1), (0, 1), (-1, 1)]


@pytest.fixture
def quantised(dem):
    """The DEM's grey levels, as the texture step quantises over its value range."""
    path, pixels = dem
    lo, hi = float(pixels.min()), float(pixels.max())
    levels = 16
    q = np.clip(((pixels - np.float32(lo)) * np.float32(1 / (hi - lo)) * levels)
                .astype(np.int64), 0, levels - 1)
    return path, q, levels


POINTS = [(0, 0), (14, 20), (29, 39), (5, 33), (22, 8)]


def test_difference_variance_is_the_variance_of_p_minus(quantised):
    path, q, levels = quantised
    window = 5
    features = ["diff_variance", "contrast", "dissimilarity"]
    separate = pixforge.open(path).texture(features, window=window, levels=levels,
                                           direction_mode="separate").to_memory().data
    average = pixforge.open(path).texture(features, window=window,
                                          levels=levels).to_memory().data
    assert separate.shape == (12, 40, 30) and average.shape == (3, 40, 30)
    for x, y in POINTS:
        per_direction = [haralick(cooccurrence(q, x, y, window, dx, dy, levels))
                         for dx, dy in DIRECTIONS]
        for f, name in enumerate(features):
            for d, want in enumerate(per_direction):
                assert separate[3 * d + f, y, x] == pytest.approx(want[name], rel=1e-4,
                                                                  abs=1e-5), (name, d, x, y)
            mean = np.mean([want[name] for want in per_direction])
            assert average[f, y, x] == pytest.approx(mean, rel=1e-4, abs=1e-5), (name, x, y)
    # Centred, the difference variance falls below the contrast wherever p-
    # has weight away from 0.
    assert np.all(average[0] <= average[1] + 1e-5) and np.any(average[0] < 0.9 * average[1])


@pytest.mark.parametrize("features, mode", [
    (["entropy", "asm"], "average"),
    (["imc2", "diff_variance", "contrast", "sum_average"], "average"),
    (["homogeneity", "correlation"], "separate"),
    ([], "average"),
    ([], "separate"),
])
def test_texture_features_choose_and_order_the_bands(quantised, features, mode):
    path, q, levels = quantised
    chain = pixforge.open(path).texture(features, window=3, levels=levels, direction_mode=mode)
    got = chain.to_memory().data
    everything = pixforge.open(path).texture(window=3, levels=levels,
                                             direction_mode="separate").to_memory().data
    names = features or FEATURES
    directions = 4 if mode == "separate" else 1
    assert got.shape == (len(names) * directions, 40, 30)
    for d in range(directions):
        for f, name in enumerate(names):
            planes = [everything[18 * e + FEATURES.index(name)] for e in range(4)]
            want = planes[d] if mode == "separate" else np.mean(planes, axis=0)
            np.testing.assert_allclose(got[len(names) * d + f], want, rtol=1e-5, atol=1e-6,
                                       err_msg=f"{name}, direction {d}")
    # Spot values of one feature against the dense matrix.
    if "contrast" in names:
        for x, y in POINTS:
            wants = [haralick(cooccurrence(q, x, y, 3, dx, dy, levels))["contrast"]
                     for dx, dy in DIRECTIONS]
            for d in range(directions):
                want = wants[d] if mode == "separate" else np.mean(wants)
                band = len(names) * d + names.index("contrast")
                assert got[band, y, x] == pytest.approx(want, rel=1e-5, abs=1e-6), (d, x, y)


def entropy_bits(p):
    p = p[p > 0]
    return -(p * np.log2(p)).sum()


def haralick_entropies(p):
    """Sum, difference and joint entropy and the information measures of
    correlation of a normalised matrix, by Haralick's definitions: HXY1 and
    HXY2 summed over the cells from the marginals px and py."""
    i, j = np.indices(p.shape)
    px, py = p.sum(axis=1), p.sum(axis=0)
    outer = np.outer(px, py)
    hxy = entropy_bits(p)
    hxy1 = -(p[p > 0] * np.log2(outer[p > 0])).sum()
    hxy2 = entropy_bits(outer)
    hx, hy = entropy_bits(px), entropy_bits(py)
    return {"sum_entropy": entropy_bits(np.bincount((i + j).ravel(), weights=p.ravel())),
            "diff_entropy": entropy_bits(np.bincount(np.abs(i - j).ravel(), weights=p.ravel())),
            "entropy": hxy,
            "imc1": (hxy - hxy1) / max(hx, hy),
            "imc2": np.sqrt(max(1 - np.exp(-2 * (hxy2 - hxy)), 0))}


def uniform_levels(rng, shape, levels):
    return rng.integers(0, levels, shape)


def skewed_levels(rng, shape, levels):
    """Mostly level 0, each further level about a third as likely."""
    return np.minimum(rng.geometric(2 / 3, shape) - 1, levels - 1)


def ramp_levels(rng, shape, levels):
    """Levels that step with the column, so a pixel nearly fixes its neighbour."""
    rows, cols = np.indices(shape)
    return (cols // 3 + (rng.random(shape) < 0.1)) % levels


@pytest.mark.parametrize("make_levels", [uniform_levels, skewed_levels, ramp_levels])
def test_texture_entropies_follow_haralicks_definitions(tmp_path, make_levels):
    levels, window = 16, 7
    q = make_levels(np.random.default_rng(5), (24, 24), levels)
    # Level centres, so the quantisation over [0, levels] gives q back.
    path = write_geotiff(tmp_path / "levels.tif", (q + 0.5).astype(np.float32))
    names = ["entropy", "sum_entropy", "diff_entropy", "imc1", "imc2"]
    got = pixforge.open(path).texture(names, window=window, levels=levels, val_min=0,
                                      val_max=levels, direction_mode="separate").to_memory().data
    for x, y in [(0, 0), (11, 12), (23, 5), (6, 23)]:
        for d, (dx, dy) in enumerate(DIRECTIONS):
            want = haralick_entropies(cooccurrence(q, x, y, window, dx, dy, levels))
            for f, name in enumerate(names):
                assert got[len(names) * d + f, y, x] == pytest.approx(
                    want[name], rel=1e-5, abs=1e-6), (make_levels.__name__, name, dx, dy, x, y)


# -------------------------------------------------------------- band names

@pytest.mark.parametrize("make, names", [
    (lambda c: c.terrain(["tpi", "aspect"]), ["tpi", "aspect"]),
    (lambda c: c.terrain(), ["slope"]),
    (lambda c: c.texture(["entropy", "contrast"]), ["entropy", "contrast"]),
    (lambda c: c.texture(), FEATURES),
    (lambda c: c.texture(["imc1", "asm"], direction_mode="separate"),
     ["imc1_dx1_dy0", "asm_dx1_dy0", "imc1_dx1_dy1", "asm_dx1_dy1", "imc1_dx0_dy1",
      "asm_dx0_dy1", "imc1_dx-1_dy1", "asm_dx-1_dy1"]),
    (lambda c: c.algebra("B1 * 2").focal("max"), ["B1 * 2"]),
])
def test_neighbourhood_bands_are_named(dem, make, names):
    chain = make(pixforge.open(dem[0]))
    assert chain.get_info()["band_names"] == names
    assert chain.get_info()["bands"] == len(names)


# ------------------------------------------------------------------ median

CROSS = np.array([[0, 1, 0], [1, 1, 1], [0, 1, 0]], bool)
SQUARE = np.ones((3, 3), bool)


@pytest.mark.parametrize("shape, footprint", [("circle", CROSS), ("square", SQUARE)])
def test_radius_one_median_is_exact(dem, shape, footprint):
    path, pixels = dem
    got = pixforge.open(path).focal("median", 1, shape).to_memory().data
    np.testing.assert_array_equal(got, ndimage.median_filter(pixels, footprint=footprint,
                                                             mode="nearest"))


@pytest.mark.parametrize("shape, footprint", [("circle", CROSS), ("square", SQUARE)])
def test_masked_radius_one_median_is_numpys_nanmedian(tmp_path, shape, footprint):
    rng = np.random.default_rng(5)
    pixels = np.round(rng.uniform(0, 1000, (30, 36)), 1).astype(np.float32)
    holes = rng.random(pixels.shape) < 0.35  # many windows with an even count
    holes[10:14, 5:9] = True  # and some with no valid pixel at all
    stored = np.where(holes, np.float32(-9999), pixels)
    path = write_geotiff(tmp_path / "holes.tif", stored, nodata=-9999.0)
    got = pixforge.open(path, masked=True).focal("median", 1, shape).to_memory().data
    truth = np.where(holes, np.nan, pixels.astype(np.float64))
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the all-missing windows
        want = ndimage.generic_filter(truth, np.nanmedian, footprint=footprint, mode="nearest")
    assert np.isnan(want).any()
    counts = ndimage.generic_filter((~holes).astype(float), np.sum, footprint=footprint,
                                    mode="nearest")
    assert np.any((counts % 2 == 0) & (counts > 0))
    np.testing.assert_array_equal(got, want.astype(np.float32))
