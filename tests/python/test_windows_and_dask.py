"""Row windows of any chain, and the chain as a Dask array and an xarray."""
import json

import numpy as np
import pytest

import pixforge
from conftest import UTM_TRANSFORM, write_geotiff


@pytest.fixture
def scene(tmp_path, rng):
    y, x = np.mgrid[0:150, 0:90].astype(np.float32)
    bands = np.stack([300 + 40 * np.sin(x / 7) * np.cos(y / 5) + rng.normal(0, 1, x.shape)
                      for _ in range(4)]).astype(np.float32)
    return write_geotiff(tmp_path / "scene.tif", bands, tiled=True, block=(32, 32)), bands


def chains(path):
    field = {"type": "Polygon", "coordinates": [[list(UTM_TRANSFORM @ (c, r)) for c, r in
                                                 [(5.2, 8.1), (80.3, 20.9), (60.7, 140.2),
                                                  (3.3, 120.5), (5.2, 8.1)]]]}
    base = pixforge.open(path)
    return {
        "algebra": base.algebra("(B4 - B3) / (B4 + B3)"),
        "clip": base.algebra("B1").clip(json.dumps(field)),
        "focal": base.algebra("B2 * 2").focal("median", 3),
        "terrain": base.terrain(["slope", "hillshade"]),
        "texture": base.algebra("B1").texture(window=5, levels=8),
        "reproject": base.reproject("EPSG:4326", resampling="bilinear").algebra("B1 + B2"),
        "reprojected focal": base.reproject("EPSG:3857").focal("max", 2),
    }


def test_windows_of_odd_sizes_reassemble_bit_for_bit(scene):
    path, _ = scene
    for name, chain in chains(path).items():
        whole = chain.to_memory().data
        height = whole.shape[-2]
        edges = [0, 1, 14, 15, 57, 99, height - 3, height]
        parts = [chain.to_memory(rows=(a, b)).data for a, b in zip(edges, edges[1:])]
        np.testing.assert_array_equal(np.concatenate(parts, axis=-2), whole, err_msg=name)


def test_bad_windows_are_refused(scene):
    chain = pixforge.open(scene[0]).algebra("B1")
    for rows in [(5, 5), (-1, 3), (10, 151), (20, 10)]:
        with pytest.raises(ValueError, match=r"^to_memory: rows \("):
            chain.to_memory(rows=rows)


def test_chains_pickle_with_every_record(scene, tmp_path):
    import pickle
    path, _ = scene
    for name, chain in chains(path).items():
        again = pickle.loads(pickle.dumps(chain))
        np.testing.assert_array_equal(again.to_memory(rows=(10, 30)).data,
                                      chain.to_memory(rows=(10, 30)).data, err_msg=name)
    temporal = pixforge.open_stack([path, path]).algebra("B1 * 2").temporal("mean").focal()
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(temporal)).to_memory().data,
                                  temporal.to_memory().data)


def test_dask_arrays_equal_the_direct_result(scene):
    dask = pytest.importorskip("dask")
    path, _ = scene
    for name, chain in chains(path).items():
        array = pixforge.to_dask(chain, rows_per_block=37)
        assert array.dtype == np.float32 and array.numblocks[-2] == -(-array.shape[-2] // 37)
        with dask.config.set(scheduler="threads"):
            np.testing.assert_array_equal(array.compute(), chain.to_memory().data,
                                          err_msg=name)


def test_a_local_cluster_computes_what_one_process_does(tmp_path, rng):
    distributed = pytest.importorskip("distributed")
    # 4 x 4096 x 6144 Float32 (384 MiB): more than either worker may hold.
    bands = rng.uniform(100, 5000, (4, 4096, 6144)).astype(np.float32)
    path = write_geotiff(tmp_path / "big.tif", bands, tiled=True, block=(512, 512))
    del bands
    base = pixforge.open(path)
    jobs = {"ndvi": base.algebra("(B4 - B3) / (B4 + B3)"),
            "focal": base.algebra("B1").focal("mean", 2),
            "reproject": base.reproject("EPSG:4326", resampling="nearest").algebra("B2")}
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None,
                                  memory_limit="320MiB") as cluster, \
            distributed.Client(cluster) as client:
        for name, chain in jobs.items():
            array = pixforge.to_dask(chain, rows_per_block=128)
            total = client.compute(array.astype(np.float64).sum()).result()
            window = client.compute(array[1000:1300, 200:900]).result()
            direct = chain.to_memory(rows=(1000, 1300)).data[:, 200:900]
            np.testing.assert_array_equal(window, direct, err_msg=name)
            assert total == pytest.approx(chain.to_memory().data.astype(np.float64).sum(),
                                          rel=1e-12), name


def test_xarray_round_trips_through_rioxarray(scene, tmp_path):
    rioxarray = pytest.importorskip("rioxarray")
    import rasterio
    path, _ = scene
    chain = pixforge.open(path).terrain(["slope", "aspect"])
    for lazy in (False, True):
        array = chain.to_xarray(lazy=lazy)
        assert array.dims == ("band", "y", "x") and array.shape == (2, 150, 90)
        out = tmp_path / f"x{lazy}.tif"
        array.rio.to_raster(out)
        with rasterio.open(out) as saved:
            info = chain.get_info()
            assert list(saved.transform.to_gdal()) == pytest.approx(info["geotransform"])
            assert saved.crs == rasterio.crs.CRS.from_wkt(info["crs"])
            np.testing.assert_array_equal(saved.read(), chain.to_memory().data)


def test_xarray_carries_name_nodata_and_band_names(scene):
    pytest.importorskip("rioxarray")
    path, _ = scene
    masked = pixforge.open(path, masked=True).algebra(["B1 * 2", "B2 - B1"])
    array = masked.to_xarray(name="pair")
    assert array.name == "pair"
    assert list(array["band"].values) == ["B1 * 2", "B2 - B1"]
    assert np.isnan(array.rio.nodata) and np.isnan(array.attrs["_FillValue"])
    # A final reprojection's outside value is the nodata; one band keeps its band
    # dimension when asked, as rioxarray's reads do.
    warped = pixforge.open(path).algebra("B1").reproject("EPSG:4326", nodata=-5)
    squeezed, kept = warped.to_xarray(), warped.to_xarray(squeeze=False)
    assert squeezed.dims == ("y", "x") and kept.dims == ("band", "y", "x")
    assert kept.shape[0] == 1 and list(kept["band"].values) == ["B1"]
    assert squeezed.name == "band_data" and kept.rio.nodata == -5
    np.testing.assert_array_equal(kept.values[0], squeezed.values)
    assert "_FillValue" not in pixforge.open(path).to_xarray().attrs
