"""_conformance: every case replayed through the public function it names,
each case's physics checked against independent truth (analytic slab modes,
reciprocity, power, the MZI's free spectral range, Touchstone round trips),
and the scratch folder's files and refusals."""

import json
import math
import os
import time

import numpy as np
import pytest

import tavrinel
from tavrinel import _tavrinel, errors

NAMES = [
    "materials/catalogue", "refractive_index/si", "refractive_index/si-one",
    "refractive_index/linbo3-extraordinary", "refractive_index/algaas-0.3", "group_index/sio2",
    "slab_modes/book-te", "slab_modes/book-tm", "slab_modes/thick-te", "vector_modes/strip-quarter",
    "check_job/modes", "run_job/modes", "fdfd_s_parameters/straight", "circuit_spectrum/mzi",
    "read_touchstone/mzi", "write_touchstone/mzi",
]


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    scratch = tmp_path_factory.mktemp("scratch")
    t0 = time.perf_counter()
    cases = _tavrinel._conformance(scratch)
    print(f"\n_conformance: {time.perf_counter() - t0:.3f} s")
    return scratch, cases


@pytest.fixture(scope="module")
def by_name(run):
    return {c["name"]: c for c in run[1]}


def args_of(case):
    return json.loads(case["args"])


def result_of(case):
    return json.loads(case["result"])


# ---- Python results in the cases' JSON shapes ------------------------------------


def plain(x):
    """Python and NumPy values as the JSON the cases hold: complex as [re, im],
    arrays and tuples as lists."""
    if isinstance(x, dict):
        return {k: plain(v) for k, v in x.items()}
    if isinstance(x, (list, tuple)):
        return [plain(v) for v in x]
    if isinstance(x, np.ndarray):
        return plain(x.tolist())
    if isinstance(x, complex):
        return [x.real, x.imag]
    if isinstance(x, (np.floating, np.integer)):
        return x.item()
    return x


def same(a, b, ignore, where="result"):
    """Equal JSON values, numbers to a tight tolerance, members named in
    `ignore` left out at any depth."""
    if isinstance(a, dict):
        assert isinstance(b, dict), where
        ka = {k for k in a if k not in ignore}
        kb = {k for k in b if k not in ignore}
        assert ka == kb, where
        for k in ka:
            same(a[k], b[k], ignore, f"{where}.{k}")
    elif isinstance(a, list):
        assert isinstance(b, list) and len(a) == len(b), where
        for i, (x, y) in enumerate(zip(a, b)):
            same(x, y, ignore, f"{where}[{i}]")
    elif isinstance(a, bool) or a is None or isinstance(a, str):
        assert a == b, where
    else:
        assert isinstance(b, (int, float)) and not isinstance(b, bool), where
        assert math.isclose(a, b, rel_tol=1e-12, abs_tol=1e-15), f"{where}: {a} != {b}"


def replay(case, tmp):
    """The case's call made through the public Python function: its result in
    the case's JSON shape."""
    f, a = case["function"], args_of(case)
    if f == "materials":
        return plain(tavrinel.materials())
    if f in ("refractive_index", "group_index"):
        one = not isinstance(a["wavelength_um"], list)
        wl = np.array([a["wavelength_um"]] if one else a["wavelength_um"])
        r = getattr(tavrinel, f)(a["material"], wl, axis=a.get("axis"), composition=a.get("composition"))
        return plain(r[0] if one else r)
    if f == "slab_modes":
        r = tavrinel.slab_modes(a["below"], a["core"], a["above"], a["thickness_um"], a["polarization"],
                                a["wavelength_um"], np.array(a["x_um"]))
        return plain(r)
    if f == "vector_modes":
        r = tavrinel.vector_modes(np.array(a["x_um"]), np.array(a["y_um"]),
                                  np.array(a["permittivity"], dtype=complex), a["wavelength_um"], a["count"], None,
                                  a["boundaries"], [0.0, 0.0, 0.0, 0.0], 0.0, None)
        return plain(r)
    if f == "check_job":
        return tavrinel.check_job(None, json.dumps(a["job"]), "json")
    if f == "run_job":
        r = tavrinel.run_job(None, json.dumps(a["job"]), "json", a["runs_dir"], None)
        return {"dir": r["dir"], "events": [json.loads(e) for e in r["events"]], "stopped": r["stopped"]}
    if f == "fdfd_s_parameters":
        return plain(tavrinel.fdfd_s_parameters(None, json.dumps(a["job"]), "json", np.array(a["wavelength_um"])))
    if f == "circuit_spectrum":
        netlist = json.dumps({k: a[k] for k in ("instances", "connections", "ports")})
        return plain(tavrinel.circuit_spectrum(netlist, np.array(a["wavelength_um"])))
    if f == "read_touchstone":
        return plain(tavrinel.read_touchstone(a["path"], a["convention"]))
    if f == "write_touchstone":
        sp = a["spectrum"]
        s = np.array(sp["s"])
        s = s[..., 0] + 1j * s[..., 1]
        path = tmp / os.path.basename(a["path"])
        assert tavrinel.write_touchstone(path, sp["ports"], np.array(sp["wavelength_um"]), s, a["convention"],
                                         a["significant_digits"]) is None
        return path.read_text()
    raise AssertionError(f"no replay for {f}")


def test_cases_in_order_with_their_python_form(run):
    scratch, cases = run
    assert isinstance(cases, list)
    assert [c["name"] for c in cases] == NAMES
    for c in cases:
        assert list(c) == ["name", "function", "args", "result", "ignore"]
        assert c["name"].startswith(c["function"] + "/")
        assert hasattr(tavrinel, c["function"])
        assert isinstance(json.loads(c["args"]), dict)
        assert c["ignore"] == (["dir", "seconds"] if c["function"] == "run_job" else [])
    a = {c["name"]: args_of(c) for c in cases}
    assert a["materials/catalogue"] == {}
    assert a["refractive_index/si-one"]["wavelength_um"] == 1.55
    assert a["refractive_index/algaas-0.3"]["wavelength_um"] == [1.55]
    assert a["run_job/modes"]["runs_dir"] == str(scratch / "runs")
    assert a["read_touchstone/mzi"]["path"] == str(scratch / "mzi.s4p")
    assert a["write_touchstone/mzi"]["path"] == str(scratch / "written-by-binding.s4p")
    r = {c["name"]: c["result"] for c in cases}
    assert r["check_job/modes"] == "null"
    assert len(result_of(by_case(cases, "refractive_index/si-one"))) == 2  # one [re, im], not a list of them
    assert len(result_of(by_case(cases, "refractive_index/algaas-0.3"))) == 1
    # Integers without a point, whole doubles with one.
    assert '"count":2,' in by_case(cases, "vector_modes/strip-quarter")["args"]
    assert '"significant_digits":12,' in by_case(cases, "write_touchstone/mzi")["args"]
    assert '"step_nm":40.0,' in by_case(cases, "check_job/modes")["args"]
    assert '"timeout_minutes":5}' in by_case(cases, "check_job/modes")["args"]
    assert '"order":0,' in r["slab_modes/book-te"]


def by_case(cases, name):
    return next(c for c in cases if c["name"] == name)


@pytest.mark.parametrize("name", NAMES)
def test_replay_through_the_public_function(by_name, name, tmp_path):
    case = by_name[name]
    same(result_of(case), replay(case, tmp_path), set(case["ignore"]))


# ---- physics --------------------------------------------------------------------


def slab_roots(nb, n1, na, d, wl, pol):
    """Guided effective indices of a three-layer slab from the transverse
    resonance condition, by bisection: κd = mπ + atan(ρb γb/κ) + atan(ρa γa/κ)."""
    k0 = 2 * math.pi / wl
    rb = (n1 / nb) ** 2 if pol == "tm" else 1.0
    ra = (n1 / na) ** 2 if pol == "tm" else 1.0

    def f(n, m):
        kappa = k0 * math.sqrt(n1 * n1 - n * n)
        gb = k0 * math.sqrt(max(n * n - nb * nb, 0.0))
        ga = k0 * math.sqrt(max(n * n - na * na, 0.0))
        return kappa * d - m * math.pi - math.atan(rb * gb / kappa) - math.atan(ra * ga / kappa)

    lo0, hi0 = max(nb, na) * (1 + 1e-15), n1 * (1 - 1e-15)
    out = []
    m = 0
    while f(lo0, m) > 0:
        lo, hi = lo0, hi0
        for _ in range(200):
            mid = 0.5 * (lo + hi)
            lo, hi = (mid, hi) if f(mid, m) > 0 else (lo, mid)
        out.append(0.5 * (lo + hi))
        m += 1
    return out


def slab_profile(nb, n1, na, d, wl, pol, n, x):
    k0 = 2 * math.pi / wl
    kappa = k0 * math.sqrt(n1 * n1 - n * n)
    gb = k0 * math.sqrt(n * n - nb * nb)
    ga = k0 * math.sqrt(n * n - na * na)
    c, s = (1.0, gb / kappa) if pol == "te" else (kappa / ((n1 / nb) ** 2 * gb), 1.0)
    if x < 0:
        return c * math.exp(gb * x)
    if x <= d:
        return c * math.cos(kappa * x) + s * math.sin(kappa * x)
    return (c * math.cos(kappa * d) + s * math.sin(kappa * d)) * math.exp(-ga * (x - d))


@pytest.mark.parametrize("name", ["slab_modes/book-te", "slab_modes/book-tm", "slab_modes/thick-te"])
def test_slab_cases_solve_the_dispersion_relation(by_name, name):
    a = args_of(by_name[name])
    modes = result_of(by_name[name])
    roots = slab_roots(a["below"], a["core"], a["above"], a["thickness_um"], a["wavelength_um"], a["polarization"])
    assert [m["order"] for m in modes] == list(range(len(roots)))
    # A symmetric slab guides ⌊V/π⌋ + 1 modes of each polarization.
    v = 2 * math.pi / a["wavelength_um"] * a["thickness_um"] * math.sqrt(a["core"] ** 2 - a["below"] ** 2)
    assert len(roots) == math.floor(v / math.pi) + 1
    for m, n in zip(modes, roots):
        assert m["polarization"] == a["polarization"]
        assert m["effective_index"] == pytest.approx(n, rel=1e-10)
        assert m["x_um"] == a["x_um"]
        want = [slab_profile(a["below"], a["core"], a["above"], a["thickness_um"], a["wavelength_um"],
                             a["polarization"], n, x) for x in a["x_um"]]
        np.testing.assert_allclose(m["field"], want, rtol=1e-7, atol=1e-9)
    if a["polarization"] == "te":
        assert modes[0]["field"][1] == 1.0  # x = 0


def pairs(v):
    a = np.array(v)
    return a[..., 0] + 1j * a[..., 1]


def test_vector_case_between_slab_limit_and_cladding_and_orthogonal(by_name):
    a = args_of(by_name["vector_modes/strip-quarter"])
    modes = result_of(by_name["vector_modes/strip-quarter"])
    assert len(modes) == 2
    n_core, n_clad = math.sqrt(12.0), math.sqrt(2.085)
    # The quarter strip (walls on x = 0 and y = 0) is a 0.5 × 0.22 µm strip:
    # every mode lies below the 0.22 µm slab's TE0, the fundamental above the
    # cladding (the next one of its symmetry is a mode of the closed box,
    # below the cladding); lossless, so real.
    slab_te0 = slab_roots(n_clad, n_core, n_clad, 0.22, 1.55, "te")[0]
    assert n_clad < modes[0]["effective_index"][0]
    for m in modes:
        n = complex(*m["effective_index"])
        assert 0 < n.real < slab_te0
        assert abs(n.imag) < 1e-9
        assert m["x_um"] == [0.5 * (p + q) for p, q in zip(a["x_um"], a["x_um"][1:])]
        assert np.array(m["hy"]).shape == (15, 20, 2)
    assert modes[0]["effective_index"][0] > modes[1]["effective_index"][0]
    # The effective index method on the same strip: close to the fundamental.
    lateral = slab_roots(n_clad, slab_te0, n_clad, 0.5, 1.55, "tm")[0]
    assert modes[0]["effective_index"][0] == pytest.approx(lateral, abs=0.15)
    # Quasi-TE fundamental (E along x, even about the electric wall).
    assert modes[0]["te_fraction"] > 0.5
    # Reciprocity: distinct modes of a lossless guide are orthogonal,
    # ∫ (E1 × H2)·z dA = 0, up to the discretisation of a coarse grid whose
    # fields are averaged onto the cell centres (a few per cent here; mixed
    # or swapped components would give order one).
    f = [{k: pairs(m[k]) for k in ("ex", "ey", "hx", "hy")} for m in modes]

    def cross(p, q):
        return np.sum(p["ex"] * q["hy"] - p["ey"] * q["hx"])

    norm = math.sqrt(abs(cross(f[0], f[0]) * cross(f[1], f[1])))
    assert abs(cross(f[0], f[1])) < 0.1 * norm
    assert abs(cross(f[1], f[0])) < 0.1 * norm


def test_fdfd_case_reciprocal_lossless_and_phased_by_its_port_index(by_name):
    a = args_of(by_name["fdfd_s_parameters/straight"])
    r = result_of(by_name["fdfd_s_parameters/straight"])
    assert r["wavelength_um"] == a["wavelength_um"] == [1.5, 1.55]
    assert r["ports"] and len(r["ports"]) == 2 and r["polarization"] == "te"
    assert r["cell_um"] == [0.05, 0.05]
    s = pairs(r["s"])
    assert s.shape == (2, 2, 2)
    length = 3.0  # the ports at x = -1.5 and 1.5 µm
    for k, wl in enumerate(r["wavelength_um"]):
        assert abs(s[k, 0, 1] - s[k, 1, 0]) < 0.02  # reciprocity
        for j in range(2):
            power = abs(s[k, 0, j]) ** 2 + abs(s[k, 1, j]) ** 2
            assert 0.97 < power < 1.01  # a lossless straight guide passes everything
        n = r["effective_index"][k]
        assert n[0] == pytest.approx(n[1], rel=1e-9)  # one guide, one mode index
        assert 1.444 < n[0] < 3.48
        # Through the straight guide S21 = exp(i β L): its phase is β L.
        phase = np.angle(s[k, 1, 0] * np.exp(-1j * 2 * math.pi / wl * n[0] * length))
        assert abs(phase) < 0.1
    # Shorter wavelengths are confined more strongly.
    assert r["effective_index"][0][0] > r["effective_index"][1][0]


def test_mzi_case_reciprocal_lossy_arms_and_free_spectral_range(by_name):
    a = args_of(by_name["circuit_spectrum/mzi"])
    r = result_of(by_name["circuit_spectrum/mzi"])
    assert r["ports"] == ["in1", "in2", "out1", "out2"]
    s = pairs(r["s"])
    np.testing.assert_allclose(s, np.transpose(s, (0, 2, 1)), atol=1e-12)
    upper = 10 ** (-2.7 * 150e-4 / 10)
    lower = 10 ** (-2.7 * 100e-4 / 10)
    for k in range(len(r["wavelength_um"])):
        assert abs(s[k, 0, 0]) < 1e-12 and abs(s[k, 0, 1]) < 1e-12
        out = abs(s[k, 2, 0]) ** 2 + abs(s[k, 3, 0]) ** 2
        assert lower * upper - 1e-9 < out < lower + 1e-9
    # Dense replay: the spacing of the transmission minima.
    arm = a["instances"]["upper"]
    dl = arm["length"] - a["instances"]["lower"]["length"]
    wl = np.linspace(1.50, 1.60, 100001)
    t = np.abs(tavrinel.circuit_spectrum(json.dumps({k: a[k] for k in ("instances", "connections", "ports")}),
                                         wl)["s"][:, 2, 0]) ** 2
    minima = [i for i in range(1, len(wl) - 1) if t[i] < t[i - 1] and t[i] <= t[i + 1]]
    assert len(minima) >= 7
    fsr = np.diff(wl[minima])
    centre = 0.5 * (wl[minima][1:] + wl[minima][:-1])
    np.testing.assert_allclose(fsr, centre ** 2 / (arm["n_g"] * dl), rtol=2e-3)


def test_touchstone_cases_round_trip(run, by_name, tmp_path):
    scratch, _ = run
    spectrum = result_of(by_name["circuit_spectrum/mzi"])
    read = result_of(by_name["read_touchstone/mzi"])
    # Written and read in the same convention: the same matrices, listed by
    # ascending frequency, ports renamed.
    assert read["ports"] == ["o1", "o2", "o3", "o4"]
    np.testing.assert_allclose(read["wavelength_um"], spectrum["wavelength_um"][::-1], rtol=1e-15)
    np.testing.assert_array_equal(pairs(read["s"]), pairs(spectrum["s"])[::-1])
    # The text written in the physics convention with 12 digits reads back.
    text = json.loads(by_name["write_touchstone/mzi"]["result"])
    assert (scratch / "written-by-core.s4p").read_text() == text
    assert not (scratch / "written-by-binding.s4p").exists()
    (tmp_path / "back.s4p").write_text(text)
    back = tavrinel.read_touchstone(tmp_path / "back.s4p", "physics")
    np.testing.assert_allclose(back["s"], pairs(spectrum["s"])[::-1], atol=1e-11)
    np.testing.assert_allclose(tavrinel.read_touchstone(tmp_path / "back.s4p", "engineering")["s"],
                               np.conj(pairs(spectrum["s"]))[::-1], atol=1e-11)


def test_run_case_events(by_name):
    r = result_of(by_name["run_job/modes"])
    events = r["events"]
    assert events[0]["type"] == "started" and events[-1]["type"] == "finished"
    assert "seconds" in events[-1]
    assert r["stopped"] is None
    assert os.path.isdir(r["dir"])


# ---- the scratch folder ----------------------------------------------------------


def listing(path):
    return sorted(str(p.relative_to(path)) for p in path.rglob("*"))


def test_second_call_adds_a_run_and_replaces_the_touchstone_files(tmp_path):
    first = _tavrinel._conformance(str(tmp_path))
    (tmp_path / "mzi.s4p").write_text("stale")
    (tmp_path / "written-by-core.s4p").write_text("stale")

    class Fs:
        def __fspath__(self):
            return str(tmp_path)

    second = _tavrinel._conformance(scratch=Fs())
    assert len(list((tmp_path / "runs").iterdir())) == 2
    assert sorted(p.name for p in tmp_path.iterdir()) == ["mzi.s4p", "runs", "written-by-core.s4p"]
    assert (tmp_path / "written-by-core.s4p").read_text() == json.loads(second[-1]["result"])
    assert tavrinel.read_touchstone(tmp_path / "mzi.s4p", "engineering")["ports"] == ["o1", "o2", "o3", "o4"]
    for a, b in zip(first, second):
        assert (a["name"], a["function"], a["args"], a["ignore"]) == (b["name"], b["function"], b["args"], b["ignore"])
        if a["function"] != "run_job":
            assert a["result"] == b["result"]


def unwritable_folder(tmp_path):
    """A folder in which no folder can be made: read-only by its mode, or,
    for a user whom modes don't stop, a read-only system folder."""
    d = tmp_path / "locked"
    d.mkdir()
    d.chmod(0o500)
    for candidate in (d, "/sys"):
        probe = os.path.join(candidate, "runs")
        try:
            os.mkdir(probe)
        except OSError:
            return str(candidate)
        os.rmdir(probe)
    return None


def test_scratch_that_cannot_be_written_fails_naming_the_path(tmp_path):
    missing = tmp_path / "missing"
    with pytest.raises(errors.IoError) as e:
        _tavrinel._conformance(missing)
    assert e.value.path == str(missing)
    assert not missing.exists()

    a_file = tmp_path / "file"
    a_file.write_text("x")
    with pytest.raises(errors.IoError) as e:
        _tavrinel._conformance(a_file)
    assert e.value.path == str(a_file)
    assert a_file.read_text() == "x"
    assert listing(tmp_path) == ["file"]

    locked = unwritable_folder(tmp_path)
    if locked is None:
        pytest.skip("no folder here refuses writes")
    before = listing(tmp_path)
    with pytest.raises(errors.IoError) as e:
        _tavrinel._conformance(locked)
    assert e.value.path.startswith(locked)
    assert listing(tmp_path) == before
    (tmp_path / "locked").chmod(0o700)


def test_argument_kinds():
    with pytest.raises(TypeError):
        _tavrinel._conformance()
    with pytest.raises(TypeError) as e:
        _tavrinel._conformance(3)
    assert "while processing 'scratch'" in getattr(e.value, "__notes__", [])
    assert _tavrinel._conformance.__text_signature__ == "(scratch)"
    assert _tavrinel.__all__[-1] == "_conformance"
