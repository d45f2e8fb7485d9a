"""The CUDA backend against the CPU backend, job by job, on a machine with a
GPU (`pytest -m gpu`; skipped elsewhere). This process runs on the GPU; the
same jobs run in a child process with PIXFORGE_DEVICE=cpu. The kernels use
fast math (approximate division, square root and transcendentals, subnormals
flushed), so each family has its stated tolerance."""
import json
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

import pixforge
from conftest import write_geotiff

pytestmark = [
    pytest.mark.gpu,
    pytest.mark.skipif(not pixforge.device().startswith("cuda (device"),
                       reason=f"no CUDA device: {pixforge.device()}"),
]

FIELD = {"type": "Polygon", "coordinates": [[[500300, 4649700], [502500, 4649600],
                                             [502000, 4647300], [500600, 4647800],
                                             [500300, 4649700]]]}

# job name -> (the chain's source code over `path` / `stack`, relative tol, absolute tol)
JOBS = {
    "algebra": ("pixforge.open(path).algebra('(B4 - B3) / (B4 + B3) * 2 + B1 / 7')", 2e-6, 1e-6),
    "clip": ("pixforge.open(path).algebra('B2 - B1').clip(FIELD)", 1e-6, 1e-6),
    "reproject nearest": ("pixforge.open(path).reproject('EPSG:4326', resampling='nearest')"
                          ".algebra('B1')", 0, 0),
    "reproject bilinear": ("pixforge.open(path).reproject('EPSG:4326').algebra('B1')",
                           1e-4, 1e-2),
    "reproject cubic": ("pixforge.open(path).reproject('EPSG:4326', resampling='cubic')"
                        ".algebra('B1')", 1e-4, 1e-2),
    "reproject average": ("pixforge.open(path).reproject('EPSG:3857', res_x=90, res_y=90, "
                          "resampling='average').algebra('B1')", 1e-4, 1e-2),
    **{f"focal {stat} r{radius}": (f"pixforge.open(path).focal({stat!r}, {radius})", 1e-5, 1e-3)
       for stat in ("mean", "sum", "min", "max", "std", "variance", "median", "range")
       for radius in (1, 4, 15)},
    "focal circle": ("pixforge.open(path).focal('mean', 5, 'circle')", 1e-5, 1e-3),
    "terrain": ("pixforge.open(path).terrain(['slope', 'aspect', 'hillshade', 'tri', 'tpi', "
                "'roughness', 'prof_curv', 'plan_curv'])", 1e-4, 1e-3),
    "terrain zevenbergen percent": ("pixforge.open(path).terrain(['slope'], unit='percent', "
                                    "method='zevenbergen')", 1e-4, 1e-3),
    "texture average": ("pixforge.open(path).texture(window=7, levels=16)", 1e-4, 1e-4),
    "texture separate": ("pixforge.open(path).texture(window=5, levels=8, "
                         "direction_mode='separate')", 1e-4, 1e-4),
    "temporal": ("pixforge.open_stack(stack).algebra('B1').temporal('trend', "
                 "time_values=[1, 2, 4])", 1e-5, 1e-4),
    # Composed plans: fused programs, accumulated halos, a warp over computed windows.
    "algebra, focal, algebra, clip": ("pixforge.open(path).algebra(['B1 * 2', 'B2 - B1'])"
                                      ".focal('mean', 2).focal('max', 1).algebra('B1 + B2')"
                                      ".clip(FIELD)", 1e-5, 1e-3),
    "algebra, reproject, terrain": ("pixforge.open(path).algebra('B1 + B2 / 10')"
                                    ".reproject('EPSG:3857').terrain(['slope', 'tpi'])",
                                    1e-3, 1e-2),
    "temporal, focal": ("pixforge.open_stack(stack).algebra('B1').temporal('mean')"
                        ".focal('median', 1)", 1e-5, 1e-3),
}


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("gpu")
    rng = np.random.default_rng(3)
    y, x = np.mgrid[0:300, 0:260].astype(np.float32)
    terrain = 400 + 80 * np.sin(x / 23) * np.cos(y / 31) + rng.normal(0, 2, x.shape)
    bands = np.stack([terrain, terrain * 0.5 + 30, rng.uniform(1, 2000, x.shape),
                      rng.uniform(1, 2000, x.shape)]).astype(np.float32)
    path = write_geotiff(folder / "scene.tif", bands, tiled=True, block=(64, 64))
    stack = [write_geotiff(folder / f"t{i}.tif", bands[:1] + 10 * i) for i in range(3)]
    return path, stack


def run_here(code, path, stack):
    chain = eval(code, {"pixforge": pixforge, "path": path, "stack": stack,
                        "FIELD": json.dumps(FIELD)})
    return chain.to_memory().data


def run_on_cpu(jobs, path, stack):
    """Every job's result from a child process on the CPU backend."""
    script = (
        "import json, pickle, sys, pixforge\n"
        "jobs, path, stack, field = pickle.load(sys.stdin.buffer)\n"
        "assert pixforge.device().startswith('cpu')\n"
        "out = {name: eval(code, {'pixforge': pixforge, 'path': path, 'stack': stack,"
        " 'FIELD': field}).to_memory().data for name, code in jobs.items()}\n"
        "pickle.dump(out, sys.stdout.buffer)\n")
    child = subprocess.run([sys.executable, "-c", script],
                           input=pickle.dumps((jobs, path, stack, json.dumps(FIELD))),
                           capture_output=True, env=dict(os.environ, PIXFORGE_DEVICE="cpu"),
                           check=True)
    return pickle.loads(child.stdout)


@pytest.fixture(scope="module")
def cpu_results(inputs):
    return run_on_cpu({name: code for name, (code, _, _) in JOBS.items()}, *inputs)


@pytest.mark.parametrize("name", JOBS)
def test_cuda_backend_agrees_with_cpu_backend(inputs, cpu_results, name):
    code, rtol, atol = JOBS[name]
    gpu = run_here(code, *inputs)
    cpu = cpu_results[name]
    assert gpu.shape == cpu.shape
    np.testing.assert_array_equal(np.isnan(gpu), np.isnan(cpu))
    if name == "reproject nearest":
        # A sample exactly on a pixel boundary may land on either side.
        assert np.mean(gpu == cpu) >= 0.999
    else:
        np.testing.assert_allclose(gpu, cpu, rtol=rtol, atol=atol)


def test_zonal_statistics_agree(inputs):
    path, _ = inputs
    zones = json.dumps({"type": "GeometryCollection", "geometries": [FIELD]})
    gpu = [z.to_dict() for z in pixforge.open(path).algebra("B3").zonal_stats(zones)]
    script = ("import json, sys, pixforge\n"
              f"print(json.dumps([z.to_dict() for z in pixforge.open({path!r}).algebra('B3')"
              f".zonal_stats({zones!r})]))")
    cpu = json.loads(subprocess.run([sys.executable, "-c", script], capture_output=True,
                                    text=True, env=dict(os.environ, PIXFORGE_DEVICE="cpu"),
                                    check=True).stdout)
    for g, c in zip(gpu, cpu):
        assert g["count"] == c["count"]
        for key in ("sum", "mean", "min", "max", "std_dev"):
            assert g[key] == pytest.approx(c[key], rel=1e-6)
