"""A chain's records: every field of every step survives pickling and shows in
repr, and an unpickled chain computes what the original does."""
import json
import pickle

import numpy as np
import pytest

import pixforge
from conftest import UTM_TRANSFORM, write_geotiff

FIELD = json.dumps({"type": "Polygon", "coordinates": [[
    list(UTM_TRANSFORM @ (c, r)) for c, r in [(3.3, 2.2), (55.5, 4.1), (50.2, 47.7), (6.1, 40.9),
                                              (3.3, 2.2)]]]})

# Each step with every argument away from its default, and the fields it records.
STEPS = {
    "algebra": (lambda c: c.algebra(["B1 * 2", "B4 - B2", "B3"]),
                {"expressions": ["B1 * 2", "B4 - B2", "B3"]}),
    "clip": (lambda c: c.clip(FIELD, crs="EPSG:32633"), {"geojson": FIELD, "crs": "EPSG:32633"}),
    "reproject": (lambda c: c.reproject("EPSG:32632", res_x=35.0, res_y=40.0,
                                        resampling="nearest", nodata=-1.5),
                  {"target_crs": "EPSG:32632", "res_x": 35.0, "res_y": 40.0, "resampling": 0,
                   "nodata": -1.5, "has_extent": False, "te_xmin": 0.0, "te_ymin": 0.0,
                   "te_xmax": 0.0, "te_ymax": 0.0}),
    "focal": (lambda c: c.focal("max", 2, "circle", clamp_border=False),
              {"stat": 3, "radius": 2, "shape": 1, "clamp_border": False}),
    "terrain": (lambda c: c.terrain(["aspect", "slope"], unit="percent", sun_azimuth=100.0,
                                    sun_altitude=30.0, method="zevenbergen", band=2),
                {"metrics": ["aspect", "slope"], "unit": "percent", "sun_azimuth": 100.0,
                 "sun_altitude": 30.0, "method": "zevenbergen", "band": 2}),
    "texture": (lambda c: c.texture(["entropy", "contrast"], window=5, levels=16,
                                    direction_mode="separate", log_scale=True, val_min=1.0,
                                    val_max=9.0, band=2),
                {"features": ["entropy", "contrast"], "window": 5, "levels": 16,
                 "average": False, "log_scale": True, "val_min": 1.0, "val_max": 9.0,
                 "output_bands": 8, "band": 2}),
}


@pytest.fixture(scope="module")
def scene(tmp_path_factory):
    rng = np.random.default_rng(7)
    pixels = rng.uniform(1, 500, (4, 50, 60)).astype(np.float32)
    pixels[1, 10:14, 20:25] = -7  # nodata, for the masked chains
    return write_geotiff(tmp_path_factory.mktemp("records") / "s.tif", pixels, nodata=-7)


def build(base, names):
    for name in names:
        base = STEPS[name][0](base)
    return base


@pytest.mark.parametrize("name", STEPS)
@pytest.mark.parametrize("masked", [False, True])
def test_every_field_of_every_step_survives_pickling(scene, name, masked):
    chain = STEPS[name][0](pixforge.open(scene, masked=masked))
    path, masked_state, steps, stack = chain.__getstate__()
    assert (path, masked_state, stack) == (scene, masked, None)
    [(kind, fields)] = steps
    assert kind == name and set(fields) == set(STEPS[name][1])
    for field, value in STEPS[name][1].items():
        assert fields[field] == pytest.approx(value) if isinstance(value, float) else \
            fields[field] == value, field
    again = pickle.loads(pickle.dumps(chain))
    assert again.__getstate__() == chain.__getstate__()
    # repr is the call that built the chain: evaluated, it builds the same chain.
    text = repr(chain)
    assert text.startswith(f"pixforge.open({scene!r}{', masked=True' if masked else ''}).{name}(")
    assert eval(text, {"pixforge": pixforge}).__getstate__() == chain.__getstate__()
    assert "output_bands" not in text and "has_extent" not in text


def test_a_stack_reduction_pickles_with_its_scene_steps(scene):
    stack = (pixforge.open_stack([scene, scene, scene], masked=True)
             .algebra(["B1 - B2", "B3"]).clip(FIELD)
             .temporal("trend", t0=1, t1=2, time_values=[2001.0, 2003.0, 2010.0]))
    chain = stack.focal("min")
    _, masked, steps, (fields, scene_steps) = chain.__getstate__()
    assert masked is True and [kind for kind, _ in steps] == ["focal"]
    assert fields == {"files": [scene] * 3, "op": "trend", "t0": 1, "t1": 2,
                      "time_values": [2001.0, 2003.0, 2010.0]}
    assert [kind for kind, _ in scene_steps] == ["algebra", "clip"]
    again = pickle.loads(pickle.dumps(chain))
    assert again.__getstate__() == chain.__getstate__()
    np.testing.assert_array_equal(again.to_memory().data, chain.to_memory().data)
    assert repr(chain).startswith(f"pixforge.open_stack({[scene] * 3!r}, masked=True).algebra(")


@pytest.mark.parametrize("names", [
    ["algebra", "clip", "reproject", "focal", "terrain"],
    ["clip", "focal", "texture"],
])
@pytest.mark.parametrize("masked", [False, True])
def test_an_unpickled_chain_computes_the_same(scene, names, masked):
    chain = build(pixforge.open(scene, masked=masked), names)
    want = chain.to_memory().data
    got = pickle.loads(pickle.dumps(chain)).to_memory().data
    assert np.isfinite(got).any()
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("damage, message", [
    (lambda s: (s[0], s[1], [("blur", {})], s[3]),
     r"^unknown step 'blur' \(steps: algebra, clip, reproject, focal, terrain, texture\)$"),
    (lambda s: (s[0], s[1], [("focal", {"stat": 0, "radius": 1, "shape": 0})], s[3]),
     r"^pickled focal step lacks its field 'clamp_border'$"),
    (lambda s: s[:3], r"^not a pickled pixforge Chain$"),
])
def test_damaged_records_are_refused_naming_what_is_wrong(scene, damage, message):
    state = pixforge.open(scene).focal().__getstate__()
    chain = pixforge.Chain.__new__(pixforge.Chain)  # what unpickling makes, before its state
    with pytest.raises(ValueError, match=message):
        chain.__setstate__(damage(state))
