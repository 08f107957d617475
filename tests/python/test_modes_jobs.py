"""Modes jobs end to end: the run folder's modes against the vector mode
solver on the same cross-section and against the slab effective-index
model, a wavelength sweep's dispersion, a stop in the middle of a sweep, and
the example jobs."""

import json
import math
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import tavrinel
from job_fixtures import STRIP

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def strip(keys="", tables=""):
    """STRIP with task keys added before its rectangle and tables after it."""
    return STRIP.replace("[[task.rect]]", keys + "[[task.rect]]") + tables


SWEEP = "[task.sweep]\nparameter = \"wavelength\"\nfrom = 1.5\nto = 1.6\npoints = {}\n"


def events_of(result):
    return [json.loads(line) for line in result["events"]]


def graded_nodes(fixed, a, b, h):
    """The job's node rule: steps of h from a to b through every fixed point,
    a short last interval before a point evened out with the one before."""
    eps = 1e-12
    points = []
    for v in sorted([f for f in fixed if a < f < b] + [b]):
        if not points or not abs(v - points[-1]) < eps:
            points.append(v)
    nodes = [a]
    for p in points:
        appended = 0
        t = nodes[-1]
        while t < p - eps:
            t = min(t + h, p)
            nodes.append(t)
            appended += 1
        if appended >= 2:
            q, r = nodes[-2], nodes[-3]
            if 0.5 * h > p - q:
                nodes[-2] = (r + p) / 2
    return nodes


def test_ground_mode_is_the_vector_solvers_on_the_same_section(tmp_path):
    result = tavrinel.run_job(None, STRIP, "toml", tmp_path, None)
    assert result["stopped"] is None
    events = events_of(result)
    assert [e["type"] for e in events] == ["started", "scene", "permittivity", "solver", "mode", "mode_field",
                                           "mode", "mode_field", "solve_error", "solve_error", "finished"]
    scene = events[1]
    si_layer = next(l for l in scene["layers"] if l["name"] == "Si")
    eps_si, eps_ox = si_layer["material"]["eps"], si_layer["background"]["eps"]
    assert scene["cladding"]["eps"] == eps_ox

    # The same section built here: nodes on the strip's edges and the layer
    # faces, silicon inside the strip, oxide everywhere else in the window.
    x = graded_nodes([-0.25, 0.25], -1.0, 1.0, 0.04)
    z = graded_nodes([0.0, 2.0, 2.22], 1.5, 2.8, 0.04)
    solver = events[3]
    assert solver["cells"] == [len(x) - 1, len(z) - 1]
    xc = (np.array(x[:-1]) + np.array(x[1:])) / 2
    zc = (np.array(z[:-1]) + np.array(z[1:])) / 2
    core = (np.abs(xc)[None, :] <= 0.25) & (zc[:, None] >= 2.0) & (zc[:, None] < 2.22)
    eps = np.where(core, eps_si, eps_ox).astype(complex)
    modes = tavrinel.vector_modes(np.array(x), np.array(z), eps, 1.55, 2, None, ["zero"] * 4, [0.0] * 4, 0.0,
                                  None)
    for k in range(2):
        re, im = events[4 + 2 * k]["effective_index"]
        assert complex(re, im) == modes[k]["effective_index"]
        assert events[4 + 2 * k]["te_fraction"] == modes[k]["te_fraction"]

    # The quasi-TE ground mode: mostly E across the strip.
    ground = events[4]
    assert ground["te_fraction"] > 0.9
    assert events[5]["component"] == "Ex"
    assert max(ground["intensity"]["values"]) == 1.0

    # The effective-index model: the 220 nm slab's TE index, then a 500 nm
    # slab of that index in oxide, TM across its walls. It is known to sit a
    # few hundredths above the full-vector index of a wire this narrow.
    n_si, n_ox = math.sqrt(eps_si), math.sqrt(eps_ox)
    vertical = tavrinel.slab_modes(n_ox, n_si, n_ox, 0.22, "te", 1.55, np.array([0.0]))[0]["effective_index"]
    lateral = tavrinel.slab_modes(n_ox, vertical, n_ox, 0.5, "tm", 1.55, np.array([0.0]))[0]["effective_index"]
    n_job = ground["effective_index"][0]
    assert n_ox < n_job < vertical
    assert 0 < lateral - n_job < 0.1


def test_wavelength_sweep_dispersion(tmp_path):
    job = strip("modes = 1\n", SWEEP.format(5)).replace("step_nm = 40", "step_nm = 25")
    events = events_of(tavrinel.run_job(None, job, "toml", tmp_path, None))
    points = [e for e in events if e["type"] == "sweep_point"]
    assert [p["value"] for p in points] == [(k * (1.6 - 1.5)) / 4 + 1.5 for k in range(5)]
    lam = np.array([p["wavelength_um"] for p in points])
    n = np.array([p["effective_indices"][0][0] for p in points])
    assert all(abs(p["effective_indices"][0][1]) < 1e-9 for p in points)
    # Smooth and falling: first differences negative, second ones small.
    d1 = np.diff(n)
    assert np.all(d1 < 0)
    assert np.max(np.abs(np.diff(d1))) < 0.05 * np.max(np.abs(d1))
    # Group index n - lambda dn/dlambda at 1.55 um, central difference.
    ng = n[2] - lam[2] * (n[3] - n[1]) / (lam[3] - lam[1])
    assert 3.9 < ng < 4.6, ng
    # Each point's modes come with their rasters and residuals.
    modes = [e for e in events if e["type"] == "sweep_mode"]
    assert [m["point"] for m in modes] == [0, 1, 2, 3, 4]
    residuals = [e for e in events if e["type"] == "solve_error" and e["point"] is not None]
    assert all(r["error"] < 1e-8 for r in residuals)


def test_a_heated_silicon_ring_moves_by_its_thermo_optic_estimate(tmp_path):
    # The strip's index across 1.53 to 1.57 um at 300 K and at 310 K (the
    # whole stack heated); a ring of 10 um radius resonates where
    # n(lambda)*L = m*lambda. Its resonance moves per kelvin by
    # lambda*(dn/dT)/n_g, n_g = n - lambda*dn/dlambda, and for a silicon wire
    # near 1.55 um by some 0.06 to 0.1 nm/K as published for such rings.
    def sweep(t):
        job = strip(f"modes = 1\ntemperature_k = {t}\n", SWEEP.format(5).replace("1.5\n", "1.53\n")
                    .replace("1.6\n", "1.57\n"))
        points = [e for e in events_of(tavrinel.run_job(None, job, "toml", tmp_path, None))
                  if e["type"] == "sweep_point"]
        lam = np.array([p["wavelength_um"] for p in points])
        return lam, np.polyfit(lam, [p["effective_indices"][0][0] for p in points], 3)

    lam, cold = sweep(300)
    _, warm = sweep(310)
    assert lam[0] == 1.53 and lam[-1] == 1.57
    length = 2 * math.pi * 10
    m = round(np.polyval(cold, 1.55) * length / 1.55)

    def resonance(fit):
        a, b = 1.53, 1.57
        for _ in range(80):
            c = (a + b) / 2
            if (np.polyval(fit, c) * length - m * c) * (np.polyval(fit, a) * length - m * a) > 0:
                a = c
            else:
                b = c
        return (a + b) / 2

    r = resonance(cold)
    shift = (resonance(warm) - r) / 10
    n_g = np.polyval(cold, r) - r * np.polyval(np.polyder(cold), r)
    estimate = r * (np.polyval(warm, r) - np.polyval(cold, r)) / 10 / n_g
    assert abs(shift - estimate) < 0.05 * estimate, (shift, estimate)
    assert 0.6e-4 < shift < 1e-4, shift


def test_a_stack_temperature_outside_a_model_is_refused_naming_the_model():
    # Silicon's model holds from 293 K up, oxide's to 373.15 K: the first
    # material of the stack (the substrate, then the layers, then the cover)
    # that refuses names itself.
    for t, message in [(400, "temperature_k: Malitson 1965 (sio2): invalid temperature: 400 is outside the "
                             "model's range 293.15 to 373.15"),
                       (290, "temperature_k: Li 1980, n(λ, T) (si): invalid temperature: 290 is outside the "
                             "model's range 293 to 1600")]:
        with pytest.raises(tavrinel.errors.Error) as refused:
            tavrinel.check_job(None, strip(f"temperature_k = {t}\n"), "toml")
        assert str(refused.value) == "can't read task: " + message


RUNNER = """
import sys, tavrinel
try:
    tavrinel.run_job(sys.argv[1], None, "toml", sys.argv[2], None)
except KeyboardInterrupt:
    print("KeyboardInterrupt")
    sys.exit(3)
print("returned")
"""


def test_stop_in_the_middle_of_a_sweep_drops_the_running_point(tmp_path):
    # 10000 points: far more than can run before the stop, which the test
    # sends once the first point is in the log.
    job = tmp_path / "sweep.toml"
    job.write_text(strip("modes = 1\n", SWEEP.format(10000)))
    runs = tmp_path / "runs"
    proc = subprocess.Popen([sys.executable, "-c", RUNNER, str(job), str(runs)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            logs = list(runs.glob("*/events.jsonl")) if runs.exists() else []
            if logs and '"sweep_point"' in logs[0].read_text():
                break
            time.sleep(0.002)
        else:
            pytest.fail("the sweep never wrote a point")
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 3, err
    assert out.strip() == "KeyboardInterrupt"
    lines = logs[0].read_text().splitlines()
    events = [json.loads(line) for line in lines]
    assert events[-1]["type"] == "finished" and events[-1]["stopped"] == "requested"
    swept = events[events.index(next(e for e in events if e["type"] == "sweep")) + 1:-1]
    # Whole points only, in order from 0: a point's line, its mode, its residual.
    assert len(swept) % 3 == 0 and 3 <= len(swept) < 3 * 10000
    for k in range(0, len(swept), 3):
        p = k // 3
        assert [e["type"] for e in swept[k:k + 3]] == ["sweep_point", "sweep_mode", "solve_error"]
        assert swept[k]["value"] == swept[k + 1]["value"] == swept[k + 2]["value"]
        assert swept[k + 1]["point"] == swept[k + 2]["point"] == p


def test_modes_are_the_same_bits_while_another_thread_runs_fdfd_jobs(tmp_path):
    # The other thread factorizes and solves without pause for as long as
    # the modes jobs run (it stops once they are done), so every phase of
    # theirs meets its work: nothing of one call may reach another.
    job = strip("modes = 2\n")

    def modes():
        result = tavrinel.run_job(None, job, "toml", tmp_path, None)
        return [e for e in events_of(result) if e["type"] not in ("started", "finished")]

    alone = modes()
    assert [e["type"] for e in alone].count("mode") == 2
    fdfd_job = (EXAMPLES / "fdfd_straight_guide.toml").read_text().replace("step_nm = 40", "step_nm = 80").replace("pml_cells = 15", "pml_cells = 8")
    started, done = threading.Event(), threading.Event()
    other = {"jobs": 0, "error": None}

    def fdfd():
        # At least one job, begun before the modes jobs are: the thread may
        # be scheduled late on a busy machine.
        started.set()
        try:
            while True:
                tavrinel.run_job(None, fdfd_job, "toml", tmp_path, None)
                other["jobs"] += 1
                if done.is_set():
                    break
        except Exception as e:  # reported below
            other["error"] = e

    t = threading.Thread(target=fdfd)
    t.start()
    try:
        started.wait()
        beside = [modes() for _ in range(2)]
    finally:
        done.set()
        t.join()
    assert other["error"] is None and other["jobs"] >= 1
    for b in beside:
        assert json.dumps(b) == json.dumps(alone)


def test_a_sweep_under_an_address_space_limit_gives_the_same_bits(tmp_path):
    # A child leaves itself 300 MB of address space after the import (too
    # little for the pool's threads, so its points are solved one by one):
    # its events are those of the run without a limit, bit for bit.
    job = strip("modes = 2\n", SWEEP.format(3))
    code = textwrap.dedent("""
        import json, resource, sys, tavrinel
        vm = int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + (300 << 20), vm + (300 << 20)))
        print(json.dumps(tavrinel.run_job(None, sys.argv[1], "toml", sys.argv[2], None)["events"]))
    """)
    done = subprocess.run([sys.executable, "-c", code, job, str(tmp_path / "limited")], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    limited = json.loads(done.stdout)
    free = tavrinel.run_job(None, job, "toml", tmp_path / "free", None)["events"]
    assert [json.loads(e)["type"] for e in free].count("sweep_mode") == 6
    # All but the last, `finished`, which holds the run's time.
    assert limited[:-1] == free[:-1]


def test_sweep_of_absurd_size_is_refused_before_anything_runs(tmp_path):
    job = strip("", SWEEP.format(1000000000))
    message = ("can't read task: a sweep of 1000000000 points is more than 10000: every point is a solve of its "
               "own, so take fewer points or split the sweep into several jobs")
    with pytest.raises(tavrinel.errors.Error) as e:
        tavrinel.check_job(None, job, "toml")
    assert str(e.value) == message
    with pytest.raises(tavrinel.errors.Error) as e:
        tavrinel.run_job(None, job, "toml", tmp_path, None)
    assert str(e.value) == message
    (folder,) = tmp_path.iterdir()
    assert [json.loads(l)["type"] for l in (folder / "events.jsonl").read_text().splitlines()] == ["started"]


@pytest.mark.parametrize("name", ["strip_modes.toml", "strip_dispersion.yaml"])
def test_example_jobs_pass_their_dry_run(name):
    path = EXAMPLES / name
    tavrinel.check_job(path, None, "yaml" if name.endswith(".yaml") else "toml")
