"""The algebra expression language end to end: every operator and function
against numpy in float32, the division rule, how missing pixels flow through a
masked chain, and the messages for malformed expressions."""
import re

import numpy as np
import pytest

import pixforge
from conftest import write_geotiff

F = np.float32
TINY = F(1e-6)  # what a divisor that is exactly zero is replaced by


def run(path, expression, **open_args):
    return pixforge.open(path, **open_args).algebra(expression).to_memory().data


def divisor(b):
    """The divisor the engine uses: b, or 1e-6 where b is exactly zero."""
    return np.where(b == 0, TINY, b).astype(F)


@pytest.fixture
def scene(tmp_path):
    """Three 6 x 8 bands: B1 signed with zeros, B2 small values with zeros, B3 = B1
    with NaN holes."""
    rng = np.random.default_rng(11)
    b1 = rng.choice(F([-7.5, -3.5, -1, -0.5, 0, 0.25, 0.5, 1, 2, 3, 7.5, 60]), size=(6, 8))
    b2 = rng.choice(F([-2, -1, 0, 0.5, 1, 3]), size=(6, 8))
    b3 = b1.copy()
    b3[rng.random((6, 8)) < 0.25] = np.nan
    pixels = np.stack([b1, b2, b3]).astype(F)
    return write_geotiff(tmp_path / "scene.tif", pixels), pixels


def every_op_cases(b1, b2, b3):
    """(expression, numpy float32 oracle) for every operator and function."""
    two, three = F(2), F(3)
    return [
        # arithmetic
        ("B1 + B2", b1 + b2),
        ("B1 - B2 - 1", b1 - b2 - F(1)),
        ("B1 * B2", b1 * b2),
        ("B1 / B2", b1 / divisor(b2)),
        ("B1 % B2", np.fmod(b1, b2)),  # C's fmod: the sign of B1, NaN for % 0
        ("B1 % -3", np.fmod(b1, -three)),
        ("B1 / B2 % 2", np.fmod(b1 / divisor(b2), two)),
        # powers: right-associative, tighter than unary minus
        ("B1 ** 2", b1 ** two),
        ("B2 ** B1", np.power(b2, b1)),
        ("B1 ** 0.5", np.power(b1, F(0.5))),
        ("2 ** 3 ** 2", np.full_like(b1, 512)),
        ("-2 ** 2", np.full_like(b1, -4)),
        ("-B1 ** 2", -(b1 ** two)),
        ("2 ** -B2", np.power(two, -b2)),
        # unary minus and negative literals
        ("-B1", -b1),
        ("B1 * -1", b1 * F(-1)),
        ("-B1 + 2", -b1 + two),
        ("2 - -3", np.full_like(b1, 5)),
        ("-(B1)", -b1),
        ("B1--B2", b1 + b2),
        # comparisons, 1 or 0
        ("B1 > B2", (b1 > b2).astype(F)),
        ("B1 < B2", (b1 < b2).astype(F)),
        ("B1 >= B2", (b1 >= b2).astype(F)),
        ("B1 <= B2", (b1 <= b2).astype(F)),
        ("B1 == B2", (b1 == b2).astype(F)),
        ("B1 != B2", (b1 != b2).astype(F)),
        ("B3 > 0", (b3 > 0).astype(F)),  # NaN compares false
        ("B3 != B3", (b3 != b3).astype(F)),
        # logic: non-zero (NaN included) is true
        ("B1 > 0 & B2 > 0", ((b1 > 0) & (b2 > 0)).astype(F)),
        ("B1 < 0 | B2 < 0", ((b1 < 0) | (b2 < 0)).astype(F)),
        ("B1 & B2", np.logical_and(b1, b2).astype(F)),
        ("B3 | 0", np.logical_or(b3, 0).astype(F)),
        ("~B1", np.logical_not(b1).astype(F)),
        ("~B3", np.logical_not(b3).astype(F)),
        ("~~B2", np.logical_not(np.logical_not(b2)).astype(F)),
        ("~B1 > 0", (np.logical_not(b1).astype(F) > 0).astype(F)),
        # precedence, lowest to highest: | & comparisons + - * / % unary ** (left to right)
        ("B1 + B2 * 2 ** 2 > 3 & B1 < 5 | B2 == 0",
         (((b1 + b2 * F(4)) > three) & (b1 < F(5)) | (b2 == 0)).astype(F)),
        ("B1 | B2 & 0", np.logical_or(b1, np.logical_and(b2, 0)).astype(F)),
        ("-B1 * B2 + B1 % 2", (-b1) * b2 + np.fmod(b1, two)),
        # functions
        ("sqrt(B1)", np.sqrt(b1)),
        ("abs(B1)", np.abs(b1)),
        ("log(B1)", np.log(b1)),
        ("log10(B1)", np.log10(b1)),
        ("exp(B1)", np.exp(b1)),
        ("sin(B1)", np.sin(b1)),
        ("cos(B1)", np.cos(b1)),
        ("tan(B1)", np.tan(b1)),
        ("floor(B1)", np.floor(b1)),
        ("ceil(B1)", np.ceil(b1)),
        ("sqrt(B3)", np.sqrt(b3)),
        ("min(B1, B2)", np.minimum(b1, b2)),
        ("max(B1, B2)", np.maximum(b1, b2)),
        ("min(B3, 0)", np.minimum(b3, F(0))),  # NaN stays NaN, as numpy's
        ("max(B3, B2)", np.maximum(b3, b2)),
        ("where(B1 > 0, B1, B2)", np.where(b1 > 0, b1, b2)),
        ("where(B2, B1, -1)", np.where(b2 != 0, b1, F(-1))),
        ("where(B3, 1, 2)", np.where(b3.astype(bool), F(1), F(2))),  # NaN is true
        ("max(abs(B1), log10(B2 + 4)) * 2", np.maximum(np.abs(b1), np.log10(b2 + F(4))) * two),
    ]


def test_every_operator_and_function_agrees_with_numpy(scene):
    path, (b1, b2, b3) = scene
    with np.errstate(all="ignore"):
        cases = every_op_cases(b1, b2, b3)
    names = {m for expression, _ in cases for m in re.findall(r"[a-z][a-z0-9]*", expression)}
    assert names == {"sqrt", "abs", "log", "log10", "exp", "sin", "cos", "tan", "floor", "ceil",
                     "min", "max", "where"}
    for expression, want in cases:
        got = run(path, expression)
        assert got.dtype == F and got.shape == b1.shape, expression
        # Library functions may differ from numpy's in the last bit.
        np.testing.assert_allclose(got, want.astype(F), rtol=1e-6, atol=0, equal_nan=True,
                                   err_msg=expression)


def test_a_divisor_is_replaced_only_when_exactly_zero(scene, tmp_path):
    path, (b1, b2, _) = scene
    exact = {
        "B1 / 0.000001": b1 / TINY,
        "B1 / (0 - 0.000001)": b1 / -TINY,
        "B1 / 0": b1 / TINY,
        "B1 / -0": b1 / TINY,
        "0 / 0": np.zeros_like(b1),
        "B1 / B2": b1 / divisor(b2),
    }
    for expression, want in exact.items():
        np.testing.assert_array_equal(run(path, expression), want, err_msg=expression)
    assert np.isfinite(run(path, "B1 / (0 - 0.000001)")).all()

    # NDVI of reflectances stored scaled by 1e-4, faint pixels included.
    rng = np.random.default_rng(5)
    counts = rng.integers(1, 10000, size=(2, 20, 30))
    counts[:, ::3] = rng.integers(1, 20, size=(2, 7, 30))
    red, nir = (counts * F(1e-4)).astype(F)
    scaled = write_geotiff(tmp_path / "scaled.tif", np.stack([red, nir]))
    want = (nir - red) / (nir + red)
    np.testing.assert_allclose(run(scaled, "(B2 - B1) / (B2 + B1)"), want, rtol=3e-7, atol=0)


def test_temporal_ratio_replaces_only_a_zero_divisor(tmp_path):
    before = F([[0, -0.0, 1e-6, -1e-6], [2.5e-7, -3, 7, 0.5]])
    after = F([[5, -2, 3, 4], [1e-3, 6, -7, 0]])
    files = [write_geotiff(tmp_path / f"t{i}.tif", scene) for i, scene in enumerate((before, after))]
    got = pixforge.open_stack(files).temporal("ratio", t0=0, t1=1).to_memory().data
    np.testing.assert_allclose(got, after / divisor(before), rtol=3e-7, atol=0)
    assert np.isfinite(got).all()


def test_steps_with_every_kind_of_op_compose(scene):
    path, (b1, b2, _) = scene
    got = (pixforge.open(path).algebra(["where(B1 > 0, B1, 0)", "-B2", "~B1"])
           .algebra("max(B1, B2) ** 2 + B3").to_memory().data)
    want = np.maximum(np.where(b1 > 0, b1, F(0)), -b2) ** F(2) + np.logical_not(b1)
    np.testing.assert_array_equal(got, want.astype(F))


@pytest.fixture
def holes(tmp_path):
    """Two bands with nodata holes: missing pixels in a masked chain."""
    rng = np.random.default_rng(3)
    stored = rng.choice(F([-2, -1, 0, 1, 4]), size=(2, 9, 10))
    missing = rng.random(stored.shape) < 0.2
    stored[missing] = -9999
    path = write_geotiff(tmp_path / "holes.tif", stored, nodata=-9999)
    truth = np.where(missing, np.nan, stored).astype(F)
    return path, truth


def test_missing_pixels_stay_missing_in_masked_chains(holes):
    path, (a, b) = holes
    gone = np.isnan(a) | np.isnan(b)

    def missing_or(mask, values):
        return np.where(mask, np.nan, values).astype(F)

    cases = {
        "B1 > 0 & B2 > 0": missing_or(gone, (a > 0) & (b > 0)),
        "B1 | B2": missing_or(gone, np.logical_or(a, b)),
        "~B1": missing_or(np.isnan(a), a == 0),
        "~(B1 > 0)": missing_or(np.isnan(a), ~(a > 0)),
        "where(B1 > 0, B2, 0)": missing_or(np.isnan(a), np.where(a > 0, b, F(0))),
        "where(B1, 1, 2)": missing_or(np.isnan(a), np.where(a != 0, F(1), F(2))),
        "min(B1, B2)": np.minimum(a, b),
        "B1 ** 2 - abs(B2)": a ** F(2) - np.abs(b),
        "B1 % 3": np.fmod(a, F(3)),
    }
    for expression, want in cases.items():
        got = run(path, expression, masked=True)
        np.testing.assert_array_equal(got, want, err_msg=expression)


FUNCTIONS = "abs, ceil, cos, exp, floor, log, log10, max, min, sin, sqrt, tan, where"


@pytest.mark.parametrize("expression, problem", [
    ("", "the expression is empty"),
    ("B4 B3", "missing operator before 'B3' at position 3"),
    ("(B1 - B2) / (B1 + B2", "'(' at position 12 is not closed"),
    ("B1 - B2)", "')' at position 7 has no matching '('"),
    ("()", "empty parentheses at position 0"),
    ("B1 +", "operator '+' at position 3 is missing an operand"),
    ("2 * * 3", "operator '*' at position 2 is missing an operand"),
    ("B1, B2", "',' at position 2 is outside a function's arguments"),
    ("sqrt(B1, B2)", "function 'sqrt' at position 0 takes 1 argument, got 2"),
    ("B2 + where(B1 > 0, 1)", "function 'where' at position 5 takes 3 arguments, got 2"),
    ("min(B1)", "function 'min' at position 0 takes 2 arguments, got 1"),
    ("sqrt B1", "function 'sqrt' at position 0 needs its arguments in parentheses"),
    ("sqr(B1)", f"unknown function 'sqr' at position 0; the functions are {FUNCTIONS}"),
    ("0 < B1 < 1", "comparisons do not chain: '<' at position 7 follows '<' at position 2; "
                   "write (a < b) & (b < c)"),
    ("B1 ^ 2", "unknown token '^' at position 3"),
    ("B1 and B2", "unknown token 'and' at position 3"),
])
def test_malformed_expressions_name_the_position(scene, expression, problem):
    path, _ = scene
    message = f"Invalid expression '{expression}': {problem}"
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        run(path, expression)
