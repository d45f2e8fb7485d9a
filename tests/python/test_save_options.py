"""Saving a result as GDAL users write files: the type, layout and nodata they
ask for, read back with GDAL; targets that are links, devices or directories."""
import os
import warnings

import numpy as np
import pytest
import rasterio

import pixforge
from conftest import write_geotiff


@pytest.fixture
def source(tmp_path, rng):
    pixels = rng.uniform(-10, 300, (2, 50, 40)).astype(np.float32)
    return write_geotiff(tmp_path / "in.tif", pixels), pixels


def test_a_symbolic_link_is_written_through_and_stays_a_link(source, tmp_path):
    path, pixels = source
    target = tmp_path / "real.tif"
    target.write_bytes(b"old")
    link = tmp_path / "link.tif"
    link.symlink_to(target.name)  # relative, as ln -s writes it
    pixforge.open(path).algebra("B1").save_local(link)
    assert link.is_symlink() and os.readlink(link) == "real.tif"
    with rasterio.open(target) as written:
        np.testing.assert_array_equal(written.read(1), pixels[0])
    # A dangling link creates its target.
    dangling = tmp_path / "dangling.tif"
    dangling.symlink_to(tmp_path / "new.tif")
    pixforge.open(path).algebra("B2").save_local(dangling)
    assert dangling.is_symlink() and (tmp_path / "new.tif").is_file()


@pytest.mark.parametrize("target, message", [
    ("/dev/null", "it is not a regular file"),
    ("{tmp}", "it is a directory"),
    ("{fifo}", "it is not a regular file"),
])
def test_targets_that_are_not_regular_files_are_refused(source, tmp_path, target, message):
    fifo = tmp_path / "fifo.tif"
    os.mkfifo(fifo)
    target = target.format(tmp=tmp_path, fifo=fifo)
    before = os.stat(target)
    with pytest.raises(ValueError, match=message):
        pixforge.open(source[0]).save_local(target)
    after = os.stat(target)
    assert (after.st_mode, after.st_ino, after.st_rdev) == (before.st_mode, before.st_ino,
                                                            before.st_rdev)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fifo.tif", "in.tif"]


def test_missing_pixels_of_an_integer_output_get_the_types_default_nodata(tmp_path, rng):
    pixels = rng.uniform(0, 200, (30, 20)).astype(np.float32)
    path = write_geotiff(tmp_path / "in.tif", pixels)
    # log of a negative number is NaN: an unmasked chain with missing pixels.
    chain = pixforge.open(path).algebra("where(B1 > 100, log(0 - B1), B1)")
    out = tmp_path / "out.tif"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        chain.save_local(out, dtype="Byte")
    holes = pixels > 100
    assert [str(w.message) for w in caught] == [
        f"{holes.sum()} missing (NaN) pixels of {out} are written as 255, its nodata value; "
        "choose another with nodata="]
    with rasterio.open(out) as written:
        assert written.nodata == 255
        got = written.read(1)
    np.testing.assert_array_equal(got == 255, holes)
    np.testing.assert_array_equal(got[~holes], np.round(pixels[~holes]))
    # A masked chain's NaN nodata becomes the type's default, with no warning; a
    # chosen value is used as it is, in any type that holds it exactly.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        pixforge.open(path, masked=True).save_local(out, dtype="UInt16")
    with rasterio.open(out) as written:
        assert written.nodata == 65535
    pixforge.open(path).algebra("log(0 - B1)").save_local(out, dtype="Int32", nodata=16777217)
    with rasterio.open(out) as written:
        assert written.nodata == 16777217
        assert (written.read(1) == 16777217).all()


@pytest.mark.parametrize("options, error", [
    (dict(dtype="int64"), "unknown output type 'int64'"),
    (dict(creation_options="COMPRESS=ZSTD"), "must be a dict or a list"),
    (dict(creation_options=["COMPRESS"]), "is not KEY=VALUE"),
    (dict(creation_options={"BLOCKSIZE": 100}), "a multiple of 16"),
    (dict(creation_options={"ZSTD_LEVEL": 30, "COMPRESS": "ZSTD"}), "from 1 to 22"),
    (dict(cog=True, creation_options=["TILED=NO"]), "a COG is tiled"),
    (dict(cog=True, creation_options=["BLOCKSIZE=64"]), "at least 128"),
    (dict(dtype="UInt16", nodata=1.5), "nodata 1.5 cannot be stored in a UInt16 band"),
])
def test_bad_output_options_are_refused_before_anything_runs(source, tmp_path, options, error):
    out = tmp_path / "out.tif"
    with pytest.raises((ValueError, TypeError), match=error):
        pixforge.open(source[0]).save_local(out, **options)
    assert not out.exists()


def test_creation_options_as_a_dict_reach_the_file(source, tmp_path):
    out = tmp_path / "out.tif"
    pixforge.open(source[0]).save_local(out, dtype="int16", creation_options={
        "compress": "zstd", "ZSTD_LEVEL": 9, "BLOCKSIZE": 16, "BIGTIFF": "NO"})
    with rasterio.open(out) as written:
        assert written.dtypes == ("int16", "int16")
        assert written.compression.name == "zstd" and written.block_shapes[0] == (16, 16)
        np.testing.assert_array_equal(written.read(), np.round(source[1]).astype(np.int16))
    assert out.read_bytes()[:4] == b"II*\x00"  # classic TIFF, not BigTIFF
