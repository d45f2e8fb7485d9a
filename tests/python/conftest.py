"""Small GeoTIFF fixtures written with rasterio, an independent reader/writer."""
import numpy as np
import pytest
import rasterio
from rasterio.crs import CRS
from rasterio.transform import Affine

UTM33 = CRS.from_epsg(32633)
UTM_TRANSFORM = Affine(30.0, 0.0, 500000.0, 0.0, -30.0, 4649776.0)


def write_geotiff(path, bands, *, crs=UTM33, transform=UTM_TRANSFORM, tiled=False,
                  block=(256, 256), rows_per_strip=None, compress=None, interleave="band",
                  predictor=None, nodata=None):
    """Write `bands` (band-first array, or one 2-D band) and return the path as str."""
    bands = np.asarray(bands)
    if bands.ndim == 2:
        bands = bands[np.newaxis]
    count, height, width = bands.shape
    profile = dict(driver="GTiff", width=width, height=height, count=count,
                   dtype=bands.dtype, transform=transform, interleave=interleave)
    if crs is not None:
        profile["crs"] = crs
    if tiled:
        profile.update(tiled=True, blockxsize=block[0], blockysize=block[1])
    elif rows_per_strip:
        profile["blockysize"] = rows_per_strip
    if compress:
        profile["compress"] = compress
    if predictor:
        profile["predictor"] = predictor
    if nodata is not None:
        profile["nodata"] = nodata
    with rasterio.open(path, "w", **profile) as dst:
        dst.write(bands)
    return str(path)


@pytest.fixture
def rng():
    return np.random.default_rng(1234)


@pytest.fixture
def four_band(tmp_path, rng):
    """A 4-band UTM raster (60 x 50) with values in 1..1000 and its pixels."""
    pixels = rng.uniform(1, 1000, size=(4, 50, 60)).astype(np.float32)
    return write_geotiff(tmp_path / "four.tif", pixels), pixels


@pytest.fixture(scope="session")
def moto_s3():
    """moto's S3 on 127.0.0.1 with authentication on, for the whole session."""
    from local_servers import MotoS3
    server = MotoS3()
    yield server
    server.stop()


@pytest.fixture
def s3_env(moto_s3, monkeypatch):
    """The environment of a user pointed at the local S3 server."""
    for name in ("AWS_SESSION_TOKEN", "AWS_PROFILE"):
        monkeypatch.delenv(name, raising=False)
    for name, value in moto_s3.environment().items():
        monkeypatch.setenv(name, value)
    return moto_s3
