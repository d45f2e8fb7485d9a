"""Rasters in S3: the request signer against botocore, the range fetcher
against a local server whose faults we choose, and whole chains against moto's
S3 (authentication on) compared with the same file read locally."""
import datetime
import os
from unittest import mock
from urllib.parse import quote

import numpy as np
import pytest
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

import pixforge
from conftest import write_geotiff
from local_servers import BUCKET, RangeServer, free_port

EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"


def set_env(monkeypatch, **variables):
    for name in ("AWS_ENDPOINT_URL", "AWS_DEFAULT_REGION", "AWS_ACCESS_KEY_ID",
                 "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"):
        monkeypatch.delenv(name, raising=False)
    for name, value in variables.items():
        monkeypatch.setenv(name, value)


def botocore_authorization(url, when, key_id, secret, token, region):
    request = AWSRequest(method="GET", url=url,
                         headers={"X-Amz-Content-SHA256": EMPTY_SHA256})
    with mock.patch("botocore.auth.get_current_datetime", return_value=when):
        S3SigV4Auth(Credentials(key_id, secret, token), "s3", region).add_auth(request)
    # botocore puts a blank after each comma; the value is the same without.
    return request.headers["Authorization"].replace(", ", ",")


# --- the signer ------------------------------------------------------------

@pytest.mark.parametrize("key", ["scene.tif", "deep/nested/dir/scene.tif",
                                 "with space/plus+and%percent/ü.tif", "a~b_c-d.e/f=g&h.tif"])
@pytest.mark.parametrize("token", ["", "FQoGZXIvYXdzEJr//////////token+/="])
@pytest.mark.parametrize("endpoint", ["", "http://127.0.0.1:9000", "minio.example:9443"])
def test_signatures_match_botocore(monkeypatch, key, token, endpoint):
    env = dict(AWS_ACCESS_KEY_ID="AKIDEXAMPLE",
               AWS_SECRET_ACCESS_KEY="wJalrXUtnFEMI/K7MDENG+bPxRfiCY", AWS_DEFAULT_REGION="eu-west-3")
    if token:
        env["AWS_SESSION_TOKEN"] = token
    if endpoint:
        env["AWS_ENDPOINT_URL"] = endpoint
    set_env(monkeypatch, **env)
    when = datetime.datetime(2026, 12, 15, 9, 30, 5)
    unix = int(when.replace(tzinfo=datetime.timezone.utc).timestamp())
    url, headers = pixforge._io.sign_s3_request(f"s3://{BUCKET}/{key}", unix)

    encoded = quote(key, safe="/~")
    if not endpoint:
        assert url == f"https://{BUCKET}.s3.eu-west-3.amazonaws.com/{encoded}"
    elif endpoint.startswith("http://"):
        assert url == f"{endpoint}/{BUCKET}/{encoded}"  # path style on the user's endpoint
    else:
        assert url == f"https://{endpoint}/{BUCKET}/{encoded}"  # no scheme: https
    fields = dict(line.split(": ", 1) for line in headers)
    assert fields["x-amz-date"] == "20261215T093005Z"
    assert fields["x-amz-content-sha256"] == EMPTY_SHA256
    assert fields.get("x-amz-security-token") == (token or None)
    assert fields["Authorization"] == botocore_authorization(
        url, when, env["AWS_ACCESS_KEY_ID"], env["AWS_SECRET_ACCESS_KEY"], token or None,
        "eu-west-3")
    # The secret itself is never sent.
    assert all(env["AWS_SECRET_ACCESS_KEY"] not in line for line in headers)


def test_requests_without_an_access_key_go_unsigned(monkeypatch):
    set_env(monkeypatch, AWS_SECRET_ACCESS_KEY="secret", AWS_SESSION_TOKEN="token")
    url, headers = pixforge._io.sign_s3_request("/vsis3/bucket/a/b.tif", 0)
    assert url == "https://s3.us-east-1.amazonaws.com/bucket/a/b.tif" and headers == []


def test_each_second_has_its_own_signature(monkeypatch):
    set_env(monkeypatch, AWS_ACCESS_KEY_ID="AKID", AWS_SECRET_ACCESS_KEY="secret")
    first = pixforge._io.sign_s3_request("s3://bucket/key", 1_800_000_000)[1]
    second = pixforge._io.sign_s3_request("s3://bucket/key", 1_800_000_001)[1]
    assert first[0] != second[0] and first[1] != second[1]


# --- the range fetcher -----------------------------------------------------

@pytest.mark.parametrize("ranges, groups", [
    # adjacent blocks: one request for both
    ([(0, 1000), (1000, 1000)], [(0, 2000, [0, 1])]),
    # a gap of exactly 128 KiB still merges; one byte more does not
    ([(0, 1000), (132_072, 100)], [(0, 132_172, [0, 1])]),
    ([(0, 1000), (132_073, 100)], [(0, 1000, [0]), (132_073, 132_173, [1])]),
    # a block inside an earlier one joins without extending it; order does not matter
    ([(5000, 10), (0, 8000), (100, 50)], [(0, 8000, [1, 2, 0])]),
    # sparse blocks (nothing stored) join no group
    ([(0, 0), (4096, 10)], [(4096, 4106, [1])]),
    # a merged range stops growing at 64 MiB
    ([(0, 40 << 20), (40 << 20, 40 << 20)], [(0, 40 << 20, [0]), (40 << 20, 80 << 20, [1])]),
])
def test_neighbouring_blocks_merge_into_ranges(ranges, groups):
    assert pixforge._io.merge_block_ranges(ranges) == groups


@pytest.fixture
def range_server(monkeypatch):
    payload = np.random.default_rng(7).integers(0, 256, 3_000_000, dtype=np.uint8).tobytes()
    server = RangeServer(payload)
    set_env(monkeypatch, AWS_ENDPOINT_URL=server.endpoint)
    yield server
    server.stop()


def fetch(ranges):
    return pixforge._io.fetch_block_ranges("s3://bucket/object.tif", ranges)


def test_fetcher_merges_and_hands_every_block_its_bytes(range_server):
    ranges = [(2_000_000, 300), (10, 500), (600, 400), (2_000_400, 1000), (500_000, 7)]
    results = fetch(ranges)
    for (offset, count), (status, http, error, data) in zip(ranges, results):
        assert (status, http, error) == (0, 206, "")
        assert data == range_server.payload[offset:offset + count]
    assert sorted(range_server.requests) == sorted(
        ["bytes=10-999", "bytes=500000-500006", "bytes=2000000-2001399"])


def test_fetcher_runs_the_ranges_in_parallel(range_server):
    range_server.delay = 0.3
    fetch([(i * 200_000, 100) for i in range(6)])
    assert len(range_server.requests) == 6
    assert range_server.most_in_flight > 1


@pytest.mark.parametrize("faults, status, requests", [
    (["503", "drop"], 0, 3),                   # transient failures are retried
    (["whole"], 0, 1),                         # 200 with the whole object: bytes by offset
    (["503"] * 10, 1, 4),                      # a server that keeps failing: the retries end
    (["drop"] * 10, 1, 4),                     # a server that drops every connection
])
@pytest.mark.parametrize("offset", [1234, 2_500_000])
def test_fetcher_retries_transient_failures_a_bounded_number_of_times(range_server, faults,
                                                                      status, requests, offset):
    range_server.faults = list(faults)
    (got, http, error, data), = fetch([(offset, 5000)])
    assert got == status and len(range_server.requests) == requests
    if status == 0:
        assert data == range_server.payload[offset:offset + 5000] and error == ""
    else:
        assert data == b"" and error
        if faults[0] == "503":
            assert http == 503 and "HTTP 503" in error


def test_fetcher_fails_cleanly_on_an_unreachable_host(monkeypatch):
    set_env(monkeypatch, AWS_ENDPOINT_URL=f"http://127.0.0.1:{free_port()}")
    results = fetch([(0, 10), (10, 10)])
    assert all(status == 1 and data == b"" and "connect" in error.lower()
               for status, _, error, data in results)


# --- chains over S3 objects (moto, authentication on) ------------------------

LAYOUTS = [
    # dtype, compress, predictor, tiled, interleave
    ("uint16", "deflate", 2, True, "band"),
    ("uint16", "zstd", 2, False, "pixel"),
    ("float32", "deflate", 3, True, "pixel"),
    ("float32", "zstd", 3, False, "band"),
    ("int16", "packbits", None, True, "band"),
    ("uint8", None, None, False, "pixel"),
    ("float64", "deflate", 3, True, "band"),
    ("int32", "deflate", 2, False, "band"),
    ("uint32", "zstd", None, True, "pixel"),
    ("uint16", "lzw", 2, True, "band"),  # not decoded directly: read through GDAL
]


def layout_pixels(dtype, rng):
    info = np.iinfo(dtype) if np.dtype(dtype).kind in "iu" else None
    low, high = (info.min, info.max) if info else (-1e5, 1e5)
    return rng.uniform(max(low, -3e4), min(high, 6e4), size=(3, 75, 101)).astype(dtype)


def assert_s3_reads_equal_local(s3_env, local, name, *, through_gdal=False):
    remote = s3_env.upload(local, name)
    want = pixforge.open(local).algebra("B3 - 2 * B1").to_memory().data
    for path in (remote, remote.replace("s3://", "/vsis3/")):
        before = pixforge._io.http_request_count()
        got = pixforge.open(path).algebra("B3 - 2 * B1").to_memory().data
        np.testing.assert_array_equal(got, want)
        assert (pixforge._io.http_request_count() == before) == through_gdal
    warped = dict(target_crs="EPSG:4326", resampling="bilinear")
    np.testing.assert_array_equal(
        pixforge.open(remote).reproject(**warped).algebra("B2").to_memory().data,
        pixforge.open(local).reproject(**warped).algebra("B2").to_memory().data)


@pytest.mark.parametrize("dtype, compress, predictor, tiled, interleave", LAYOUTS)
def test_s3_reads_equal_local_reads(s3_env, tmp_path, rng, dtype, compress, predictor, tiled,
                                    interleave):
    pixels = layout_pixels(dtype, rng)
    local = write_geotiff(tmp_path / "scene.tif", pixels, tiled=tiled, block=(32, 32),
                          rows_per_strip=None if tiled else 8, compress=compress,
                          predictor=predictor, interleave=interleave)
    np.testing.assert_array_equal(  # the local read itself is right
        pixforge.open(local).algebra("B3 - 2 * B1").to_memory().data,
        pixels[2].astype(np.float32) - 2 * pixels[0].astype(np.float32))
    assert_s3_reads_equal_local(
        s3_env, local, f"layouts/{dtype}-{compress}-{predictor}-{tiled}-{interleave}.tif",
        through_gdal=compress == "lzw")  # LZW is not decoded directly: GDAL's /vsis3/ reads it


def test_a_single_column_of_tiles_reads_as_strips(s3_env, tmp_path, rng):
    # Tiles as wide as the raster are addressed as strips, but the last one is
    # stored full height, unlike a strip.
    pixels = rng.uniform(0, 1000, size=(3, 75, 96)).astype(np.float32)
    local = write_geotiff(tmp_path / "column.tif", pixels, tiled=True, block=(96, 32),
                          compress="deflate")
    assert pixforge.describe(local)["tiled"] is False
    assert_s3_reads_equal_local(s3_env, local, "layouts/single-column.tif")


def test_wrong_credentials_fail_with_the_status_and_keep_the_secret(s3_env, tmp_path, rng,
                                                                    monkeypatch):
    local = write_geotiff(tmp_path / "scene.tif", layout_pixels("uint16", rng), tiled=True,
                          block=(32, 32), compress="deflate")
    remote = s3_env.upload(local, "secret/scene.tif")
    wrong = "Wr0ngSecretThatMustNotLeak"
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", wrong)
    with pytest.raises(RuntimeError, match="Cannot open: s3://.*403") as failure:
        pixforge.open(remote).algebra("B1").to_memory()
    assert wrong not in str(failure.value)
    # The block reader's own requests name the status too.
    (status, http, error, data), = pixforge._io.fetch_block_ranges(remote, [(0, 100)])
    assert (status, http, data) == (1, 403, b"") and "HTTP 403 (SignatureDoesNotMatch)" in error
    assert wrong not in error


@pytest.mark.parametrize("damage, message", [
    ("refuse", r"^Cannot read rows 0 to 74 of s3://bucket/scene.tif: block \d+ could not be "
               r"read: HTTP 403$"),
    ("corrupt", r"^Cannot read rows 0 to 74 of s3://bucket/scene.tif: block \d+ cannot be "
                r"decoded: "),
])
def test_a_failed_block_is_an_error_not_zeros(tmp_path, rng, monkeypatch, damage, message):
    local = write_geotiff(tmp_path / "scene.tif", layout_pixels("float32", rng), tiled=True,
                          block=(32, 32), compress="deflate")
    server = RangeServer(open(local, "rb").read())
    try:
        # A public object: GDAL's probe is told to go unsigned, as users do.
        set_env(monkeypatch, AWS_ENDPOINT_URL=server.endpoint, AWS_NO_SIGN_REQUEST="YES")
        # GDAL's probe reads the file as it is; the block reads do not.
        if damage == "refuse":
            server.refuse_blocks = 403
        else:
            server.garble_blocks = True
        with pytest.raises(RuntimeError, match=message):
            pixforge.open("s3://bucket/scene.tif").algebra("B1").to_memory()
    finally:
        server.stop()


def test_save_s3_uploads_a_result_that_reads_back_equal(s3_env, tmp_path, rng, capfd):
    pixels = layout_pixels("float32", rng)
    local = write_geotiff(tmp_path / "scene.tif", pixels)
    for target in (f"s3://{BUCKET}/out/a.tif", f"/vsis3/{BUCKET}/out/b.tif"):
        pixforge.open(local).algebra("B1 * 2 + B2").save_s3(target, verbose=True)
        back = pixforge.open(target).algebra("B1").to_memory().data
        np.testing.assert_array_equal(back, pixels[0] * 2 + pixels[1])
        printed = capfd.readouterr().out
        assert f"[save_s3] Uploading {os.environ.get('TMPDIR', '/tmp')}" in printed
        assert f"\u2192 {target}\n" in printed
    assert not list(tmp_path.parent.glob("pixforge_s3_*")) and not _temporaries()


def _temporaries():
    return [n for n in os.listdir(os.environ.get("TMPDIR", "/tmp")) if n.startswith("pixforge_s3_")]


@pytest.mark.parametrize("target", ["/tmp/not-s3.tif", "S3://bucket/upper.tif",
                                    "https://bucket.s3.amazonaws.com/x.tif"])
def test_save_s3_refuses_other_paths_and_leaves_no_temporary(tmp_path, rng, target):
    local = write_geotiff(tmp_path / "scene.tif", layout_pixels("float32", rng))
    before = set(_temporaries())
    with pytest.raises(ValueError) as failure:
        pixforge.open(local).algebra("B1").save_s3(target)
    assert str(failure.value) == (f"S3 upload failed: '{target}' is not an S3 location; give "
                                  "s3://bucket/key or /vsis3/bucket/key")
    assert set(_temporaries()) == before and not os.path.exists(target)


def test_a_failed_upload_leaves_no_temporary(s3_env, tmp_path, rng, monkeypatch):
    local = write_geotiff(tmp_path / "scene.tif", layout_pixels("float32", rng))
    before = set(_temporaries())
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "wrong")
    with pytest.raises(RuntimeError) as failure:
        pixforge.open(local).algebra("B1").save_s3(f"s3://{BUCKET}/rejected.tif")
    assert str(failure.value) == (f"S3 upload failed: HTTP 403 (SignatureDoesNotMatch) from PUT "
                                  f"of {BUCKET}/rejected.tif")
    assert set(_temporaries()) == before
