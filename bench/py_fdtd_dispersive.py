"""The time per step of dispersive fdtd jobs against frozen ones on the same
grid, on every thread and on one core, and against meep with the same
Lorentzian media on one core.

    python bench/py_fdtd_dispersive.py [2d|3d|both] [steps] [threads|core|all]

Runs one job per choice, `dispersion = "frozen"` and `dispersion = "fit"`,
each to a fixed time (the pulse's end, 139.4 um/c, and `steps` steps more;
no monitor but a dipole's decay probe). The time per step is the least over
the run's progress reports after the first (each about a second of
stepping, from the run's own "steps_seconds": the stepping alone), so a
report slowed by the machine's other load does not count. "threads" runs
the jobs on every thread; "core" pins them to one core, and then times meep
(/usr/bin/python3 bench/fdtd_dispersive_meep.py, when it imports meep) on
the same grid with the fitted run's own media, as many lossless Lorentz
poles per cell (meep's LorentzianSusceptibility), also on one thread;
"all" (the default) both. The 3-D grid is 100 x 100 x 30 cells of a
silicon strip in oxide (40 nm); the 2-D grid 400 x 400 cells of a ring and
its bus (20 nm). Prints the load before and after.
"""
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile

from peer_row import OWN, row

HERE = pathlib.Path(__file__).resolve().parent

THREE_D = """name = "bench-3d"
[task]
kind = "fdtd"
dimensions = 3
stack = "soi_220"
wavelength_um = 1.55
layer = "Si"
x_um = [-2, 2]
y_um = [-2, 2]
z_um = [1.5, 2.7]
step_nm = 40
pml_cells = 8
dispersion = "{dispersion}"
[task.stop]
until = "time"
time_um = {time}
[[task.rect]]
layer = "Si"
center_um = [0, 0]
size_um = [10, 0.5]
[[task.source]]
type = "dipole"
position_um = [0, 0, 2.11]
component = "Ey"
"""

TWO_D = """name = "bench-2d"
[task]
kind = "fdtd"
stack = "soi_220"
wavelength_um = 1.55
layer = "Si"
x_um = [-4, 4]
y_um = [-4, 4]
step_nm = 20
pml_cells = 12
dispersion = "{dispersion}"
[task.stop]
until = "time"
time_um = {time}
[[task.ring]]
layer = "Si"
center_um = [0, 0]
radius_um = 2.5
width_um = 0.45
[[task.rect]]
layer = "Si"
center_um = [0, -3.15]
size_um = [10, 0.45]
[[task.source]]
type = "dipole"
position_um = [-2.5, 0.05]
component = "Hz"
"""

CASES = {
    "3d": ("3-D 100 x 100 x 30, silicon strip in oxide", THREE_D, 0.9 * 0.04 / 3 ** 0.5),
    "2d": ("2-D 400 x 400, ring and bus", TWO_D, 0.9 * 0.02 / 2 ** 0.5),
}


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


def run_job(which, dispersion, steps):
    """In this process: the least time per step over the progress reports
    after the first, the steps, and the fits' rows of the solver event."""
    import tavrinel

    _, template, dt = CASES[which]
    text = template.format(dispersion=dispersion, time=140 + steps * dt)
    with tempfile.TemporaryDirectory() as runs:
        result = tavrinel.run_job(None, text, "toml", runs, None)
    events = [json.loads(line) for line in result["events"]]
    progress = [(e["step"], e["steps_seconds"]) for e in events if e["type"] == "fdtd_progress"]
    rates = [(s1 - s0) / (n1 - n0) for (n0, s0), (n1, s1) in zip(progress[1:], progress[2:]) if n1 > n0]
    best = min(rates) if rates else progress[-1][1] / progress[-1][0]
    solver = next(e for e in events if e["type"] == "solver")
    fits = {k.removeprefix("fit: "): v for k, v in solver["details"] if k.startswith("fit: ")}
    return {"per_step": best, "steps": progress[-1][0], "fits": fits}


def on_one_core(which, dispersion, steps):
    """The same job in a child process pinned to one core."""
    core = min(os.sched_getaffinity(0))
    out = subprocess.run([sys.executable, __file__, "--job", which, dispersion, str(steps), str(core)],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout.splitlines()[-1])


def media_of(fits):
    """The fitted media as meep's script takes them: the one of the larger
    eps_inf is the core."""
    media = []
    for text in fits.values():
        eps_inf = float(re.search(r"eps_inf ([0-9.e+-]+)", text).group(1))
        poles = [[float(s), float(w)] for s, w in re.findall(r"([0-9.e+-]+) at ([0-9.e+-]+) um", text)]
        media.append([eps_inf, poles])
    media.sort(key=lambda m: m[0])
    return {"core": media[-1], "cladding": media[0]}


def meep(which, media):
    if subprocess.run(["/usr/bin/python3", "-c", "import meep"], capture_output=True).returncode != 0:
        print("meep is not importable by /usr/bin/python3: no peer figures")
        return None
    steps = 200 if which == "2d" else 40
    out = subprocess.run(["/usr/bin/python3", str(HERE / "fdtd_dispersive_meep.py"), which, str(steps), "3",
                          json.dumps(media)], capture_output=True, text=True, cwd=HERE)
    if out.returncode != 0:
        print("the meep script failed:", out.stderr.strip().splitlines()[-1:])
        return None
    for line in out.stdout.splitlines():
        if line.startswith("@row "):
            print(line, flush=True)
        elif line.startswith("meep "):
            return float(line.split()[2]) / 1e3
    return None


def main():
    if sys.argv[1:2] == ["--job"]:
        which, dispersion, steps, core = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
        os.sched_setaffinity(0, {core})   # before the library starts its threads
        print(json.dumps(run_job(which, dispersion, steps)))
        return
    which = sys.argv[1] if len(sys.argv) > 1 else "both"
    steps = int(sys.argv[2]) if len(sys.argv) > 2 else 400
    how = sys.argv[3] if len(sys.argv) > 3 else "all"
    names = ["3d", "2d"] if which == "both" else [which]
    print(f"threads {len(os.sched_getaffinity(0))}, load {load()}", flush=True)
    for name in names:
        label = CASES[name][0]
        if how in ("threads", "all"):
            frozen, fit = run_job(name, "frozen", steps), run_job(name, "fit", steps)
            print(f"{label}, every thread: frozen {frozen['per_step'] * 1e3:.3f} ms/step, fit "
                  f"{fit['per_step'] * 1e3:.3f} ms/step ({fit['steps']} steps), ratio "
                  f"{fit['per_step'] / frozen['per_step']:.2f}; load {load()}", flush=True)
        if how in ("core", "all"):
            frozen, fit = on_one_core(name, "frozen", steps), on_one_core(name, "fit", steps)
            print(f"{label}, one core: frozen {frozen['per_step'] * 1e3:.3f} ms/step, fit "
                  f"{fit['per_step'] * 1e3:.3f} ms/step, ratio {fit['per_step'] / frozen['per_step']:.2f}; "
                  f"load {load()}", flush=True)
            case = f"{label}, fitted media, 1 thread"
            row("fdtd_dispersive", case, OWN, fit["per_step"], "s")
            peer = meep(name, media_of(fit["fits"]))
            if peer is not None:
                print(f"{label}, one core: meep {peer * 1e3:.3f} ms/step with the same poles, "
                      f"{peer / fit['per_step']:.2f} times the fitted run's; load {load()}", flush=True)
    print(f"load after {load()}")


if __name__ == "__main__":
    main()
