"""Refused calls: each kind of mistake raises one exception class, with a
message that names the argument and what it takes; numbers far outside the
ordinary range are written as every message writes a number, the shortest
decimal that reads back to the same double, without an exponent."""

import json

import numpy as np
import pytest

import tavrinel
from tavrinel import errors

from job_fixtures import STRIP, STRUCTURE

X = np.linspace(0.0, 2.0, 21)
Y = np.linspace(0.0, 1.0, 11)
EPS = np.full((10, 20), 2.0 + 0j)
EPS[4:6, 8:12] = 12.0


def plain(x):
    """A double as messages write it: shortest round trip, no exponent."""
    return np.format_float_positional(x, unique=True, trim="-")


def vector_modes(**change):
    args = dict(x_um=X, y_um=Y, permittivity=EPS, wavelength_um=1.55, count=1, near_index=None,
                boundaries=["zero"] * 4, pml_um=[0.0] * 4, pml_strength=0.0, timeout_s=None)
    return lambda tmp: tavrinel._tavrinel.vector_modes(**{**args, **change})


def write_touchstone(digits):
    s = np.zeros((1, 2, 2), dtype=np.complex128)
    return lambda tmp: tavrinel.write_touchstone(tmp / "a.s2p", ["a", "b"], np.array([1.55]), s, "physics", digits)


def job(text, old, new):
    assert old in text
    return lambda tmp: tavrinel.run_job(None, text.replace(old, new, 1), "toml", tmp, None)


def waveguide(**settings):
    netlist = {"instances": {"w": {"kind": "waveguide", "wavelength_um": 1.55, "n_eff": 2.4, "n_g": 4.2, **settings}},
               "ports": {"a": "w.o1", "b": "w.o2"}}
    return lambda tmp: tavrinel.circuit_spectrum(json.dumps(netlist), np.array([1.55]))


def index(wavelength, **options):
    return lambda tmp: tavrinel.refractive_index("sio2", np.array([wavelength]), **options)


CASES = [
    # One str is no sequence of four walls.
    ("boundaries str", vector_modes(boundaries="zero"), TypeError,
     "boundaries is a sequence of four wall names, west, east, south, north"),
    # Counts: 0 and those no count holds raise the same class.
    ("count 0", vector_modes(count=0), errors.InvalidValue, "invalid mode count: must be at least 1"),
    ("count -1", vector_modes(count=-1), errors.OutOfRange, "invalid mode count: count must be from 1 to 1000, got -1"),
    ("count 2**64", vector_modes(count=2**64), errors.OutOfRange,
     "invalid mode count: count must be from 1 to 1000, got 18446744073709551616"),
    ("count 1001", vector_modes(count=1001), errors.InvalidValue, "invalid mode count: must be at most 1000, got 1001"),
    ("digits 0", write_touchstone(0), errors.InvalidValue, "takes 1 to 17 significant digits, not 0"),
    ("digits -1", write_touchstone(-1), errors.OutOfRange,
     "invalid touchstone precision: significant_digits must be from 1 to 17, got -1"),
    ("digits 2**70", write_touchstone(2**70), errors.OutOfRange,
     "significant_digits must be from 1 to 17, got 1180591620717411303424"),
    # The index to look near.
    ("near_index 0", vector_modes(near_index=0), errors.InvalidValue,
     "invalid mode search: near_index must be a positive effective index, got 0"),
    ("near_index -1", vector_modes(near_index=-1.0), errors.InvalidValue, "positive effective index, got -1"),
    # A PML too strong to form the operator at is named before the solve.
    ("pml_strength 1e300", vector_modes(pml_um=[0.3, 0.3, 0.0, 0.0], pml_strength=1e300), errors.InvalidValue,
     "invalid PML: pml_strength 1.00e300 is more than the 1.00e150 that the operator can be formed at"),
    # An empty runs_dir.
    ("runs_dir empty", lambda tmp: tavrinel.run_job(None, STRUCTURE, "toml", "", None), ValueError,
     "runs_dir is empty"),
    # Numbers far outside the ordinary range, written in full.
    ("step_nm 1e-300", job(STRUCTURE, "step_nm = 100", "step_nm = 1e-300"), errors.ParseError,
     f"x_um at a step of {plain(1e-300)} nm is 2.0e303 cells"),
    ("side_y_um 1e300", job(STRUCTURE, "step_nm = 100", "step_nm = 100\nside_y_um = 1e300"), errors.ParseError,
     f"side_y_um = {plain(1e300)}, is outside y_um [-1, 1]"),
    ("cut_y_um 1e300", job(STRIP, "step_nm = 40", "step_nm = 40\ncut_y_um = 1e300"), errors.ParseError,
     f"the cross-section at y = {plain(1e300)} um meets no shape"),
    ("modes_above 1e300", job(STRIP, "step_nm = 40", "step_nm = 40\nmodes_above = 1e300"), errors.ParseError,
     f"modes_above = {plain(1e300)} is not below"),
    ("wavelength 1e300", index(1e300), errors.OutsideValidity, f"not at {plain(1e300)} um"),
    ("wavelength 1e-300", index(1e-300), errors.OutsideValidity, f"not at {plain(1e-300)} um"),
    ("temperature 1e300", index(1.55, model="leviton-frey-2006", temperature_k=1e300), errors.InvalidValue,
     f"invalid temperature: {plain(1e300)} is outside the model's range 30 to 300"),
    ("length 1e300", waveguide(length=1e300), errors.NetlistError,
     f"w.length must be from 0 to 100000, got {plain(1e300)}"),
    ("length 1e-300", waveguide(length=-1e-300), errors.NetlistError, plain(-1e-300)),
]


@pytest.mark.parametrize("call, exception, fragment", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_refused_calls(call, exception, fragment, tmp_path):
    with pytest.raises(exception) as e:
        call(tmp_path)
    message = str(e.value)
    assert fragment in message
    assert not message.endswith("\n"), message


def test_an_integer_out_of_range_is_an_invalid_value_and_an_overflow():
    for count in (-1, 2**64):
        with pytest.raises(errors.InvalidValue) as e:
            vector_modes(count=count)(None)
        assert isinstance(e.value, OverflowError)
        assert (e.value.what, e.value.reason) == ("mode count", f"count must be from 1 to 1000, got {count}")
        assert "while processing 'count'" in e.value.__notes__


def test_a_strong_strength_without_a_pml_is_no_refusal():
    # The strength only acts inside a layer: without one it changes nothing.
    plain = vector_modes()(None)[0]["effective_index"]
    assert vector_modes(pml_strength=1e300)(None)[0]["effective_index"] == plain
