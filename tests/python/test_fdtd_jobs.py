"""FDTD jobs end to end on coarse 2-D grids: a straight guide's mode
transmission, flux boxes around a dipole against the signed sum of their
faces, a ring's resonances seen by two probes, a disk's resonances against
the Bessel-Hankel roots, the timeout path, the structure of the events log,
and the example jobs."""

import json
import pathlib
import warnings

import pytest

import tavrinel
from dry_run_notes import share_text
from interrupting import assert_interrupted
from job_fixtures import (dipole, flux_monitor, head, keys, mode_monitor, mode_source, rect, resonance_monitor,
                          ring, ringing_disk, spectrum, stop_at, stop_on_decay)

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"

HEAD = head("{name}", "fdtd", step_nm=40)

GUIDE = (HEAD.format(name="guide") + keys(x_um=[0, 6], y_um=[-1.5, 1.5], pml_cells=12) + spectrum(1.5, 1.6, 5)
         + stop_on_decay(1e-5) + rect([3, 0], [8, 0.5]) + mode_source(1.0, y_um=[-1, 1])
         + mode_monitor("out", 5.0, y_um=[-1, 1]))

DIPOLE = (HEAD.format(name="dipole") + keys(x_um=[-2, 2], y_um=[-2, 2], pml_cells=12) + spectrum(1.5, 1.6, 3)
          + stop_on_decay(1e-6) + dipole([0, 0]) + """[[task.monitor]]
type = "flux_box"
name = "box"
x_um = [-0.6, 0.6]
y_um = [-0.6, 0.6]
[[task.monitor]]
type = "flux_box"
name = "large box"
x_um = [-1.2, 1.2]
y_um = [-1.2, 1.2]
"""
          + flux_monitor("left", -0.6, y_um=[-0.6, 0.6]) + flux_monitor("right", 0.6, y_um=[-0.6, 0.6])
          + flux_monitor("bottom", -0.6, "y", x_um=[-0.6, 0.6]) + flux_monitor("top", 0.6, "y", x_um=[-0.6, 0.6]))

RING = (HEAD.format(name="ring") + keys(x_um=[-3, 3], y_um=[-3, 2.3], pml_cells=10) + spectrum(1.5, 1.6, 2) + stop_at(300)
        + ring(1.5, 0.45) + rect([0, -2.15], [10, 0.45]) + dipole([-1.5, 0.05]) + resonance_monitor("east", [1.5, 0])
        + resonance_monitor("north", [0, 1.5]))


def run(text, tmp_path, timeout=None):
    result = tavrinel.run_job(None, text, "toml", tmp_path, timeout)
    return result, [json.loads(line) for line in result["events"]]


def final(events, monitor):
    return [e for e in events if e["type"] == "fdtd_spectrum" and e["monitor"] == monitor and e["last"]][0]


def check_log(events):
    """The order every fdtd log keeps, and its caps."""
    kinds = [e["type"] for e in events]
    assert kinds[:4] == ["started", "scene", "solver", kinds[3]]
    assert kinds[3] in ("fdtd_frame", "fdtd_progress", "fdtd_spectrum")
    assert kinds[-1] == "finished"
    frames = [e for e in events if e["type"] == "fdtd_frame"]
    assert len(frames) <= 500
    for f in frames:
        assert 0 < f["nx"] <= 240 and 0 < f["ny"] <= 240
        assert len(f["data"]) == 4 * ((f["nx"] * f["ny"] + 2) // 3)
    progress = [e for e in events if e["type"] == "fdtd_progress"]
    steps = [p["step"] for p in progress]
    assert steps == sorted(steps)
    # The final spectra come after the last step's report, each once per monitor.
    last_progress = max(i for i, k in enumerate(kinds) if k == "fdtd_progress") if progress else 2
    finals = [i for i, e in enumerate(events) if e["type"] == "fdtd_spectrum" and e["last"]]
    assert all(i > last_progress for i in finals)


def test_straight_guide_transmits_its_mode(tmp_path):
    result, events = run(GUIDE, tmp_path)
    assert result["stopped"] is None
    check_log(events)
    out = final(events, "out")
    assert out["kind"] == "mode" and out["quantity"] == "power in the guide's mode / incident power"
    assert [s["label"] for s in out["series"]] == ["towards +x", "towards -x"]
    for t in out["series"][0]["values"]:
        assert t == pytest.approx(1.0, abs=0.01)
    reflection = final(events, "source 1")
    assert reflection["kind"] == "reflection"
    assert max(reflection["series"][0]["values"]) < 1e-3
    assert events[-2]["type"] == "solve_error" and events[-2]["error"] <= 1e-5


STRIP_3D = (head("strip3d", "fdtd", dimensions=3, x_um=[-2, 2], y_um=[-1.1, 1.1], z_um=[1.15, 3.05], step_nm=60,
                 pml_cells=8)
            + spectrum(1.5, 1.6, 3) + stop_on_decay("1e-3") + rect([0, 0], [10, 0.5])
            + mode_source(-0.9, polarization='"{pol}"') + mode_monitor("out", 0.9, polarization='"{pol}"'))


def test_a_3d_strip_transmits_its_te_mode_and_refuses_an_unconfined_tm_port(tmp_path):
    # A coarse 3-D strip (60 nm): the TE mode launched at one plane arrives
    # whole at the other, and nothing of it travels back.
    result, events = run(STRIP_3D.format(pol="te"), tmp_path / "te")
    assert result["stopped"] is None
    out = final(events, "out")
    assert [s["label"] for s in out["series"]] == ["towards +x", "towards -x"]
    for t in out["series"][0]["values"]:
        assert t == pytest.approx(1.0, abs=1e-3)
    assert max(out["series"][1]["values"]) < 1e-5
    # The weakly confined TM mode reaches this window's edge: the port is
    # refused, naming its plane, once its mode is solved (before any step),
    # by the dry run as by the run.
    unconfined = r"no TM mode is guided on the plane x = .*widen the window"
    with pytest.raises(tavrinel.errors.Error, match=unconfined):
        tavrinel.check_job(None, STRIP_3D.format(pol="tm"), "toml")
    with pytest.raises(tavrinel.errors.Error, match=unconfined):
        tavrinel.run_job(None, STRIP_3D.format(pol="tm"), "toml", tmp_path / "tm", None)



def test_interrupt_stops_the_dry_run_of_a_3d_job():
    # At 20 nm the dry run solves the port modes of 120 mode monitors along
    # the strip, minutes of work: a signal ends check_job with
    # KeyboardInterrupt, as it ends run_job, within the first solve.
    job = STRIP_3D.format(pol="te").replace("step_nm = 60", "step_nm = 20")
    job = job[:job.index("[[task.monitor]]")] + "".join(
        f'[[task.monitor]]\ntype = "mode"\nname = "m{i}"\nnormal = "x"\nat_um = {-1.2 + 0.02 * i:.2f}\n'
        for i in range(120))
    assert_interrupted("job = sys.argv[1]", 'tavrinel.check_job(None, job, "toml")', job)


PLANE_WAVE_3D = (head("plane3d", "fdtd", dimensions=3, x_um=[0, 4], y_um=[0, 0.4], z_um=[1.91, 2.31], step_nm=40,
                      pml_cells=15, boundaries='{{y = "periodic", z = "periodic"}}')
                 + spectrum(1.5, 1.6, 3) + stop_on_decay(1e-6) + """[[task.source]]
type = "plane_wave"
direction = "+x"
x_um = [1, 3.2]
polarization = "{pol}"
""" + flux_monitor("f", 2.5))


def test_a_3d_plane_wave_carries_its_incident_power_in_either_polarization(tmp_path):
    # Oxide on every side, periodic across: the flux inside the total-field
    # box over the incident power is 1 to the grid's dispersion (1.007 at
    # 40 nm, as in 2-D), and the two polarizations see the same lattice.
    values = []
    for pol in ("y", "z"):
        result, events = run(PLANE_WAVE_3D.format(pol=pol), tmp_path / pol)
        assert result["stopped"] is None
        values.append(final(events, "f")["series"][0]["values"])
        for f in values[-1]:
            assert f == pytest.approx(1.007, abs=1.5e-3)
    assert values[0] == pytest.approx(values[1], abs=1e-12)


def test_flux_boxes_around_a_dipole_sum_to_the_emitted_power(tmp_path):
    result, events = run(DIPOLE, tmp_path)
    assert result["stopped"] is None
    check_log(events)
    box = final(events, "box")
    assert box["quantity"] == "flux per unit source spectrum, |field|^2 um^2"
    assert box["series"][0]["label"] == "out of the box"
    emitted = box["series"][0]["values"]
    faces = {name: final(events, name)["series"][0]["values"] for name in ("left", "right", "bottom", "top")}
    for j, p in enumerate(emitted):
        assert p > 0
        # Outward: the low faces count against +x and +y, the high faces with them.
        signed = -faces["left"][j] + faces["right"][j] - faces["bottom"][j] + faces["top"][j]
        assert signed == pytest.approx(p, rel=1e-9)
        # A lossless medium: a larger box receives the same power.
        assert final(events, "large box")["series"][0]["values"][j] == pytest.approx(p, rel=0.01)


@pytest.mark.parametrize("pol, half, clipped", [("tm", 0.8, True), ("tm", 1.3, False), ("te", 0.6, False)])
def test_a_port_window_that_clips_its_mode_says_so(tmp_path, pol, half, clipped):
    # The 0.5 um guide in windows of y +-half. Its TM mode (E along z, along
    # the walls, which force it to zero) is cut by windows of +-0.8 um: the
    # transmission is off 1 by up to 6.3e-3, and the run records a
    # solve_error for the source and for the monitor, naming the window and
    # the axis to widen, as the dry run warns; at +-1.3 um it is off by
    # 2.7e-5 and nothing is said. The TE mode (E across the walls) meets
    # them flat: at +-0.6 um, as narrow as its refusal allows, it is off by
    # 4.9e-5, and nothing is said either.
    text = GUIDE.replace("y_um = [-1, 1]", f"y_um = [-{half}, {half}]").replace(
        "y_um = [-1.5, 1.5]", "y_um = [-2, 2]").replace('layer = "Si"\nstep_nm', f'layer = "Si"\npolarization = "{pol}"\nstep_nm')
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        assert tavrinel.check_job(None, text, "toml") is None
    notes = [str(w.message) for w in seen if w.category is UserWarning]
    result, events = run(text, tmp_path)
    check_log(events)
    off = max(abs(v - 1) for v in final(events, "out")["series"][0]["values"])
    flags = [e for e in events if e["type"] == "solve_error" and "clip the mode" in e["measure"]]
    assert [f"{f['measure']} (share {share_text(f['error'])})" for f in flags] == notes
    if not clipped:
        assert flags == [] and off < 1e-4
        return
    assert off > 1e-3
    source, monitor = flags
    assert source["measure"] == (
        "share of the mode's slope along the walls in the two outer cells of the window, source 1 (mode) on the "
        "plane x = 1 um (window y -0.8 to 0.8 um): its walls clip the mode; widen the window along y")
    assert monitor["measure"].startswith(
        "share of the mode's slope along the walls in the two outer cells of the window, monitor 1 (mode) \"out\" "
        "on the plane x = ")
    for f in (source, monitor):
        assert 1e-3 < f["error"] < 0.01 and f["point"] is None and f["value"] == 1.55


@pytest.mark.parametrize("y, z, clipped", [(1.0, (0.8, 3.4), True), (1.6, (0.6, 3.6), False)])
def test_a_3d_tm_window_that_clips_its_mode_names_the_axis_that_helps(tmp_path, y, z, clipped):
    # The strip's TM mode (E mostly along z) at 60 nm: windows of y +-1.0 um
    # cut it where its E runs along the walls, and the transmission is off 1
    # by up to 5.2e-3 however tall they are; widening y to +-1.3 um brings it
    # to 4e-4 and to +-1.6 um to 1e-4. The flag names y alone.
    text = STRIP_3D.format(pol="tm").replace("x_um = [-2, 2]\ny_um = [-1.1, 1.1]\nz_um = [1.15, 3.05]", (
        f"x_um = [-2, 2]\ny_um = [-{y + 0.6}, {y + 0.6}]\nz_um = [{z[0] - 0.6:.1f}, {z[1] + 0.6:.1f}]"))
    text = text.replace("fraction = 1e-3", "fraction = 1e-4")
    window = f"y_um = [-{y}, {y}]\nz_um = [{z[0]}, {z[1]}]\n"
    text = text.replace('polarization = "tm"\n', 'polarization = "tm"\n' + window)
    result, events = run(text, tmp_path)
    assert result["stopped"] is None
    off = max(abs(v - 1) for v in final(events, "out")["series"][0]["values"])
    flags = [e for e in events if e["type"] == "solve_error" and "clip the mode" in e["measure"]]
    if not clipped:
        assert flags == [] and off < 2e-4
        return
    assert off > 3e-3
    assert [f["measure"].split(" (mode)")[0].split(", ")[-1] for f in flags] == ["source 1", "monitor 1"]
    for f in flags:
        assert f["measure"].endswith("its walls clip the mode; widen the window along y")


@pytest.mark.parametrize("source", [
    '[[task.source]]\ntype = "mode"\nnormal = "x"\nat_um = 1.0\ny_um = [-1, 1]\n',
    '[[task.source]]\ntype = "dipole"\nposition_um = [1.5, 0.05]\ncomponent = "Hz"\n'])
def test_a_straight_guide_has_no_resonance(tmp_path, source):
    # Nothing rings in a straight guide: what its probe holds after the
    # pulse (the field on its way out, falling by e within a period, and
    # round-off) is no mode, over a band of 1.3 to 1.8 um at 50 nm, where
    # fits of Q 3 used to come out.
    text = GUIDE.replace("step_nm = 40", "step_nm = 50").replace("from_um = 1.5", "from_um = 1.3").replace(
        "to_um = 1.6", "to_um = 1.8").replace("fraction = 1e-5", 'until = "time"\ntime_um = 300')
    text = text[:text.index("[[task.source]]")] + source + (
        '[[task.monitor]]\ntype = "resonance"\nname = "p"\nposition_um = [3, 0.1]\n')
    result, events = run(text, tmp_path)
    assert result["stopped"] is None
    (found,) = [e for e in events if e["type"] == "fdtd_resonances"]
    assert found["resonances"] == []


def bragg_cavity(pairs, n_hi=2.8475, n_lo=1.444, d_hi=0.14, d_lo=0.26, cavity=0.54):
    """A 1-D cavity: `cavity` um of the low index between two mirrors of
    `pairs` high-index layers (d_hi) parted by low-index ones (d_lo), the
    high ones next to the cavity, in the low index. Returns the FDTD job
    (periodic along y, a line source and a probe in the cavity) and the
    transfer-matrix resonance (f, Q) nearest 1.55 um: the complex k at
    which the stack's characteristic matrix M, from the left face to the
    right, joins waves going out on both sides, n0·M00 + n0²·M01 + M10 +
    n0·M11 = 0, f = Re k/2π, Q = Re k/(2·|Im k|)."""
    import numpy as np
    from scipy.optimize import newton

    mirror = [(n_lo, d_lo), (n_hi, d_hi)] * pairs
    layers = mirror[1:] + [(n_lo, cavity)] + mirror[1:][::-1]

    def joined(k):
        m = np.eye(2, dtype=complex)
        for n, d in layers:
            c, s = np.cos(n * k * d), np.sin(n * k * d)
            m = m @ np.array([[c, 1j * s / n], [1j * n * s, c]])
        return n_lo * m[0, 0] + n_lo * n_lo * m[0, 1] + m[1, 0] + n_lo * m[1, 1]

    k = newton(joined, complex(2 * np.pi / 1.55, -1e-3), tol=1e-13, maxiter=200)
    half = cavity / 2 + pairs * (d_hi + d_lo) + 1.0
    text = HEAD.format(name="bragg").replace("step_nm = 40", "step_nm = 20") + f"""x_um = [-{half:.2f}, {half:.2f}]
y_um = [0, 0.04]
pml_cells = 20
boundaries = {{y = "periodic"}}
[task.spectrum]
from_um = 1.45
to_um = 1.65
points = 2
[task.stop]
until = "time"
time_um = 300
[[task.source]]
type = "dipole"
position_um = [0.05, 0.01]
component = "Hz"
[[task.monitor]]
type = "resonance"
name = "c"
position_um = [-0.07, 0.01]
"""
    x = cavity / 2
    for _ in range(pairs):
        for side in (1, -1):
            text += f'[[task.rect]]\nlayer = "Si"\ncenter_um = [{side * (x + d_hi / 2):.4f}, 0.02]\nsize_um = [{d_hi}, 1]\n'
        x += d_hi + d_lo
    return text, (k.real / (2 * np.pi), k.real / (2 * abs(k.imag)))


@pytest.mark.parametrize("pairs", [4, 6, 8])
def test_a_bragg_cavity_rings_at_its_transfer_matrix_q_unflagged(tmp_path, pairs):
    # Q 360, 5400 and 82000 by transfer matrices; over 300 um/c at 20 nm the
    # run finds each within 0.2% in wavelength and 8% in Q (the grid's
    # dispersion), a clean series whose Q the run does not flag.
    pytest.importorskip("scipy")
    text, (f, q) = bragg_cavity(pairs)
    result, events = run(text, tmp_path)
    assert result["stopped"] is None
    (found,) = [e["resonances"] for e in events if e["type"] == "fdtd_resonances"]
    assert len(found) == 1
    assert found[0]["frequency"] == pytest.approx(f, rel=2e-3)
    assert found[0]["q"] == pytest.approx(q, rel=0.08)
    assert [e for e in events if e["type"] == "solve_error" and e["measure"].startswith("Q of")] == []


def test_ring_resonance_is_found_by_both_probes(tmp_path):
    result, events = run(RING, tmp_path)
    assert result["stopped"] is None
    check_log(events)
    found = {e["monitor"]: e for e in events if e["type"] == "fdtd_resonances"}
    assert set(found) == {"east", "north"}
    strongest = {name: max(e["resonances"], key=lambda r: r["amplitude"]) for name, e in found.items()}
    for r in strongest.values():
        assert 1.5 <= r["wavelength_um"] <= 1.6
        assert r["q"] > 0 and r["decay"] > 0 and r["error"] < 0.01
        assert r["q"] == pytest.approx(3.141592653589793 * r["frequency"] / r["decay"])
    # The two probes see the ring's one field: the same resonance.
    assert strongest["east"]["frequency"] == pytest.approx(strongest["north"]["frequency"], rel=5e-4)
    # The ring has two modes 0.1 nm apart, Q 1743 and 1687 (a run of 600 or
    # 1500 um/c tells them apart, unflagged). The east probe sees the first
    # alone, and its Q from this short run is within 0.1% of the long run's;
    # the north probe sees both, which 300 um/c cannot part: one resonance
    # of their blended decay (Q 1602, off both by 5 to 8%), which falls
    # faster over the whole series than over either half, and the run says
    # its Q is uncertain by about that share.
    bounds = [e for e in events if e["type"] == "solve_error" and e["measure"].startswith("Q of the resonance")]
    assert [e["measure"].split(" um of ")[1].split(",")[0] for e in bounds] == ['"north"']
    assert bounds[0]["measure"].startswith(f"Q of the resonance at {strongest['north']['wavelength_um']:.5f} um")
    assert "uncertain: the series and its two halves give it decays apart" in bounds[0]["measure"]
    assert 0.01 < bounds[0]["error"] < 0.1 and bounds[0]["point"] is None
    assert strongest["north"]["q"] == pytest.approx(1602, rel=0.01)
    assert strongest["east"]["q"] == pytest.approx(1743, rel=2e-3)
    # It follows its monitor's event.
    kinds = [(e["type"], e.get("monitor")) for e in events]
    assert kinds.index(("fdtd_resonances", "north")) + 1 == events.index(bounds[0])


def test_a_timeout_during_the_set_up_ends_the_run_there(tmp_path):
    # Past its deadline at the set-up's first question: no solver and no
    # results of steps never made, and "finished" says why.
    text = GUIDE + '[[task.monitor]]\ntype = "resonance"\nposition_um = [3, 0]\n'
    result, events = run(text, tmp_path, timeout=1e-9)
    assert result["stopped"] == "timeout"
    assert [e["type"] for e in events] == ["started", "scene", "finished"]
    assert events[-1]["stopped"] == "timeout"


def test_check_job_reports_the_set_up_faults():
    with pytest.raises(tavrinel.errors.Error, match="an fdtd job needs at least one"):
        tavrinel.check_job(None, HEAD.format(name="x") + "x_um = [0, 4]\ny_um = [0, 4]\n", "toml")
    bad = DIPOLE.replace('component = "Hz"', 'component = "Ez"')
    with pytest.raises(tavrinel.errors.Error, match=r"source 1 \(dipole\): Ez isn't one of a 2D TE job's"):
        tavrinel.check_job(None, bad, "toml")


@pytest.mark.parametrize("name", ["fdtd_straight_guide.toml", "fdtd_ring.toml", "fdtd_strip_3d.toml"])
def test_examples_pass_the_dry_run(name):
    tavrinel.check_job(str(EXAMPLES / name), None, "toml")


DISK = (HEAD.format(name="disk") + keys(x_um=[-2.4, 2.4], y_um=[-2.4, 2.4], pml_cells=8) + spectrum(1.44, 1.67, 2)
        + stop_at(300) + ringing_disk())


def disk_resonances(n_disk, n_out, radius, orders):
    """Whispering-gallery resonances of a dielectric disk for H along z:
    Hz and (1/eps) dHz/dr continuous at r = R give, for each azimuthal order m,
    J_m'(n1 k R) / (n1 J_m(n1 k R)) = H_m'(n2 k R) / (n2 H_m(n2 k R)) with
    H = H^(1) (outgoing); its complex root k gives f = Re k / 2 pi and
    Q = Re k / (-2 Im k)."""
    from scipy.optimize import newton
    from scipy.special import h1vp, hankel1, jv, jvp

    def mismatch(k, m):
        a, b = n_disk * k * radius, n_out * k * radius
        return jvp(m, a) / (n_disk * jv(m, a)) - h1vp(m, b) / (n_out * hankel1(m, b))

    out = {}
    for m in orders:
        guess = 0.97 * (m + 1.856 * m ** (1 / 3)) / (n_disk * radius)
        k = newton(lambda k: mismatch(k, m), complex(guess, 0), tol=1e-12, maxiter=200)
        out[m] = (k.real / (2 * 3.141592653589793), k.real / (-2 * k.imag))
    return out


def test_disk_resonances_match_bessel_hankel(tmp_path):
    """A silicon disk of radius 1.5 um in oxide (the slab's TE index 2.8475 in
    1.444), 40 nm cells: its three whispering-gallery modes in the band come
    back, and no spurious strongly damped pair hides or joins them. The
    staircase outline of 37 cells a radius shifts the frequencies by about
    0.5% and the radiation-limited Q by up to 5%."""
    pytest.importorskip("scipy")
    analytic = disk_resonances(2.8475, 1.444, 1.5, (12, 13, 14))
    result, events = run(DISK, tmp_path)
    assert result["stopped"] is None
    found = [e for e in events if e["type"] == "fdtd_resonances"][0]["resonances"]
    assert len(found) == 3
    for r, (f, q) in zip(found, analytic.values()):
        assert r["frequency"] == pytest.approx(f, rel=0.007)
        assert r["q"] == pytest.approx(q, rel=0.08)


def disk_roots(n_disk, n_out, radius, te, guesses):
    """Complex roots of the disk's mode condition from (m, f, Q) guesses:
    for H along z (TE) J_m'(n1 k R)/(n1 J_m) = H_m'(n2 k R)/(n2 H_m), for E
    along z (TM) n1 J_m'/J_m = n2 H_m'/H_m; each root as (f, Q)."""
    from scipy.optimize import newton
    from scipy.special import h1vp, hankel1, jv, jvp

    def mismatch(k, m):
        a, b = n_disk * k * radius, n_out * k * radius
        if te:
            return jvp(m, a) / (n_disk * jv(m, a)) - h1vp(m, b) / (n_out * hankel1(m, b))
        return n_disk * jvp(m, a) / jv(m, a) - n_out * h1vp(m, b) / hankel1(m, b)

    out = []
    for m, f, q in guesses:
        w = 2 * 3.141592653589793 * f
        k = newton(lambda k: mismatch(k, m), complex(w, -w / (2 * q)), tol=1e-12, maxiter=200)
        out.append((k.real / (2 * 3.141592653589793), k.real / (-2 * k.imag)))
    return out


# The disk of radius 1.5 um over 1.3 to 1.8 um. In TE (the slab index
# 2.8475) the band holds the first radial order's modes of azimuthal order
# 11 to 16 (Q 1000 to 40000) and the second order's of 9 to 12, of Q 20,
# 31, 49 and 80 (that of order 9, at 1.6539 um, lies within its width of
# the first order's of 12, of Q 2119, 3 nm away); in TM (2.0533) only
# modes of order 9 to 12, of Q 18 to 36. (Modes of order 0 to 8 of Q 3 to
# 17 overlap across the band: the series cannot part them, and a run
# reports none of them.)
LOW_Q_DISKS = {
    "te": (2.8475, [(11, 0.5615, 1026), (12, 0.6035, 2119), (13, 0.6453, 4413), (14, 0.6867, 9252),
                    (15, 0.7280, 19515), (16, 0.7690, 41381), (9, 0.6046, 19.8), (10, 0.6508, 31), (11, 0.6970, 49),
                    (12, 0.7429, 80)]),
    "tm": (2.0533, [(9, 0.5921, 18), (10, 0.6504, 23), (11, 0.7085, 29), (12, 0.7664, 36)]),
}


@pytest.mark.parametrize("polarization,step", [("te", 40), ("tm", 40), ("te", 20)])
def test_low_q_disk_modes_are_kept_and_match_the_roots(tmp_path, polarization, step):
    """Every mode of the disk in the band that rings above the field's noise
    comes back, down to Q 18, each on an analytic root; and nothing that is
    not on a root. The staircase shifts the frequencies by up to 0.7% (at
    40 nm) and the low Q by up to 5%; a Q of thousands, which 300 um/c of
    ringing only bounds, is held to a factor of two. The TE mode of order 9
    (Q 19.8), within its width of a pair of Q 2100, is among them at 40 and
    20 nm."""
    pytest.importorskip("scipy")
    n_disk, guesses = LOW_Q_DISKS[polarization]
    roots = disk_roots(n_disk, 1.444, 1.5, polarization == "te", guesses)
    for (f, q), (_, gf, gq) in zip(roots, guesses):
        assert f == pytest.approx(gf, rel=1e-3) and q == pytest.approx(gq, rel=0.02)
    component = "Hz" if polarization == "te" else "Ez"
    text = (DISK.replace("from_um = 1.44", "from_um = 1.3").replace("to_um = 1.67", "to_um = 1.8")
            .replace("pml_cells = 8", f'pml_cells = 8\npolarization = "{polarization}"')
            .replace('component = "Hz"', f'component = "{component}"').replace("step_nm = 40", f"step_nm = {step}"))
    result, events = run(text, tmp_path)
    assert result["stopped"] is None
    found = [e for e in events if e["type"] == "fdtd_resonances"][0]["resonances"]

    def on_root(r, root):
        q_rel = 0.08 if root[1] < 200 else 0.5
        return r["frequency"] == pytest.approx(root[0], rel=0.008) and r["q"] == pytest.approx(root[1], rel=q_rel)

    # A staircase disk splits a mode into a close pair: each of them lies on the root.
    for r in found:
        assert any(on_root(r, root) for root in roots), r
    for root in roots:
        assert any(on_root(r, root) for r in found), root
    if polarization == "te":
        # Within the order 9 mode's half-width: it, once, and the pair of Q 2100.
        f9, q9 = roots[6]
        near = [r for r in found if abs(r["frequency"] - f9) <= f9 / (2 * q9)]
        assert sorted(r["q"] < 100 for r in near) == [False, False, True], near
