"""FDTD jobs with dispersion = "fit": resonances far from wavelength_um on
their own wavelength's truth, the fits recorded, and the refusals of the dry
run."""

import json
import math

import pytest

import tavrinel
from job_fixtures import dipole, head, rect, resonance_monitor, ringing_disk, spectrum, stop_at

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


# A straight strip of 0.5 x 0.22 um silicon in oxide, 3-D, as a Bloch-periodic
# cell two cells long along y: its guided mode at the Bloch wavenumber k rings
# without loss (below the oxide's light line nothing radiates) at w(k), and
# n_g = c dk/dw. 20 nm cells put a node on every face of the strip.
STRIP = (head("strip", "fdtd", dimensions=3, step_nm=20, dispersion='"{dispersion}"', x_um=[-0.8, 0.8],
              y_um=[0, 0.04], z_um=[1.5, 2.7], pml_cells=6, boundaries='{{y = "periodic", bloch = [0, {k}, 0]}}')
         + spectrum(1.45, 1.65, 2) + stop_at(70) + rect([0, 0], [0.5, 10]) + dipole([0.06, 0, 2.11], "Ex")
         + resonance_monitor("a", [-0.04, 0.02, 2.09], component="Ex"))


def test_a_strips_group_index_is_the_mode_solvers_with_its_materials_dispersion(tmp_path):
    # The truth: the modes of the same cross-section (same window, same 20 nm
    # step) with every material's catalogue index at the run's own two
    # resonance wavelengths; n_g = c dk/dw over the same two points. k of
    # 9.93 rad/um is 2 pi n_eff / 1.55 um (n_eff 2.45); the two runs ring
    # near 1.53 and 1.57 um.
    step, dk = 0.02, 0.25
    group = {}
    for dispersion in ("fit", "frozen"):
        modes = []
        for k in (9.93 - dk, 9.93 + dk):
            events = run(STRIP.format(dispersion=dispersion, k=k), tmp_path)
            rows = dict(next(e for e in events if e["type"] == "solver")["details"])
            found = [r for e in events if e["type"] == "fdtd_resonances" for r in e["resonances"]]
            assert len(found) == 1 and found[0]["q"] > 1000, found
            modes.append((k, found[0]))
        if dispersion == "fit":
            # The fit's band holds both resonances.
            low, high = (float(v) for v in rows["permittivity"].split("band ")[1].split(" um")[0].split(" to "))
            assert all(low < m["wavelength_um"] < high for _, m in modes), (rows["permittivity"], modes)
            wavelengths = [m["wavelength_um"] for _, m in modes]
        dt = float(rows["time step"].split(" um/c")[0])
        # The Yee grid's own dispersion along the strip and in time, exact
        # for a structure uniform along y: the run at Bloch k and w is the
        # continuous guide's mode at (2/dy) sin(k dy/2) and (2/dt) sin(w dt/2)
        # (some 0.5% of n_g at these 20 nm cells; the cross-section keeps its
        # grid on both sides).
        (k1, m1), (k2, m2) = modes
        beta = [2 / step * math.sin(k * step / 2) for k in (k1, k2)]
        omega = [2 / dt * math.sin(math.pi * m["frequency"] * dt) for m in (m1, m2)]
        group[dispersion] = (beta[1] - beta[0]) / (omega[1] - omega[0])
    k = [2 * math.pi / lam * tavrinel.section_modes([tavrinel.Strip("Si", width_um=0.5)], wavelength_um=lam,
                                                     x_um=(-0.8, 0.8), z_um=(1.5, 2.7), step_nm=20,
                                                     count=1)[0].n_eff.real for lam in wavelengths]
    truth = (k[1] - k[0]) / (2 * math.pi * (1 / wavelengths[1] - 1 / wavelengths[0]))
    assert 4.0 < truth < 4.3
    assert abs(group["fit"] - truth) < 0.01 * truth, (group, truth)
    # Frozen at 1.55 um the strip keeps only its geometry's dispersion.
    assert group["frozen"] < 0.98 * truth, (group, truth)
