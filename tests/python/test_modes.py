"""slab_modes and vector_modes: results against the slab's physics, the
layout of the returned arrays, argument checks and errors in their order,
timeouts and interrupts."""

import math

import numpy as np
import pytest

import tavrinel
from tavrinel import errors

from interrupting import assert_interrupted


def slab_te(d=0.22):
    return tavrinel.slab_modes(1.44, 3.48, 1.44, d, "te", 1.55, np.array([0.0]))[0]["effective_index"]


def test_slab_modes_results():
    x = np.linspace(-0.5, 0.72, 13)
    modes = tavrinel.slab_modes(1.44, 3.48, 1.44, 0.22, "TE", 1.55, x)
    assert len(modes) == 1
    m = modes[0]
    assert list(m) == ["polarization", "order", "effective_index", "x_um", "field"]
    assert m["polarization"] == "te" and m["order"] == 0
    assert abs(m["effective_index"] - 2.85136) < 1e-5
    assert m["x_um"].dtype == np.float64 and np.array_equal(m["x_um"], x)
    assert m["x_um"] is not x
    assert m["field"].shape == x.shape
    # Symmetric about the core's middle, 1 at its lower face.
    assert np.allclose(m["field"], m["field"][::-1], atol=1e-12)
    assert tavrinel.slab_modes(1.44, 3.48, 1.44, 0.22, "te", 1.55, np.array([0.0]))[0]["field"][0] == 1.0

    thick = tavrinel.slab_modes(1.44, 3.48, 1.44, 1.0, "Te", 1.55, np.zeros(0))
    assert [round(t["effective_index"], 5) for t in thick] == [3.41492, 3.21361, 2.85492, 2.2908, 1.47679]
    assert [t["order"] for t in thick] == [0, 1, 2, 3, 4]
    assert all(t["field"].size == 0 and t["x_um"].size == 0 for t in thick)
    tm = tavrinel.slab_modes(below=1.44, core=3.48, above=1.44, thickness_um=0.22, polarization="tm",
                             wavelength_um=1.55, x_um=np.zeros(1))
    assert tm[0]["polarization"] == "tm" and abs(tm[0]["effective_index"] - 2.05273) < 1e-5
    assert tavrinel.slab_modes(1.0, 3.48, 1.44, 0.01, "te", 1.55, np.zeros(1)) == []
    # A strided array is read in index order.
    wide = np.linspace(0, 1, 10)
    assert np.array_equal(tavrinel.slab_modes(1.44, 3.48, 1.44, 0.22, "te", 1.55, wide[::3])[0]["x_um"], wide[::3])


@pytest.mark.parametrize("args, cls, what, reason", [
    ((1.44, 3.48, 1.44, 0.22, " te", 1.55), errors.InvalidValue, "polarization", 'is "te" or "tm", not " te"'),
    ((0.9, 3.48, 1.44, 0.22, "te", 1.55), errors.InvalidValue, "slab",
     "indices must be finite and at least 1, got 0.9, 3.48, 1.44"),
    ((3.48, 3.48, 1.44, 0.22, "te", 1.55), errors.InvalidValue, "slab",
     "the core (3.48) must have the highest index, not 3.48 and 1.44"),
    ((1.44, 3.48, 1.44, 0, "te", 1.55), errors.InvalidValue, "slab", "the thickness must be positive, got 0 um"),
    ((1.44, 3.48, 1.44, 0.22, "te", -1), errors.InvalidValue, "wavelength", "must be positive and finite, got -1 um"),
])
def test_slab_modes_errors(args, cls, what, reason):
    with pytest.raises(cls) as e:
        tavrinel.slab_modes(*args, np.zeros(2))
    assert e.value.what == what and e.value.reason == reason
    assert str(e.value) == f"invalid {what}: {reason}"


def test_slab_modes_argument_kinds():
    with pytest.raises(TypeError) as e:
        tavrinel._tavrinel.slab_modes(1.44, 3.48, 1.44, 0.22, "te", 1.55, [0.0])
    assert "while processing 'x_um'" in e.value.__notes__
    with pytest.raises(TypeError):
        tavrinel._tavrinel.slab_modes(1.44, 3.48, 1.44, 0.22, "te", 1.55, np.zeros(2, dtype=np.float32))
    with pytest.raises(TypeError) as e:
        tavrinel.slab_modes(1.44, 3.48, 1.44, 0.22, 0, 1.55, np.zeros(2))
    assert "while processing 'polarization'" in e.value.__notes__
    # Integers are floats.
    assert len(tavrinel.slab_modes(1, 3, 2, 1, "te", 1, np.zeros(1))) >= 1


def nodes(a, b, h):
    return np.linspace(a, b, int(round((b - a) / h)) + 1)


def slab_section(h=0.01):
    """A slab across y, uniform along x between electric walls."""
    x = np.array([0.0, 0.1, 0.2])
    y = nodes(-1.5, 1.72, h)
    yc = 0.5 * (y[1:] + y[:-1])
    eps = np.where((yc > 0) & (yc < 0.22), 3.48 ** 2, 1.44 ** 2).astype(complex)
    return x, y, np.repeat(eps[:, None], 2, axis=1)


def test_vector_modes_slab_limit():
    x, y, eps = slab_section()
    exact = slab_te()
    modes = tavrinel.vector_modes(x, y, eps, 1.55, 1, exact, ["electric", "electric", "zero", "zero"],
                                  [0, 0, 0, 0], 0, None)
    (m,) = modes
    assert list(m) == ["effective_index", "te_fraction", "x_um", "y_um", "ex", "ey", "ez", "hx", "hy", "hz"]
    assert isinstance(m["effective_index"], complex)
    assert abs(m["effective_index"] - exact) < 1e-3
    assert abs(m["te_fraction"] - 1) < 1e-9
    assert np.allclose(m["x_um"], [0.05, 0.15], rtol=0, atol=1e-15)
    for key in ("ex", "ey", "ez", "hx", "hy", "hz"):
        assert m[key].dtype == np.complex128 and m[key].shape == (y.size - 1, 2)
    # E along x only; the same profile in both columns.
    peak = abs(m["ex"]).max()
    assert abs(m["ey"]).max() < 1e-9 * peak and abs(m["ez"]).max() < 1e-9 * peak
    assert np.allclose(m["ex"][:, 0], m["ex"][:, 1])
    assert abs(m["y_um"][np.argmax(abs(m["ex"][:, 0]))] - 0.11) < 0.01


def test_vector_modes_shapes():
    x = np.array([0.0, 1, 2, 3])
    y = np.array([0.0, 1, 2])
    eps = np.full((2, 3), 2.0 + 0j)
    modes = tavrinel.vector_modes(x, y, eps, 1.55, 2, None, ["zero"] * 4, [0] * 4, 0, None)
    assert len(modes) == 2
    for m in modes:
        assert m["x_um"].tolist() == [0.5, 1.5, 2.5] and m["y_um"].tolist() == [0.5, 1.5]
        for key in ("ex", "ey", "ez", "hx", "hy", "hz"):
            assert m[key].shape == (2, 3)
    # A transposed array on a non-square grid is refused; on a square grid it passes.
    with pytest.raises(ValueError) as e:
        tavrinel.vector_modes(x, y, eps.T.copy(), 1.55, 1, None, ["zero"] * 4, [0] * 4, 0, None)
    assert str(e.value) == "permittivity must have one value per cell, shape (ny, nx) = (2, 3), not [3, 2]"
    sq = np.array([0.0, 1, 2])
    assert len(tavrinel.vector_modes(sq, sq, np.full((2, 2), 2 + 0j).T, 1.55, 1, None, ("Zero", "ELECTRIC", "zero",
                                                                                          "magnetic"), (0,) * 4, 0, None)) == 1
    with pytest.raises(ValueError) as e:
        tavrinel.vector_modes(np.zeros(0), y, np.zeros((2, 1), complex), 1.55, 1, None, ["zero"] * 4, [0] * 4, 0, None)
    assert str(e.value) == "permittivity must have one value per cell, shape (ny, nx) = (2, 0), not [2, 1]"


def call(**changes):
    x = np.array([0.0, 1, 2, 3])
    y = np.array([0.0, 1, 2])
    args = dict(x_um=x, y_um=y, permittivity=np.full((2, 3), 2.0 + 0j), wavelength_um=1.55, count=1, near_index=None,
                boundaries=["zero"] * 4, pml_um=[0] * 4, pml_strength=0, timeout_s=None)
    args.update(changes)
    return tavrinel._tavrinel.vector_modes(**args)


@pytest.mark.parametrize("changes, what, reason", [
    (dict(boundaries=["zero", "zero", "open", "wall"]), "boundary", 'is "zero", "electric" or "magnetic", not "open"'),
    (dict(x_um=np.array([0.0, 1, 1, 3])), "cross-section", "the x nodes must be finite and strictly increasing"),
    (dict(permittivity=np.full((2, 3), complex(2, math.nan))), "cross-section", "every permittivity must be finite"),
    (dict(boundaries=["zero", "zero", "magnetic", "zero"], pml_um=[0, 0, 0.5, 0]), "PML",
     "the south edge has a mirror wall; a PML needs it open"),
    (dict(pml_um=[1.5, 1.5, 0, 0]), "PML", "the layers are thicker than the window"),
    (dict(pml_strength=-1), "PML", "thicknesses and strength must be finite and not negative"),
    (dict(wavelength_um=0.0, count=0), "wavelength", "must be positive and finite, got 0 um"),
    (dict(count=0), "mode count", "must be at least 1"),
    (dict(count=10**9), "mode count", "must be at most 1000, got 1000000000"),
    (dict(near_index=math.nan), "mode search", "the effective index to look near must be finite, got NaN"),
])
def test_vector_modes_errors(changes, what, reason):
    with pytest.raises(errors.InvalidValue) as e:
        call(**changes)
    assert (e.value.what, e.value.reason) == (what, reason)


def test_vector_modes_argument_checks():
    with pytest.raises(TypeError) as e:
        call(boundaries=5)
    assert "while processing 'boundaries'" in e.value.__notes__
    with pytest.raises(ValueError) as e:
        call(pml_um=[0, 0, 0])
    assert str(e.value) == "expected a sequence of length 4 (got 3)"
    assert "while processing 'pml_um'" in e.value.__notes__
    with pytest.raises(TypeError):
        call(boundaries=["zero", "zero", "zero", 0])
    with pytest.raises(OverflowError):
        call(count=-1)
    with pytest.raises(TypeError):
        call(permittivity=np.full((2, 3), 2.0))
    with pytest.raises(TypeError):
        call(x_um=[0.0, 1, 2, 3])
    for bad, shown in [(0, "0"), (-1, "-1"), (math.inf, "inf"), (math.nan, "NaN")]:
        with pytest.raises(ValueError) as e:
            call(timeout_s=bad)
        assert str(e.value) == f"timeout_s must be positive and finite, or None, not {shown}"
    # The shape is checked before the timeout.
    with pytest.raises(ValueError, match="permittivity must have"):
        call(permittivity=np.zeros((3, 3), complex), timeout_s=0)
    with pytest.raises(TypeError, match=r"^vector_modes\(\) missing 1 required positional argument: 'timeout_s'$"):
        tavrinel._tavrinel.vector_modes(np.zeros(3), np.zeros(3), np.zeros((2, 2), complex), 1.55, 1, None,
                                        ["zero"] * 4, [0] * 4, 0)


def test_vector_modes_timeout():
    x, y, eps = slab_section(0.02)
    with pytest.raises(TimeoutError) as e:
        tavrinel.vector_modes(x, y, eps, 1.55, 1, None, ["zero"] * 4, [0] * 4, 0, 1e-9)
    assert str(e.value) == "the mode solve stopped at its timeout, 0.000000001 s"
    # A generous timeout does not stop it.
    assert len(tavrinel.vector_modes(x, y, eps, 1.55, 1, None, ["zero"] * 4, [0] * 4, 0, 3600)) == 1


def test_interrupt_stops_the_solve():
    assert_interrupted("""
        x = np.linspace(-2, 2, 301)
        y = np.linspace(-2, 2, 301)
        eps = np.full((300, 300), 2.1 + 0j)
        eps[140:160, 100:200] = 12
        """, 'tavrinel.vector_modes(x, y, eps, 1.55, 150, None, ["zero"] * 4, [0] * 4, 0, None)')


def test_signatures():
    assert tavrinel._tavrinel.slab_modes.__text_signature__ == (
        "(below, core, above, thickness_um, polarization, wavelength_um, x_um)")
    assert tavrinel._tavrinel.vector_modes.__text_signature__ == (
        "(x_um, y_um, permittivity, wavelength_um, count, near_index, boundaries, pml_um, pml_strength, timeout_s)")
    assert tavrinel._tavrinel.vector_modes.__doc__.endswith(
        "A cross-section's full-vector modes, each a dict with its fields as `(ny, nx)` arrays.")
    assert tavrinel._tavrinel.slab_modes.__doc__.endswith("A slab's guided modes, each a dict.")
