"""FDFD jobs end to end: a straight guide's transmission and reciprocity, port
indices against the slab modes of the effective-index method, wavelength
lists in the caller's order, events independent of the thread count, and
every refusal through check_job and fdfd_s_parameters."""

import json
import math
import os
import pathlib
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import tavrinel
from tavrinel import errors

from dry_run_notes import share_text
from interrupting import assert_interrupted
from job_fixtures import fdfd_ports, head, rect

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"

# A 500 nm silicon wire along x, 60 x 48 cells of 50 nm, PMLs of 10 cells.
HEAD = head("guide", "fdfd", x_um=[-1.5, 1.5], y_um=[-1.2, 1.2], step_nm=50, pml_cells=10) + rect([0, 0], [4, 0.5])
PORTS = fdfd_ports(-0.8, 0.8)
GUIDE = HEAD + PORTS
SWEEP = '[task.sweep]\nparameter = "wavelength"\nfrom = {}\nto = {}\npoints = {}\n'
T = "can't read task: "


def task(keys="", text=GUIDE):
    """The job with keys added to [task]."""
    return text.replace("pml_cells = 10\n", "pml_cells = 10\n" + keys)


def sweep(frm=1.5, to=1.6, points=3, text=GUIDE):
    return text + SWEEP.format(frm, to, points)


def s_parameters(text, wavelengths=None):
    return tavrinel.fdfd_s_parameters(None, text, "toml", wavelengths)


def events_of(result):
    return [json.loads(line) for line in result["events"]]


def test_straight_guide_transmits_reciprocally():
    r = s_parameters(GUIDE)
    assert r["ports"] == ["1 (left, x = -0.8 um)", "2 (right, x = 0.8 um)"]
    assert list(r) == ["ports", "wavelength_um", "s", "effective_index", "cell_um", "polarization"]
    assert r["s"].shape == (1, 2, 2) and r["s"].dtype == np.complex128
    assert r["effective_index"].shape == (1, 2)
    assert r["wavelength_um"].tolist() == [1.55]
    assert r["cell_um"] == (3 / 60, 2.4 / 48) and r["polarization"] == "te"
    s = r["s"][0]
    assert abs(abs(s[1, 0]) - 1) < 0.02
    assert abs(abs(s[0, 1]) - abs(s[1, 0])) < 1e-6
    assert abs(s[0, 0]) < 0.05 and abs(s[1, 1]) < 0.05
    # Power is conserved: the columns of S are unit vectors.
    assert np.allclose(np.sum(np.abs(s) ** 2, axis=0), 1, atol=0.03)


@pytest.mark.parametrize("pol, lateral", [("te", "tm"), ("tm", "te")])
def test_port_indices_are_the_slab_modes_of_the_plane(tmp_path, pol, lateral):
    """The plane's columns are slab indices of the layer (vertical slab, same
    polarisation); a port's mode is then the lateral slab of those indices,
    whose field along z makes E normal to its sides for TE, along them for TM."""
    text = task(f'polarization = "{pol}"\n', GUIDE.replace("step_nm = 50", "step_nm = 20"))
    run = tavrinel.run_job(None, text, "toml", tmp_path, None)
    scene = events_of(run)[1]
    si = next(l for l in scene["layers"] if l["name"] == "Si")
    n_si, n_ox = math.sqrt(si["material"]["eps"]), math.sqrt(si["background"]["eps"])
    n_box = math.sqrt(next(l for l in scene["layers"] if l["name"] == "BOX")["material"]["eps"])
    n_cover = math.sqrt(scene["cladding"]["eps"])
    vertical = tavrinel.slab_modes(n_box, n_si, n_cover, 0.22, pol, 1.55, np.array([0.0]))[0]["effective_index"]
    lateral_modes = tavrinel.slab_modes(n_ox, vertical, n_ox, 0.5, lateral, 1.55, np.array([0.0]))
    expected = lateral_modes[0]["effective_index"]
    r = s_parameters(text)
    for n in r["effective_index"][0]:
        assert abs(n - expected) < 5e-3, (n, expected)


def test_wavelength_lists_come_back_in_the_callers_order():
    descending = np.array([1.6, 1.55, 1.5])
    r = s_parameters(GUIDE, descending)
    assert r["wavelength_um"].tolist() == descending.tolist()
    one = [s_parameters(GUIDE, np.array([w])) for w in descending]
    for k, single in enumerate(one):
        assert np.array_equal(r["s"][k], single["s"][0])
        assert np.array_equal(r["effective_index"][k], single["effective_index"][0])
    # Effective indices fall with the wavelength.
    assert r["effective_index"][0, 0] < r["effective_index"][2, 0]
    # Without a list: the sweep's wavelengths, from `from` to `to`.
    own = s_parameters(sweep(1.6, 1.5, 3))
    assert own["wavelength_um"].tolist() == [1.6, 1.55, 1.5]
    assert np.array_equal(own["s"], r["s"])
    # A list replaces the sweep.
    assert s_parameters(sweep(1.6, 1.5, 3), np.array([1.55]))["wavelength_um"].tolist() == [1.55]
    # Strided input arrays are read in index order.
    assert s_parameters(GUIDE, descending[::2])["wavelength_um"].tolist() == [1.6, 1.5]


def test_an_empty_list_solves_nothing():
    r = s_parameters(GUIDE, np.array([]))
    assert r["ports"] == ["1 (left, x = -0.8 um)", "2 (right, x = 0.8 um)"]
    assert r["wavelength_um"].shape == (0,)
    assert r["s"].shape == (0, 2, 2) and r["effective_index"].shape == (0, 2)
    assert r["cell_um"] == (3 / 60, 2.4 / 48)
    # The device is still checked.
    with pytest.raises(errors.ParseError, match="needs at least one"):
        s_parameters(HEAD, np.array([]))


def test_the_first_failing_wavelength_is_raised():
    with pytest.raises(errors.InvalidValue) as e:
        s_parameters(GUIDE, np.array([1.55, 1.56, -1.0, 0.0, -2.0]))
    assert str(e.value) == "invalid wavelength: must be positive and finite, got -1 um"
    assert e.value.what == "wavelength"
    # A material that is not valid at a later wavelength fails only there.
    with pytest.raises(errors.OutsideValidity) as e:
        s_parameters(GUIDE, np.array([1.55, 0.3, np.nan]))
    assert e.value.wavelength_um == 0.3
    with pytest.raises(errors.InvalidValue, match="got NaN um"):
        s_parameters(GUIDE, np.array([np.nan, 0.3]))


THREADS = """
import json, os, sys
os.sched_setaffinity(0, {cpus})
import tavrinel
r = tavrinel.run_job(None, sys.stdin.read(), "toml", sys.argv[1], None)
print(json.dumps([e for e in r["events"] if '"finished"' not in e]))
s = tavrinel.fdfd_s_parameters(None, sys.argv[2], "toml", None)
print(json.dumps([[z.real, z.imag] for z in s["s"].ravel()]))
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
def test_events_are_the_same_on_one_and_on_all_threads(tmp_path):
    text = sweep(1.5, 1.6, 4, task("field_um = 1.56\n"))
    outputs = []
    for cpus in ({min(os.sched_getaffinity(0))}, os.sched_getaffinity(0)):
        code = THREADS.format(cpus=sorted(cpus))
        done = subprocess.run([sys.executable, "-c", code, str(tmp_path), text], input=text, capture_output=True,
                              text=True, timeout=600)
        assert done.returncode == 0, done.stderr
        outputs.append(done.stdout)
    assert outputs[0] == outputs[1]
    events = json.loads(outputs[0].splitlines()[0])
    kinds = [json.loads(e)["type"] for e in events]
    assert kinds[:4] == ["started", "scene", "solver", "sweep"]
    assert kinds.count("s_parameters") == 4 and kinds.count("field") == 1 and kinds.count("sweep_field") == 4


def test_run_events_of_a_sweep(tmp_path):
    run = tavrinel.run_job(None, sweep(1.6, 1.5, 3, task("field_um = 1.5\n")), "toml", tmp_path, None)
    events = events_of(run)
    kinds = [e["type"] for e in events]
    assert kinds == (["started", "scene", "solver", "sweep"]
                     + ["s_parameters", "sweep_field", "solve_error", "solve_error"] * 2
                     + ["s_parameters", "field", "sweep_field", "solve_error", "solve_error", "finished"])
    assert [e["wavelength_um"] for e in events if e["type"] == "s_parameters"] == [1.6, 1.55, 1.5]
    assert [e["point"] for e in events if e["type"] == "solve_error"] == [0, 0, 1, 1, 2, 2]
    field = next(e for e in events if e["type"] == "field")["intensity"]
    assert max(field["values"]) == 1.0 and min(field["values"]) >= 0
    solver = events[2]
    assert solver["module"] == "fdfd" and solver["cells"] == [60, 48] and solver["step_um"] == 0.05
    assert [d[0] for d in solver["details"]] == ["field", "permittivity", "PML", "ports", "linear solve",
                                                 "direct solver"]
    # The same S-parameters as the facade's.
    s = s_parameters(sweep(1.6, 1.5, 3))["s"]
    rows = [e["s"] for e in events if e["type"] == "s_parameters"]
    assert np.array_equal(np.array(rows)[..., 0] + 1j * np.array(rows)[..., 1], s)


def test_interrupt_stops_the_s_parameters():
    # Far more wavelengths (the most one call takes) than can be solved before the signal.
    assert_interrupted("job = sys.argv[1]",
                       'tavrinel.fdfd_s_parameters(None, job, "toml", np.linspace(1.5, 1.6, 10000))', GUIDE)


def test_one_port_has_no_reciprocity(tmp_path):
    events = events_of(tavrinel.run_job(None, HEAD + PORTS.split("[[task.port]]\nx_um = 0.8")[0], "toml", tmp_path,
                                        None))
    assert [e["measure"] for e in events if e["type"] == "solve_error"] == ["linear residual"]
    assert s_parameters(HEAD + PORTS.split("[[task.port]]\nx_um = 0.8")[0])["s"].shape == (1, 1, 1)


def replace(text, old, new):
    assert old in text, old
    return text.replace(old, new, 1)


UNGUIDED = T + "the port at x = {} um: no {} mode is guided in its window, y {} um: {}"
NOTHING = "nothing in its window has an index above the 1.4440 at the window's edge"

# (job text, exception class, message); "…" at the end: the message starts so.
REFUSALS = [
    (replace(GUIDE, "x_um = [-1.5, 1.5]", "x_um = [5, -5]"), errors.ParseError,
     T + "x_um must go from a smaller to a larger number, got [5, -5]"),
    (replace(GUIDE, "y_um = [-1.2, 1.2]", "y_um = [1, inf]"), errors.ParseError,
     T + "y_um must go from a smaller to a larger number, got [1, inf]"),
    (replace(GUIDE, "step_nm = 50", "step_nm = -3"), errors.ParseError, T + "step_nm must be positive, got -3"),
    (replace(GUIDE, "step_nm = 50", "step_nm = 1500"), errors.ParseError,
     T + "y_um is 2.4 um across, less than 2 cells at a step of 1500 nm: take a smaller step_nm or a larger window"),
    (replace(GUIDE, "x_um = [-1.5, 1.5]", "x_um = [0, 500.05]"), errors.ParseError,
     T + "x_um at a step of 50 nm is 10001 cells, more than 10000: take a larger step_nm or a smaller window"),
    (task("field_um = -inf\n"), errors.ParseError, T + "field_um must be a number, got -inf"),
    (replace(GUIDE, "pml_cells = 10", "pml_cells = 0"), errors.ParseError,
     T + "pml_cells must be at least 1: without PMLs the window's walls send everything back, and the S-parameters "
         "are a closed box's"),
    (replace(GUIDE, "pml_cells = 10", "pml_cells = 20.0"), errors.ParseError, T + "invalid type: floating point…"),
    (replace(GUIDE, "x_um = -0.8", "x_um = nan"), errors.ParseError, T + "a port's x_um must be a number, got NaN"),
    (GUIDE + "y_um = [0.3, -0.3]\n", errors.ParseError,
     T + "a port's y_um must go from a smaller to a larger number, got [0.3, -0.3]"),
    (GUIDE + "y_um = [-1.2000000001, 1]\n", None, None),
    (GUIDE + "y_um = [-1.20000001, 1]\n", errors.ParseError,
     T + "the port at x = 0.8 um: its y_um, -1.20000001 to 1, must lie inside the window's, -1.2 to 1.2"),
    (GUIDE + '[[task.port]]\nx_um = -0.8\nside = "left"\n', errors.ParseError,
     T + "ports 1 and 3 are the same (x = -0.8 um, left): each port needs its own place"),
    (GUIDE + '[[task.port]]\nx_um = -0.8\nside = "right"\n', None, None),
    (sweep(1.5, 1.6, 3).replace('"wavelength"', '"lambda"'), errors.ParseError,
     T + 'an fdfd job sweeps the wavelength, not "lambda"'),
    (sweep(1.5, 1.6, 1), errors.ParseError, T + "a sweep needs from, to and at least 2 points"),
    (sweep(1.5, "inf", 3), errors.ParseError, T + "a sweep needs from, to and at least 2 points"),
    (sweep(1.5, 1.5, 3), errors.ParseError, T + "a sweep's from and to must differ, got 1.5 for both"),
    (sweep(-1.5, 1.6, 3), errors.InvalidValue, "invalid wavelength: must be positive and finite, got -1.5 um"),
    (sweep(1.5, 0, 3), errors.InvalidValue, "invalid wavelength: must be positive and finite, got 0 um"),
    (sweep(1.5, 1.6, 123456789012), errors.ParseError,
     T + "a sweep of 123456789012 points is more than 10000: every point is a solve of its own, so take fewer "
         "points or split the sweep into several jobs"),
    (replace(GUIDE, 'stack = "soi_220"', 'stack = "SOI"'), errors.ParseError,
     T + 'unknown stack "SOI": soi_220, soi or nitride'),
    (replace(GUIDE, 'stack = "soi_220"', 'stack = "nitride"\nbottom_oxide_um = 2'), errors.ParseError,
     T + 'stack "nitride" needs core_nm and bottom_oxide_um'),
    (replace(GUIDE, 'stack = "soi_220"', 'stack = "soi_220"\ncore_nm = 300\nbottom_oxide_um = 1'), None, None),
    (replace(GUIDE, 'stack = "soi_220"', 'stack = "soi"\ncore_nm = -220\nbottom_oxide_um = 2'), errors.InvalidValue,
     "invalid layer stack: …"),
    (replace(GUIDE, "size_um = [4, 0.5]", "size_um = [4, -0.5]"), errors.InvalidValue, "invalid rectangle: …"),
    (replace(GUIDE, 'layer = "Si"\nx_um', 'layer = "si"\nx_um'), errors.ParseError, T + "the stack has no layer si: BOX or Si"),
    (task('polarization = "TE"\n'), errors.ParseError, T + 'unknown polarization "TE": te or tm'),
    (HEAD, errors.ParseError, T + "an fdfd job needs at least one [[task.port]]"),
    (replace(HEAD, 'layer = "Si"\nx_um', 'layer = "Ge"\nx_um'), errors.ParseError, T + "the stack has no layer Ge: BOX or Si"),
    (replace(GUIDE, "wavelength_um = 1.55", "wavelength = 1.55"), errors.ParseError,
     T + "unknown field `wavelength`, expected one of…"),
    (HEAD + '[task.port]\nx_um = -0.8\nside = "left"\n', errors.ParseError, T + "invalid type: map, expected a "
                                                                             "sequence…"),
    (task('port = [[-0.8, "left"]]\n', HEAD), errors.ParseError,
     T + "invalid length 2, expected struct PortSpec with 3 elements…"),
    (task('port = [[-0.8, "left", [-1, 1]], [0.8, "right", [-1, 1]]]\n', HEAD), None, None),
    (task("sweep = 3\n"), errors.ParseError, T + "invalid type: integer `3`, expected struct WavelengthSweep…"),
    (task('[task.parameters]\nwavelength = "1 um"\n'), errors.ParseError, T + "…"),
    # Checked by the grid, the port places and the materials.
    (replace(GUIDE, "pml_cells = 10", "pml_cells = 30"), errors.InvalidValue,
     "invalid fdfd boundaries: PMLs of 30 and 30 cells leave nothing of 60 cells"),
    (replace(GUIDE, "pml_cells = 10", "pml_cells = 9223372036854775807"), errors.InvalidValue,
     "invalid fdfd boundaries: PMLs of 9223372036854775807 and 9223372036854775807 cells leave nothing of 60 cells"),
    (replace(GUIDE, "x_um = 0.8", "x_um = 1.5"), errors.ParseError,
     T + "the port at x = 1.5 um is outside the window (x from -1.5 to 1.5 um, 60 columns)"),
    (replace(GUIDE, "x_um = -0.8", "x_um = -0.95"), errors.ParseError,
     T + "the port at x = -0.95 um: column 11 must be two cells clear of the PMLs (10 and 10 cells) and the ends of 60 "
         "columns"),
    (replace(GUIDE, 'side = "right"', 'side = "up"'), errors.ParseError, T + 'the port at x = 0.8 um: unknown port side "up": left or right'),
    # The left port right of the right one: each launches into a PML.
    (replace(GUIDE, "x_um = -0.8", "x_um = 0.85"), errors.ParseError,
     T + "ports 1 (left, x = 0.85 um) and 2 (right, x = 0.8 um) face away from each other: the left one launches "
         "towards +x from right of the right one, which launches towards -x, on rows both windows hold, so each "
         "sends its mode into a PML with nothing of the device before it; put the left port left of the right one"),
    (replace(GUIDE, "x_um = -0.8", "x_um = 0.78"), None, None),
    (GUIDE + "y_um = [0.01, 0.06]\n", errors.ParseError,
     T + "the port at x = 0.8 um: its y_um [0.01, 0.06] covers 1 row of the window (y from -1.2 to 1.2 um, 48 rows); "
         "a port needs 3 rows or more"),
    (replace(GUIDE, "wavelength_um = 1.55", "wavelength_um = -1"), errors.InvalidValue,
     "invalid wavelength: must be positive and finite, got -1 um"),
    (sweep(1.2, 20.0, 3), errors.OutsideValidity, "…"),
    # A port's mode must be guided: its window's rows clear of the PMLs (y
    # from -0.7 to 0.7 um) must hold something above the cladding, and the
    # mode's field must have died away at their ends.
    (GUIDE + "y_um = [0.35, 0.7]\n", errors.ParseError, UNGUIDED.format(0.8, "TE", "0.35 to 0.7", NOTHING)),
    (replace(GUIDE, 'stack = "soi_220"', 'stack = "soi"\ncore_nm = 1e-300\nbottom_oxide_um = 2'), errors.ParseError,
     UNGUIDED.format(-0.8, "TE", "-1.2 to 1.2", NOTHING)),
    (GUIDE + "y_um = [0.75, 1.2]\n", errors.ParseError,
     UNGUIDED.format(0.8, "TE", "0.75 to 1.2", "its window keeps fewer than 3 cells along y clear of the PML")),
    (GUIDE + "y_um = [-0.4, 0.4]\n", errors.ParseError,
     UNGUIDED.format(0.8, "TE", "-0.4 to 0.4", "at 1.5500 um its best mode (index 2.4868) keeps 3.04% of its field "
                                               "next to the PML or the window's edge: widen the window")),
    (task('polarization = "tm"\n') + "y_um = [-0.4, 0.4]\n", errors.ParseError,
     UNGUIDED.format(0.8, "TM", "-0.4 to 0.4", "at 1.5500 um its best mode (index 1.7892) keeps 2.45% of its field "
                                               "next to the PML or the window's edge: widen the window")),
    # Accepted, with the dry run's note that the port's walls clip its mode.
    (GUIDE + "y_um = [-0.55, 0.55]\n", None,
     'port "2 (right, x = 0.8 um)": its walls clip the mode; widen the window along y'),
]


def raises(exc, message):
    if message.endswith("…"):
        return pytest.raises(exc, match="^" + __import__("re").escape(message[:-1]))
    return pytest.raises(exc, match="^" + __import__("re").escape(message) + "$")


@pytest.mark.parametrize("text, exc, message", REFUSALS)
def test_refusals_through_check_job(text, exc, message):
    if exc is None:  # accepted: `message` is the one note the dry run makes, if any
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            assert tavrinel.check_job(None, text, "toml") is None
        notes = [str(w.message) for w in seen if w.category is UserWarning]
        assert len(notes) == (message is not None) and all(message in note for note in notes), notes
    else:
        with raises(exc, message):
            tavrinel.check_job(None, text, "toml")


# fdfd_s_parameters validates like check_job up to the device; what check_job
# finds by placing the ports on the grid and checking the materials, the
# solve finds as it reaches them.
@pytest.mark.parametrize("text, exc, message", REFUSALS)
def test_refusals_through_fdfd_s_parameters(text, exc, message):
    if exc is None:  # accepted: solved, and no wave leaves a port with more power than the one driven
        s = s_parameters(text)["s"]
        assert s.shape[1] >= 2 and np.isfinite(s).all() and np.all(abs(s) < 1 + 1e-3)
        return
    with raises(exc, message):
        s_parameters(text)


def test_a_run_refuses_an_unguided_port_before_its_first_point(tmp_path):
    """The run meets the port test at its first wavelength; the same window
    widened to hold the guide's field runs."""
    narrow = GUIDE + "y_um = [-0.4, 0.4]\n"
    with raises(errors.ParseError, UNGUIDED.format(0.8, "TE", "-0.4 to 0.4", "at 1.5500 um…")):
        tavrinel.run_job(None, narrow, "toml", tmp_path / "narrow", None)
    wide = tavrinel.run_job(None, GUIDE + "y_um = [-0.55, 0.55]\n", "toml", tmp_path / "wide", None)
    assert [e["type"] for e in events_of(wide)].count("s_parameters") == 1


def test_fdfd_s_parameters_arguments(tmp_path):
    with pytest.raises(ValueError, match="^a job is a path or a text, not both$"):
        tavrinel.fdfd_s_parameters(None, None, "toml", None)
    with pytest.raises(ValueError, match="^a job is a path or a text, not both$"):
        tavrinel.fdfd_s_parameters(tmp_path / "x.toml", GUIDE, "toml", None)
    with pytest.raises(errors.InvalidValue, match="job format"):
        tavrinel.fdfd_s_parameters(None, GUIDE, "ini", None)
    with pytest.raises(TypeError):
        tavrinel._tavrinel.fdfd_s_parameters(None, GUIDE, "toml", [1.55])
    with pytest.raises(TypeError, match="1 dimension"):
        tavrinel.fdfd_s_parameters(None, GUIDE, "toml", np.array([[1.55]]))
    with pytest.raises(TypeError):
        tavrinel._tavrinel.fdfd_s_parameters(None, GUIDE, "toml")
    # A file, its format from the extension; nothing is written beside it.
    path = tmp_path / "guide.toml"
    path.write_text(GUIDE)
    r = tavrinel.fdfd_s_parameters(path, None, "ignored", np.array([1.55]))
    assert r["s"].shape == (1, 2, 2)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["guide.toml"]
    with pytest.raises(errors.IoError):
        tavrinel.fdfd_s_parameters(tmp_path / "missing.toml", None, "toml", None)
    # Only fdfd jobs have S-parameters.
    modes = GUIDE.replace('kind = "fdfd"', 'kind = "modes"')
    with pytest.raises(errors.ParseError, match='^can\'t read task: S-parameters come from an fdfd job, not a "modes" one$'):
        s_parameters(modes)
    with pytest.raises(errors.ParseError, match="needs a kind"):
        s_parameters(GUIDE.replace('kind = "fdfd"\n', ""))


@pytest.mark.parametrize("name", ["fdfd_straight_guide.toml", "fdfd_splitter.yaml"])
def test_examples_run_and_are_summarised(tmp_path, name):
    job = EXAMPLES / name
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        tavrinel.check_job(job, None, "toml")
    notes = [str(w.message) for w in seen if w.category is UserWarning]
    done = subprocess.run([sys.executable, "-m", "tavrinel", "run", str(job), "--runs-dir", str(tmp_path)],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert "s_parameters" in done.stdout and "|S" in done.stdout
    # The dry run notes, and the command prints, each port whose walls clip
    # its mode: those the run flags at its wavelength.
    (run,) = tavrinel.open_runs(tmp_path)
    clipped = [f for f in run.warnings() if f.kind == "clipped window"]
    assert set(notes) <= {f"{f.measure} (share {share_text(f.figure)})" for f in clipped}
    assert sorted(f.place for f in clipped if f.point in (None, 0)) == sorted(
        next(f.place for f in clipped if f'"{f.place}"' in note) for note in notes)
    assert [line for line in done.stderr.splitlines() if line.startswith("warning: ")] == [
        f"warning: {job}: {note}" for note in notes]
    assert notes == []   # the shipped examples' windows hold their modes


def test_a_named_backend_solves_alike(tmp_path):
    """The library's sparse LU against the own multifrontal solver."""
    named = GUIDE.replace('name = "guide"\n', 'name = "guide"\n[solver]\ndirect = "umfpack"\n')
    own = s_parameters(GUIDE, np.array([1.5, 1.6]))
    other = s_parameters(named, np.array([1.5, 1.6]))
    assert np.allclose(own["s"], other["s"], atol=1e-9)
    solver = events_of(tavrinel.run_job(None, named, "toml", tmp_path, None))[2]
    assert dict(solver["details"])["direct solver"].startswith("umfpack ")
    with pytest.raises(errors.InvalidValue, match="no direct solver is registered"):
        s_parameters(named.replace('"umfpack"', '"nope"'))


def two_guides(gap, pol="te", half=2.5):
    """Two parallel guides `gap` um apart, each with a port at either end,
    the windows of each column meeting midway between the guides, in a
    plane of y +-`half` um."""
    c = 0.25 + gap / 2
    text = f'''name = "two"
[task]
kind = "fdfd"
stack = "soi_220"
wavelength_um = 1.55
layer = "Si"
polarization = "{pol}"
x_um = [-3, 3]
y_um = [-{half}, {half}]
step_nm = 40
pml_cells = 15
[[task.rect]]
layer = "Si"
center_um = [0, {c}]
size_um = [10, 0.5]
[[task.rect]]
layer = "Si"
center_um = [0, {-c}]
size_um = [10, 0.5]
'''
    for x, side in ((-2, "left"), (2, "right")):
        for y in (f"[0, {half}]", f"[-{half}, 0]"):
            text += f'[[task.port]]\nx_um = {x}\nside = "{side}"\ny_um = {y}\n'
    return text


@pytest.mark.parametrize("pol, gap, half, clipped", [
    ("te", 0.5, 2.5, True), ("te", 1.1, 2.5, False), ("tm", 1.1, 3.5, True), ("tm", 2.0, 3.5, False)])
def test_port_windows_that_meet_between_close_guides_say_so(tmp_path, pol, gap, half, clipped):
    # Lossless, so S†S = I but for what the windows cut: each window holds
    # the other guide's field at its edge. TE guides 0.5 um apart are off
    # by 1.4e-3 in power balance, TM ones (E along z, which the walls force
    # to zero) 1.1 um apart by 1.7e-3: a solve_error names each such port.
    # TE 1.1 um apart hold to 1e-5, TM 2 um apart to 3e-5, and nothing is
    # said. The dry run warns in the same words, with the share.
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        assert tavrinel.check_job(None, two_guides(gap, pol, half), "toml") is None
    notes = sorted(str(w.message) for w in seen if w.category is UserWarning)
    result = tavrinel.run_job(None, two_guides(gap, pol, half), "toml", tmp_path, None)
    events = events_of(result)
    (sp,) = [e for e in events if e["type"] == "s_parameters"]
    s = np.array(sp["s"])
    s = s[..., 0] + 1j * s[..., 1]
    balance = abs(s.conj().T @ s - np.eye(len(s))).max()
    flags = [e for e in events if e["type"] == "solve_error" and "clip the mode" in e["measure"]]
    assert notes == sorted(f"{f['measure']} (share {share_text(f['error'])})" for f in flags)
    if not clipped:
        assert balance < 5e-5 and flags == []
        return
    assert balance > 1e-3
    # Widening a window takes in more of the other guide: the flag says so,
    # naming the port whose window meets it.
    names = sp["ports"]
    assert {f["measure"] for f in flags} == {
        f'share of the mode\'s slope along the walls in the two outer rows at each end of the window, port "{name}": '
        f'its walls clip the mode; its window meets port "{names[k ^ 1]}"\'s: its guide lies too close to the other '
        "one there for a port each; place the ports where the guides lie further apart"
        for k, name in enumerate(names)}
    for f in flags:
        assert 4e-4 < f["error"] < 0.01 and f["point"] is None and f["value"] == 1.55
    # They follow the point's residual and reciprocity.
    kinds = [e.get("measure") for e in events if e["type"] == "solve_error"]
    assert kinds[:2] == ["linear residual", "reciprocity"]
