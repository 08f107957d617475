"""materials(), refractive_index() and group_index() from Python."""

import math

import numpy as np
import pytest

import tavrinel
from tavrinel import errors

MODEL_KEYS = ["id", "name", "default", "axes", "range_um", "temperature_k", "composition", "accuracy", "sources"]
AXES = {"isotropic", "ordinary", "extraordinary"}


def malitson(w):
    """Fused silica, Malitson (1965)."""
    b = (0.6961663, 0.4079426, 0.8974794)
    c = (0.0684043, 0.1162414, 9.896161)
    w2 = w * w
    return np.sqrt(1 + sum(bi * w2 / (w2 - ci * ci) for bi, ci in zip(b, c)))


def entry_with_model(model_id):
    for m in tavrinel.materials():
        for x in m["models"]:
            if x["id"] == model_id:
                return m["id"], x
    raise AssertionError(f"no entry has the model {model_id}")


def test_materials_describes_the_catalogue():
    ms = tavrinel.materials()
    assert isinstance(ms, list) and ms
    ids = [m["id"] for m in ms]
    assert len(set(ids)) == len(ids) and "sio2" in ids
    for m in ms:
        assert list(m) == ["id", "name", "formula", "models"]
        assert all(type(m[k]) is str for k in ("id", "name", "formula"))
        assert type(m["models"]) is list
        if m["models"]:
            assert sum(x["default"] for x in m["models"]) == 1
        for x in m["models"]:
            assert list(x) == MODEL_KEYS
            assert type(x["id"]) is str and type(x["name"]) is str and type(x["default"]) is bool
            assert x["axes"] and set(x["axes"]) <= AXES
            lo, hi = x["range_um"]
            assert type(x["range_um"]) is tuple and type(lo) is float and 0 < lo < hi
            for k in ("temperature_k", "composition"):
                assert x[k] is None or type(x[k]) is float
            assert type(x["accuracy"]) is str
            assert type(x["sources"]) is list and all(type(s) is str for s in x["sources"])
    # A fresh list on every call.
    assert tavrinel.materials() == ms and tavrinel.materials() is not ms


def test_every_model_and_axis_evaluates_over_its_range():
    for m in tavrinel.materials():
        for x in m["models"]:
            lo, hi = x["range_um"]
            w = np.array([lo, math.sqrt(lo * hi), hi])
            for axis in x["axes"]:
                n = tavrinel.refractive_index(m["id"], w, x["id"], axis)
                ng = tavrinel.group_index(m["id"], w, model=x["id"], axis=axis)
                assert np.all(np.isfinite(n)) and np.all(n.real > 0) and np.all(n.imag >= 0), (m["id"], x["id"])
                assert np.all(np.isfinite(ng)), (m["id"], x["id"])


def test_silica_index_and_group_index():
    w = np.array([0.5893, 1.064, 1.31, 1.55])
    n = tavrinel.refractive_index("sio2", w)
    assert n.dtype == np.complex128
    np.testing.assert_allclose(n.real, malitson(w), rtol=0, atol=1e-12)
    assert np.all(n.imag == 0)
    # Published: n_D = 1.4585; n = 1.4440 and n_g = 1.4626 at 1.55 µm.
    assert abs(n[0].real - 1.4585) < 1e-4 and abs(n[3].real - 1.4440) < 1e-4
    ng = tavrinel.group_index("sio2", w)
    assert ng.dtype == np.float64
    h = 1e-4 * w
    slope = (malitson(w + h) - malitson(w - h)) / (2 * h)
    np.testing.assert_allclose(ng, malitson(w) - w * slope, rtol=0, atol=1e-7)
    assert abs(ng[3] - 1.4626) < 2e-4


def test_arrays_of_one_copy_piece_and_a_value_more_read_as_their_values():
    # Arrays are copied in pieces of 4 MiB (524288 float64 values), strided
    # ones cut inside their rows: a piece's worth of wavelengths and a value
    # more, contiguous, every other value of a larger array and reversed in
    # memory, give the bits of the contiguous array, the formula's values.
    piece = (4 << 20) // 8
    for count in (piece, piece + 1):
        w = np.linspace(1.3, 1.6, count)
        wide = np.zeros(2 * count)
        wide[::2] = w
        backwards = w[::-1].copy()[::-1]
        n = tavrinel.refractive_index("sio2", w)
        for view in (wide[::2], backwards):
            assert tavrinel.refractive_index("sio2", view).tobytes() == n.tobytes(), count
        ends = [0, piece - 1, count - 1]
        np.testing.assert_allclose(n.real[ends], malitson(w[ends]), rtol=0, atol=1e-12)


def test_default_temperature_is_the_one_materials_reports():
    key, model = entry_with_model("leviton-frey-2006")
    w = np.array([1.0, 1.55])
    t = model["temperature_k"]
    assert type(t) is float
    a = tavrinel.refractive_index(key, w, "leviton-frey-2006")
    b = tavrinel.refractive_index(key, w, "leviton-frey-2006", temperature_k=t)
    assert a.tobytes() == b.tobytes()
    cold = tavrinel.refractive_index(key, w, "leviton-frey-2006", temperature_k=100)
    assert np.all(cold.real < a.real)


def test_the_default_models_of_silicon_photonics_follow_temperature():
    # Heated by 100 K from 300 K: silicon by about 1.8e-4/K (slightly more
    # when hotter), oxide and nitride by their thermo-optic coefficients at
    # 1.55 um; each default model takes the temperature without naming it.
    w = np.array([1.55])
    for key, hot, per_kelvin, rel in [("si", 400.0, 1.9e-4, 0.1), ("sio2", 373.15, 0.95e-5, 0.01),
                                      ("si3n4", 373.15, 2.45e-5, 0.01)]:
        warm = tavrinel.refractive_index(key, w, temperature_k=hot)[0].real
        room = tavrinel.refractive_index(key, w, temperature_k=300.0)[0].real
        assert abs((warm - room) / (hot - 300) - per_kelvin) < rel * per_kelvin, key


def test_the_axis_chooses_the_material():
    key, model = entry_with_model("zelmon-1997-congruent")
    assert model["axes"] == ["ordinary", "extraordinary"]
    w = np.array([1.55])
    o = tavrinel.refractive_index(key, w, "zelmon-1997-congruent", "ordinary")
    e = tavrinel.refractive_index(key, w, "zelmon-1997-congruent", "extraordinary")
    # Congruent lithium niobate is negative uniaxial: n_e < n_o, about 2.14 and 2.21.
    assert e[0].real < o[0].real
    assert abs(o[0].real - 2.21) < 0.01 and abs(e[0].real - 2.14) < 0.01


@pytest.mark.parametrize("f, dtype", [(tavrinel.refractive_index, np.complex128), (tavrinel.group_index, np.float64)])
def test_no_wavelengths(f, dtype):
    r = f("sio2", np.array([]))
    assert r.dtype == dtype and r.shape == (0,)
    with pytest.raises(errors.InvalidValue):
        f("SiO2", np.array([]))


def keys():
    return ", ".join(m["id"] for m in tavrinel.materials())


def case_table():
    ln, zelmon = entry_with_model("zelmon-1997-congruent")
    lf, _ = entry_with_model("leviton-frey-2006")
    sio2_ids = ", ".join(x["id"] for x in next(m for m in tavrinel.materials() if m["id"] == "sio2")["models"])
    zn = zelmon["name"]
    return [
        (("SiO2", [1.0]), {}, "material", f'no "SiO2" in the catalogue, which has {keys()}'),
        (("sio2", [1.0]), {"model": "Malitson-1965"}, "index model", f'sio2 has no model "Malitson-1965", only {sio2_ids}'),
        ((ln, [1.0]), {"model": "zelmon-1997-congruent"}, "axis", f"{zn} ({ln}) has the axes ordinary and extraordinary: choose one"),
        (
            (ln, [1.0]),
            {"model": "zelmon-1997-congruent", "axis": "Ordinary"},
            "axis",
            f'{zn} ({ln}) has the axes ordinary and extraordinary, not "Ordinary"',
        ),
        ((lf, [1.0]), {"model": "leviton-frey-2006", "temperature_k": 10}, "temperature", "10 is outside the model's range 30 to 300"),
        (("si", [1.55]), {"model": "li-1980", "temperature_k": 300}, "temperature", "Li 1980 (si) takes no temperature"),
        (("sio2", [1.0, 0.0]), {}, "wavelength", "must be positive and finite, got 0 um"),
        (("sio2", [1.0, -2.5]), {}, "wavelength", "must be positive and finite, got -2.5 um"),
        (("sio2", [1.0, math.nan]), {}, "wavelength", "must be positive and finite, got NaN um"),
        (("sio2", [1.0, math.inf]), {}, "wavelength", "must be positive and finite, got inf um"),
        (("sio2", [1e-7, 1.0]), {}, None, "SiO2 is only valid from 0.21 to 3.71 um, not at 0.0000001 um"),
    ]


def test_error_table():
    for (key, w), kwargs, what, reason in case_table():
        for f in (tavrinel.refractive_index, tavrinel.group_index):
            if what is None:
                with pytest.raises(errors.OutsideValidity) as e:
                    f(key, np.array(w), **kwargs)
                assert str(e.value) == reason
                assert e.value.wavelength_um == w[0] and e.value.material == "SiO2"
                assert (e.value.shortest_um, e.value.longest_um) == (0.21, 3.71)
            else:
                with pytest.raises(errors.InvalidValue) as e:
                    f(key, np.array(w), **kwargs)
                assert (e.value.what, e.value.reason) == (what, reason)
                assert str(e.value) == f"invalid {what}: {reason}"


def test_range_ends_are_valid_and_just_outside_is_not():
    lo, hi = 0.21, 3.71
    n = tavrinel.refractive_index("sio2", np.array([lo, hi]))
    np.testing.assert_allclose(n.real, malitson(np.array([lo, hi])), rtol=0, atol=1e-12)
    for w in (np.nextafter(lo, 0), np.nextafter(hi, 10)):
        with pytest.raises(errors.OutsideValidity) as e:
            tavrinel.group_index("sio2", np.array([1.0, w]))
        assert e.value.wavelength_um == w
