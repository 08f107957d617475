"""The package's functions over the native module: keywords, defaults and
plain inputs give the bits of the native call they stand for; one `run` for a
path, a text and a dict; results that say what they hold; the runs table's
numbers; xarray coordinates; modes from shapes."""

import json
import math
import pathlib

import numpy as np
import pytest

import tavrinel
from tavrinel import _tavrinel as native
from job_fixtures import head, rect
from run_folders import example_run, raw_events

STRUCTURE = "\n" + head("strip", "structure", x_um=[-1, 1], y_um=[-1, 1], step_nm=100) + rect([0, 0], [0.5, 4])
STRUCTURE_DICT = {"name": "strip", "task": {
    "kind": "structure", "stack": "soi_220", "wavelength_um": 1.55, "layer": "Si", "x_um": [-1, 1],
    "y_um": [-1, 1], "step_nm": 100, "rect": [{"layer": "Si", "center_um": [0, 0], "size_um": [0.5, 4]}]}}

# The docs' strip: 0.5 um of silicon on soi_220, one mode on a 50 nm grid.
STRIP_MODES = """
name = "strip"

[task]
kind = "modes"
stack = "soi_220"
wavelength_um = 1.55
layer = "Si"
x_um = [-1, 1]
z_um = [1.5, 2.7]
step_nm = 50
modes = 1

[[task.rect]]
layer = "Si"
center_um = [0, 0]
size_um = [0.5, 10]
"""


def same(a, b) -> bool:
    """Equal to the bit: arrays by dtype, shape and bytes, containers member by member."""
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        a, b = np.asarray(a), np.asarray(b)
        return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()
    if isinstance(a, dict):
        return isinstance(b, dict) and a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, (float, complex, np.floating, np.complexfloating)):
        return np.asarray(a).tobytes() == np.asarray(b).tobytes()
    return a == b


X = np.linspace(-1.0, 1.0, 21)
Y = np.linspace(-0.6, 0.6, 13)
XC, YC = 0.5 * (X[1:] + X[:-1]), 0.5 * (Y[1:] + Y[:-1])
EPS = np.where((np.abs(XC)[None, :] < 0.25) & (np.abs(YC)[:, None] < 0.15), 3.476**2, 1.444**2)
NETLIST = {"instances": {"wg": {"kind": "waveguide", "wavelength_um": 1.55, "n_eff": 2.4, "n_g": 4.2,
                                "length": 100}},
           "ports": {"in": "wg.o1", "out": "wg.o2"}}
GUIDE = str(tavrinel.example("fdfd_straight_guide.toml"))

# (the package's call, the native call it stands for)
CALLS = {
    "one wavelength": (lambda: tavrinel.refractive_index("si", 1.55),
                       lambda: native.refractive_index("si", np.array([1.55]), None, None, None, None)[0]),
    "a list": (lambda: tavrinel.refractive_index("sio2", [1.31, 1.55]),
               lambda: native.refractive_index("sio2", np.array([1.31, 1.55]), None, None, None, None)),
    "keywords": (lambda: tavrinel.refractive_index("sio2", [1.55], model="leviton-frey-2006", temperature_k=250),
                 lambda: native.refractive_index("sio2", np.array([1.55]), "leviton-frey-2006", None, 250.0, None)),
    "an integer array": (lambda: tavrinel.group_index("si", np.array([2, 3])),
                         lambda: native.group_index("si", np.array([2.0, 3.0]), None, None, None, None)),
    "group index of one": (lambda: tavrinel.group_index("linbo3", 1.55, axis="ordinary"),
                           lambda: native.group_index("linbo3", np.array([1.55]), None, "ordinary", None, None)[0]),
    "slab defaults": (lambda: tavrinel.slab_modes(1.444, 3.476, 1.444, 0.22),
                      lambda: native.slab_modes(1.444, 3.476, 1.444, 0.22, "te", 1.55, np.zeros(0))),
    "slab positions as a list": (
        lambda: tavrinel.slab_modes(1.444, 3.476, 1.0, 0.3, polarization="tm", wavelength_um=1.31, x_um=[0, 0.1]),
        lambda: native.slab_modes(1.444, 3.476, 1.0, 0.3, "tm", 1.31, np.array([0.0, 0.1]))),
    "vector modes, a real permittivity": (
        lambda: tavrinel.vector_modes(list(X), Y, EPS, 1.55),
        lambda: native.vector_modes(X, Y, EPS.astype(complex), 1.55, 2, None, ["zero"] * 4, [0.0] * 4, 0.0, None)),
    "vector modes, one wall and one PML for all": (
        lambda: tavrinel.vector_modes(X, Y, EPS.tolist(), 1.55, count=1, boundaries="magnetic", pml_um=0.0),
        lambda: native.vector_modes(X, Y, EPS.astype(complex), 1.55, 1, None, ["magnetic"] * 4, [0.0] * 4, 0.0,
                                    None)),
    "vector modes, a PML's default strength": (
        lambda: tavrinel.vector_modes(X, Y, EPS, 1.55, count=1, near_index=2.0, pml_um=[0.2, 0.2, 0, 0]),
        lambda: native.vector_modes(X, Y, EPS.astype(complex), 1.55, 1, 2.0, ["zero"] * 4, [0.2, 0.2, 0, 0], 5.0,
                                    None)),
    "a circuit as a dict": (lambda: tavrinel.circuit_spectrum(NETLIST, [1.5, 1.55, 1.6]),
                            lambda: native.circuit_spectrum(json.dumps(NETLIST), np.array([1.5, 1.55, 1.6]))),
    "fdfd, the format from the suffix": (
        lambda: tavrinel.fdfd_s_parameters(GUIDE, wavelength_um=1.55),
        lambda: native.fdfd_s_parameters(GUIDE, None, "toml", np.array([1.55]))),
}


@pytest.mark.parametrize("name", CALLS)
def test_each_call_gives_the_bits_of_the_native_call(name):
    ours, theirs = CALLS[name]
    assert same(ours(), theirs())


def test_positional_calls_of_the_native_functions_still_work(tmp_path):
    x = np.linspace(-0.5, 0.72, 7)
    assert same(tavrinel.slab_modes(1.444, 3.476, 1.444, 0.22, "te", 1.55, x),
                native.slab_modes(1.444, 3.476, 1.444, 0.22, "te", 1.55, x))
    r = tavrinel.run_job(None, STRUCTURE, "toml", tmp_path, None)
    assert r["stopped"] is None and json.loads(r["events"][-1])["type"] == "finished"
    tavrinel.check_job(None, STRUCTURE, "toml")
    wl, s = np.array([1.5, 1.6]), np.full((2, 2, 2), 0.5 + 0.25j)
    tavrinel.write_touchstone(tmp_path / "a.s2p", ["a", "b"], wl, s, "physics", None)
    # Lists and a real array written by the package are the file the native call writes.
    tavrinel.write_touchstone(tmp_path / "b.s2p", ["a", "b"], [1.5, 1.6], s.real)
    native.write_touchstone(tmp_path / "c.s2p", ["a", "b"], wl, s.real.astype(complex), "physics", None)
    assert (tmp_path / "b.s2p").read_bytes() == (tmp_path / "c.s2p").read_bytes()
    assert same(tavrinel.read_touchstone(tmp_path / "a.s2p"), native.read_touchstone(tmp_path / "a.s2p", "physics"))


def test_what_the_native_function_refuses_is_refused_alike():
    with pytest.raises(TypeError) as e:
        tavrinel.refractive_index("si", np.array([1.55], dtype=complex))
    assert "while processing 'wavelength_um'" in e.value.__notes__
    with pytest.raises(tavrinel.errors.OutsideValidity):
        tavrinel.refractive_index("sio2", 5.0)
    with pytest.raises(ValueError, match="not both"):
        tavrinel.check_job(GUIDE, STRUCTURE)


def test_one_run_from_a_path_a_text_and_a_dict(tmp_path):
    path = tmp_path / "strip.toml"
    path.write_text(STRUCTURE)
    yaml_text = "name: strip\ntask:\n" + "".join(
        f"  {k}: {json.dumps(v)}\n" for k, v in STRUCTURE_DICT["task"].items())
    truth = tavrinel.open_run(native.run_job(None, STRUCTURE, "toml", str(tmp_path / "truth"), None))

    def without_time(run):
        return [{k: v for k, v in e.items() if k != "seconds"} for e in run.events]

    for job in (path, str(path), STRUCTURE, yaml_text, STRUCTURE_DICT, json.dumps(STRUCTURE_DICT)):
        run = tavrinel.run(job, tmp_path / "runs")
        assert isinstance(run, tavrinel.Run) and run.dir.parent == tmp_path / "runs"
        assert (run.name, run.kind, run.stopped) == (truth.name, truth.kind, truth.stopped)
        assert without_time(run) == without_time(truth)
    # timeout_s is a keyword.
    with pytest.raises(TypeError):
        tavrinel.run(STRUCTURE, tmp_path, 10)
    # run_jobs takes the same jobs.
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(1) as pool:
        runs = tavrinel.run_jobs([STRUCTURE_DICT, path], tmp_path / "many", executor=pool, progress=False)
    assert [without_time(run) for run in runs] == [without_time(truth)] * 2


def test_a_run_whose_log_is_empty_is_still_a_run():
    run = tavrinel.results.Run([])
    assert len(run) == 0 and bool(run) and run.stopped == "unfinished"


def test_each_result_says_what_it_holds():
    fdfd = tavrinel.open_run(example_run("fdfd_splitter.yaml"))
    fdtd = tavrinel.open_run(example_run("fdtd_ring.toml"))
    modes = tavrinel.open_run(example_run("strip_dispersion.yaml")).modes()
    sp = fdfd.s_parameters()
    spectra = fdtd.spectra()
    resonances = next(iter(fdtd.resonances().values()))
    frame = fdtd.frames()[-1]
    raster = fdfd.rasters()[0]
    wavelengths = f"{sp.wavelength_um.min():g} to {sp.wavelength_um.max():g} um"
    expected = {
        repr(sp): [f"{len(sp.ports)} ports", repr(sp.ports), wavelengths],
        repr(spectra): ["final", f"{len(spectra.wavelength_um)} wavelengths", *spectra.kinds],
        repr(resonances): [resonances.monitor, f"{len(resonances)} found",
                           f"{resonances.wavelength_um[0]:.6g} um"],
        repr(frame): [frame.field, f"step {frame.step}", f"{frame.ny} x {frame.nx}"],
        repr(raster): [raster.label, f"{raster.ny} x {raster.nx}"],
        repr(modes): [f"Modes({len(modes)} mode", f"{modes[0].n_eff.real:.6g}", modes.sweep.parameter],
        repr(modes.sweep): [modes.sweep.parameter, f"{len(modes.sweep.values)} points"],
        repr(modes[0]): [modes[0].label, f"{modes[0].n_eff:.6g}"],
        repr(fdtd): [repr(fdtd.name), "fdtd", f"{len(fdtd)} events", "completed", str(fdtd.dir)],
    }
    for text, parts in expected.items():
        assert "object at 0x" not in text
        for part in parts:
            assert part in text, (text, part)
    assert sp.n_eff is sp.effective_indices and fdtd.run_dir == fdtd.dir and fdtd.elapsed_s == fdtd.seconds


def test_to_xarray_coordinates_are_the_arrays():
    fdfd = tavrinel.open_run(example_run("fdfd_splitter.yaml"))
    fdtd = tavrinel.open_run(example_run("fdtd_ring.toml"))
    for r in [*fdfd.rasters(), tavrinel.open_run(example_run("strip_modes.toml")).rasters()[-1], fdtd.frames()[-1]]:
        da = r.to_xarray()
        across, up = f"{r.axes[0]}_um", f"{r.axes[1]}_um"
        assert da.dims == (up, across)
        assert same(da[across].values, r.x) and same(da[up].values, r.y) and same(da.values, r.values)
    sp = fdfd.s_parameters()
    da = sp.to_xarray()
    assert same(da["wavelength_um"].values, sp.wavelength_um) and list(da["out"].values) == sp.ports
    assert same(da.sel(out=sp.ports[1], **{"in": sp.ports[0]}).values, sp.s[:, 1, 0])
    for last in (True, False):
        spectra = fdtd.spectra(last=last)
        ds = spectra.to_xarray()
        assert same(ds["wavelength_um"].values, spectra.wavelength_um)
        for (monitor, label), values in spectra.items():
            assert same(ds[f"{monitor}: {label}"].values, values)
            if not last:
                assert same(ds[f"{monitor}_time_um"].values, spectra.time_um[monitor])


SWEPT = STRIP_MODES.replace('size_um = [0.5, 10]', 'size = ["w", "10 um"]').replace(
    "modes = 1\n", 'modes = 1\n\n[task.parameters]\nw = "500 nm"\ngap = 2\nangle = "3 deg"\nboth = "w + 1 um"\n')


def test_runs_table_holds_numbers(tmp_path):
    runs = [tavrinel.run(SWEPT.replace('"500 nm"', w), tmp_path) for w in ('"400 nm"', '"0.6 um"')]
    # A lossy mode keeps its complex n_eff; a null of the log is NaN.
    events = [b'{"type":"started","job":"lossy","kind":"modes"}\n',
              b'{"type":"mode","label":"mode 1 of 1","effective_index":[2.1,0.003]}\n',
              b'{"type":"finished","stopped":"timeout","seconds":null}\n']
    fdfd = [b'{"type":"started","job":"guide","kind":"fdfd"}\n',
            b'{"type":"s_parameters","wavelength_um":1.55,"ports":["1","2"],"effective_indices":[2.8,null],'
            b'"s":[[[0.1,0.2],[null,null]],[[0.6,0.0],[0.0,0.1]]]}\n']
    table = tavrinel.runs_table(runs)
    assert list(table.columns[:9]) == ["folder", "job", "kind", "w_um", "gap", "angle_deg", "both", "stopped",
                                       "elapsed_s"]
    assert table["w_um"].dtype == np.float64 and list(table["w_um"]) == [0.4, 0.6]
    assert list(table["gap"]) == [2.0, 2.0] and math.isclose(table["angle_deg"][0], 3.0)
    assert table["both"].isna().all()
    assert list(table["stopped"]) == ["completed", "completed"] and table["elapsed_s"].dtype == np.float64
    found = [complex(*e["effective_index"]) for run in runs for e in raw_events(run.dir) if e["type"] == "mode"]
    assert table["n_eff 1"].dtype == np.float64 and list(table["n_eff 1"]) == [z.real for z in found]
    assert table["n_eff 1"][0] < table["n_eff 1"][1]  # a wider strip holds its mode more tightly

    logs = []
    for name, lines in (("lossy", events), ("guide", fdfd)):
        (tmp_path / name).mkdir()
        (tmp_path / name / "events.jsonl").write_bytes(b"".join(lines))
        logs.append(tavrinel.open_run(tmp_path / name))
    mixed = tavrinel.runs_table([*runs, *logs])
    assert mixed["n_eff 1"].dtype == np.complex128 and mixed["n_eff 1"][2] == 2.1 + 0.003j
    assert list(mixed["stopped"])[2:] == ["timeout", "unfinished"]
    assert math.isnan(mixed["elapsed_s"][2]) and math.isnan(mixed["w_um"][2])
    assert math.isnan(mixed["|S12|^2"][3]) and mixed["|S21|^2"][3] == 0.6 * 0.6
    assert mixed["|S11|^2"].dtype == np.float64


def test_section_modes_are_the_modes_job(tmp_path):
    job = tavrinel.open_run(native.run_job(None, STRIP_MODES, "toml", str(tmp_path), None)).modes()
    section = tavrinel.section_modes([tavrinel.Strip("Si", width_um=0.5)], x_um=(-1, 1), z_um=(1.5, 2.7),
                                     step_nm=50, count=1)
    assert len(section) == len(job) == 1
    ours, theirs = section[0], job[0]
    assert same(ours.n_eff, theirs.n_eff) and same(ours.te_fraction, theirs.te_fraction)
    assert same(ours.intensity.values, theirs.intensity.values) and ours.intensity.extent == theirs.intensity.extent
    assert same(ours.field.values, theirs.field.values)
    # A tuple and a dict are strips too; a shape of another kind is named.
    again = tavrinel.section_modes([("Si", 0.5)], x_um=(-1, 1), z_um=(1.5, 2.7), step_nm=50, count=1,
                                   runs_dir=tmp_path / "kept")
    assert same(again[0].n_eff, theirs.n_eff) and len(list((tmp_path / "kept").iterdir())) == 1
    with pytest.raises(TypeError, match="a shape is a Strip"):
        tavrinel.section_modes(["Si"])


def test_help_names_every_argument_and_its_default():
    import inspect

    for name in [*tavrinel.functions.__all__, "section_modes"]:
        f = getattr(tavrinel, name)
        doc = inspect.getdoc(f)
        parameters = inspect.signature(f).parameters.values()
        for p in parameters:
            assert p.name in doc, (name, p.name)
        if any(p.default is not p.empty for p in parameters):
            assert "default" in doc, name
    assert (pathlib.Path(tavrinel.__file__).parent / "py.typed").is_file()


def test_the_command_copies_and_lists_the_examples(tmp_path, monkeypatch, capsys):
    from tavrinel.cli import main

    monkeypatch.chdir(tmp_path)
    assert main(["example"]) == 0
    assert capsys.readouterr().out.split() == tavrinel.examples()
    assert main(["example", "fdtd_ring.toml"]) == 0
    assert (tmp_path / "fdtd_ring.toml").read_bytes() == tavrinel.example("fdtd_ring.toml").read_bytes()
    (tmp_path / "fdtd_ring.toml").write_text("mine")
    assert main(["example", "fdtd_ring.toml"]) == 2 and (tmp_path / "fdtd_ring.toml").read_text() == "mine"
    assert main(["example", "nothing.toml"]) == 2
    assert "the examples are: " in capsys.readouterr().err
