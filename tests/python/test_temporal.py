"""Scene stacks and their reduction over time, against numpy in float64."""
import copy
import gc
import pickle
import resource
import warnings

import numpy as np
import pytest

import pixforge
from conftest import write_geotiff


@pytest.fixture
def stack(tmp_path, rng):
    """Five 4-band scenes of 40 x 30 around 10000, so sums of squares would cancel."""
    scenes = (10000 + rng.normal(0, 3, (5, 4, 30, 40))).astype(np.float32)
    scenes[1, 0, 2, 3] = np.nan
    files = [write_geotiff(tmp_path / f"scene{s}.tif", scenes[s], rows_per_strip=4)
             for s in range(5)]
    return files, scenes


def reduce(stack_, op, **kwargs):
    return pixforge.open_stack(stack_).temporal(op, **kwargs).to_memory().data


def test_every_operation_agrees_with_numpy(stack):
    files, scenes = stack
    v = scenes[:, 0].astype(np.float64)  # band 1 of every scene
    years = np.arange(2015, 2020, dtype=np.float64)
    x = years - years.mean()
    slope = np.tensordot(x, v - v.mean(axis=0), axes=1) / (x * x).sum()
    with np.errstate(invalid="ignore"):
        cases = [
            ("diff", {}, v[4] - v[0]),
            ("diff", dict(t0=1, t1=3), v[3] - v[1]),
            ("ratio", dict(t0=0, t1=2), v[2] / (v[0] + np.float32(1e-6))),
            ("anomaly_mean", dict(t0=2), v[2] - v.mean(axis=0)),
            ("anomaly_baseline", dict(t0=2, t1=0, baseline="ignored"), v[2] - v[0]),
            ("trend", dict(time_values=list(years)), slope),
            ("trend", {}, np.polyfit(np.arange(5.0), v.reshape(5, -1), 1)[0].reshape(30, 40)),
            ("mean", {}, v.mean(axis=0)),
            ("std", {}, v.std(axis=0)),
            ("min", {}, np.nanmin(v, axis=0)),
            ("max", {}, np.nanmax(v, axis=0)),
        ]
    for op, kwargs, want in cases:
        got = reduce(files, op, **kwargs)
        finite = np.isfinite(want)
        np.testing.assert_allclose(got[finite], want[finite], rtol=2e-6, atol=2e-6,
                                   err_msg=f"{op} {kwargs}")
        assert np.all(np.isnan(got[~finite])), op
    # Trend and std stay exact with years as time values and values near 10000.
    np.testing.assert_allclose(reduce(files, "trend", time_values=list(years)), slope,
                               rtol=1e-4, atol=1e-5)


def test_stacks_apply_their_recorded_steps(stack):
    files, scenes = stack
    v = scenes.astype(np.float64)
    ndvi = (v[:, 3] - v[:, 2]) / (v[:, 3] + v[:, 2] + 1e-6)
    got = pixforge.open_stack(files).algebra("(B4 - B3) / (B4 + B3)").temporal("mean")
    np.testing.assert_allclose(got.to_memory().data, ndvi.mean(axis=0), rtol=1e-4, atol=1e-6)
    # A reprojection puts every scene on scene 0's reprojected grid.
    warped = pixforge.open_stack(files).reproject("EPSG:4326", resampling="nearest")
    result = warped.temporal("max")
    info = result.get_info()
    want = pixforge.open(files[0]).reproject("EPSG:4326").get_info()
    grid = ["width", "height", "geotransform", "crs"]
    assert [info[k] for k in grid] == [want[k] for k in grid]
    assert result.to_memory().data.shape == (info["height"], info["width"])


def test_the_result_continues_as_a_chain(stack, tmp_path):
    files, scenes = stack
    chain = pixforge.open_stack(files).temporal("mean")
    info = chain.get_info()
    assert (info["width"], info["height"]) == (40, 30)
    assert info["geotransform"] == pixforge.open(files[0]).get_info()["geotransform"]
    doubled = chain.algebra("B1 * 2").to_memory().data
    np.testing.assert_allclose(doubled, 2 * scenes[:, 0].astype(np.float64).mean(axis=0),
                               rtol=1e-5)


@pytest.mark.parametrize("call, error, message", [
    (lambda f: pixforge.open_stack([]), RuntimeError, "^open_stack: empty file list$"),
    (lambda f: pixforge.open_stack(f).temporal("MEAN"), RuntimeError,
     r"^StackChain::temporal: unknown op 'MEAN' \(ops: anomaly_baseline, anomaly_mean, diff, "
     r"max, mean, min, ratio, std, trend\)$"),
    (lambda f: pixforge.open_stack(f).temporal("diff", t0=5), IndexError,
     r"^StackChain::temporal: t0 = 5 is not a scene of the stack \(-5 to 4\)$"),
    (lambda f: pixforge.open_stack(f).temporal("diff", t1=9), IndexError, "t1 = 9"),
    (lambda f: pixforge.open_stack(f).temporal("trend", time_values=[1.0, 2.0]), ValueError,
     "^StackChain::temporal: 2 time values for 5 scenes$"),
])
def test_bad_stacks_and_arguments(stack, call, error, message):
    with pytest.raises(error, match=message):
        call(stack[0])


def test_scenes_of_another_size_are_named(tmp_path):
    files = [write_geotiff(tmp_path / f"s{i}.tif", np.ones(shape, np.float32))
             for i, shape in enumerate([(100, 100), (100, 100), (120, 100)])]
    with pytest.raises(RuntimeError, match=r"^open_stack: scene 2 size \(100x120\) differs from "
                                           r"scene 0 \(100x100\)\. Reproject first\.$"):
        pixforge.open_stack(files)


def test_temporal_results_do_not_leak(tmp_path, rng):
    scenes = rng.uniform(0, 1, (3, 256, 256)).astype(np.float32)
    files = [write_geotiff(tmp_path / f"leak{s}.tif", scenes[s]) for s in range(3)]
    stack_ = pixforge.open_stack(files)
    for _ in range(20):  # settle allocators
        stack_.temporal("mean").to_memory()
    gc.collect()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for _ in range(200):
        stack_.temporal("mean").algebra("B1 + 1").to_memory()
    gc.collect()
    grown_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    # 200 results of 256 KiB each would be 50 MiB if their files stayed.
    assert grown_kb < 20 * 1024


# ------------------------------------------------------- several reductions at once
ALL_OPS = ["trend", "mean", "std", "min", "max", "diff", "ratio", "anomaly_mean",
           "anomaly_baseline"]
YEARS = [2001.0, 2003.0, 2004.0, 2008.0, 2010.0, 2015.0]
HOLE = -9999.0


@pytest.fixture
def holed(tmp_path, rng):
    """Six 2-band scenes around 10000 with nodata holes: a fifth of the pixels are
    missing in some scenes, one pixel in every scene and one in all but scene 3."""
    scenes = (10000 + rng.normal(0, 3, (6, 2, 12, 20))).astype(np.float32)
    scenes[rng.uniform(size=scenes.shape) < 0.2] = HOLE
    scenes[:, :, 4, 5] = HOLE
    scenes[:, :, 7, 9] = HOLE
    scenes[3, :, 7, 9] = 10001
    scenes[2, 1, 0, 0] = np.nan  # not nodata: a plain NaN
    files = [write_geotiff(tmp_path / f"holed{s}.tif", scenes[s], rows_per_strip=5, nodata=HOLE)
             for s in range(6)]
    return files, scenes


def numpy_reductions(scenes, masked, t0=1, t1=4, x=YEARS):
    """Every reduction of ALL_OPS in float64, band-first per op."""
    v = scenes.astype(np.float64)
    if masked:
        v[v == HOLE] = np.nan
    valid = ~np.isnan(v) if masked else np.ones(v.shape, bool)
    x = np.asarray(x)[:, None, None, None]
    with np.errstate(invalid="ignore", divide="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # all-NaN slices
        n = valid.sum(axis=0)
        mean = np.where(valid, v, 0).sum(axis=0) / n
        if not masked:
            mean = v.mean(axis=0)  # NaN where any scene is NaN
        dev = np.where(valid, v - mean, 0)
        xm = np.where(valid, x, 0).sum(axis=0) / n
        dx = np.where(valid, x - xm, 0)
        sxx = (dx * dx).sum(axis=0)
        trend = np.where(sxx > 0, (dx * dev).sum(axis=0) / sxx, np.nan)
        std = np.sqrt((dev * dev).sum(axis=0) / n)
        if masked:
            low, high = np.nanmin(v, axis=0), np.nanmax(v, axis=0)
        else:
            std = np.where(np.isnan(v).any(axis=0), np.nan, std)
            trend = np.where(np.isnan(v).any(axis=0), np.nan, trend)
            low = np.where(np.isnan(v).all(axis=0), 3.4028235e38, np.nanmin(v, axis=0))
            high = np.where(np.isnan(v).all(axis=0), -3.4028235e38, np.nanmax(v, axis=0))
        ratio = (scenes[t1] / scenes[t0]).astype(np.float64)
        if masked:
            ratio[np.isnan(v[t0]) | np.isnan(v[t1])] = np.nan
    return {"trend": trend, "mean": mean, "std": std, "min": low, "max": high,
            "diff": v[t1] - v[t0], "ratio": ratio, "anomaly_mean": v[t0] - mean,
            "anomaly_baseline": v[t0] - v[t1]}


@pytest.mark.parametrize("masked", [False, True])
def test_a_list_of_reductions_equals_each_reduction_and_numpy(holed, masked):
    files, scenes = holed
    stack = pixforge.open_stack(files, masked=masked).algebra(["B1", "B2"])
    kwargs = dict(t0=1, t1=-2, time_values=YEARS)
    chain = stack.temporal(ALL_OPS, **kwargs)
    assert chain.get_info()["band_names"] == [f"{op}(B{b})" for op in ALL_OPS for b in (1, 2)]
    got = chain.to_memory().data
    assert got.shape == (2 * len(ALL_OPS), 12, 20)
    want = numpy_reductions(scenes, masked)
    for k, op in enumerate(ALL_OPS):
        bands = got[2 * k:2 * k + 2]
        # The same arithmetic as the op alone, to the bit.
        np.testing.assert_array_equal(bands, stack.temporal(op, **kwargs).to_memory().data,
                                      err_msg=op)
        finite = np.isfinite(want[op])
        np.testing.assert_allclose(bands[finite], want[op][finite], rtol=2e-6, atol=2e-5,
                                   err_msg=op)
        assert np.all(np.isnan(bands[~finite])), op
    # The holes are where the masked reductions say: nothing at (4, 5), one
    # scene at (7, 9), which has a mean but no trend.
    mean, trend = (got[2 * ALL_OPS.index(op):][:2] for op in ("mean", "trend"))
    if masked:
        assert np.isnan(mean[:, 4, 5]).all() and (mean[:, 7, 9] == 10001).all()
        assert np.isnan(trend[:, 7, 9]).all()
    else:
        np.testing.assert_allclose(mean[:, 4, 5], HOLE)
    # A step reading one band asks the reduction for that band alone.
    one = chain.algebra("B6").to_memory().data
    np.testing.assert_array_equal(one, got[5])


def test_row_windows_of_a_list_of_reductions_equal_the_whole(holed):
    files, _ = holed
    chain = (pixforge.open_stack(files, masked=True).algebra(["B1", "B2"])
             .temporal(["std", "trend", "max"], time_values=YEARS))
    whole = chain.to_memory().data
    edges = [0, 3, 4, 9, 12]  # across the 5-row strips
    parts = [chain.to_memory(rows=(a, b)).data for a, b in zip(edges, edges[1:])]
    np.testing.assert_array_equal(np.concatenate(parts, axis=1), whole)


@pytest.mark.parametrize("op, kwargs, error, message", [
    ([], {}, ValueError, r"^StackChain::temporal: op is an empty list \(ops: anomaly_baseline, "),
    (["mean", "median", "MAX"], {}, RuntimeError,
     r"^StackChain::temporal: unknown ops 'median' at op\[1\], 'MAX' at op\[2\] \(ops: "
     r"anomaly_baseline, anomaly_mean, diff, max, mean, min, ratio, std, trend\)$"),
    (["trend", "Mean"], {}, RuntimeError, r"^StackChain::temporal: unknown op 'Mean' at op\[1\] "),
    (["mean", "std", "mean"], {}, ValueError,
     r"^StackChain::temporal: op\[2\] = 'mean' repeats op\[0\]$"),
    (["mean", 3], {}, TypeError, "incompatible function arguments"),
    (["mean", "diff"], dict(t1=6), IndexError, r"^StackChain::temporal: t1 = 6 is not a scene"),
    (["trend", "std"], dict(time_values=[1.0, 2.0]), ValueError,
     r"^StackChain::temporal: 2 time values for 6 scenes$"),
])
def test_bad_lists_of_reductions_are_refused(holed, op, kwargs, error, message):
    with pytest.raises(error, match=message):
        pixforge.open_stack(holed[0]).temporal(op, **kwargs)


def test_a_list_of_reductions_pickles_and_reprs(holed):
    files, _ = holed
    chain = (pixforge.open_stack(files, masked=True).algebra(["B2 - B1", "B1"])
             .temporal(["min", "trend", "anomaly_mean"], t0=-1, time_values=YEARS)
             .algebra(["B1", "B4 * 2"]))
    state = chain.__getstate__()
    assert state[3][0]["op"] == ["min", "trend", "anomaly_mean"] and state[3][0]["t0"] == 5
    again = pickle.loads(pickle.dumps(chain))
    assert again.__getstate__() == state
    np.testing.assert_array_equal(again.to_memory().data, chain.to_memory().data)
    assert ".temporal(op=['min', 'trend', 'anomaly_mean'], t0=5," in repr(chain)
    assert eval(repr(chain), {"pixforge": pixforge}).__getstate__() == state
    # A tampered list is held to the same checks as a given one.
    for ops, message in [(["min", "min"], r"op\[1\] = 'min' repeats op\[0\]$"),
                         (["min", "avg"], r"unknown op 'avg' at op\[1\]"), ([], "empty list")]:
        damaged = copy.deepcopy(state)
        damaged[3][0]["op"] = ops
        with pytest.raises(ValueError, match=message):
            pixforge.Chain.__new__(pixforge.Chain).__setstate__(damaged)
