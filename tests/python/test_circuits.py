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
