"""circuit_spectrum: the spectrum dictionary, argument kinds and errors."""

import json
import os
import threading

import numpy as np
import pytest

from tavrinel import _tavrinel
from tavrinel import errors

from interrupting import assert_interrupted

GUIDE = {"wavelength_um": 1.55, "n_eff": 2.4, "n_g": 2.4}


def mzi(la=150.0, lb=50.0):
    return {
        "instances": {
            "c1": {"kind": "coupler"},
            "a": {"kind": "waveguide", **GUIDE, "length": la},
            "b": {"kind": "waveguide", **GUIDE, "length": lb},
            "c2": {"kind": "coupler"},
        },
        "connections": [["c1.o4", "a.o1"], ["a.o2", "c2.o1"], ["c1.o3", "b.o1"], ["b.o2", "c2.o2"]],
        "ports": {"out1": "c2.o4", "in1": "c1.o1", "in2": "c1.o2", "out2": "c2.o3"},
    }


def test_spectrum_dictionary_and_closed_form():
    w = np.linspace(1.5, 1.6, 11)
    r = _tavrinel.circuit_spectrum(json.dumps(mzi()), w[::2])
    assert list(r) == ["ports", "wavelength_um", "s"]
    assert r["ports"] == ["out1", "in1", "in2", "out2"]
    np.testing.assert_array_equal(r["wavelength_um"], w[::2])
    assert r["s"].shape == (6, 4, 4) and r["s"].dtype == np.complex128
    assert r["s"].flags.c_contiguous and r["s"].flags.writeable and r["s"].flags.aligned
    beta = 2 * np.pi * 2.4 / w[::2]
    expected = 0.5 * (np.exp(1j * beta * 150) - np.exp(1j * beta * 50))
    np.testing.assert_allclose(r["s"][:, 0, 1], expected, atol=1e-12)
    # Lossless and reciprocal.
    s = r["s"]
    eye = np.einsum("kji,kjl->kil", s.conj(), s)
    np.testing.assert_allclose(eye, np.broadcast_to(np.eye(4), eye.shape), atol=1e-12)
    np.testing.assert_allclose(s, np.transpose(s, (0, 2, 1)), atol=1e-13)


def test_large_spectrum_equals_each_wavelength_alone():
    # More than 8 MB of matrices: stored past the caches, the same bits as
    # each wavelength solved alone; the array outlives its dictionary.
    w = np.linspace(1.5, 1.6, 33003)
    s = _tavrinel.circuit_spectrum(json.dumps(mzi()), w)["s"]
    s[0, 0, 0] = s[0, 0, 0]  # writeable
    for k in (0, 1, 2, 3, 4, 31, 32, 997, 16500, 33002):
        alone = _tavrinel.circuit_spectrum(json.dumps(mzi()), w[k : k + 1])["s"][0]
        assert s[k].tobytes() == alone.tobytes(), k


def test_the_bytes_around_the_matrices_are_zeros():
    # The matrices start at a cache line inside a larger array, their base:
    # its bytes before and after them read zeros, whatever the memory held
    # before (arrays of that size just freed, full of other bytes).
    text = json.dumps(mzi())
    for count in (1, 2, 3):
        for _ in range(8):
            np.full(count * 256 + 63, 0xAB, np.uint8)
        s = _tavrinel.circuit_spectrum(text, np.linspace(1.5, 1.6, count))["s"]
        base = s.base
        assert base.dtype == np.uint8 and base.nbytes == s.nbytes + 63
        start = s.__array_interface__["data"][0] - base.__array_interface__["data"][0]
        raw = base.tobytes()
        assert raw[:start] == bytes(start), count
        assert raw[start + s.nbytes :] == bytes(63 - start), count


def test_short_and_long_descriptions_and_many_wavelengths_give_the_same_bits():
    # A description of up to 16 KiB with up to 2^18 wavelengths is compiled
    # at once on the calling thread, a longer one (or one with more
    # wavelengths) on a worker thread: on either side of both bounds, the
    # spectrum is the same, each wavelength's matrix the one it has alone.
    text = json.dumps(mzi(140.0))
    w = np.linspace(1.5, 1.6, 9)
    alone = np.stack([_tavrinel.circuit_spectrum(text, w[k : k + 1])["s"][0] for k in range(len(w))])
    for size in (16 * 1024, 16 * 1024 + 1):
        padded = text + " " * (size - len(text))
        assert _tavrinel.circuit_spectrum(padded, w)["s"].tobytes() == alone.tobytes(), size
    guide = {"instances": {"a": {"kind": "waveguide", **GUIDE, "length": 20.0}}, "ports": {"i": "a.o1", "o": "a.o2"}}
    text = json.dumps(guide)
    many = np.linspace(1.5, 1.6, (1 << 18) + 1)
    whole = _tavrinel.circuit_spectrum(text, many)["s"]
    assert _tavrinel.circuit_spectrum(text, many[: 1 << 18])["s"].tobytes() == whole[: 1 << 18].tobytes()
    for k in (0, 1, 7, 8, 31, 32, 1 << 17, (1 << 18) - 1, 1 << 18):
        assert whole[k].tobytes() == _tavrinel.circuit_spectrum(text, many[k : k + 1])["s"][0].tobytes(), k


def test_kept_circuits_from_threads_and_a_forked_child():
    # A description given again takes the circuit kept from its first call:
    # the same bits from several threads at once and in a forked child
    # (which starts without the parent's kept circuits).
    text, w = json.dumps(mzi(140.0)), np.linspace(1.5, 1.6, 37)
    first = _tavrinel.circuit_spectrum(text, w)["s"].tobytes()
    results = [None] * 8

    def run(k):
        results[k] = _tavrinel.circuit_spectrum(text, w)["s"].tobytes()

    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(results))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r == first for r in results)
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = 0 if all(_tavrinel.circuit_spectrum(text, w)["s"].tobytes() == first for _ in range(2)) else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0


def test_unsorted_repeated_and_empty_wavelengths():
    r = _tavrinel.circuit_spectrum(json.dumps(mzi()), np.array([1.6, 1.5, 1.6]))
    np.testing.assert_array_equal(r["wavelength_um"], [1.6, 1.5, 1.6])
    np.testing.assert_array_equal(r["s"][0], r["s"][2])
    empty = _tavrinel.circuit_spectrum(json.dumps(mzi()), np.zeros(0))
    assert empty["s"].shape == (0, 4, 4)


def test_errors_map_to_exceptions():
    with pytest.raises(errors.ParseError, match="can't read netlist"):
        _tavrinel.circuit_spectrum("{", np.array([1.55]))
    bad = mzi()
    bad["instances"]["a"]["length"] = -1
    with pytest.raises(errors.NetlistError, match=r"a\.length must be from 0 to 100000, got -1"):
        _tavrinel.circuit_spectrum(json.dumps(bad), np.array([1.55]))
    with pytest.raises(errors.InvalidValue, match="must be positive and finite, got 0 um"):
        _tavrinel.circuit_spectrum(json.dumps(mzi()), np.array([0.0]))
    with pytest.raises(TypeError):
        _tavrinel.circuit_spectrum(3, np.array([1.55]))
    with pytest.raises((TypeError, ValueError)):
        _tavrinel.circuit_spectrum(json.dumps(mzi()), np.zeros((2, 2)))


def test_lossless_resonance_raises():
    loop = {
        "instances": {"c": {"kind": "coupler", "coupling": 0}, "r": {"kind": "waveguide", **GUIDE, "length": 0}},
        "connections": [["c.o3", "r.o1"], ["r.o2", "c.o2"]],
        "ports": {"in": "c.o1", "through": "c.o4"},
    }
    with pytest.raises(errors.InvalidValue, match="singular at 1.5 um: a lossless resonance"):
        # Length 0 closes the loop in phase at every wavelength: the first one is reported.
        _tavrinel.circuit_spectrum(json.dumps(loop), np.array([1.5, 1.55]))


# A spectrum that would take hours: a row of 5000 rings at 10^6 wavelengths.
# A chain of 5000 rings at 10^6 wavelengths: far more work than is done
# before the signal.
RINGS = """
import json
guide = {"wavelength_um": 1.55, "n_eff": 2.4, "n_g": 2.4}
n = 5000
instances, connections = {}, []
for i in range(n):
    instances[f"c{i}"] = {"kind": "coupler", "coupling": 0.2}
    instances[f"r{i}"] = {"kind": "waveguide", **guide, "length": 20, "loss": 1}
    connections += [[f"c{i}.o3", f"r{i}.o1"], [f"r{i}.o2", f"c{i}.o2"]]
    if i:
        connections.append([f"c{i - 1}.o4", f"c{i}.o1"])
text = json.dumps({"instances": instances, "connections": connections,
                   "ports": {"in": "c0.o1", "out": f"c{n - 1}.o4"}})
w = np.linspace(1.5, 1.6, 1000000)
"""


def test_interrupt_stops_the_spectrum():
    assert_interrupted(RINGS, "tavrinel.circuit_spectrum(text, w)")


# ---- refusals that name the instance, the wavelength and the valid names ----------

def series(a, b, first="g1", second="g2"):
    return {"instances": {first: a, second: b}, "connections": [[f"{first}.o2", f"{second}.o1"]],
            "ports": {"in": f"{first}.o1", "out": f"{second}.o2"}}


def gain(g):
    return {"kind": "fixed", "ports": ["o1", "o2"], "s": [[[0, 0], [g, 0]], [[g, 0], [0, 0]]]}


def guide(**changes):
    return {"kind": "waveguide", "wavelength_um": 1.55, "n_eff": 2.4, "n_g": 4.2, "length": 10, **changes}


def alone(instance):
    return {"instances": {"long": instance}, "ports": {"a": "long.o1", "b": "long.o2"}}


def measured_pair(tmp_path, value):
    """Two 2-port files of transmission `value` between 1.5 and 1.6 um, joined."""
    path = tmp_path / "m.s2p"
    s = np.zeros((2, 2, 2), complex)
    s[:, 1, 0] = s[:, 0, 1] = value
    _tavrinel.write_touchstone(str(path), ["a", "b"], np.array([1.5, 1.6]), s, "physics", None)
    made = {"kind": "touchstone", "file": str(path), "convention": "physics"}
    return series(made, made, "t1", "t2")


RING = {"kind": "ring-all-pass", "wavelength_um": 1.55, "n_eff": 2.4, "n_g": 4.2}
GAINS = "its system is singular at 1.55 um: a lossless resonance; but no wave runs round a loop here, so its values " \
        "overflow: the wave leaving g2.o2 (instance \"g2\") for a wave entering in is "

# (name, description, wavelengths, exception, fragments of the message)
REFUSALS = [
    ("zero index", alone(guide(n_eff=0)), [1.55], errors.InvalidValue,
     ["invalid component: a waveguide's effective index must be positive, got 0 at 1.55 um", '(instance "long")']),
    ("negative indexes", alone(guide(n_eff=-2.4, n_g=-4.2)), [1.55], errors.InvalidValue,
     ["effective index must be positive, got -2.4 at 1.55 um", '(instance "long")']),
    # Wavelengths in nm where um are meant: the model turns negative far
    # from its reference, also among many wavelengths solved at once.
    ("nm for um", alone(guide()), np.r_[np.linspace(1.5, 1.6, 40), 1550.0], errors.InvalidValue,
     ["effective index must be positive, got -1795.8", "at 1550 um: n(λ) is second order in λ about n_eff 2.4, "
      "n_g 4.2 and D 0 ps/(nm km) at 1.55 um", '(instance "long")']),
    ("ring far away", {"instances": {"r": RING}, "ports": {"a": "r.in", "b": "r.through"}}, [1550.0],
     errors.InvalidValue, ["all-pass ring's effective index must be positive", '(instance "r")']),
    ("bend far away", alone({"kind": "bend", "radius_um": 5, "wavelength_um": 1.55, "n_eff": 2.4, "n_g": 4.2}),
     [1550.0], errors.InvalidValue, ["a bend's effective index must be positive", '(instance "long")']),
    ("huge dispersion", alone(guide(dispersion_ps_per_nm_km=1e290)), [1.56], errors.InvalidValue,
     ["effective index must be positive, got -", '(instance "long")']),
    # Numbers far from any index are written as "1.00e300", not in hundreds of
    # digits: n(1.6) = 2.4 + (1.6 - 1.55) (2.4 - 1e300) / 1.55 = -3.2258e298.
    ("huge group index", alone(guide(n_g=1e300)), [1.6], errors.InvalidValue,
     ["a waveguide's effective index must be positive, got -3.23e298 at 1.6 um: n(λ) is second order in λ about "
      "n_eff 2.4, n_g 1.00e300 and D 0 ps/(nm km) at 1.55 um (instance \"long\")"]),
    ("dispersion overflow", alone(guide(dispersion_ps_per_nm_km=1e300)), [1.56], errors.InvalidValue,
     ["a waveguide's effective index overflows at 1.56 um: n(λ) is -inf, not a finite value", '(instance "long")']),
    ("index overflow", alone(guide(n_eff=1e308, n_g=-1e308)), [1.55], errors.InvalidValue,
     ["effective index overflows at 1.55 um: n(λ) is NaN", '(instance "long")']),
    ("tiny wavelength", alone(guide()), [1e-320], errors.InvalidValue,
     ["a waveguide's S-matrix at ", " um holds NaN+NaNi, not a finite value: its numbers overflow",
      '(instance "long")']),
    ("gains in series", series(gain(1e300), gain(1e300)), [1.55], errors.InvalidValue, [GAINS]),
    ("unknown port", {"instances": {"join": {"kind": "coupler"}}, "ports": {"a": "join.o5"}}, [1.55],
     errors.NetlistError, ["invalid netlist: join has no port o5; its ports are o1, o2, o3, o4"]),
    ("unknown parameter", alone(guide(lenght=3)), [1.55], errors.NetlistError,
     ["invalid netlist: long has no parameter lenght; its parameters are length, loss"]),
    ("no parameters", {"instances": {"end": {"kind": "terminator", "length": 1}}, "ports": {"a": "end.o1"}},
     [1.55], errors.NetlistError, ["invalid netlist: end has no parameter length; it has no parameters"]),
    ("missing file", {"instances": {"dut": {"kind": "touchstone", "file": "/no/such/dut.s2p",
                                            "convention": "physics"}}, "ports": {"a": "dut.o1", "b": "dut.o2"}},
     [1.55], errors.IoError, ["/no/such/dut.s2p: ", '(instance "dut")']),
]


@pytest.mark.parametrize("name,description,wavelengths,kind,fragments", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals_name_the_instance_and_the_valid_names(name, description, wavelengths, kind, fragments):
    with pytest.raises(kind) as e:
        _tavrinel.circuit_spectrum(json.dumps(description), np.asarray(wavelengths, float))
    for fragment in fragments:
        assert fragment in str(e.value), (fragment, str(e.value))


def test_measured_blocks_name_the_instance(tmp_path):
    # Outside the file's band.
    with pytest.raises(errors.InvalidValue) as e:
        _tavrinel.circuit_spectrum(json.dumps(measured_pair(tmp_path, 0.5)), np.array([1.55, 1.7]))
    assert str(e.value) == 'invalid measured spectrum: covers 1.5 to 1.6 um, not 1.7 um (instance "t1")'
    # Two blocks of 1e308 joined overflow.
    with pytest.raises(errors.InvalidValue) as e:
        _tavrinel.circuit_spectrum(json.dumps(measured_pair(tmp_path, 1e308)), np.array([1.55]))
    assert "a lossless resonance; but no wave runs round a loop here, so its values overflow: the wave leaving " \
           "t2.o2 (instance \"t2\")" in str(e.value)


def test_valid_neighbours_still_work(tmp_path):
    # Each refused case above, moved just inside what is valid.
    w = np.array([1.5, 1.55, 1.6])
    r = _tavrinel.circuit_spectrum(json.dumps(alone(guide())), w)
    n = 2.4 + (w - 1.55) * (2.4 - 4.2) / 1.55
    np.testing.assert_allclose(r["s"][:, 1, 0], np.exp(2j * np.pi * n / w * 10), rtol=1e-12)
    np.testing.assert_array_equal(r["s"][:, 0, 0], 0)
    # The guide's own wavelength with a large dispersion: n = n_eff there.
    r = _tavrinel.circuit_spectrum(json.dumps(alone(guide(dispersion_ps_per_nm_km=1e290))), np.array([1.55]))
    np.testing.assert_allclose(r["s"][0, 1, 0], np.exp(2j * np.pi * 2.4 / 1.55 * 10), rtol=1e-12)
    # Gains whose product still fits in a double.
    r = _tavrinel.circuit_spectrum(json.dumps(series(gain(1e150), gain(1e150))), np.array([1.55]))
    assert r["s"][0, 1, 0] == 1e150 * 1e150
    r = _tavrinel.circuit_spectrum(json.dumps(measured_pair(tmp_path, 0.5)), np.array([1.5, 1.55, 1.6]))
    np.testing.assert_allclose(r["s"][:, 1, 0], 0.25, rtol=1e-15)
    # A ring evaluated near its reference wavelength.
    ring = {"instances": {"r": RING}, "ports": {"a": "r.in", "b": "r.through"}}
    r = _tavrinel.circuit_spectrum(json.dumps(ring), np.linspace(1.5, 1.6, 41))
    np.testing.assert_allclose(np.abs(r["s"][:, 1, 0]), 1, rtol=1e-12)
