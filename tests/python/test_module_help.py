"""What help() and repr() tell a user: every public call documented, results
that say what they hold."""
import inspect
import json

import numpy as np
import pytest

import pixforge
from conftest import UTM_TRANSFORM, write_geotiff

CLASSES = [pixforge.Chain, pixforge.StackChain, pixforge.RasterResult, pixforge.ZoneResult,
           pixforge.ChunkQueue]


def _documented(obj):
    """The docstring without pybind11's signature line."""
    lines = (inspect.getdoc(obj) or "").splitlines()
    if lines and "(" in lines[0] and "->" in lines[0]:
        lines = lines[1:]
    return "\n".join(lines).strip()


def test_every_public_call_has_a_docstring():
    assert "chain" in pixforge.__doc__ and "save_local" in pixforge.__doc__
    missing = [name for name in dir(pixforge) if not name.startswith("_")
               and callable(getattr(pixforge, name)) and not _documented(getattr(pixforge, name))]
    for cls in CLASSES:
        for name, member in vars(cls).items():
            if name.startswith("_") or name in ("__iter__", "__next__"):
                continue
            if not _documented(member):
                missing.append(f"{cls.__name__}.{name}")
    assert missing == []
    assert pixforge.__version__.count(".") == 2 and pixforge.gdal_version


def test_results_say_what_they_hold(tmp_path, rng):
    pixels = rng.uniform(0, 9, (2, 20, 30)).astype(np.float32)
    path = write_geotiff(tmp_path / "in.tif", pixels)
    result = pixforge.open(path, masked=True).algebra(["B1", "B2 * 2"]).to_memory()
    assert repr(result) == ("<RasterResult 2 bands ['B1', 'B2 * 2'] of 30 x 20 float32, "
                            "crs 32633, nodata nan>")
    square = [list(UTM_TRANSFORM @ (c, r)) for c, r in [(0, 0), (4, 0), (4, 3), (0, 3), (0, 0)]]
    zone = pixforge.open(path).zonal_stats(json.dumps({"type": "Feature", "id": "a",
        "properties": {}, "geometry": {"type": "Polygon", "coordinates": [square]}}))[0]
    block = pixels[0, :3, :4].astype(np.float64)
    head, _, numbers = repr(zone).rstrip(">").partition(": ")
    assert head == "<ZoneResult zone 1 feature_id 'a'"
    shown = dict(item.split(" ") for item in numbers.split(", "))
    assert shown["count"] == "12"
    for name, want in [("sum", block.sum()), ("mean", block.mean()), ("min", block.min()),
                       ("max", block.max()), ("std_dev", block.std())]:
        assert float(shown[name]) == pytest.approx(want, rel=1e-12), name


@pytest.mark.parametrize("call", ["save_local", "zonal_stats", "to_memory", "reproject"])
def test_chain_methods_document_their_arguments(call):
    text = _documented(getattr(pixforge.Chain, call))
    assert len(text) > 80, text
