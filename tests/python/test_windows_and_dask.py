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
