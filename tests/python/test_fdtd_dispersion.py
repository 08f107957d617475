"""FDTD jobs with dispersion = "fit": resonances far from wavelength_um on
their own wavelength's truth, the fits recorded, and the refusals of the dry
run."""

import json

import pytest

import tavrinel
from job_fixtures import head, ringing_disk, spectrum, stop_at

# A silicon disk of radius 1.5 um in oxide, 2-D TE, 40 nm cells; a dipole
# rings it and a probe records it.
DISK = (head("disk", "fdtd", wavelength_um="{wavelength}", step_nm=40, dispersion='"{dispersion}"',
             x_um=[-2.4, 2.4], y_um=[-2.4, 2.4], pml_cells=8)
        + spectrum("{low}", "{high}", 2) + stop_at(400) + ringing_disk())


def run(text, tmp_path):
    result = tavrinel.run_job(None, text, "toml", tmp_path, None)
    assert result["stopped"] is None
    return [json.loads(line) for line in result["events"]]


def resonances(tmp_path, wavelength, dispersion, low, high):
    events = run(DISK.format(wavelength=wavelength, dispersion=dispersion, low=low, high=high), tmp_path)
    return [r for e in events if e["type"] == "fdtd_resonances" for r in e["resonances"] if r["q"] > 500]


def test_disk_resonances_far_from_the_centre_land_on_their_own_wavelengths_truth(tmp_path):
    # The truth for a resonance at lambda: a frozen run whose media are taken
    # at lambda itself, on the same grid (the 2-D medium is the slab's index
    # at each wavelength, as an fdfd job solves it, and the staircase of the
    # disk is the same). A run fitted around 1.605 um must put the disk's
    # resonance near 1.555 um, 50 nm away, within a small part of its
    # linewidth lambda/Q of that truth, and the spacing of its two
    # resonances (the free spectral range) within 1%; frozen at 1.605 um the
    # same resonance falls many linewidths off.
    fitted = resonances(tmp_path, 1.605, "fit", 1.53, 1.68)
    near = min(fitted, key=lambda r: abs(r["wavelength_um"] - 1.555))
    far = max(fitted, key=lambda r: r["wavelength_um"])
    assert abs(near["wavelength_um"] - 1.555) < 0.01 and far["wavelength_um"] > 1.62
    truths = []
    for r in (near, far):
        lam = round(r["wavelength_um"], 5)
        truth = min(resonances(tmp_path, lam, "frozen", round(lam - 0.03, 5), round(lam + 0.03, 5)),
                    key=lambda t: abs(t["wavelength_um"] - lam))
        width = truth["wavelength_um"] / truth["q"]
        assert abs(r["wavelength_um"] - truth["wavelength_um"]) < 0.25 * width, (r, truth)
        truths.append(truth["wavelength_um"])
    fsr, true_fsr = far["wavelength_um"] - near["wavelength_um"], truths[1] - truths[0]
    assert abs(fsr - true_fsr) < 0.01 * true_fsr
    frozen = resonances(tmp_path, 1.605, "frozen", 1.53, 1.68)
    off = min(frozen, key=lambda r: abs(r["wavelength_um"] - truths[0]))
    assert abs(off["wavelength_um"] - truths[0]) > 10 * truths[0] / near["q"]


def three_d(text):
    return (text.replace("[task]\n", "[task]\ndimensions = 3\nz_um = [1.5, 2.7]\n")
            .replace("[1.3, 0.1]", "[1.3, 0.1, 2.11]").replace("[-1.3, 0.2]", "[-1.3, 0.2, 2.11]"))


@pytest.mark.parametrize("dimensions, media", [
    (2, {"the slab of SiO2 between SiO2 and SiO2", "the slab of Si between SiO2 and SiO2"}),
    (3, {"Si", "SiO2"}),
])
def test_the_fits_are_recorded_in_the_solver_event(tmp_path, dimensions, media):
    text = DISK.format(wavelength=1.55, dispersion="fit", low=1.5, high=1.6).replace("time_um = 400", "time_um = 110")
    if dimensions == 3:
        text = three_d(text).replace("step_nm = 40", "step_nm = 100").replace("pml_cells = 8", "pml_cells = 4")
    events = run(text, tmp_path)
    rows = dict(next(e for e in events if e["type"] == "solver")["details"])
    assert rows["permittivity"].endswith("(dispersive)")
    fits = {k.removeprefix("fit: "): v for k, v in rows.items() if k.startswith("fit: ")}
    assert set(fits) == media
    for v in fits.values():
        assert float(v.rsplit("worst index error ", 1)[1]) < 1e-4
    # The run steps the media to its end with finite fields.
    assert any(e["type"] == "fdtd_resonances" for e in events)


@pytest.mark.parametrize("change, message", [
    # Silicon's model starts at 1.2 um: a pulse reaching below it, in 3-D
    # where each material is fitted.
    (lambda t: three_d(t).replace("wavelength_um = 1.55", "wavelength_um = 1.22").replace("1.5\n", "1.2\n")
     .replace("1.6\n", "1.24\n"),
     'dispersion = "fit": Si holds from 1.2 to 14 um, not over the pulse\'s band'),
    (lambda t: t.replace('dispersion = "fit"', 'dispersion = "lorentz"'),
     'dispersion must be "frozen" or "fit", not "lorentz"'),
])
def test_the_dry_run_refuses_what_the_fit_cannot_do(change, message):
    text = change(DISK.format(wavelength=1.55, dispersion="fit", low=1.5, high=1.6))
    with pytest.raises(tavrinel.errors.Error) as refused:
        tavrinel.check_job(None, text, "toml")
    assert message in str(refused.value)
    # The same job frozen passes.
    tavrinel.check_job(None, text.replace('dispersion = "fit"', 'dispersion = "frozen"')
                       .replace('dispersion = "lorentz"', 'dispersion = "frozen"'), "toml")
