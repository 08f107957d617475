"""Layouts into jobs: a GDS file's polygons through gdstk (units, layers,
flattened references, the run folder's copy of the job), and gdsfactory
components into FDFD and FDTD jobs and S-parameters: a symmetric splitter's
two outputs, a taper's transmission against its length, and the same taper
through FDFD and through FDTD."""

import json

import numpy as np
import pytest

import tavrinel
from tavrinel import devices

gdstk = pytest.importorskip("gdstk")


def test_gds_shapes_reads_the_chosen_layers_in_micrometres(tmp_path):
    # A file in nanometre units, a square on 1/0 placed twice by reference,
    # a triangle on 2/0 and a path on 3/0 left out.
    library = gdstk.Library(unit=1e-9, precision=1e-12)
    unit = library.new_cell("unit")
    unit.add(gdstk.rectangle((0, 0), (500, 500), layer=1, datatype=0))
    top = library.new_cell("top")
    top.add(gdstk.Reference(unit, (0, 0)), gdstk.Reference(unit, (1000, 0)))
    top.add(gdstk.Polygon([(0, 1000), (400, 1000), (0, 1400)], layer=2, datatype=0))
    top.add(gdstk.FlexPath([(0, 2000), (1000, 2000)], 100, layer=3, datatype=0))
    path = tmp_path / "two.gds"
    library.write_gds(str(path))

    shapes = devices.gds_shapes(path, layers={(1, 0): "Si", (2, 0): "SiN"})
    by_layer = {}
    for p in shapes["polygon"]:
        by_layer.setdefault(p["layer"], []).append(np.array(p["points_um"]))
    assert len(by_layer["Si"]) == 2 and len(by_layer["SiN"]) == 1
    lows = sorted(tuple(p.min(axis=0)) for p in by_layer["Si"])
    assert np.allclose(lows, [(0, 0), (1, 0)]) and np.allclose(np.ptp(by_layer["Si"][0], axis=0), [0.5, 0.5])
    assert np.allclose(sorted(map(tuple, by_layer["SiN"][0])), [(0, 1), (0, 1.4), (0.4, 1)])
    # The default map takes 1/0 only; a file of two top cells needs a name.
    assert {p["layer"] for p in devices.gds_shapes(path)["polygon"]} == {"Si"}
    library.new_cell("other")
    library.write_gds(str(path))
    with pytest.raises(ValueError, match="2 top cells"):
        devices.gds_shapes(path)
    assert len(devices.gds_shapes(path, cell="top")["polygon"]) == 2


def test_a_gds_job_runs_and_its_folder_holds_the_polygons(tmp_path):
    shapes = devices.gds_shapes(tavrinel.example("taper.gds"))
    job = {"name": "taper-view", "task": {
        "kind": "structure", "stack": "soi_220", "wavelength_um": 1.55, "layer": "Si",
        "x_um": [-2, 12], "y_um": [-2, 2], "step_nm": 100, **shapes}}
    run = tavrinel.run_job(None, devices.job_text(job), "json", tmp_path, None)
    copy = run["dir"] / "job.json"
    again = tavrinel.run_job(copy, None, "json", tmp_path / "again", None)
    scene = [json.loads(line) for line in run["events"]][1]
    assert np.allclose(np.array(scene["shapes"][0]["outline"]).min(axis=0), [-2, -1.5])
    assert [json.loads(x) for x in again["events"]][1:-1] == [json.loads(x) for x in run["events"]][1:-1]


gf = pytest.importorskip("gdsfactory")


@pytest.fixture(scope="module")
def pdk():
    gf.gpdk.PDK.activate()


def test_mmi1x2_splits_evenly(pdk):
    s = devices.component_s_parameters(gf.components.mmi1x2(), "soi_220", [1.55], step_nm=40)
    assert s.ports == ["o1", "o2", "o3"]
    m = s.s[0]
    s21, s31, s11 = abs(m[1, 0]), abs(m[2, 0]), abs(m[0, 0])
    assert abs(s21 - s31) < 1e-6
    assert s21**2 + s31**2 + s11**2 <= 1 + 1e-6
    # It splits: each output carries close to half.
    assert 0.4 < s21**2 < 0.5


def test_a_taper_passes_more_the_longer_it_is(pdk):
    def transmission(length):
        taper = gf.components.taper(length=length, width1=0.5, width2=3)
        return abs(devices.component_s_parameters(taper, "soi_220", [1.55], step_nm=40).s[0, 1, 0]) ** 2

    short, long = transmission(1), transmission(20)
    assert long > 0.95
    assert short < long - 0.2


def bend_transmission(radius, step_nm, tmp_path):
    """A 90-degree bend's power into the output guide's mode at 1.55 um
    (2-D FDTD), its PMLs 0.48 um thick whatever the step."""
    bend = gf.components.bend_circular(radius=radius, allow_min_radius_violation=True)
    job = devices.fdtd_job(bend, "soi_220", [1.5, 1.6], points=3, step_nm=step_nm, pml_cells=480 // step_nm)
    run = tavrinel.run_job(None, devices.job_text(job), "json", tmp_path / f"{radius}-{step_nm}", None)
    spectra = tavrinel.open_run(run["dir"]).spectra()
    # o2 faces +y: what leaves through it runs towards +y.
    return spectra["o2", "towards +y"][1]


def test_a_bend_passes_more_the_wider_it_turns_and_converges_with_the_step(pdk, tmp_path):
    t = [bend_transmission(r, 40, tmp_path) for r in (2, 5, 10)]
    assert t[0] < t[1] < t[2] < 1
    assert t[0] < 0.98 and t[2] > 0.995
    # Halving the step: the changes shrink.
    coarse, fine = bend_transmission(2, 80, tmp_path), bend_transmission(2, 20, tmp_path)
    assert abs(fine - t[0]) < abs(t[0] - coarse) / 2


def test_fdfd_and_fdtd_agree_on_a_taper(pdk, tmp_path):
    taper = gf.components.taper(length=5, width1=0.5, width2=3)
    fdfd = abs(devices.component_s_parameters(taper, "soi_220", [1.55], step_nm=40).s[0, 1, 0]) ** 2
    job = devices.fdtd_job(taper, "soi_220", [1.5, 1.6], points=3, step_nm=40)
    assert [m["name"] for m in job["task"]["monitor"]] == ["o1", "o2"]
    run = tavrinel.run_job(None, devices.job_text(job), "json", tmp_path, None)
    spectra = tavrinel.open_run(run["dir"]).spectra()
    wavelengths = spectra.wavelength_um
    k = int(np.argmin(np.abs(wavelengths - 1.55)))
    # The power leaving through o2 (it faces +x) in its guide's mode.
    fdtd = spectra["o2", "towards +x"][k]
    assert abs(fdtd - fdfd) < 1e-2, (fdtd, fdfd)
