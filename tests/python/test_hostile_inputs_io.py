"""Hostile files and servers against the readers: sizes a file declares but
cannot hold, S3 servers that stall or never finish, bucket names that would
change the URL, signed bytes, odd predictors, long streams, integer nodata
beyond float precision, NUL bytes, and uploads that S3 refuses. Each one is
refused with a clear error or read as GDAL (through rasterio) reads it."""
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import time
import zlib

import boto3
import numpy as np
import pytest
import rasterio
from botocore.exceptions import ClientError

import pixforge
from conftest import write_geotiff
from crafted_tiff import DEFLATE, LZW, PACKBITS, ZSTD, tiff
from local_servers import BUCKET, RangeServer, free_port


def rasterio_read(path, masked=False):
    """GDAL's own reading, as float32 with NaN where GDAL's nodata mask says so."""
    with rasterio.open(path) as src:
        data = src.read().astype(np.float32)
        if masked:
            data[src.read_masks() == 0] = np.nan
    return data


def pixforge_read(path, masked=False):
    """Every band, as (bands, rows, columns)."""
    data = pixforge.open(path, masked=masked).to_memory().data
    return data.reshape((-1,) + data.shape[-2:])


# ------------------------------------------- sizes the file cannot hold

MEASURE = textwrap.dedent("""
    import json, resource, sys, time
    import pixforge
    path, mode, out = sys.argv[1:4]
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.monotonic()
    error = None
    try:
        chain = pixforge.open(path).algebra("B1")
        chain.save_local(out) if mode == "save" else chain.to_memory()
    except Exception as e:
        error = f"{type(e).__name__}: {e}"
    grew = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024
    print(json.dumps({"error": error, "seconds": time.monotonic() - start, "grew_mb": grew}))
""")


def measured_read(path, mode, tmp_path):
    """Reads `path` in a fresh process: its error, the seconds the read took and
    how far its peak memory grew."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", MEASURE, str(path), mode,
                           str(tmp_path / "out.tif")], capture_output=True, text=True,
                          timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


HUGE_TILE = (r"^RuntimeError: Cannot read .*\.tif: block 0 of 65536 x 65536 pixels would decode "
             r"to 4294967296 bytes from \d+ stored bytes, more than {} can expand to")


@pytest.mark.parametrize("what, width, compression, block, mode, error", [
    # A 65536 x 65536 tile whose few stored bytes could never hold it.
    ("tile on a small raster", 100, DEFLATE, zlib.compress(bytes(1000)), "memory",
     HUGE_TILE.format("DEFLATE")),
    ("tile on a raster its size", 65536, DEFLATE, zlib.compress(bytes(1000)), "save",
     HUGE_TILE.format("DEFLATE")),
    # LZW is read by GDAL, which would allocate the tile as well.
    ("tile GDAL reads", 100, LZW, b"\x80\x00" * 50, "memory", HUGE_TILE.format("LZW")),
])
def test_a_huge_declared_tile_is_refused_before_allocating(tmp_path, what, width, compression,
                                                           block, mode, error):
    path = tmp_path / "huge_tile.tif"
    path.write_bytes(tiff(width, width, [block], tile=(65536, 65536), compression=compression))
    assert path.stat().st_size < 3000
    got = measured_read(path, mode, tmp_path)
    assert got["error"] and re.match(error, got["error"]), got
    assert got["seconds"] < 1 and got["grew_mb"] < 200, got
    assert not (tmp_path / "out.tif").exists()


@pytest.mark.parametrize("compression", [1, DEFLATE])
def test_a_4_gib_byte_count_reads_what_gdal_reads(tmp_path, compression):
    ramp = bytes(range(256))
    block = ramp if compression == 1 else zlib.compress(ramp)
    path = tmp_path / "count.tif"
    path.write_bytes(tiff(16, 16, [block], tile=(16, 16), compression=compression,
                          byte_counts=[0xFFFFFFF0]))
    got = measured_read(path, "memory", tmp_path)
    assert got["grew_mb"] < 200, got
    try:  # GDAL reads only the tile's bytes of an uncompressed tile
        want = rasterio_read(path)
    except rasterio.errors.RasterioIOError:
        # ... and refuses a compressed one whose count runs past the file.
        assert got["error"].startswith("RuntimeError: Cannot read rows 0 to 15 of ") and \
            got["error"].endswith("block 0 could not be read: the file ends inside the block")
        return
    assert got["error"] is None
    np.testing.assert_array_equal(pixforge_read(str(path)), want)


# ---------------------------------------------- S3 servers that misbehave

def misbehaving_s3(payload, behaviour):
    """A server of `payload` whose answers to pixforge's block reads misbehave."""
    server = RangeServer(payload)
    server.block_behaviour = behaviour
    return server


def s3_environment(endpoint, **limits):
    env = {name: value for name, value in os.environ.items()
           if not name.startswith(("AWS_", "PIXFORGE_S3_"))}
    env.update(AWS_ENDPOINT_URL=endpoint, AWS_NO_SIGN_REQUEST="YES", **limits)
    return env


@pytest.fixture
def s3_scene(tmp_path, rng):
    pixels = rng.uniform(0, 1000, (1, 256, 64)).astype(np.float32)
    path = write_geotiff(tmp_path / "scene.tif", pixels, tiled=True, block=(32, 32),
                         compress="deflate")
    return open(path, "rb").read()


@pytest.mark.parametrize("behaviour, limits, message, seconds", [
    ("trickle", dict(PIXFORGE_S3_TIMEOUT="2"),
     r"Timeout was reached: .*\(limits: PIXFORGE_S3_TIMEOUT=2 s in all", 2),
    ("trickle", dict(PIXFORGE_S3_LOW_SPEED_LIMIT="100", PIXFORGE_S3_LOW_SPEED_TIME="1"),
     r"Timeout was reached: Operation too slow.*PIXFORGE_S3_LOW_SPEED_LIMIT=100 bytes/s for "
     r"PIXFORGE_S3_LOW_SPEED_TIME=1 s", 4 * 1 + 1.4),  # every attempt stalls, then the retries end
    ("endless500", dict(PIXFORGE_S3_TIMEOUT="3"), r"HTTP 500$", 3),
])
def test_a_stalling_server_fails_the_read_within_its_limits(s3_scene, monkeypatch, behaviour,
                                                            limits, message, seconds):
    server = misbehaving_s3(s3_scene, behaviour)
    try:
        for name, value in s3_environment(server.endpoint, **limits).items():
            monkeypatch.setenv(name, value)
        for name in [n for n in os.environ if n.startswith("AWS_ACCESS")]:
            monkeypatch.delenv(name)
        start = time.monotonic()
        with pytest.raises(RuntimeError, match=r"^Cannot read rows \d+ to \d+ of "
                           r"s3://bucket/scene.tif: block \d+ could not be read: " + message):
            pixforge.open("s3://bucket/scene.tif").algebra("B1").to_memory()
        assert time.monotonic() - start < seconds + 2
        assert server.block_reads > 0
    finally:
        server.stop()


def test_ctrl_c_stops_a_transfer_in_progress(s3_scene):
    server = misbehaving_s3(s3_scene, "trickle")
    script = textwrap.dedent("""
        import signal
        import pixforge
        signal.signal(signal.SIGINT, signal.default_int_handler)
        try:
            pixforge.open("s3://bucket/scene.tif").algebra("B1").to_memory()
        except KeyboardInterrupt:
            print("interrupted")
    """)
    # One host thread: it is the one that sees Ctrl-C, and it holds the transfer.
    env = s3_environment(server.endpoint, PIXFORGE_S3_TIMEOUT="120", OMP_NUM_THREADS="1",
                         PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", script], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 30
        while server.block_reads == 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert server.block_reads > 0
        time.sleep(0.5)  # the transfer is under way, trickling
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out, err = child.communicate(timeout=30)
        assert time.monotonic() - sent < 2, err
        assert out.strip() == "interrupted", err
    finally:
        child.kill()
        server.stop()


@pytest.mark.parametrize("name, value", [("PIXFORGE_S3_TIMEOUT", "soon"),
                                         ("PIXFORGE_S3_LOW_SPEED_LIMIT", "-5"),
                                         ("PIXFORGE_S3_LOW_SPEED_TIME", "0")])
def test_malformed_limits_are_refused_by_name(monkeypatch, name, value):
    monkeypatch.setenv(name, value)
    with pytest.raises(ValueError, match=f"^{name} must be a positive number, got '{value}'$"):
        pixforge._io.fetch_block_ranges("s3://bucket/key", [(0, 10)])


# ------------------------------------------------------------ bucket names

BAD_BUCKETS = [
    ("attacker.example?", "holds only lowercase letters, digits, dots and hyphens"),
    ("evil.com#", "holds only lowercase letters, digits, dots and hyphens"),
    ("Upper-Case", "holds only lowercase letters, digits, dots and hyphens"),
    ("under_score", "holds only lowercase letters, digits, dots and hyphens"),
    ("ab", "has 3 to 63 characters"),
    ("a" * 64, "has 3 to 63 characters"),
    ("", "has 3 to 63 characters"),
    ("-leading", "starts and ends with a letter or digit"),
    ("trailing.", "starts and ends with a letter or digit"),
    ("two..dots", "has no two dots in a row"),
    ("192.168.5.4", "is not an IP address"),
]


@pytest.mark.parametrize("bucket, rule", BAD_BUCKETS)
def test_bucket_names_are_checked_before_any_request(monkeypatch, tmp_path, bucket, rule):
    counter = RangeServer(b"")  # counts every request it gets
    monkeypatch.setenv("AWS_ENDPOINT_URL", counter.endpoint)
    source = write_geotiff(tmp_path / "scene.tif", np.ones((1, 4, 4), np.float32))
    error = f"Invalid S3 bucket name '{bucket}': a bucket name {rule}"
    try:
        for call in (lambda: pixforge.open(f"s3://{bucket}/k.tif").algebra("B1").to_memory(),
                     lambda: pixforge.describe(f"/vsis3/{bucket}/k.tif"),
                     lambda: pixforge._io.sign_s3_request(f"s3://{bucket}/k.tif", 0),
                     lambda: pixforge._io.fetch_block_ranges(f"s3://{bucket}/k.tif", [(0, 9)]),
                     lambda: pixforge.open(source).algebra("B1").save_s3(f"s3://{bucket}/k")):
            with pytest.raises(ValueError) as refused:
                call()
            assert error in str(refused.value)
        assert counter.all_requests == 0
    finally:
        counter.stop()


@pytest.mark.parametrize("bucket", ["abc", "my.bucket-1", "a" * 63, "1.2.3.a", "10.0.0.1.2"])
def test_valid_bucket_names_pass(monkeypatch, bucket):
    for name in ("AWS_ENDPOINT_URL", "AWS_ACCESS_KEY_ID", "AWS_DEFAULT_REGION"):
        monkeypatch.delenv(name, raising=False)
    url, _ = pixforge._io.sign_s3_request(f"s3://{bucket}/k.tif", 0)
    assert url == f"https://s3.us-east-1.amazonaws.com/{bucket}/k.tif"


# ----------------------------------------------------- what the samples mean

@pytest.mark.parametrize("compress, predictor, interleave, bands", [
    (None, None, "band", 1),          # read directly
    ("deflate", 2, "band", 1),        # directly, with horizontal differencing
    ("zstd", None, "pixel", 2),       # directly, two samples a pixel
    ("lzw", None, "band", 2),         # through GDAL
])
def test_int8_reads_signed_as_gdal_does(tmp_path, compress, predictor, interleave, bands):
    pixels = np.array([[-10, -1, 0, 127], [-128, 5, -1, 3], [1, -1, -2, 100]], np.int8)
    pixels = np.stack([pixels, pixels[::-1]])[:bands]
    path = write_geotiff(tmp_path / "int8.tif", pixels, compress=compress, predictor=predictor,
                         interleave=interleave, nodata=-1)
    assert pixforge.describe(path)["data_type"] == "Int8"
    want = rasterio_read(path)
    assert want.min() == -128  # GDAL reads them signed: the oracle is right
    np.testing.assert_array_equal(pixforge_read(path), want)
    np.testing.assert_array_equal(pixforge_read(path, masked=True), rasterio_read(path, True))


@pytest.mark.parametrize("predictor", [0, 7])
def test_a_predictor_libtiff_does_not_know_is_refused(tmp_path, predictor):
    path = tmp_path / "predictor.tif"
    path.write_bytes(tiff(16, 16, [zlib.compress(bytes(range(256)))], tile=(16, 16),
                          compression=DEFLATE, predictor=predictor))
    with pytest.raises(rasterio.errors.RasterioIOError):
        rasterio_read(path)  # GDAL refuses the tile
    with pytest.raises(RuntimeError, match=r"^Cannot read rows 0 to 15 of .*predictor\.tif: "):
        pixforge_read(str(path))


def zstd_stream_of_32_by_32(tmp_path):
    """A ZSTD stream of a 32 x 32 tile (GDAL's own), to store as a smaller tile."""
    pixels = (np.arange(32 * 32) * 7 % 251).astype(np.uint8).reshape(32, 32)
    path = write_geotiff(tmp_path / "zstd.tif", pixels, tiled=True, block=(32, 32),
                         compress="zstd")
    with rasterio.open(path) as src:
        offset = int(src.get_tag_item("BLOCK_OFFSET_0_0", "TIFF", bidx=1))
        size = int(src.get_tag_item("BLOCK_SIZE_0_0", "TIFF", bidx=1))
    return open(path, "rb").read()[offset:offset + size]


@pytest.mark.parametrize("compression, stream", [
    (DEFLATE, lambda tmp: zlib.compress(bytes(range(256)) + bytes(range(200)) * 9)),
    # A 128-byte literal twice, then a run past the tile's end.
    (PACKBITS, lambda tmp: (b"\x7f" + bytes(range(128))) * 2 + b"\x81\x09"),
    (ZSTD, zstd_stream_of_32_by_32),
])
def test_streams_longer_than_the_tile_read_as_gdal_reads_them(tmp_path, compression, stream):
    path = tmp_path / "long.tif"
    path.write_bytes(tiff(16, 16, [stream(tmp_path)], tile=(16, 16), compression=compression))
    want = rasterio_read(path)
    np.testing.assert_array_equal(pixforge_read(str(path)), want)


@pytest.mark.parametrize("dtype, nodata, values", [
    # 2^24 + 1 and 2^24 read as the same float; only the first is nodata.
    ("int32", 16777217, [16777216, 16777217, 16777218, 5]),
    ("uint32", 4294967295, [4294967295, 4294967294, 4294967200, 0]),
    ("int16", -2.9, [-2, -3, 2, 3]),  # GDAL truncates the nodata to the type
    ("float32", 0.1, [0.1, 0.1000001, 0, 1]),
])
@pytest.mark.parametrize("compress, interleave", [(None, "band"), ("lzw", "band"),
                                                  ("deflate", "pixel")])
def test_nodata_is_compared_in_the_band_type(tmp_path, dtype, nodata, values, compress,
                                             interleave):
    pixels = np.array(values * 3, dtype).reshape(1, 3, 4)
    pixels = np.concatenate([pixels, pixels[:, ::-1]])
    path = write_geotiff(tmp_path / "nodata.tif", pixels, compress=compress,
                         interleave=interleave, nodata=nodata)
    want = rasterio_read(path, masked=True)
    assert np.isnan(want).sum() == 6  # GDAL's mask: one sample a row in each band
    np.testing.assert_array_equal(pixforge_read(path, masked=True), want)
    np.testing.assert_array_equal(pixforge_read(path), rasterio_read(path))


def test_describe_refuses_a_nul_in_the_path(tmp_path):
    path = write_geotiff(tmp_path / "a.tif", np.ones((1, 2, 2), np.float32))
    with pytest.raises(ValueError, match="^embedded null byte$"):
        pixforge.describe(path + "\0.ignored")


# ---------------------------------------------------------------- uploads

def boto3_put_error(env, bucket, key):
    """What S3 answers boto3's own PUT with the same settings: (status, code)."""
    client = boto3.client("s3", endpoint_url=env["AWS_ENDPOINT_URL"], region_name="us-east-1",
                          aws_access_key_id=env["AWS_ACCESS_KEY_ID"],
                          aws_secret_access_key=env["AWS_SECRET_ACCESS_KEY"])
    try:
        client.put_object(Bucket=bucket, Key=key, Body=b"x")
    except ClientError as e:
        return e.response["ResponseMetadata"]["HTTPStatusCode"], e.response["Error"]["Code"]
    raise AssertionError("boto3's PUT was accepted")


@pytest.mark.parametrize("change, bucket", [
    (dict(AWS_SECRET_ACCESS_KEY="wrong-secret"), BUCKET),
    (dict(AWS_ACCESS_KEY_ID="AKIAUNKNOWN0000000000"), BUCKET),
    ({}, "no-such-bucket"),
])
def test_a_refused_upload_says_what_s3_answered(s3_env, tmp_path, monkeypatch, change, bucket):
    source = write_geotiff(tmp_path / "scene.tif", np.ones((1, 8, 8), np.float32))
    for name, value in change.items():
        monkeypatch.setenv(name, value)
    status, code = boto3_put_error(dict(os.environ), bucket, "out/refused.tif")
    with pytest.raises(RuntimeError, match=rf"^S3 upload failed: HTTP {status} \({code}\) from "
                                           rf"PUT of {bucket}/out/refused\.tif$") as failure:
        pixforge.open(source).algebra("B1").save_s3(f"s3://{bucket}/out/refused.tif")
    assert "wrong-secret" not in str(failure.value)


def test_an_unreachable_endpoint_and_a_bad_path_say_why(tmp_path, monkeypatch):
    source = write_geotiff(tmp_path / "scene.tif", np.ones((1, 8, 8), np.float32))
    monkeypatch.setenv("AWS_ENDPOINT_URL", f"http://127.0.0.1:{free_port()}")
    with pytest.raises(RuntimeError, match=r"^S3 upload failed: Couldn't connect to server"):
        pixforge.open(source).algebra("B1").save_s3("s3://bucket/out.tif")
    for target, why in [("/tmp/out.tif", "'/tmp/out.tif' is not an S3 location"),
                        ("s3://bucket", "'s3://bucket' names no object key")]:
        with pytest.raises(ValueError, match=f"^S3 upload failed: {why}"):
            pixforge.open(source).algebra("B1").save_s3(target)
    missing = str(tmp_path / "missing.tif")
    with pytest.raises(RuntimeError, match=f"^S3 upload failed: cannot read {missing}: "
                                           "No such file or directory$"):
        pixforge._io.upload_file(missing, "s3://bucket/out.tif")


def test_a_large_upload_goes_in_parts_and_arrives_whole(s3_env, tmp_path):
    payload = os.urandom(11 << 20)
    local = tmp_path / "big.bin"
    local.write_bytes(payload)
    pixforge._io.upload_file(str(local), f"s3://{BUCKET}/parts/big.bin", 5 << 20)
    got = s3_env.client.get_object(Bucket=BUCKET, Key="parts/big.bin")
    assert got["Body"].read() == payload
    assert got["ETag"].strip('"').endswith("-3")  # three parts, as S3 marks them
