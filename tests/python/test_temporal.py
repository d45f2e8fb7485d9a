"""Scene stacks and their reduction over time, against numpy in float64."""
import gc
import resource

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
