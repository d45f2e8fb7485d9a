"""Focal statistics of large windows (running sums, sliding extremes and
histograms) against an exact window-by-window reference in numpy, on data
with NaN and infinite cells; and a long focal run stopping when interrupted."""
import os
import signal
import threading
import time
import warnings

import numpy as np
import pytest
import rasterio
from numpy.lib.stride_tricks import sliding_window_view

import pixforge
from conftest import UTM_TRANSFORM, write_geotiff

FLT_MAX = np.float32(3.4028235e38)
H, W = 150, 190


def make_pixels():
    """A smooth surface with noise, ties (rounded values) and a flat patch. NaN
    cells (a few infinities among them) only in the bottom-right corner, which
    holds a block of NaN; +inf cells near the top-left and a -inf cell at the
    top, so at every radius some windows are plain, some hold infinities of
    one sign or of both, some NaN (and, masked, some no valid cell)."""
    rng = np.random.default_rng(11)
    y, x = np.mgrid[0:H, 0:W]
    pixels = 500 + 80 * np.sin(x / 9) * np.cos(y / 11) + rng.normal(0, 6, (H, W))
    pixels[::3] = np.round(pixels[::3])
    pixels[60:84, 100:130] = 512.0
    pixels = pixels.astype(np.float32)
    corner = pixels[-14:, -16:]
    specials = rng.random(corner.shape)
    corner[specials < 0.2] = np.nan
    corner[specials > 0.97] = np.inf
    corner[(specials > 0.9) & (specials < 0.93)] = -np.inf
    pixels[-10:-5, -12:-6] = np.nan
    pixels[2, 2] = pixels[20, 10] = np.inf
    pixels[2, 40] = -np.inf
    return pixels


@pytest.fixture(scope="module")
def raster(tmp_path_factory):
    pixels = make_pixels()
    path = write_geotiff(tmp_path_factory.mktemp("radius") / "specials.tif", pixels,
                         rows_per_strip=8)
    return path, pixels


def windows(radius, shape, step):
    """The windows of every `step`-th pixel of every `step`-th row, as a
    (rows, columns, cells) float64 array, edges repeated, the circle's cells
    those with dx^2 + dy^2 <= r^2."""
    padded = np.pad(make_pixels(), radius, mode="edge").astype(np.float64)
    side = 2 * radius + 1
    view = sliding_window_view(padded, (side, side))[::step, ::step]
    all_cells = view.reshape(view.shape[0], view.shape[1], side * side)
    dy, dx = np.mgrid[-radius:radius + 1, -radius:radius + 1]
    keep = np.ones(side * side, bool) if shape == "square" else (dx * dx + dy * dy <= radius ** 2).ravel()
    return np.ascontiguousarray(all_cells[:, :, keep])


def extremes(w, masked):
    """The window's smallest and largest value in float32 as the kernels fold
    them: NaN never wins, and the folds start at -+FLT_MAX, so +inf cannot be a
    minimum (nor -inf a maximum). A masked window with no valid cell is NaN."""
    with np.errstate(invalid="ignore"):
        lo = np.minimum(np.min(np.where(np.isnan(w), np.inf, w), axis=-1), FLT_MAX)
        hi = np.maximum(np.max(np.where(np.isnan(w), -np.inf, w), axis=-1), -FLT_MAX)
    lo, hi = lo.astype(np.float32), hi.astype(np.float32)
    if masked:
        empty = np.isnan(w).all(axis=-1)
        lo[empty] = hi[empty] = np.nan
    return lo, hi


def median_estimate(w, lo, hi, masked):
    """The 256-bin estimate: a histogram of 256 bins of width (hi - lo) / 256
    from lo, computed in float32 (NaN cells, counted unless masked, fall in
    bin 0); walking it from bin 0, the first bin whose running count reaches
    (n + 1) // 2 gives the median, its centre; a window spanning less than
    1e-10 reports lo."""
    span = (hi - lo).astype(np.float32)
    with np.errstate(all="ignore"):
        t = (w.astype(np.float32) - lo[..., None]) / span[..., None] * np.float32(256)
        bins = np.minimum(np.where(t > 0, t, np.float32(0)), np.float32(255)).astype(np.int64)
    valid = ~np.isnan(w) if masked else np.ones(w.shape, bool)
    n = valid.sum(axis=-1)
    bins = np.where(valid, bins, 256).reshape(-1, w.shape[-1])  # left-out cells: bin 256
    pixel = np.arange(bins.shape[0])[:, None]
    histogram = np.bincount((pixel * 257 + bins).ravel(), minlength=bins.size // bins.shape[1] * 257)
    running = np.cumsum(histogram.reshape(-1, 257)[:, :256], axis=1)
    rank = np.maximum((n + 1) // 2, 1).reshape(-1, 1)
    chosen = np.argmax(running >= rank, axis=1).reshape(n.shape)
    with np.errstate(all="ignore"):
        centre = lo + span * (chosen.astype(np.float32) + np.float32(0.5)) / np.float32(256)
    out = np.where(span < np.float32(1e-10), lo, centre).astype(np.float32)
    return np.where(n == 0, np.float32(np.nan), out)


def reference(stat, w, masked, lo, hi):
    """The exact statistic of each window in float64 (numpy's rules for NaN and
    infinities); masked: over the valid cells, NaN when there is none. lo, hi:
    extremes(w, masked)."""
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        if stat in ("min", "max", "range", "median"):
            if stat == "median":
                return median_estimate(w, lo, hi, masked)
            return {"min": lo, "max": hi, "range": (hi - lo).astype(np.float32)}[stat]
        n = (~np.isnan(w)).sum(axis=-1) if masked else np.full(w.shape[:2], w.shape[-1])
        total = np.nansum(w, axis=-1) if masked else np.sum(w, axis=-1)
        if masked:  # nansum drops NaN but must keep inf - inf = NaN
            total = np.where(np.isposinf(w).any(-1) & np.isneginf(w).any(-1), np.nan, total)
        if stat in ("sum", "mean"):
            out = total if stat == "sum" else total / n
        else:
            finite = np.isfinite(w) | (np.isnan(w) & masked)
            mean = np.nansum(np.where(np.isfinite(w), w, 0), axis=-1) / n
            squares = np.nansum(np.where(np.isfinite(w), (w - mean[..., None]) ** 2, 0), axis=-1)
            var = np.where(finite.all(-1), squares / (n - 1), np.nan)
            var = np.where(n < 2, 0.0, var)
            out = var if stat == "variance" else np.sqrt(var)
        return np.where(n == 0, np.nan, out)


def assert_same(got, want, exact, scale):
    """Equal NaN and infinities; finite values equal (exact forms) or within a
    float32 rounding allowance of the window's scale."""
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    finite = np.isfinite(want)
    np.testing.assert_array_equal(got[~finite & ~np.isnan(want)], want[~finite & ~np.isnan(want)])
    if exact:
        np.testing.assert_array_equal(got[finite], want[finite])
    else:
        allowed = scale * 1e-6 + 2e-6 * np.abs(want[finite]) + 1e-30
        error = np.abs(got[finite] - want[finite]) / allowed
        assert error.max() <= 1, f"off by {error.max():.1f} times the allowance"


STATS = ["mean", "sum", "variance", "std", "min", "max", "range", "median"]


@pytest.mark.parametrize("masked", [False, True], ids=["plain", "masked"])
@pytest.mark.parametrize("shape", ["square", "circle"])
# 2: window by window; 6, 12: running sums, sliding extremes (each form takes
# over at its own radius), moving histograms; 50: a square's median from
# sliding column counts. Large windows are checked at every few pixels.
@pytest.mark.parametrize("radius, step", [(2, 1), (6, 1), (12, 2), (30, 3), (50, 5)])
def test_large_windows_match_the_exact_reference(raster, radius, step, shape, masked):
    path, _ = raster
    w = windows(radius, shape, step)
    chain = pixforge.open(path, masked=masked)
    lo, hi = extremes(w, masked)
    magnitude = np.nanmax(np.where(np.isfinite(w), np.abs(w), 0), axis=-1)
    for stat in STATS:
        got = chain.focal(stat, radius, shape).to_memory().data[::step, ::step]
        want = reference(stat, w, masked, lo, hi)
        scale = {"sum": magnitude * w.shape[-1], "variance": magnitude ** 2}.get(stat, magnitude)
        exact = stat in ("min", "max", "range", "median")
        assert_same(got, want, exact, scale[np.isfinite(want)] if not exact else None)
        if stat in ("mean", "variance"):
            # The data must show what it is meant to: plain windows, windows with
            # one sign of infinity, with both, with NaN (and masked, none valid).
            assert np.isfinite(want).any() and np.isinf(want).any() == (stat == "mean")
            assert np.isnan(want).any()


@pytest.mark.parametrize("shape", ["square", "circle"])
@pytest.mark.parametrize("radius", [6, 30])
def test_fill_values_leave_other_windows_exact(tmp_path, radius, shape):
    """An unmasked raster whose left columns hold the fill value -3.4e38: the
    windows that do not reach them keep every digit (running sums must not
    carry the fill's rounding along the row), windows of nothing but fill
    have that mean and no variance, and those in between are dominated by it."""
    rng = np.random.default_rng(8)
    y, x = np.mgrid[0:90, 0:150]
    pixels = (1000 + 0.01 * x + rng.normal(0, 0.05, x.shape)).astype(np.float32)
    pixels[:, :40] = -FLT_MAX
    pixels[30:34, 100] = -FLT_MAX  # and a few cells amid the data
    path = write_geotiff(tmp_path / "fill.tif", pixels)
    padded = np.pad(pixels, radius, mode="edge").astype(np.float64)
    view = sliding_window_view(padded, (2 * radius + 1,) * 2)
    if shape == "circle":
        dy, dx = np.mgrid[-radius:radius + 1, -radius:radius + 1]
        view = view[..., dx * dx + dy * dy <= radius ** 2]
    w = view.reshape(pixels.shape + (-1,))
    fill = (w == -FLT_MAX)
    clear, only_fill = ~fill.any(-1), fill.all(-1)
    assert clear.any() and only_fill.any() and (~clear & ~only_fill).any()
    chain = pixforge.open(path)
    mean = chain.focal("mean", radius, shape).to_memory().data
    std = chain.focal("std", radius, shape).to_memory().data
    np.testing.assert_allclose(mean[clear], w[clear].mean(-1), rtol=1e-7)
    np.testing.assert_allclose(std[clear], w[clear].std(-1, ddof=1), rtol=1e-4)
    assert np.all(mean[only_fill] == -FLT_MAX) and np.all(std[only_fill] == 0)
    mixed = ~clear & ~only_fill
    np.testing.assert_allclose(mean[mixed], w[mixed].mean(-1), rtol=1e-6)


# ------------------------------------------------------------ cancellation

@pytest.fixture(scope="module")
def big(tmp_path_factory):
    """A 3000 x 3000 raster: a radius-200 circle's median over it takes tens of
    CPU seconds, several per chunk."""
    path = tmp_path_factory.mktemp("big") / "noise.tif"
    rng = np.random.default_rng(3)
    with rasterio.open(path, "w", driver="GTiff", width=3000, height=3000, count=1,
                       dtype="float32", tiled=True, blockxsize=256, blockysize=256,
                       transform=UTM_TRANSFORM, crs="EPSG:32633") as dst:
        dst.write(rng.normal(500, 50, (1, 3000, 3000)).astype(np.float32))
    return str(path)


def cpu_seconds():
    times = os.times()
    return times.user + times.system


def test_a_long_focal_kernel_stops_when_cancelled(big):
    chain = pixforge.open(big).focal("median", 200, "circle")
    # Ctrl-C a second into the run, inside the chunks' kernels: the run ends
    # within about a second of it (a chunk's kernel alone takes seconds).
    timer = threading.Timer(1.0, os.kill, (os.getpid(), signal.SIGINT))
    start = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        chain.to_memory()
    assert time.monotonic() - start < 3.0, "the run did not stop promptly"
    timer.join()
    # A stream whose reader has gone: its producer stops computing.
    stream = chain.iter_begin(buf_chunks=1)
    time.sleep(1.0)
    del stream
    time.sleep(0.5)
    before = cpu_seconds()
    time.sleep(1.0)
    assert cpu_seconds() - before < 0.3, "the producer kept computing"
