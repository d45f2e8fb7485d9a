"""Chains run as Dask tasks beyond one process: zonal statistics merged from row
blocks, temporal stacks, S3 sources read by workers that sign with their own
credentials, and GeoTIFFs written block by block, each equal to the
single-process result; and what makes that so (row windows of saves and zone
partials, texture ranges measured once, blocks that read only their rows)."""
import json
import pickle
import re
import warnings
import zlib

import numpy as np
import pytest
import rasterio
import rasterio.features
import rasterio.warp

import pixforge
from conftest import UTM33, UTM_TRANSFORM, write_geotiff
from crafted_tiff import DEFLATE, tiff

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")

HEIGHT, WIDTH = 384, 512  # four Float32 bands: 3 MiB
WORKER_MEMORY = "2MiB"  # less than the raster


@pytest.fixture(scope="module")
def client(moto_s3):
    """Two worker processes, each allowed less memory than the raster: task results
    past the limit spill to disk. Pausing and restarting on the process's own size
    are off, as an interpreter alone is larger than the limit. The workers'
    environment holds the S3 credentials; the chains they get carry none."""
    settings = {"distributed.worker.memory.pause": False,
                "distributed.worker.memory.terminate": False}
    with dask.config.set(settings), \
            distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                     host="127.0.0.1", dashboard_address=None,
                                     memory_limit=WORKER_MEMORY,
                                     env=moto_s3.environment()) as cluster, \
            distributed.Client(cluster) as client:
        yield client


@pytest.fixture(scope="module")
def scene(tmp_path_factory):
    rng = np.random.default_rng(7)
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH].astype(np.float32)
    bands = np.stack([200 + 60 * np.sin(x / (9 + k)) * np.cos(y / 13) + rng.normal(0, 2, x.shape)
                      for k in range(4)]).astype(np.float32)
    bands[2, 100:120, 300:340] = -9999  # a hole for the masked chains
    path = write_geotiff(tmp_path_factory.mktemp("scene") / "scene.tif", bands, tiled=True,
                         block=(128, 128), compress="deflate", nodata=-9999)
    return path, bands


def assert_same_statistics(got, want, rtol):
    """Counts and extremes exactly, the sums' statistics to `rtol`."""
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert (g.zone_id, g.feature_id, g.properties, g.count) == \
               (w.zone_id, w.feature_id, w.properties, w.count)
        np.testing.assert_equal([g.min, g.max], [w.min, w.max])
        np.testing.assert_allclose([g.sum, g.mean, g.std_dev], [w.sum, w.mean, w.std_dev],
                                   rtol=rtol)


def lattice_zones(rng, count=200):
    """Jittered quadrilaterals on a 20 x 10 lattice over the raster, in lon/lat:
    every fifth stretched over its neighbours (the later zone wins there), every
    seventh with a hole, and the last off the raster."""
    features = []
    for k in range(count):
        row, col = divmod(k, 20)
        scale = 1.6 if k % 5 == 0 else 0.9
        w, h = WIDTH / 20 * scale, HEIGHT / 10 * scale
        x0, y0 = col * WIDTH / 20 - 3 + (10 * WIDTH if k == count - 1 else 0), row * HEIGHT / 10 - 3
        ring = [(x0, y0), (x0 + w, y0), (x0 + w, y0 + h), (x0, y0 + h)]
        ring = [(c + rng.uniform(-2, 2), r + rng.uniform(-2, 2)) for c, r in ring]
        rings = [ring + ring[:1]]
        if k % 7 == 3:
            cx, cy = x0 + w / 2, y0 + h / 2
            hole = [(cx - 4.3, cy - 3.1), (cx + 4.7, cy - 3.1), (cx + 4.7, cy + 3.9),
                    (cx - 4.3, cy + 3.9)]
            rings.append(hole + hole[:1])
        utm = {"type": "Polygon",
               "coordinates": [[tuple(UTM_TRANSFORM @ p) for p in r] for r in rings]}
        features.append({"type": "Feature", "id": f"z{k}", "properties": {"k": k},
                         "geometry": rasterio.warp.transform_geom(UTM33, "EPSG:4326", utm)})
    return {"type": "FeatureCollection", "features": features}


def test_zonal_statistics_of_200_zones_merge_from_row_blocks(client, scene):
    path, bands = scene
    zones = lattice_zones(np.random.default_rng(3))
    geojson = json.dumps(zones)
    chain = pixforge.open(path)
    run = dict(rows_per_block=41, band=2, crs="EPSG:4326")
    with distributed.get_task_stream(client) as tasks:
        on_cluster = pixforge.zonal_stats_dask(chain, geojson, **run)
    blocks = [t for t in tasks.data if dask.utils.key_split(t["key"]) == "zone_partials"]
    assert len(blocks) == -(-HEIGHT // 41) and {t["worker"] for t in blocks} == \
           set(client.scheduler_info()["workers"])
    again = pixforge.zonal_stats_dask(chain, geojson, **run)
    with dask.config.set(scheduler="threads"):
        threaded = pixforge.zonal_stats_dask(chain, geojson, **run)
    # Block partials do not depend on where or on how many threads they ran.
    for other in (again, threaded):
        assert_same_statistics(other, on_cluster, 0)
    assert_same_statistics(on_cluster, chain.zonal_stats(geojson, band=2, crs="EPSG:4326"), 1e-12)

    # GDAL's rasterisation of the same polygons (centres inside, holes out, later
    # shapes over earlier ones) and numpy's statistics of band 2.
    shapes = [(rasterio.warp.transform_geom("EPSG:4326", UTM33, f["geometry"]), k + 1)
              for k, f in enumerate(zones["features"])]
    ids = rasterio.features.rasterize(shapes, out_shape=(HEIGHT, WIDTH), transform=UTM_TRANSFORM,
                                      fill=0, dtype="int32")
    values = bands[1].astype(np.float64)
    assert on_cluster[-1].count == 0 and np.isnan(on_cluster[-1].mean)
    assert sum(z.count for z in on_cluster) == np.count_nonzero(ids)
    for zone in on_cluster[:-1]:
        inside = values[ids == zone.zone_id]
        assert zone.count == inside.size and zone.properties == {"k": zone.zone_id - 1}
        assert (zone.min, zone.max) == (inside.min(), inside.max())
        np.testing.assert_allclose([zone.sum, zone.mean, zone.std_dev],
                                   [inside.sum(), inside.mean(), inside.std()], rtol=1e-9)


def reductions(stack):
    """Three reductions in one pass where the stack offers them, else the trend."""
    try:
        return stack.temporal(["mean", "std", "trend"]), ["mean", "std", "trend"]
    except TypeError:
        return stack.temporal("trend"), ["trend"]


def test_a_temporal_stack_on_the_cluster(client, tmp_path):
    rng = np.random.default_rng(11)
    scenes = rng.uniform(0, 100, (4, 2, HEIGHT, WIDTH)).astype(np.float32)
    files = [write_geotiff(tmp_path / f"t{k}.tif", s, tiled=True, block=(64, 64))
             for k, s in enumerate(scenes)]
    chain, ops = reductions(pixforge.open_stack(files).algebra("B1 - B2"))
    got = pixforge.to_dask(chain, rows_per_block=50).compute()
    direct = chain.to_memory().data
    np.testing.assert_array_equal(got, direct)
    # numpy's reductions of the same differences over time.
    series = (scenes[:, 0] - scenes[:, 1]).astype(np.float64)
    times = np.arange(len(files), dtype=np.float64)
    slope = ((times - times.mean())[:, None, None] * (series - series.mean(0))).sum(0) / \
        ((times - times.mean()) ** 2).sum()
    oracle = {"mean": series.mean(0), "std": series.std(0), "trend": slope}
    expected = np.stack([oracle[op] for op in ops]) if len(ops) > 1 else oracle[ops[0]]
    np.testing.assert_allclose(got, expected, rtol=1e-4, atol=1e-3)


def deflate_scene(values, tile, poisoned_rows=None):
    """A Float32 DEFLATE-tiled TIFF of `values`; with `poisoned_rows` = (first,
    end), every tile outside those rows holds bytes no inflater accepts, at the
    same offsets, so reading one fails."""
    height, width = values.shape
    blocks = []
    for top in range(0, height, tile):
        for left in range(0, width, tile):
            block = np.zeros((tile, tile), np.float32)
            part = values[top:top + tile, left:left + tile]
            block[:part.shape[0], :part.shape[1]] = part
            data = zlib.compress(block.tobytes())
            if poisoned_rows and not (poisoned_rows[0] < top + tile and top < poisoned_rows[1]):
                data = b"\xff" * len(data)
            blocks.append(data)
    return tiff(width, height, blocks, tile=(tile, tile), bits=32, sample_format=3,
                compression=DEFLATE)


@pytest.mark.parametrize("case", ["temporal stack", "texture, automatic range"])
def test_each_block_reads_only_its_rows(tmp_path, case):
    rng = np.random.default_rng(5)
    scenes = rng.uniform(0, 50, (3, 96, 64)).astype(np.float32)
    files = [tmp_path / f"s{k}.tif" for k in range(len(scenes))]
    for file, values in zip(files, scenes):
        file.write_bytes(deflate_scene(values, 16))
    if case == "temporal stack":
        chain, halo = pixforge.open_stack([str(f) for f in files]).temporal("mean"), 0
    else:
        chain = pixforge.open(str(files[0])).texture(["contrast"], window=5, levels=8)
        halo = 5 // 2 + 1
    # The graph is built (and a texture's range measured) on the intact scenes;
    # each block then runs on scenes whose other rows cannot be read.
    array = pixforge.to_dask(chain, rows_per_block=24)
    whole = chain.to_memory().data
    for k, (y0, y1) in enumerate([(0, 24), (24, 48), (48, 72), (72, 96)]):
        for file, values in zip(files, scenes):
            file.write_bytes(deflate_scene(values, 16, (y0 - halo, y1 + halo)))
        block = array.blocks[k].compute(scheduler="sync")
        np.testing.assert_array_equal(block, whole[y0:y1], err_msg=f"{case}: block {k}")
    with pytest.raises(RuntimeError):  # the poisoned rows do fail a read
        chain.to_memory()


def test_workers_read_s3_with_their_own_credentials_and_write_the_result(client, s3_env, scene,
                                                                          tmp_path):
    path, _ = scene
    remote = s3_env.upload(path, "cluster/scene.tif")
    chain = pixforge.open(remote).algebra(["(B4 - B3) / (B4 + B3)", "B1"]).focal("mean", 1)
    assert s3_env.secret_access_key.encode() not in pickle.dumps(chain)
    out, reference = tmp_path / "ndvi.tif", tmp_path / "reference.tif"
    pixforge.save_dask(chain, out, rows_per_block=50)
    pixforge.open(path).algebra(["(B4 - B3) / (B4 + B3)", "B1"]).focal("mean", 1).save_local(
        reference)
    assert_same_file(out, reference)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["ndvi.tif", "reference.tif"]


def assert_same_file(got, want):
    with rasterio.open(got) as a, rasterio.open(want) as b:
        assert (a.count, a.width, a.height, a.dtypes) == (b.count, b.width, b.height, b.dtypes)
        assert a.transform == b.transform and a.crs == b.crs
        assert a.descriptions == b.descriptions
        np.testing.assert_equal(a.nodatavals, b.nodatavals)
        assert a.block_shapes == b.block_shapes and a.compression == b.compression
        np.testing.assert_array_equal(a.read(), b.read())


@pytest.mark.parametrize("case", ["texture, automatic range", "masked terrain",
                                  "reprojected, nodata -5"])
def test_a_cluster_written_geotiff_equals_save_local(client, scene, tmp_path, case):
    path, _ = scene
    chain = {
        "texture, automatic range": pixforge.open(path).algebra("B1 + B2").texture(
            ["contrast", "entropy"], window=5, levels=16),
        "masked terrain": pixforge.open(path, masked=True).terrain(["slope", "aspect"], band=3),
        "reprojected, nodata -5": pixforge.open(path).algebra("B2").reproject("EPSG:3857",
                                                                              nodata=-5),
    }[case]
    pixforge.save_dask(chain, tmp_path / "cluster.tif", rows_per_block=45)
    chain.save_local(tmp_path / "local.tif")
    assert_same_file(tmp_path / "cluster.tif", tmp_path / "local.tif")


def test_texture_ranges_are_measured_once_as_a_run_measures_them(scene, tmp_path):
    path, bands = scene
    sum_band = bands[0] + bands[1]
    base = pixforge.open(path)
    stats_path = write_geotiff(tmp_path / "stats.tif", bands[:1])
    with rasterio.open(stats_path, "r+") as f:  # stored statistics: a run takes them
        f.update_tags(1, STATISTICS_MINIMUM="-1000", STATISTICS_MAXIMUM="1000")
    first = base.algebra("B1 + B2").texture(["variance"], window=3, levels=8)
    cases = [  # chain, (val_min, val_max) of each texture step after resolving
        (first, [(sum_band.min(), sum_band.max())]),
        (base.texture(["asm"], window=3, levels=8, val_min=1, val_max=2), [(1, 2)]),
        (pixforge.open(stats_path).texture(["asm"], window=3, levels=8), [(-1000, 1000)]),
        (pixforge.open_stack([path, path]).algebra("B1 + B2").temporal("max").texture(
            ["asm"], window=3, levels=8), [(sum_band.min(), sum_band.max())]),
        (first.texture(["asm"], window=3, levels=8),
         [(sum_band.min(), sum_band.max()), tuple(np.float32(
             [first.to_memory().data.min(), first.to_memory().data.max()]))]),
    ]
    for chain, ranges in cases:
        resolved = chain.with_resolved_ranges()
        recorded = re.findall(r"val_min=([^,]+), val_max=([^,]+)", repr(resolved))
        assert [(float(a), float(b)) for a, b in recorded] == \
               [(float(a), float(b)) for a, b in ranges], repr(resolved)
        np.testing.assert_array_equal(resolved.to_memory().data, chain.to_memory().data)
    plain = base.algebra("B1")
    assert repr(plain.with_resolved_ranges()) == repr(plain)


def test_saved_row_windows_are_the_rows_with_their_own_origin(scene, tmp_path):
    path, _ = scene
    chain = pixforge.open(path, masked=True).algebra(["B1 / B3", "B2"])
    for k, (y0, y1) in enumerate([(0, 1), (17, 130), (HEIGHT - 5, HEIGHT)]):
        out = tmp_path / f"w{k}.tif"
        chain.save_local(out, rows=(y0, y1))
        with rasterio.open(out) as saved:
            assert saved.transform == UTM_TRANSFORM @ rasterio.Affine.translation(0, y0)
            assert saved.descriptions == ("B1 / B3", "B2") and np.isnan(saved.nodata)
            np.testing.assert_array_equal(saved.read(), chain.to_memory(rows=(y0, y1)).data)
    for rows in [(5, 5), (-1, 3), (10, HEIGHT + 1)]:
        with pytest.raises(ValueError, match=r"^save_local: rows \("):
            chain.save_local(tmp_path / "refused.tif", rows=rows)
    assert not (tmp_path / "refused.tif").exists()


def test_zone_partials_pickle_merge_in_order_and_keep_their_warnings(scene):
    path, _ = scene
    chain = pixforge.open(path)
    square = [[list(UTM_TRANSFORM @ p) for p in [(3.6, 2.6), (90.2, 2.6), (90.2, 300.2),
                                                  (3.6, 300.2), (3.6, 2.6)]]]
    geojson = json.dumps({"type": "MultiPolygon", "coordinates": [square, square]})
    parts = [pickle.loads(pickle.dumps(chain.zonal_partials(geojson, rows=rows)))
             for rows in [(0, 100), (100, 301), (301, HEIGHT)]]
    # Zone 2 covers zone 1 entirely: the later zone counts.
    assert [list(p.count) for p in parts] == [[0, 97 * 86], [0, 200 * 86], [0, 0]]
    merged = parts[0].merge(parts[1]).merge(parts[2])
    assert_same_statistics(merged.results(), chain.zonal_stats(geojson), 1e-12)
    with pytest.raises(ValueError, match="partials of 1 zones cannot join 2 zones"):
        merged.merge(chain.zonal_partials(json.dumps({"type": "Polygon", "coordinates": square}),
                                          rows=(0, 10)))
    with pytest.raises(ValueError, match="unknown statistic 'median'"):
        chain.zonal_partials(geojson, stats=["median"], rows=(0, 10))
    far = json.dumps({"type": "Polygon", "coordinates": [[[0, 0], [1, 0], [1, 1], [0, 0]]]})
    with dask.config.set(scheduler="threads"), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert pixforge.zonal_stats_dask(chain, far, rows_per_block=100)[0].count == 0
    assert [str(w.message).split(":")[:2] for w in caught] == \
           [["zonal_stats", " every polygon lies outside the raster"]]
