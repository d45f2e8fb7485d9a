"""Hostile input to the engine: windows too large for memory, zone counts past 32
bits, degenerate time series, a fork after a run, tampered pickles, NaN angles and
CRSs without a map plane. Each is refused quickly by name or computed right."""
import copy
import json
import math
import multiprocessing
import os
import pickle
import re
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
from rasterio.crs import CRS
from scipy import ndimage

import pixforge
from conftest import UTM_TRANSFORM, write_geotiff

# ---------------------------------------------------------------- huge windows

# Runs `call` (an expression on `chain`, a chain over the file argv[1]) in a
# child process whose address space is capped, so a regression that tries to
# allocate terabytes fails there instead of taking the machine's memory, and
# reports what it raised and how long it took.
CHILD = textwrap.dedent("""
    import json, resource, sys, time
    import pixforge
    chain = pixforge.open(sys.argv[1])
    {prepare}
    start = time.monotonic()
    try:
        {call}
        outcome = ["nothing", ""]
    except Exception as error:
        outcome = [type(error).__name__, str(error)]
    print(json.dumps(outcome + [time.monotonic() - start]))
""")

AS_CAP = "resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))"
# Heap and mappings capped 128 MB above what the process holds after a first
# run (which starts its threads); the memory budget does not see this cap, so
# the kernel's own allocation is what fails.
DATA_CAP = textwrap.dedent("""
    chain.focal("mean", 1).to_memory()
    held = [int(l.split()[1]) << 10 for l in open("/proc/self/status") if l.startswith("VmData")][0]
    resource.setrlimit(resource.RLIMIT_DATA, (held + (128 << 20),) * 2)
""")


def run_in_child(path, call, prepare=AS_CAP):
    script = CHILD.format(prepare=prepare, call=call)
    done = subprocess.run([sys.executable, "-c", script, path], capture_output=True, text=True,
                          timeout=120, env=os.environ)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    pixels = np.arange(50 * 60, dtype=np.float32).reshape(50, 60)
    return write_geotiff(tmp_path_factory.mktemp("hostile") / "small.tif", pixels)


BUDGET_TAIL = r" MB\), more than the \d+ MB budget; use a smaller window$"


@pytest.mark.parametrize("call, error, message", [
    ("chain.focal('mean', 10**6).to_memory()", "MemoryError",
     r"^focal radius 1000000 needs \d+ MB of host memory \(\d+ threads x \d+" + BUDGET_TAIL),
    ("chain.focal('median', 2**31 - 1).to_memory()", "MemoryError",
     r"^focal radius 2147483647 needs \d+ MB of host memory \(\d+ threads x \d+" + BUDGET_TAIL),
    ("chain.algebra('B1 * 2').focal('max', 40000).to_memory()", "MemoryError",
     r"^focal radius 40000 needs \d+ MB of host memory"),
    ("chain.texture(window=10**5)", "ValueError",
     r"^Invalid texture window: 100000 \(at most 32767: a window's 2 x window\^2 pairs are "
     r"counted in 32 bits\)$"),
    ("chain.texture(window=32767, levels=8).to_memory()", "MemoryError",
     r"^texture window 32767 needs \d+ MB of host memory \(\d+ threads x \d+" + BUDGET_TAIL),
])
def test_windows_too_large_for_memory_are_refused_at_once_by_name(small, call, error, message):
    kind, text, seconds = run_in_child(small, call)
    assert (kind, "CUDA" in text) == (error, False), text
    assert re.match(message, text), text
    assert seconds < 5, f"took {seconds:.1f} s to refuse"


def test_a_kernel_running_out_of_host_memory_says_so_not_cuda(small):
    # The window fits the budget, but the GLCM kernel's tables over the window's
    # 2 x 5001^2 pair counts (hundreds of MB) exceed the cap.
    call = "chain.texture(['entropy'], window=5001, levels=8, val_min=0, val_max=3000).to_memory()"
    kind, text, _ = run_in_child(small, call, DATA_CAP)
    assert (kind, text) == ("MemoryError", "Not enough host memory for a kernel's working buffers")


def test_windows_that_fit_still_agree_with_scipy(small):
    # The check weighs windows without changing what they compute: a window
    # larger than the raster repeats its edges, as scipy's 'nearest' mode does.
    pixels = np.arange(50 * 60, dtype=np.float64).reshape(50, 60)
    for radius in (1, 40):
        got = pixforge.open(small).focal("max", radius).to_memory().data
        want = ndimage.maximum_filter(pixels, size=2 * radius + 1, mode="nearest")
        np.testing.assert_array_equal(got, want.astype(np.float32))


# ------------------------------------------------------------ temporal trend


@pytest.fixture(scope="module")
def scenes(tmp_path_factory):
    rng = np.random.default_rng(11)
    values = rng.normal(100, 5, (5, 6, 7)).astype(np.float32)
    folder = tmp_path_factory.mktemp("scenes")
    files = [write_geotiff(folder / f"t{s}.tif", values[s]) for s in range(5)]
    return files, values.astype(np.float64)


def test_negative_scene_indices_count_from_the_end_as_numpy_does(scenes):
    files, v = scenes
    stack = pixforge.open_stack(files)
    for t0, t1 in [(-1, 0), (0, -2), (-2, -5), (-5, -1), (3, -3), (-4, 4)]:
        got = stack.temporal("diff", t0=t0, t1=t1).to_memory().data
        np.testing.assert_allclose(got, v[t1] - v[t0], rtol=1e-6, atol=1e-4,
                                   err_msg=f"t0={t0} t1={t1}")
        got = stack.temporal("anomaly_baseline", t0=t0, t1=t1).to_memory().data
        np.testing.assert_allclose(got, v[t0] - v[t1], rtol=1e-6, atol=1e-4)


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(t0=-6), IndexError, r"^StackChain::temporal: t0 = -6 is not a scene of the stack "
                              r"\(-5 to 4\)$"),
    (dict(t1=5), IndexError, r"^StackChain::temporal: t1 = 5 is not a scene of the stack "
                             r"\(-5 to 4\)$"),
    (dict(t1=-2**31), IndexError, r"t1 = -2147483648 is not a scene of the stack \(-5 to 4\)$"),
    (dict(time_values=[0, 1, math.nan, 3, 4]), ValueError,
     r"^StackChain::temporal: time_values\[2\] = nan is not finite$"),
    (dict(time_values=[0, 1, 2, 3, math.inf]), ValueError,
     r"^StackChain::temporal: time_values\[4\] = inf is not finite$"),
    (dict(time_values=[-math.inf, 1, 2, 3, 4]), ValueError, r"time_values\[0\] = -inf"),
])
def test_scene_indices_and_time_values_are_refused_naming_them(scenes, kwargs, error, message):
    with pytest.raises(error, match=message):
        pixforge.open_stack(scenes[0]).temporal("trend", **kwargs)


@pytest.mark.parametrize("masked", [False, True])
def test_the_trend_over_equal_times_is_nan_and_real_times_keep_their_precision(scenes, masked):
    files, v = scenes
    stack = pixforge.open_stack(files, masked=masked)
    # One time for every scene: the slope is undefined (polyfit's matrix is singular).
    for times in ([2020.0] * 5, [0.1] * 5, [1.7e9] * 5):
        got = stack.temporal("trend", time_values=times).to_memory().data
        assert np.isnan(got).all(), times
    # Unix seconds that a float32 cannot hold apart still give numpy's slope.
    times = 1.7e9 + np.array([0.0, 100.0, 250.0, 300.0, 421.0])
    got = stack.temporal("trend", time_values=list(times)).to_memory().data
    want = np.polyfit(times - times[0], v.reshape(5, -1), 1)[0].reshape(v.shape[1:])
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-9)


# ---------------------------------------------------------------- fork safety


def focal_mean(path):
    return pixforge.open(path).focal("mean", 1).algebra("B1 * 2").to_memory().data


@pytest.fixture(scope="module")
def wide(tmp_path_factory):
    pixels = np.random.default_rng(5).uniform(0, 100, (600, 400)).astype(np.float32)
    path = write_geotiff(tmp_path_factory.mktemp("fork") / "wide.tif", pixels)
    want = 2 * ndimage.uniform_filter(pixels.astype(np.float64), size=3, mode="nearest")
    return path, want


def test_a_child_forked_after_a_run_runs_chains(wide):
    path, want = wide
    parent = focal_mean(path)  # starts the engine's threads
    np.testing.assert_allclose(parent, want, rtol=1e-5)
    # multiprocessing's 'fork' start method (as Dask's multiprocessing scheduler uses).
    pool = multiprocessing.get_context("fork").Pool(1)
    try:
        child = pool.apply_async(focal_mean, (path,)).get(timeout=60)
    finally:
        pool.terminate()
    np.testing.assert_array_equal(child, parent)
    # A bare fork, and a child of that child.
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            grandchild = os.fork()
            if grandchild == 0:
                os._exit(0 if np.array_equal(focal_mean(path), parent) else 3)
            status = os.waitpid(grandchild, 0)[1]
            ok = os.waitstatus_to_exitcode(status) == 0 and np.array_equal(focal_mean(path), parent)
            os.write(write, b"same" if ok else b"different")
        finally:
            os._exit(0)
    os.close(write)
    deadline = time.monotonic() + 60
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            pytest.fail("the forked child hung")
        time.sleep(0.05)
    assert os.read(read, 16) == b"same"
    os.close(read)
    # The parent keeps its threads.
    np.testing.assert_array_equal(focal_mean(path), parent)


# ------------------------------------------------------------ tampered pickles

FIELD = json.dumps({"type": "Polygon", "coordinates": [[
    list(UTM_TRANSFORM @ (c, r)) for c, r in [(2, 2), (50, 3), (45, 40), (3, 45), (2, 2)]]]})


@pytest.fixture(scope="module")
def scene(tmp_path_factory):
    pixels = np.random.default_rng(3).uniform(1, 500, (3, 50, 60)).astype(np.float32)
    return write_geotiff(tmp_path_factory.mktemp("pickles") / "s.tif", pixels)


def every_step(path):
    return (pixforge.open(path).algebra(["B1 * 2", "B2"]).clip(FIELD)
            .reproject("EPSG:32632", resampling="cubic").focal("median", 2, "circle")
            .terrain(["hillshade", "slope"], sun_azimuth=200.0).texture(["entropy"], window=5))


def damaged(state, kind, field, value):
    state = copy.deepcopy(state)
    for step_kind, fields in state[2]:
        if step_kind == kind:
            fields[field] = value
    return state


def damaged_stack(state, field, value):
    state = copy.deepcopy(state)
    state[3][0][field] = value
    return state


def refused(state, message):
    chain = pixforge.Chain.__new__(pixforge.Chain)  # what unpickling makes before its state
    with pytest.raises(ValueError, match=message):
        chain.__setstate__(state)


@pytest.mark.parametrize("kind, field, value, message", [
    ("algebra", "expressions", [], r"^algebra: give at least one expression$"),
    ("reproject", "resampling", 42, r"^reproject: resampling code 42 is not one of 0 to 3$"),
    ("reproject", "res_x", -1.0, r"^reproject: res_x and res_y must be finite"),
    ("reproject", "has_extent", True, r"^reproject: has_extent = True does not follow"),
    ("reproject", "te_ymax", 5.0, r"^reproject: te_ymin and te_ymax are set without"),
    ("focal", "radius", -50, r"^Invalid focal radius: -50 \(it must be 0 or more\)$"),
    ("focal", "stat", 99, r"^focal: stat code 99 is not one of 0 to 7$"),
    ("focal", "stat", 0x106, r"^focal: stat code 262 "),
    ("focal", "shape", 7, r"^focal: shape code 7 is not one of 0 to 1$"),
    ("focal", "radius", "3", r"^pickled focal step field 'radius' cannot hold '3'$"),
    ("focal", "radius", 2**40, r"^pickled focal step field 'radius' cannot hold 1099511627776$"),
    ("focal", "blur", 1, r"^pickled focal step has no field 'blur'$"),
    ("terrain", "metrics", ["slope", "ridge"], r"^Unknown terrain metric: ridge \(metrics: "),
    ("terrain", "metrics", ["slope", "slope"], r"^Duplicate terrain metric: slope"),
    ("terrain", "metrics", [], r"^terrain: metrics = \[\] does not follow .* \['slope'\]\)$"),
    ("terrain", "unit", "furlongs", r"^Unknown terrain unit: furlongs"),
    ("terrain", "method", "guess", r"^Unknown terrain method: guess"),
    ("terrain", "sun_azimuth", math.nan, r"^Invalid terrain sun_azimuth: nan"),
    ("terrain", "sun_altitude", math.inf, r"^Invalid terrain sun_altitude: inf"),
    ("terrain", "band", 0, r"^terrain: band must be 1 or more \(got 0\)$"),
    ("texture", "output_bands", 0,
     r"^texture: output_bands = 0 does not follow from the other fields \(they give 1\)$"),
    ("texture", "output_bands", 4, r"^texture: output_bands = 4 "),
    ("texture", "average", False, r"^texture: output_bands = 1 .*\(they give 4\)$"),
    ("texture", "window", 4, r"^texture: window = 4 does not follow .*\(they give 5\)$"),
    ("texture", "window", 0, r"^Invalid texture window: 0"),
    ("texture", "window", 10**5, r"^Invalid texture window: 100000"),
    ("texture", "levels", 1000, r"^Invalid texture levels: 1000"),
    ("texture", "features", ["bogus"], r"^Unknown GLCM feature: bogus \(features: "),
    ("texture", "features", ["entropy", "entropy"], r"^Duplicate GLCM feature: entropy"),
    ("texture", "features", [], r"^texture: features = \[\] does not follow"),
    ("texture", "val_min", math.nan, r"^Invalid texture val_min: nan"),
    ("texture", "val_max", -math.inf, r"^Invalid texture val_max: -inf"),
    ("texture", "band", -3, r"^texture: band must be 1 or more \(got -3\)$"),
])
def test_a_tampered_step_is_refused_naming_its_field(scene, kind, field, value, message):
    refused(damaged(every_step(scene).__getstate__(), kind, field, value), message)


@pytest.mark.parametrize("field, value, message", [
    ("files", [], r"^StackChain::temporal: files is empty$"),
    ("op", "median", r"^StackChain::temporal: unknown op 'median' \(ops: "),
    ("t0", 3, r"^StackChain::temporal: t0 = 3 is not a scene of the stack \(0 to 2\)$"),
    ("t1", -1, r"^StackChain::temporal: t1 = -1 is not a scene of the stack \(0 to 2\)$"),
    ("time_values", [1.0, 2.0], r"^StackChain::temporal: 2 time values for 3 scenes$"),
    ("time_values", [1.0, math.nan, 2.0], r"time_values\[1\] = nan is not finite$"),
    ("t0", None, r"^pickled stack reduction field 't0' cannot hold None$"),
])
def test_a_tampered_stack_is_refused_naming_its_field(scene, field, value, message):
    stack = pixforge.open_stack([scene] * 3).algebra("B1").temporal("trend", t0=-3)
    refused(damaged_stack(stack.__getstate__(), field, value), message)
    # Its scene steps are held to the same checks as a chain's.
    state = copy.deepcopy(stack.__getstate__())
    state[3][1][0][1]["expressions"] = []
    refused(state, r"^algebra: give at least one expression$")


def test_valid_chains_round_trip_through_pickle_unchanged(scene):
    chains = [
        every_step(scene),
        pixforge.open(scene, masked=True).texture(window=4, direction_mode="separate",
                                                   val_min=1, val_max=400, band=3),
        pixforge.open(scene).reproject("EPSG:4326", te_xmin=14.99, te_ymin=41.98, te_xmax=15.02,
                                       te_ymax=42.0, resampling="average").focal("range", 0),
        pixforge.open_stack([scene] * 3).clip(FIELD).temporal("trend", t0=-3, t1=-2,
                                                             time_values=[1.5, 2.5, 9.0]),
    ]
    for chain in chains:
        again = pickle.loads(pickle.dumps(chain))
        assert again.__getstate__() == chain.__getstate__()
        assert repr(again) == repr(chain)
        np.testing.assert_array_equal(again.to_memory().data, chain.to_memory().data)
    # The stack's indices are recorded counted from the start.
    assert chains[3].__getstate__()[3][0]["t0"] == 0 and chains[3].__getstate__()[3][0]["t1"] == 1


# ---------------------------------------- NaN options and CRSs without a plane


@pytest.mark.parametrize("call, message", [
    (lambda c: c.terrain(["hillshade"], sun_azimuth=math.nan),
     r"^Invalid terrain sun_azimuth: nan \(it must be finite\)$"),
    (lambda c: c.terrain(["hillshade"], sun_altitude=math.nan),
     r"^Invalid terrain sun_altitude: nan \(it must be finite\)$"),
    (lambda c: c.terrain(["slope"], sun_altitude=-math.inf), r"sun_altitude: -inf"),
    (lambda c: c.texture(val_min=math.nan, val_max=10.0),
     r"^Invalid texture val_min: nan \(it must be finite\)$"),
    (lambda c: c.texture(val_min=0.0, val_max=math.nan),
     r"^Invalid texture val_max: nan \(it must be finite\)$"),
    (lambda c: c.reproject("EPSG:4978").to_memory(),
     r"^Cannot reproject to EPSG:4978: it is a geocentric CRS; give a projected or "
     r"geographic one$"),
    (lambda c: c.reproject("EPSG:5773").get_info(), r"^Cannot reproject to EPSG:5773: it is a "
                                                   r"vertical CRS"),
])
def test_nan_angles_ranges_and_planeless_crss_are_refused(scene, call, message):
    with pytest.raises(ValueError, match=message):
        call(pixforge.open(scene))


def test_a_geocentric_source_is_refused_and_map_crss_still_warp(scene, tmp_path):
    geocentric = write_geotiff(tmp_path / "ecef.tif", np.ones((10, 10), np.float32),
                               crs=CRS.from_epsg(4978))
    with pytest.raises(ValueError, match=r"^Cannot reproject a raster whose CRS is geocentric "
                                         r"\(WGS 84\): its pixels have no map position$"):
        pixforge.open(geocentric).reproject("EPSG:4326").to_memory()
    for target in ("EPSG:4326", "EPSG:3857", "EPSG:32632"):
        data = pixforge.open(scene).reproject(target).to_memory().data
        assert np.isfinite(data).all() and (data != -9999).any(), target
