"""The pixforge command line: the same results as the Python API, clear
one-line errors with exit code 2 for bad arguments and 1 for failed runs,
outputs and descriptions as GDAL's own tools read and write them."""
import json
import math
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
        # The command line honours nodata, as a masked chain does.
        chain(pixforge.open(scene, masked=True)).save_local(str(theirs))
        with rasterio.open(ours) as a, rasterio.open(theirs) as b:
            assert math.isnan(a.nodata) and math.isnan(b.nodata)
            assert {**a.profile, "nodata": 0} == {**b.profile, "nodata": 0}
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
            # Chunk heights follow free memory, so sums may differ in the last bits.
            assert {**got[0], "sum": 0, "mean": 0, "std_dev": 0} == {
                **want[0], "sum": 0, "mean": 0, "std_dev": 0}
            for name in ("sum", "mean", "std_dev"):
                assert got[0][name] == pytest.approx(want[0][name], rel=1e-12)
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
    # Unknown flags and abbreviations get the subcommand's usage.
    (["run", "{scene}", "{out}", "--frobnicate"], 2, "unrecognized arguments: --frobnicate"),
    (["run", "{scene}", "{out}", "--alg", "B1"], 2, "unrecognized arguments: --alg B1"),
    (["run", "{scene}", "{out}", "--focal", "mode:2"], 2, "--focal mode:2: Unknown focal stat"),
    (["run", "{scene}", "{out}", "--focal", "mean:x"], 2, "--focal mean:x: radius 'x' is not"),
    (["run", "{scene}", "{out}", "--texture", "eleven"], 2, "--texture eleven: expected WINDOW"),
    (["run", "{scene}", "{out}", "--clip", "missing.geojson"], 2, "--clip missing.geojson: "),
    (["run", "{scene}", "{out}", "--algebra", "B1 +"], 2, "--algebra B1 +: "),
    (["run", "{scene}", "{out}", "--algebra", "B0"], 2, "--algebra B0: "),
    (["run", "{scene}", "{out}", "--algebra", "B9"], 2, "band B9 does not exist"),
    (["run", "{scene}", "{out}", "--reproject", "EPSG:99999"], 2, "--reproject EPSG:99999: "),
    # Flags that would be ignored, and outputs that are not what they say.
    (["run", "{scene}", "{out}", "--res", "1", "1"], 2, "--res applies to --reproject"),
    (["run", "{scene}", "{out}", "--band", "2"], 2, "--band applies to --zonal"),
    (["run", "{scene}", "{out}", "--azimuth", "90"], 2, "--azimuth applies to --terrain"),
    (["run", "{scene}", "{out}", "--crop"], 2, "--crop applies to --clip"),
    (["run", "{scene}", "{tmp}/o.png"], 2, "name it .tif or .tiff"),
    (["run", "{scene}", "{tmp}/z.tif", "--zonal", "{scene}"], 2, "--zonal writes a .csv or"),
    (["run", "{scene}", "{out}", "--ot", "Int64"], 2, "argument --ot: invalid choice"),
    (["run", "{scene}", "{out}", "--co", "COMPRESS=JPEG"], 2, "COMPRESS is one of DEFLATE"),
    (["run", "{scene}", "{out}", "--co", "QUALITY=5"], 2, "unknown creation option 'QUALITY'"),
    (["run", "{scene}", "{out}", "--ot", "Byte", "--co", "PREDICTOR=3"], 2,
     "PREDICTOR=3 (floating point) needs a Float32 or Float64 output"),
    (["run", "{scene}", "{out}", "--ot", "Byte", "--nodata", "-1"], 2,
     "nodata -1 cannot be stored in a Byte band"),
    # Inputs are never outputs, and outputs are not replaced unasked.
    (["run", "{scene}", "{scene}", "--overwrite"], 2, "is an input"),
    (["run", "{scene}", "{link}", "--overwrite"], 2, "is an input"),
    (["run", "{scene}", "{zones}", "--zonal", "{zones}"], 2, "is an input"),
    (["run", "missing.tif", "{out}", "--algebra", "B1"], 2, "IN missing.tif: no such file"),
    (["run", "{scene}", "{existing}"], 2, "exists; pass --overwrite to replace it"),
    (["info", "missing.tif"], 2, "IN missing.tif: no such file"),
    # A run that fails is exit 1.
    (["run", "{not_a_raster}", "{out}"], 1, "pixforge: error: Cannot open: "),
])
def test_errors_are_one_line_with_an_exit_code(scene, tmp_path, args, code, pattern):
    existing = tmp_path / "existing.tif"
    existing.write_bytes(b"keep")
    not_a_raster = tmp_path / "text.tif"
    not_a_raster.write_text("not a raster")
    link = tmp_path / "link.tif"
    link.symlink_to(scene)
    zones = tmp_path / "zones.json"
    zones.write_text('{"type": "Polygon", "coordinates": [[[0, 0], [1, 0], [1, 1], [0, 0]]]}')
    zones_before = zones.read_bytes()
    args = [a.format(scene=scene, out=tmp_path / "out.tif", tmp=tmp_path, existing=existing,
                     not_a_raster=not_a_raster, link=link, zones=zones) for a in args]
    run = cli(*args)
    assert run.returncode == code, run.stderr
    last = run.stderr.strip().splitlines()[-1]
    assert pattern in last, run.stderr
    assert "Traceback" not in run.stderr
    if code == 2 and args[0] in ("run", "info"):
        assert run.stderr.startswith(f"usage: pixforge {args[0]} "), run.stderr
    # Nothing was written over anything.
    assert existing.read_bytes() == b"keep" and zones.read_bytes() == zones_before
    assert not (tmp_path / "out.tif").exists() and not (tmp_path / "o.png").exists()
    with rasterio.open(scene) as still:
        assert still.count == 4


def _gdal_info(path):
    run = subprocess.run(["gdalinfo", "-json", "-mdd", "all", str(path)], capture_output=True,
                         text=True, check=True)
    return json.loads(run.stdout)


@pytest.mark.parametrize("options, dtype, compression, predictor, block", [
    ([], "Float32", "DEFLATE", 3, [512, 512]),
    (["--ot", "Byte", "--co", "COMPRESS=ZSTD"], "Byte", "ZSTD", 2, [512, 512]),
    (["--ot", "Int16", "--co", "compress=lzw", "--co", "PREDICTOR=1"], "Int16", "LZW", 1,
     [512, 512]),
    (["--ot", "UInt16", "--co", "COMPRESS=NONE", "--co", "TILED=NO"], "UInt16", None, 1,
     [60, None]),
    (["--ot", "Float64", "--co", "BLOCKSIZE=32", "--co", "ZLEVEL=9"], "Float64", "DEFLATE", 3,
     [32, 32]),
])
def test_output_options_read_back_with_gdal(scene, tmp_path, options, dtype, compression,
                                            predictor, block):
    out = tmp_path / "out.tif"
    float_out = tmp_path / "float.tif"
    # Values beyond every integer type's range, and halves, to see rounding and clamping.
    run = cli("run", scene, str(float_out), "--algebra", "B1 * 30 - 70000.5")
    assert run.returncode == 0, run.stderr
    run = cli("run", scene, str(out), "--algebra", "B1 * 30 - 70000.5", *options)
    assert run.returncode == 0, run.stderr
    info = _gdal_info(out)
    structure = info["metadata"].get("IMAGE_STRUCTURE", {})
    assert info["bands"][0]["type"] == dtype
    assert structure.get("COMPRESSION") == compression
    assert int(structure.get("PREDICTOR", 1)) == predictor
    assert info["bands"][0]["block"][0] == block[0]
    if block[1]:
        assert info["bands"][0]["block"][1] == block[1]
    # GDAL's own conversion of the Float32 result is the reference.
    converted = tmp_path / "converted.tif"
    subprocess.run(["gdal_translate", "-q", "-ot", info["bands"][0]["type"], str(float_out),
                    str(converted)], check=True)
    with rasterio.open(out) as ours, rasterio.open(converted) as theirs:
        np.testing.assert_array_equal(ours.read(), theirs.read())
        assert ours.transform == theirs.transform and ours.crs == theirs.crs


def test_cog_output_passes_gdals_validation(tmp_path, rng):
    scene = write_geotiff(tmp_path / "big.tif", rng.uniform(0, 9, (2, 260, 300)).astype("f4"))
    out = tmp_path / "cog.tif"
    run = cli("run", scene, str(out), "--algebra", "B2", "--cog", "--co", "BLOCKSIZE=128",
              "--co", "COMPRESS=ZSTD")
    assert run.returncode == 0, run.stderr
    check = subprocess.run([
        "/usr/bin/python3", "-m", "osgeo_utils.samples.validate_cloud_optimized_geotiff",
        str(out)], capture_output=True, text=True)
    if "No module named" in check.stderr:
        pytest.skip("GDAL's Python utilities (python3-gdal) are not installed")
    assert check.returncode == 0 and "is a valid cloud optimized GeoTIFF" in check.stdout, (
        check.stdout + check.stderr)
    info = _gdal_info(out)
    assert info["metadata"]["IMAGE_STRUCTURE"]["LAYOUT"] == "COG"
    assert info["metadata"]["IMAGE_STRUCTURE"]["COMPRESSION"] == "ZSTD"
    assert [o["size"] for o in info["bands"][0]["overviews"]] == [[150, 130], [75, 65]]
    with rasterio.open(out) as cog:
        np.testing.assert_array_equal(cog.read(1), pixforge.open(scene).algebra("B2")
                                      .to_memory().data)


def test_nodata_and_overwrite(tmp_path, rng):
    pixels = rng.uniform(0, 100, (40, 30)).astype(np.float32)
    pixels[5:9, 3:20] = -1
    source = write_geotiff(tmp_path / "holes.tif", pixels, nodata=-1)
    out = tmp_path / "out.tif"
    assert cli("run", source, str(out), "--ot", "Int16", "--nodata", "-999").returncode == 0
    with rasterio.open(out) as written:
        assert written.nodata == -999
        got = written.read(1)
    np.testing.assert_array_equal(got == -999, pixels == -1)
    np.testing.assert_array_equal(got[pixels != -1], np.round(pixels[pixels != -1]))
    # Refused without --overwrite (the file is untouched), replaced with it.
    before = out.read_bytes()
    run = cli("run", source, str(out), "--algebra", "B1 * 2")
    assert run.returncode == 2 and out.read_bytes() == before
    run = cli("run", source, str(out), "--algebra", "B1 * 2", "--overwrite")
    assert run.returncode == 0, run.stderr
    with rasterio.open(out) as written:
        assert math.isnan(written.nodata)  # a masked Float32 result: NaN marks its holes
        np.testing.assert_array_equal(np.isnan(written.read(1)), pixels == -1)
    # --no-mask reads the stored values: -1 is a value like any other.
    run = cli("run", source, str(out), "--algebra", "B1 * 2", "--overwrite", "--no-mask")
    assert run.returncode == 0, run.stderr
    with rasterio.open(out) as written:
        np.testing.assert_array_equal(written.read(1), pixels * 2)


def test_slope_of_a_dem_with_holes_matches_gdaldem(tmp_path):
    y, x = np.mgrid[0:90, 0:80]
    dem = (300 + 40 * np.sin(x / 9.0) * np.cos(y / 13.0) + 0.3 * x).astype(np.int16)
    dem[30:38, 20:31] = -32768
    dem[60, 5] = -32768
    source = write_geotiff(tmp_path / "dem.tif", dem, nodata=-32768)
    ours = tmp_path / "slope.tif"
    theirs = tmp_path / "gdaldem.tif"
    run = cli("run", source, str(ours), "--terrain", "slope")
    assert run.returncode == 0, run.stderr
    subprocess.run(["gdaldem", "slope", "-q", source, str(theirs)], check=True)
    with rasterio.open(ours) as a, rasterio.open(theirs) as b:
        got, want = a.read(1), b.read(1, masked=True)
    # gdaldem leaves the outer ring empty; inside it, the same pixels are valid.
    inner = (slice(1, -1), slice(1, -1))
    np.testing.assert_array_equal(np.isnan(got[inner]), want.mask[inner])
    valid = ~want.mask[inner]
    np.testing.assert_allclose(got[inner][valid], want.data[inner][valid], atol=1e-3)
    assert np.nanmax(got) < 30  # the holes' -32768 never becomes a cliff


def test_info_json_agrees_with_gdalinfo(tmp_path, rng):
    pixels = rng.uniform(0, 100, (2, 40, 30)).astype(np.float32)
    pixels[1, :4, :5] = np.nan
    source = write_geotiff(tmp_path / "two.tif", pixels, nodata=-5.5, tiled=True, block=(16, 16))
    run = cli("info", source, "--json", "--stats")
    assert run.returncode == 0, run.stderr
    ours = json.loads(run.stdout)
    gdal = _gdal_info(source)
    corners = gdal["cornerCoordinates"]
    assert ours["bounds"] == [corners["lowerLeft"][0], corners["lowerLeft"][1],
                              corners["upperRight"][0], corners["upperRight"][1]]
    assert ours["nodata"] == [b["noDataValue"] for b in gdal["bands"]]
    assert ours["epsg"] == gdal["stac"]["proj:epsg"] == 32633
    assert set(pixforge.describe(source)) == set(ours) - {"stats"}
    for band, stats in zip(pixels, ours["stats"]):
        valid = band[~np.isnan(band)].astype(np.float64)
        assert stats["count"] == valid.size
        assert (stats["min"], stats["max"]) == (valid.min(), valid.max())
        assert stats["mean"] == pytest.approx(valid.mean(), rel=1e-12)
        assert stats["std"] == pytest.approx(valid.std(), rel=1e-9)
    text = cli("info", source).stdout
    assert "(EPSG:32633)" in text and "nodata -5.5" in text and "overviews    none" in text


def test_version_quiet_and_terrain_options(scene, tmp_path):
    run = cli("--version")
    assert run.returncode == 0
    assert run.stdout.startswith(f"pixforge {pixforge.__version__} (GDAL {pixforge.gdal_version}")
    out = tmp_path / "shade.tif"
    run = cli("run", scene, str(out), "-q", "--terrain", "hillshade,slope", "--azimuth", "90",
              "--altitude", "30", "--unit", "percent", "--z-factor", "2", "--method",
              "zevenbergen")
    assert run.returncode == 0 and run.stdout == "" and run.stderr == "", run.stderr
    want = (pixforge.open(scene, masked=True).algebra("B1 * 2.0")
            .terrain(["hillshade", "slope"], unit="percent", sun_azimuth=90, sun_altitude=30,
                     method="zevenbergen").to_memory().data)
    with rasterio.open(out) as got:
        np.testing.assert_array_equal(got.read(), want)


def test_crop_to_the_clip_polygons(scene, tmp_path):
    corners = [list(UTM_TRANSFORM @ (c, r)) for c, r in
               [(10.5, 20.2), (31.7, 22.9), (25.1, 44.4), (10.5, 20.2)]]
    field = tmp_path / "field.geojson"
    field.write_text(json.dumps({"type": "FeatureCollection", "crs": {
        "type": "name", "properties": {"name": "urn:ogc:def:crs:EPSG::32633"}}, "features": [{
            "type": "Feature", "properties": {},
            "geometry": {"type": "Polygon", "coordinates": [corners]}}]}))
    out = tmp_path / "crop.tif"
    run = cli("run", scene, str(out), "--algebra", "B1", "--clip", str(field), "--crop")
    assert run.returncode == 0, run.stderr
    whole = pixforge.open(scene, masked=True).algebra("B1").clip(field.read_text()).to_memory()
    # The polygons' bounds, snapped outwards to whole pixels: columns 10..31, rows 20..44.
    with rasterio.open(out) as cropped:
        np.testing.assert_array_equal(cropped.read(1), whole.data[20:45, 10:32])
        assert cropped.transform == UTM_TRANSFORM * rasterio.Affine.translation(10, 20)
    # gdalwarp -crop_to_cutline rounds the bounds inwards (here to columns 11..30, rows
    # 21..43), which can cut off pixels the clip keeps; on what both hold, the same pixels.
    warped = tmp_path / "gdalwarp.tif"
    subprocess.run(["gdalwarp", "-q", "-cutline", str(field), "-crop_to_cutline", "-dstnodata",
                    "nan", "-ot", "Float32", scene, str(warped)], check=True)
    with rasterio.open(out) as ours, rasterio.open(warped) as theirs:
        assert theirs.transform == UTM_TRANSFORM * rasterio.Affine.translation(11, 21)
        np.testing.assert_array_equal(ours.read(1)[1:24, 1:21], theirs.read(1))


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
    # Names are Literal types: a misspelt resampling is flagged before it runs.
    script.write_text("import pixforge\npixforge.open('a.tif').reproject('EPSG:4326', "
                      "resampling='bilinar')\n")
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", str(script)],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 1 and "bilinar" in run.stdout, run.stdout


def test_polygons_that_miss_the_raster_are_reported(scene, tmp_path):
    lonlat = tmp_path / "lonlat.geojson"
    lonlat.write_text(json.dumps({"type": "Polygon", "coordinates": [
        [[14.9, 41.9], [15.2, 41.9], [15.2, 42.1], [14.9, 42.1], [14.9, 41.9]]]}))
    run = cli("run", scene, str(tmp_path / "o.tif"), "--clip", str(lonlat))
    assert run.returncode == 0, run.stderr
    assert run.stderr.startswith("pixforge: warning: clip: every polygon lies outside the "
                                 "raster: polygons (14.9, 41.9, 15.2, 42.1), raster (")
    # Given their CRS, the same polygons are placed on the raster.
    run = cli("run", scene, str(tmp_path / "o.tif"), "--clip", str(lonlat), "--crs", "EPSG:4326",
              "--overwrite")
    assert run.returncode == 0 and "warning" not in run.stderr, run.stderr
