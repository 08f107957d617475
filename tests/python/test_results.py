"""Run folders read back with `tavrinel.open_run`: every example job's
results, decoded, equal the numbers of its raw events (read with the plain
`json` module), and a log that is cut off, stopped or odd opens with what it
holds."""

import base64
import json
import pathlib
import re
import sys
import threading

import numpy as np
import pytest

import tavrinel
from run_folders import EXAMPLES, example_run, job_text, raw_events

# Where each raw event keeps its rasters.
RASTER_MEMBERS = {
    "permittivity": ["raster"],
    "sweep_permittivity": ["raster"],
    "mode": ["intensity"],
    "mode_field": ["values"],
    "sweep_mode": ["intensity", "field"],
    "field": ["intensity"],
    "sweep_field": ["intensity"],
}


def as_array(values, shape=None):
    a = np.array([np.nan if v is None else v for v in values], dtype=np.float64)
    return a if shape is None else a.reshape(shape)


def kind_of(name):
    return next(e["kind"] for e in raw_events(example_run(name)) if e["type"] == "started")


def examples_of(kind):
    return [n for n in EXAMPLES if kind_of(n) == kind]


@pytest.mark.parametrize("name", EXAMPLES)
def test_every_example_opens_with_its_events_and_rasters(name):
    folder = example_run(name)
    raw = raw_events(folder)
    run = tavrinel.open_run(folder)
    assert run.events == raw
    assert (run.dir, run.name, run.kind) == (folder, raw[0]["job"], raw[0]["kind"])
    assert run.finished and run.stopped is None and run.seconds == raw[-1]["seconds"]
    assert run.job == job_text(name)
    assert run.meta == json.loads((folder / "meta.json").read_text())

    expected = [(e, m) for e in raw for m in RASTER_MEMBERS.get(e["type"], [])]
    rasters = run.rasters()
    assert len(rasters) == len(expected)
    assert expected or run.kind == "fdtd"  # an FDTD run without a field monitor has frames only
    for got, (event, member) in zip(rasters, expected):
        r = event[member]
        assert got.event == event["type"]
        assert np.array_equal(got.values, as_array(r["values"], (r["ny"], r["nx"])), equal_nan=True)
        assert got.extent == (r["x0"], r["x1"], r["y0"], r["y1"])
        # Cell centres: half a cell in from each edge.
        dx, dy = (r["x1"] - r["x0"]) / r["nx"], (r["y1"] - r["y0"]) / r["ny"]
        assert np.allclose(got.x[[0, -1]], [r["x0"] + dx / 2, r["x1"] - dx / 2])
        assert np.allclose(got.y[[0, -1]], [r["y0"] + dy / 2, r["y1"] - dy / 2])
        if "axes" in event:
            assert got.axes == tuple(event["axes"])
        assert event["type"] in got.label
    # Top views carry the outlines of their layer's shapes, as closed loops
    # (a ring is two: its edge and its hole).
    scene = next(e for e in raw if e["type"] == "scene")
    for got in rasters:
        if got.event == "permittivity" and got.axes == ("x", "y"):
            layer = got.label.rsplit(" ", 1)[-1]
            shapes = [s["outline"] for s in scene["shapes"] if s["layer"] == layer]
            assert len(got.outlines) == sum(2 if len(s) == 130 else 1 for s in shapes) > 0
            assert all(np.array_equal(o[0], o[-1]) for o in got.outlines)
            corners = {tuple(p) for s in shapes for p in s}
            assert {tuple(p) for o in got.outlines for p in o} == corners


def test_the_run_job_dict_opens_as_its_folder():
    r = tavrinel.run_job(None, job_text("strip_modes.toml"), "toml", example_run("strip_modes.toml").parent, None)
    from_dict, from_folder = tavrinel.open_run(r), tavrinel.open_run(r["dir"])
    # The dict's events have their members sorted; the values are the same.
    assert from_dict.events == from_folder.events
    assert from_dict.dir == r["dir"] and from_dict.job == from_folder.job
    for a, b in zip(from_dict.rasters(), from_folder.rasters(), strict=True):
        assert np.array_equal(a.values, b.values) and a.label == b.label
    assert tavrinel.open_run(from_dict) is from_dict
    assert tavrinel.open_run(r["dir"] / "events.jsonl").events == from_folder.events


@pytest.mark.parametrize("name", ["strip_modes.toml", "strip_dispersion.yaml"])
def test_modes_equal_the_events(name):
    raw = raw_events(example_run(name))
    modes = tavrinel.open_run(example_run(name)).modes()
    nominal = [e for e in raw if e["type"] == "mode"]
    fields = [e for e in raw if e["type"] == "mode_field"]
    assert len(modes) == len(nominal) > 0
    for m, e, f in zip(modes, nominal, fields, strict=True):
        assert m.label == e["label"] and m.wavelength_um == e["wavelength_um"]
        assert m.n_eff == complex(*e["effective_index"]) and m.te_fraction == e["te_fraction"]
        assert np.array_equal(m.intensity.values, as_array(e["intensity"]["values"], m.intensity.values.shape))
        assert m.component == f["component"]
        assert np.array_equal(m.field.values, as_array(f["values"]["values"], m.field.values.shape))
    points = [e for e in raw if e["type"] == "sweep_point"]
    if not points:
        assert modes.sweep is None
        return
    sweep = modes.sweep
    assert sweep.parameter == points[0]["parameter"]
    assert np.array_equal(sweep.values, [p["value"] for p in points])
    assert np.array_equal(sweep.wavelength_um, [p["wavelength_um"] for p in points])
    assert np.array_equal(sweep.n_eff[:, 0], [complex(*p["effective_indices"][0]) for p in points])
    assert np.array_equal(sweep.te_fraction[:, 0], [p["te_fractions"][0] for p in points])
    swept = [e for e in raw if e["type"] == "sweep_mode"]
    assert [(m.point, m.value, m.n_eff) for m in sweep.modes] == [
        (e["point"], e["value"], complex(*e["effective_index"])) for e in swept]


@pytest.mark.parametrize("name", ["fdfd_straight_guide.toml", "fdfd_splitter.yaml"])
def test_s_parameters_equal_the_events(name, tmp_path):
    raw = [e for e in raw_events(example_run(name)) if e["type"] == "s_parameters"]
    sp = tavrinel.open_run(example_run(name)).s_parameters()
    n = len(raw[0]["ports"])
    assert sp.s.shape == (len(raw), n, n) and sp.ports == raw[0]["ports"]
    for k, e in enumerate(raw):
        assert sp.wavelength_um[k] == e["wavelength_um"]
        assert np.array_equal(sp.effective_indices[k], e["effective_indices"])
        for i in range(n):
            for j in range(n):
                assert sp.s[k, i, j] == complex(*e["s"][i][j])
    pytest.importorskip("skrf")
    net = sp.to_network()
    # The network runs by rising frequency (falling wavelength), in
    # scikit-rf's e^(+jwt): what scikit-rf reads from the engineering file.
    order = np.argsort(-sp.wavelength_um)
    assert np.array_equal(net.s, np.conj(sp.s[order]))
    assert np.allclose(299792458.0 / net.f * 1e6, sp.wavelength_um[order], rtol=1e-12)
    import skrf

    path = tmp_path / f"engineering.s{n}p"
    tavrinel.write_touchstone(path, [f"p{i}" for i in range(n)], sp.wavelength_um, sp.s, "engineering", None)
    theirs = skrf.Network(str(path))
    assert np.allclose(net.s, theirs.s, rtol=0, atol=1e-9)
    if name == "fdfd_straight_guide.toml":  # a guide delays: its group delay is positive
        assert np.all(net.s21.group_delay.ravel() > 0)


@pytest.mark.parametrize("name", ["fdtd_ring.toml", "fdtd_straight_guide.toml", "fdtd_strip_3d.toml"])
def test_fdtd_results_equal_the_events(name):
    raw = raw_events(example_run(name))
    run = tavrinel.open_run(example_run(name))
    final = [e for e in raw if e["type"] == "fdtd_spectrum" and e["last"]]
    spectra = run.spectra()
    assert np.array_equal(spectra.wavelength_um, final[0]["wavelengths_um"])
    expected = {(e["monitor"], s["label"]): as_array(s["values"]) for e in final for s in e["series"]}
    assert spectra.keys() == expected.keys()
    for key, values in expected.items():
        assert np.array_equal(spectra[key], values, equal_nan=True)
    assert spectra.kinds == {e["monitor"]: e["kind"] for e in final}

    middle = [e for e in raw if e["type"] == "fdtd_spectrum" and not e["last"]]
    if middle:
        stacked = run.spectra(last=False)
        for e in middle[:1] + middle[-1:]:
            m = e["monitor"]
            row = list(stacked.time_um[m]).index(e["time_um"])
            for s in e["series"]:
                assert np.array_equal(stacked[m, s["label"]][row], as_array(s["values"]), equal_nan=True)
    else:
        with pytest.raises(ValueError, match="no intermediate fdtd_spectrum"):
            run.spectra(last=False)

    frames = [e for e in raw if e["type"] == "fdtd_frame"]
    decoded = run.frames()
    assert len(decoded) == len(frames) > 0
    for f, e in zip(decoded, frames):
        pixels = np.frombuffer(base64.b64decode(e["data"]), dtype=np.int8).reshape(e["ny"], e["nx"])
        assert np.array_equal(f.values, pixels * (e["peak"] / 127))
        assert f.extent == (*e["x_um"], *e["y_um"]) and (f.time_um, f.step, f.field) == (e["time_um"], e["step"], e["field"])
    assert np.isclose(np.abs(decoded[-1].values).max(), frames[-1]["peak"], rtol=0.01)

    found = {e["monitor"]: e for e in raw if e["type"] == "fdtd_resonances"}
    tables = run.resonances()
    assert tables.keys() == found.keys()
    for m, e in found.items():
        assert tables[m].component == e["component"] and len(tables[m]) == len(e["resonances"])
        for column in ("wavelength_um", "frequency", "q", "decay", "amplitude", "error"):
            assert np.array_equal(getattr(tables[m], column), [r[column] for r in e["resonances"]])
    if name == "fdtd_ring.toml":
        assert sum(len(t) for t in tables.values()) > 0


def write_log(folder: pathlib.Path, text: bytes) -> pathlib.Path:
    folder.mkdir()
    (folder / "events.jsonl").write_bytes(text)
    return folder


LONG = [0.5] * 999 + [None]  # longer than what is parsed with its line


def line(event) -> bytes:
    return json.dumps(event, separators=(",", ":")).encode() + b"\n"


def test_odd_text_in_a_log_reads_as_the_plain_parser_does(tmp_path):
    # A label holding what looks like a list of values, nulls in long and
    # short lists, a long list inside a list of series, an empty raster.
    events = [
        {"type": "started", "job": "odd", "kind": "structure"},
        {"type": "permittivity", "view": 'top "values":[1,2] of layer X', "axes": ["x", "y"], "wavelength_um": 1.5,
         "raster": {"nx": 100, "ny": 10, "x0": 0, "x1": 1, "y0": 0, "y1": 2, "values": LONG}},
        {"type": "permittivity", "view": "v", "axes": ["x", "z"], "wavelength_um": 1.5,
         "raster": {"nx": 2, "ny": 1, "x0": 0, "x1": 1, "y0": 0, "y1": 2, "values": [None, 1.5]}},
        {"type": "fdtd_spectrum", "monitor": "m", "kind": "flux", "quantity": "q", "wavelengths_um": [1.5] * 1000,
         "series": [{"label": "a", "values": [1e-300] * 1000}, {"label": "b", "values": LONG}],
         "time_um": 3, "last": True},
        {"type": "field", "label": "empty", "wavelength_um": 1.5, "z_um": 0,
         "intensity": {"nx": 0, "ny": 0, "x0": 0, "x1": 1, "y0": 0, "y1": 1, "values": []}},
        {"type": "finished", "stopped": "timeout", "seconds": 1.25},
    ]
    folder = write_log(tmp_path / "odd", b"".join(line(e) for e in events))
    # The events are the log's also once the long lists have become arrays.
    decoded_first = tavrinel.open_run(folder)
    decoded_first.rasters(), decoded_first.spectra()
    assert decoded_first.events == events
    run = tavrinel.open_run(folder)
    assert run.events == events
    assert (run.stopped, run.seconds, run.finished, run.job, run.meta) == ("timeout", 1.25, True, None, None)
    long, short, empty = run.rasters()
    assert np.array_equal(long.values.ravel(), as_array(LONG), equal_nan=True) and long.values.shape == (10, 100)
    assert np.array_equal(short.values, [[np.nan, 1.5]], equal_nan=True)
    # Shared with the run, so read-only, long or short alike.
    assert not long.values.flags.writeable and not short.values.flags.writeable
    assert np.shares_memory(long.values, run.rasters()[0].values)
    assert empty.values.shape == (0, 0) and empty.x.shape == empty.y.shape == (0,)
    spectra = run.spectra()
    assert np.array_equal(spectra["m", "a"], [1e-300] * 1000)
    assert np.array_equal(spectra["m", "b"], as_array(LONG), equal_nan=True)


@pytest.mark.parametrize("tail, stopped, count", [
    (b'{"type":"fin', "unfinished", 2),                              # cut in the middle of a line
    (b'{"type":"finished","stopped":"requested","seconds":2}', "unfinished", 2),   # no line feed yet
    (b'{"type":"finished","stopped":"requested","seconds":2}\n', "requested", 3),
    (b"\n\n", "unfinished", 2),
])
def test_a_log_opens_with_its_whole_lines(tmp_path, tail, stopped, count):
    head = line({"type": "started", "job": "j", "kind": "fdtd"}) + line(
        {"type": "fdtd_progress", "step": 1, "values": LONG})
    run = tavrinel.open_run(write_log(tmp_path / "r", head + tail))
    assert len(run.events) == count and run.stopped == stopped
    assert run.finished == (stopped != "unfinished")
    assert run.seconds == (2 if run.finished else None)
    assert (run.name, run.kind) == ("j", "fdtd")


def test_an_empty_log_opens_and_its_results_say_they_are_missing(tmp_path):
    folder = write_log(tmp_path / "empty", b"")
    (folder / "meta.json").write_text('{"job": "refused"}')
    run = tavrinel.open_run(folder)
    assert (run.events, run.kind, run.name, run.stopped) == ([], None, "refused", "unfinished")
    assert run.rasters() == [] and run.frames() == [] and run.resonances() == {} and len(run.modes()) == 0
    for ask in (run.s_parameters, run.spectra):
        with pytest.raises(ValueError, match="holds no"):
            ask()


@pytest.mark.parametrize("source, error, words", [
    ("no/such/folder", FileNotFoundError, "no such run folder"),
    (".", FileNotFoundError, "not a run folder"),
    (42, TypeError, "not int"),
    ({"dir": "x"}, TypeError, "with 'events'"),
])
def test_open_run_refuses_what_is_no_run(tmp_path, monkeypatch, source, error, words):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error, match=words):
        tavrinel.open_run(source)


def test_a_raster_with_the_wrong_count_of_values_is_refused(tmp_path):
    event = {"type": "field", "label": "f", "wavelength_um": 1.5, "z_um": 0,
             "intensity": {"nx": 7, "ny": 3, "x0": 0, "x1": 1, "y0": 0, "y1": 1, "values": LONG}}
    run = tavrinel.open_run(write_log(tmp_path / "bad", line(event)))
    with pytest.raises(ValueError, match="1000 values for 7 x 3 cells"):
        run.rasters()


@pytest.mark.parametrize("module, ask", [
    ("skrf", lambda run: run.s_parameters().to_network()),
    ("pandas", lambda run: run.resonances()["ring east"].to_pandas()),
])
def test_a_missing_optional_library_is_named(monkeypatch, module, ask):
    run = tavrinel.open_run(example_run("fdfd_splitter.yaml" if module == "skrf" else "fdtd_ring.toml"))
    monkeypatch.setitem(sys.modules, module, None)  # `import` of it now fails
    name = {"skrf": "scikit-rf", "pandas": "pandas"}[module]
    with pytest.raises(ImportError, match=f"pip install {name}"):
        ask(run)
    monkeypatch.undo()
    pytest.importorskip(module)
    assert ask(run) is not None


def test_without_orjson_the_standard_parser_reads_the_same(monkeypatch):
    import tavrinel.results as results

    folder = example_run("strip_dispersion.yaml")
    fast = tavrinel.open_run(folder)
    monkeypatch.setattr(results, "_loads", json.loads)  # what the module takes when orjson is missing
    plain = tavrinel.open_run(folder)
    assert plain.events == fast.events == raw_events(folder)
    for a, b in zip(plain.rasters(), fast.rasters(), strict=True):
        assert np.array_equal(a.values, b.values, equal_nan=True)


@pytest.mark.parametrize("text, ask, words", [
    (b'{"type":"started"\n', None, "line 1 of the log is not JSON"),
    (b'{"type":"started"}\n[1, 2]\n', None, "line 2 of the log is not an event"),
    (b'{"kind":"fdtd"}\n', None, "line 1 of the log is not an event"),
    (b'{"type":"field","label":"f","wavelength_um":1,"intensity":{"nx":1,"ny":1,"values":[1]}}\n', "rasters",
     "rasters() met an event it can't read (KeyError: 'x0')"),
    (b'{"type":"s_parameters","wavelength_um":1.5,"ports":["a"],"s":[[1]],"effective_indices":[1]}\n',
     "s_parameters", "s_parameters() met an event it can't read"),
    (b'{"type":"fdtd_frame","nx":2,"ny":1,"data":"AAAA","peak":1,"x_um":[0,1],"y_um":[0,1]}\n', "frames",
     "an fdtd_frame holds 3 bytes for 2 x 1 pixels"),
])
def test_a_log_not_written_by_tavrinel_is_refused_clearly(tmp_path, text, ask, words):
    folder = write_log(tmp_path / "hand-made", text)
    with pytest.raises(ValueError) as e:
        getattr(tavrinel.open_run(folder), ask)() if ask else tavrinel.open_run(folder)
    assert words in str(e.value) and str(e.value).startswith(f"{folder}: ")


def read_job(name):
    text = job_text(name)
    if name.endswith(".toml"):
        import tomllib

        return tomllib.loads(text)
    from ruamel.yaml import YAML

    return json.loads(text) if name.endswith(".json") else YAML(typ="safe", pure=True).load(text)


ALONG_X = """name = "along-x"
[task]
kind = "modes"
stack = "soi_220"
wavelength_um = 1.55
layer = "Si"
propagation = "x"
y_um = [-1, 1]
z_um = [1.5, 2.7]
cut_x_um = 0.3
step_nm = 50
modes = 1

[[task.rect]]
layer = "Si"
center_um = [0.5, 0]
size_um = [2, 0.5]
"""


@pytest.mark.parametrize("name", [n for n in EXAMPLES if kind_of(n) in ("structure", "modes")] + ["along-x"])
def test_rasters_say_their_view_as_members(name, tmp_path):
    """The layer and the cut of each view are those the job gives (its
    task's layer, side_y_um, cut_x_um/cut_y_um, 0 by default), whatever
    its labels say; a mode's field is signed, in its component."""
    if name == "along-x":
        folder, task = tavrinel.run_job(None, ALONG_X, "toml", tmp_path, None)["dir"], None
        import tomllib

        task = tomllib.loads(ALONG_X)["task"]
    else:
        folder, task = example_run(name), read_job(name)["task"]
    run = tavrinel.open_run(folder)
    if task.get("propagation") == "x":
        cut = ("x", float(task.get("cut_x_um", 0)))
    elif task["kind"] == "structure":
        cut = ("y", float(task.get("side_y_um", 0)))
    else:
        cut = ("y", float(task.get("cut_y_um", 0)))
    events = {e["type"] for e in run.events}
    for r in run.rasters():
        top = r.axes == ("x", "y")
        assert (r.layer, r.cut) == ((task["layer"], None) if top else (None, cut)), r.label
        field = r.event == "mode_field" or (r.event == "sweep_mode" and r.quantity in ("Ex", "Ey", "Ez"))
        assert r.signed == field and (r.quantity in ("Ex", "Ey", "Ez") if field else r.quantity in (
            "Re ε", "|E|²")), r.label
    assert "permittivity" in events
    if name == "along-x":
        (section, *_) = run.rasters()
        # The cut at x = 0.3 crosses the strip (0.5 um wide, along x): its outline across y, in the Si layer.
        ((corners),) = section.outlines
        assert np.allclose(corners[:, 0], [-0.25, 0.25, 0.25, -0.25, -0.25])


@pytest.mark.parametrize("name", EXAMPLES)
def test_warnings_give_every_solve_error_with_its_kind(name):
    raw = [e for e in raw_events(example_run(name)) if e["type"] == "solve_error"]
    flags = tavrinel.open_run(example_run(name)).warnings()
    assert [(f.measure, f.point) for f in flags] == [(e["measure"], e["point"]) for e in raw]
    assert all(f.kind != "other" for f in flags), [f.measure for f in flags if f.kind == "other"]
    assert [f.figure for f in flags] == [e["error"] for e in raw]
    kind = kind_of(name)
    expected = {"modes": {"eigen-residual"}, "fdfd": {"linear residual", "reciprocity"}}.get(kind)
    if expected is not None:
        assert expected <= {f.kind for f in flags}
    if kind == "fdtd" and read_job(name)["task"].get("stop", {}).get("until", "decay") == "decay":
        (left,) = [f for f in flags if f.kind == "field left"]
        assert left.place is None and left.figure >= 0


@pytest.mark.parametrize("measure, kind, place, wavelength", [
    ('share of values not finite (null) in the final spectrum of "out \\"a\\", b"', "spectrum not finite",
     'out "a", b', None),
    ("share of the mode's |E|^2 in the two outer rows at each end of the window, port \"2 (right, x = 4.5 um)\": "
     "its walls clip the mode; widen the window along y", "clipped window", "2 (right, x = 4.5 um)", None),
    ("share of the mode's |E|^2 in the two outer cells of the window, source 1 (mode) on the plane x = 1.2 um: its "
     "walls clip the mode; widen the window along y and z", "clipped window", "source 1 (mode)", None),
    ('Q of the resonance at 1.55012 um of "ring", a lower bound: its decay is within the series\' noise (spread of '
     "the decay over the decay; Q resolved up to about 12000)", "q lower bound", "ring", 1.55012),
    ("share of the mode's slope along the walls in the two outer rows at each end of the window, port \"2 (right, "
     "x = 4.5 um)\": its walls clip the mode; its window meets port \"3 (right, x = 4.5 um)\"'s: its guide lies too "
     "close to the other one there for a port each; place the ports where the guides lie further apart",
     "clipped window", "2 (right, x = 4.5 um)", None),
    ("share of the mode's slope along the walls in the two outer cells of the window, monitor \"out\" on the plane "
     "x = 3 um: its walls clip the mode; widen the window along y", "clipped window", 'monitor "out"', None),
    ('Q of the resonance at 1.601 um of "east", uncertain: the series and its two halves give it decays apart by '
     "that share of its decay (Q resolved up to about 2400)", "q uncertain", "east", 1.601),
    ("field left at the monitors (|field|^2 over its peak, last check)", "field left", None, None),
    ("eigen-residual, mode 2 of 3", "eigen-residual", "mode 2 of 3", None),
    ("something new", "other", None, None),
])
def test_a_flag_names_its_place(tmp_path, measure, kind, place, wavelength):
    event = {"type": "solve_error", "point": None, "value": 1.55, "measure": measure, "error": None}
    (tmp_path / "events.jsonl").write_text(json.dumps(event) + "\n")
    (flag,) = tavrinel.open_run(tmp_path).warnings()
    assert (flag.kind, flag.place, flag.wavelength_um, flag.value) == (kind, place, wavelength, 1.55)
    assert np.isnan(flag.figure)


def test_the_logs_order_and_members_give_flags_their_kind_and_place(tmp_path):
    def flagged(measure, point=None):
        return {"type": "solve_error", "point": point, "value": 1.55, "measure": measure, "error": 0.01}

    q = ('Q of the resonance at 1.601 um of "{}", uncertain: the series and its two halves give it decays apart by '
         "that share of its decay (Q resolved up to about 2400)")
    logs = {
        # A modes job's flags are its modes' eigen-residuals, in the order of each point's modes, whatever
        # their words.
        "modes": [{"type": "started", "kind": "modes"}, {"type": "mode", "label": "mode 1 of 2"},
                  {"type": "mode", "label": "mode 2 of 2"}, flagged("residual"), flagged("residual"),
                  {"type": "sweep_mode", "point": 0, "label": "mode 1 of 1"}, flagged("residual", 0)],
        # A Q flag is that of the resonance monitor whose event it follows; the field left is no monitor's.
        "fdtd": [{"type": "started", "kind": "fdtd"}, {"type": "fdtd_resonances", "monitor": "east"},
                 flagged(q.format("east")), flagged(q.format("east")),
                 flagged("field left at the monitors (|field|^2 over its peak, last check)")],
    }
    places = {"modes": [("eigen-residual", "mode 1 of 2"), ("eigen-residual", "mode 2 of 2"),
                        ("eigen-residual", "mode 1 of 1")],
              "fdtd": [("q uncertain", "east"), ("q uncertain", "east"), ("field left", None)]}
    for kind, log in logs.items():
        (tmp_path / kind).mkdir()
        (tmp_path / kind / "events.jsonl").write_text("".join(json.dumps(e) + "\n" for e in log))
        assert [(f.kind, f.place) for f in tavrinel.open_run(tmp_path / kind).warnings()] == places[kind]


SOURCES = pathlib.Path(__file__).resolve().parents[2] / "src"


def cpp_texts(code: str) -> list[str]:
    """The C++ string literals of `code`, adjacent ones joined, escapes read."""
    texts, last = [], None
    for m in re.finditer(r'"((?:[^"\\]|\\.)*)"', code):
        text = m.group(1).encode().decode("unicode_escape")
        if last is not None and not code[last:m.start()].strip():
            texts[-1] += text
        else:
            texts.append(text)
        last = m.end()
    return texts


def top_level_args(code: str, start: int) -> list[str]:
    """The arguments of the braces or parentheses opened at `start`."""
    depth, args, begin, i = 0, [], start + 1, start
    while i < len(code):
        c = code[i]
        if c == '"':  # a literal's brackets and commas are its own
            i = re.compile(r'"(?:[^"\\]|\\.)*"').match(code, i).end()
            continue
        if c in "({[":
            depth += 1
        elif c in ")}]":
            depth -= 1
            if depth == 0:
                return args + [code[begin:i].strip()]
        elif c == "," and depth == 1:
            args.append(code[begin:i].strip())
            begin = i + 1
        i += 1
    raise AssertionError("unbalanced")


def rendered(wording: str) -> str:
    """A format string of the engines with sample values in its places."""
    return re.sub(r"\{:\.\d+f?\}", "1.55", wording.replace("{:?}", '"m"')).replace("{}", "1")


def engine_measures() -> list[str]:
    """Every measure that a solve_error of the engines can carry, with sample
    values: the measure of each SolveError the sources make (a text, a
    format, or the port's measure that clipped_port writes)."""
    measures, indirect = [], []
    for path in sorted(SOURCES.rglob("*.cpp")):
        code = path.read_text()
        sites = [top_level_args(code, m.end() - 1)[2] for m in re.finditer(r"SolveError\{", code)]
        sites += [m.group(1) for m in re.finditer(r"\.measure = ([^;]*);", code)]
        for measure in sites:
            texts = cpp_texts(measure)
            if texts:
                measures.append(rendered(texts[0]))
            else:
                indirect.append((str(path.relative_to(SOURCES)), measure))
        if "clipped_port(" in code:
            body = code[code.index("std::optional<std::string> clipped_port("):]
            body = body[:body.index("\n}\n")]
            what, met, widen = cpp_texts(body)[:3]  # its head, the met port's end, the plain end
            measures += [rendered(what) + widen, rendered(met.replace("{}", what))]
    # A measure that is not written where its SolveError is made comes from
    # clipped_port: any other is a new way this test must learn.
    assert indirect == [("job/fdfd/run.cpp", "std::move(*what)")]
    return measures


def test_every_measure_the_engines_write_is_a_known_flag():
    from tavrinel.results import _MEASURES, _solve_error

    measures = engine_measures()
    # FDFD's two texts and its port's two measures, the modes' format where each of its two solves writes it,
    # and FDTD's five: a spectrum not finite, a clipped window, Q's two, the field left.
    assert len(measures) == 11
    for measure in measures:
        flag = _solve_error({"type": "solve_error", "point": None, "value": 1.55, "measure": measure, "error": 0.1})
        assert flag.kind != "other", measure
    # Every kind of the table is one the engines write now, or one of a wording
    # of earlier logs (the clipped window's |E|^2).
    kinds = {_solve_error({"type": "solve_error", "point": None, "value": 1.55, "measure": m, "error": 0.1}).kind
             for m in measures}
    assert kinds == {kind for kind, *_ in _MEASURES}


# The members that are counts, never null; every other number of an event
# may be null (not finite).
COUNTS = {"nx", "ny", "step", "point", "points", "cells", "unknowns"}


def nulled(value, key=None):
    if isinstance(value, dict):
        return {k: nulled(v, k) for k, v in value.items()}
    if isinstance(value, list):
        return [nulled(v, key) for v in value]
    if isinstance(value, (int, float)) and not isinstance(value, bool) and key not in COUNTS:
        return None
    return value


@pytest.mark.parametrize("name", EXAMPLES)
def test_every_reader_takes_nulls_wherever_a_number_may_be_null(name, tmp_path, capsys):
    from tavrinel import cli

    source = example_run(name)
    folder = tmp_path / source.name
    folder.mkdir()
    for copied in [*source.glob("job.*"), source / "meta.json"]:
        (folder / copied.name).write_bytes(copied.read_bytes())
    raw = [nulled(e) for e in raw_events(source)]
    (folder / "events.jsonl").write_text("".join(json.dumps(e) + "\n" for e in raw))

    run = tavrinel.open_run(folder)
    assert run.events == raw and run.seconds is None
    for r in run.rasters():
        assert np.isnan(r.values).all() and np.isnan(r.extent).all()
    kind = run.kind
    if kind == "modes":
        modes = run.modes()
        assert all(np.isnan(m.n_eff) and np.isnan(m.te_fraction) for m in modes)
        assert modes.sweep is None or np.isnan(modes.sweep.n_eff).all()
    if kind == "fdfd":
        sp = run.s_parameters()
        assert np.isnan(sp.s).all() and np.isnan(sp.wavelength_um).all()
    if kind == "fdtd":
        assert all(np.isnan(v).all() for v in run.spectra().series.values())
        assert all(np.isnan(t.q).all() for t in run.resonances().values())
        assert all(np.isnan(f.values).all() and np.isnan(f.time_um) for f in run.frames())
    assert all(np.isnan(f.figure) for f in run.warnings())
    for e in raw:
        assert cli.describe(e)
    assert cli.main(["show", str(folder)]) == 0
    shown = capsys.readouterr().out
    assert f"{folder}: {len(raw)} events (" in shown and "finished: completed after ? s" in shown


@pytest.mark.parametrize("shift", [-5, 0, 3, 11])
def test_a_line_longer_than_a_read_reads_as_the_plain_parser_does(tmp_path, shift):
    # A raster of 300,000 values whose list starts across the first 1 MiB
    # read of its line (its "values":[ cut there, or just before or after).
    values = [round(0.001 * k, 3) for k in range(300_000)]
    values[7] = values[299_999] = None
    event = {"type": "field", "label": "", "wavelength_um": 1.5, "z_um": 0,
             "intensity": {"nx": 1000, "ny": 300, "x0": 0, "x1": 1, "y0": 0, "y1": 1, "values": values}}
    start = line(event).index(b'"values":[')
    event["label"] = "x" * ((1 << 20) + shift - start)
    text = line(event)
    assert text.index(b'"values":[') == (1 << 20) + shift and len(text) > 3 << 20
    folder = write_log(tmp_path / "long", line({"type": "started", "job": "j", "kind": "fdfd"}) + text)
    (raster,) = tavrinel.open_run(folder).rasters()
    assert np.array_equal(raster.values.ravel(), as_array(values), equal_nan=True)
    assert tavrinel.open_run(folder).events[1] == event
    from tavrinel import cli

    (_, got), = [(e, e) for e in cli._log_events(folder) if e["type"] == "field"]
    assert cli._extremes(got["intensity"]["values"]) == (0.0, round(0.001 * 299_998, 3))
    # Followed as the job writes it, the list is read into its extremes.
    done = threading.Event()
    done.set()
    followed = list(cli.follow(folder / "events.jsonl", done))
    assert [e["type"] for e in followed] == ["started", "field"]
    assert followed[1]["label"] == event["label"] and followed[1]["intensity"]["nx"] == 1000
    assert cli._extremes(followed[1]["intensity"]["values"]) == (0.0, round(0.001 * 299_998, 3))
