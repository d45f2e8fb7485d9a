"""The pixforge command line: the same results as the Python API, clear
one-line errors with exit code 2 for bad arguments and 1 for failed runs."""
import json
import subprocess
import sys
import sysconfig
from pathlib import Path

import numpy as np
import pytest
import rasterio

import pixforge
from conftest import UTM_TRANSFORM, write_geotiff


def cli(*args):
    return subprocess.run([sys.executable, "-m", "pixforge_cli", *args], capture_output=True,
                          text=True, timeout=120)


@pytest.fixture
def scene(tmp_path, rng):
    pixels = rng.uniform(100, 5000, (4, 70, 60)).astype(np.float32)
    return write_geotiff(tmp_path / "scene.tif", pixels, tiled=True, block=(32, 32))


def test_run_writes_what_the_python_api_writes(scene, tmp_path):
    corners = [list(UTM_TRANSFORM @ (c, r)) for c, r in
               [(5.2, 4.1), (50.3, 9.9), (40.7, 60.2), (3.3, 55.5), (5.2, 4.1)]]
    field = tmp_path / "field.geojson"
    field.write_text(json.dumps({"type": "Polygon", "coordinates": [corners]}))
    cases = [
        (["--algebra", "(B4 - B3) / (B4 + B3)"],
         lambda c: c.algebra("(B4 - B3) / (B4 + B3)")),
        (["--algebra", "B4", "--clip", str(field), "--focal", "median:2"],
         lambda c: c.algebra("B4").clip(field.read_text()).focal("median", 2)),
        (["--terrain", "slope,aspect"], lambda c: c.terrain(["slope", "aspect"])),
        (["--algebra", "B1", "--texture", "5:8"], lambda c: c.algebra("B1").texture(window=5,
                                                                                  levels=8)),
        # Composed steps, several bands, and no steps at all.
        (["--algebra", "(B4 - B3) / (B4 + B3); B2 * 2", "--focal", "max:1", "--algebra",
          "B1 + B2"], lambda c: c.algebra(["(B4 - B3) / (B4 + B3)", "B2 * 2"]).focal("max")
         .algebra("B1 + B2")),
        (["--reproject", "EPSG:4326", "--resampling", "nearest"],
         lambda c: c.reproject("EPSG:4326", resampling="nearest")),
        ([], lambda c: c),
    ]
    for i, (args, chain) in enumerate(cases):
        ours = tmp_path / f"cli_{i}.tif"
        theirs = tmp_path / f"api_{i}.tif"
        run = cli("run", scene, str(ours), *args)
        assert run.returncode == 0, run.stderr
        assert "0...10" not in run.stdout  # no progress bar when piped
        chain(pixforge.open(scene)).save_local(str(theirs))
        with rasterio.open(ours) as a, rasterio.open(theirs) as b:
            assert a.profile == b.profile
            np.testing.assert_array_equal(a.read(), b.read())
        assert ours.read_bytes() == theirs.read_bytes(), args


def test_zonal_statistics_go_to_csv_or_json(scene, tmp_path):
    corners = [list(UTM_TRANSFORM @ (c, r)) for c, r in
               [(5.2, 4.1), (50.3, 9.9), (40.7, 60.2), (3.3, 55.5), (5.2, 4.1)]]
    far = [[x + 1e6, y] for x, y in corners]  # no pixel: no statistic but its count
    zones = tmp_path / "zones.geojson"
    zones.write_text(json.dumps({"type": "FeatureCollection", "features": [
        {"type": "Feature", "id": 4, "properties": {"name": "field", "area": 12.5},
         "geometry": {"type": "Polygon", "coordinates": [corners]}},
        {"type": "Feature", "properties": {"name": "far", "owner": "x"},
         "geometry": {"type": "Polygon", "coordinates": [far]}}]}))
    want = [z.to_dict() for z in pixforge.open(scene).algebra("B2").zonal_stats(zones.read_text())]
    for name in ("z.json", "z.csv"):
        out = tmp_path / name
        run = cli("run", scene, str(out), "--algebra", "B2", "--zonal", str(zones))
        assert run.returncode == 0, run.stderr
        if name.endswith(".json"):
            got = json.loads(out.read_text())
            assert got[0] == want[0]
            assert got[1]["count"] == 0 and got[1]["mean"] is None
            assert got[1]["properties"] == {"name": "far", "owner": "x"}
        else:
            header, first, second = out.read_text().splitlines()
            assert header == ("zone_id,feature_id,count,sum,mean,min,max,std_dev,"
                              "name,area,owner")
            got = dict(zip(header.split(","), first.split(",")))
            assert int(got["count"]) == want[0]["count"]
            assert float(got["mean"]) == pytest.approx(want[0]["mean"])
            assert (got["feature_id"], got["name"], got["owner"]) == ("4", "field", "")
            assert second == "2,,0,,,,,,far,,x"


def test_info_describes_the_raster(scene):
    run = cli("info", scene)
    assert run.returncode == 0, run.stderr
    assert "60 x 70, 4 band(s) of Float32" in run.stdout
    assert "32 x 32 (tiles)" in run.stdout
    assert "WGS 84 / UTM zone 33N" in run.stdout


@pytest.mark.parametrize("args, code, pattern", [
    (["run", "IN"], 2, "the following arguments are required: OUT"),
    (["run", "IN", "OUT", "--frobnicate"], 2, "unrecognized arguments: --frobnicate"),
    (["run", "{scene}", "OUT", "--focal", "mode:2"], 2, "--focal mode:2: Unknown focal stat: mode"),
    (["run", "{scene}", "OUT", "--texture", "eleven"], 2, "--texture eleven: invalid literal"),
    (["run", "{scene}", "OUT", "--clip", "missing.geojson"], 2, "--clip missing.geojson: "),
    (["run", "missing.tif", "{out}", "--algebra", "B1"], 1, "pixforge: error: Cannot open: "),
    (["run", "{scene}", "{out}", "--algebra", "B9"], 1,
     "pixforge: error: Invalid expression 'B9': band B9 does not exist"),
    (["info", "missing.tif"], 1, "pixforge: error: Cannot open: missing.tif"),
])
def test_errors_are_one_line_with_an_exit_code(scene, tmp_path, args, code, pattern):
    args = [a.format(scene=scene, out=tmp_path / "out.tif") for a in args]
    run = cli(*args)
    assert run.returncode == code
    last = run.stderr.strip().splitlines()[-1]
    assert pattern in last, run.stderr
    assert "Traceback" not in run.stderr


def test_the_type_stub_passes_mypy_strict(tmp_path):
    paths = sysconfig.get_paths()
    installed = any((Path(paths[key]) / "pixforge-stubs").exists() for key in ("purelib",
                                                                              "platlib"))
    if not installed:
        pytest.skip("pixforge is not installed with its stub (a development PYTHONPATH run)")
    script = tmp_path / "example.py"
    script.write_text(
        "import numpy as np\n"
        "import pixforge\n\n"
        "chain = pixforge.open('scene.tif').algebra('(B4 - B3) / (B4 + B3)').focal('mean', 2)\n"
        "width: int = chain.get_info()['width']\n"
        "data: np.ndarray = chain.to_memory().data\n"
        "stream = chain.iter_begin(buf_chunks=2)\n"
        "while (chunk := stream.next()) is not None:\n"
        "    rows: int = chunk['height']\n"
        "kind: str = pixforge.describe('scene.tif')['compression']\n")
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", str(script)],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    # A misuse is caught: the stub really types the API.
    script.write_text("import pixforge\nn: str = pixforge.open('a.tif').get_info()['width']\n")
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", str(script)],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 1 and "Incompatible types" in run.stdout


def test_polygons_that_miss_the_raster_are_reported(scene, tmp_path):
    lonlat = tmp_path / "lonlat.geojson"
    lonlat.write_text(json.dumps({"type": "Polygon", "coordinates": [
        [[14.9, 41.9], [15.2, 41.9], [15.2, 42.1], [14.9, 42.1], [14.9, 41.9]]]}))
    run = cli("run", scene, str(tmp_path / "o.tif"), "--clip", str(lonlat))
    assert run.returncode == 0, run.stderr
    assert run.stderr.startswith("pixforge: warning: clip: every polygon lies outside the "
                                 "raster: polygons (14.9, 41.9, 15.2, 42.1), raster (")
    # Given their CRS, the same polygons are placed on the raster.
    run = cli("run", scene, str(tmp_path / "o.tif"), "--clip", str(lonlat), "--crs", "EPSG:4326")
    assert run.returncode == 0 and "warning" not in run.stderr, run.stderr
