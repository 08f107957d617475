"""The time per step of dispersive fdtd jobs against frozen ones on the same grid.

    python bench/py_fdtd_dispersive.py [2d|3d|both] [steps]

Runs one job twice, `dispersion = "frozen"` and `dispersion = "fit"`, each
to a fixed time (the pulse's end, 139.4 um/c, and `steps` steps more; no
monitor but a dipole's decay probe), and prints per grid the time per step
of each and their ratio, with the machine's load, from the run's own
"steps_seconds" (the stepping alone, no set-up). The 3-D grid is 100 x 100
x 30 cells of a silicon strip in oxide (40 nm); the 2-D grid 400 x 400
cells of a ring and its bus (20 nm).
"""
import json
import os
import pathlib
import sys
import tempfile

import tavrinel

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
from job_fixtures import dipole, head, rect, ring, stop_at  # noqa: E402  (the tests' job pieces)

THREE_D = (head("bench-3d", "fdtd", dimensions=3, x_um=[-2, 2], y_um=[-2, 2], z_um=[1.5, 2.7], step_nm=40, pml_cells=8,
                dispersion='"{dispersion}"')
           + stop_at("{time}") + rect([0, 0], [10, 0.5]) + dipole([0, 0, 2.11], "Ey"))

TWO_D = (head("bench-2d", "fdtd", x_um=[-4, 4], y_um=[-4, 4], step_nm=20, pml_cells=12, dispersion='"{dispersion}"')
         + stop_at("{time}") + ring(2.5, 0.45) + rect([0, -3.15], [10, 0.45]) + dipole([-2.5, 0.05]))


def per_step(template, dispersion, steps, dt):
    text = template.format(dispersion=dispersion, time=140 + steps * dt)
    with tempfile.TemporaryDirectory() as runs:
        result = tavrinel.run_job(None, text, "toml", runs, None)
    events = [json.loads(line) for line in result["events"]]
    last = [e for e in events if e["type"] == "fdtd_progress"][-1]
    return last["steps_seconds"] / last["step"], last["step"]


def main():
    which = sys.argv[1] if len(sys.argv) > 1 else "both"
    steps = int(sys.argv[2]) if len(sys.argv) > 2 else 400
    cases = []
    if which in ("3d", "both"):
        cases.append(("3-D 100 x 100 x 30, silicon strip in oxide", THREE_D, 0.9 * 0.04 / 3 ** 0.5))
    if which in ("2d", "both"):
        cases.append(("2-D 400 x 400, ring and bus", TWO_D, 0.9 * 0.02 / 2 ** 0.5))
    print(f"threads {os.cpu_count()}, load {open('/proc/loadavg').read().split()[:3]}")
    for name, template, dt in cases:
        frozen, n = per_step(template, "frozen", steps, dt)
        fit, m = per_step(template, "fit", steps, dt)
        print(f"{name}: frozen {frozen * 1e3:.3f} ms/step ({n} steps), fit {fit * 1e3:.3f} ms/step ({m} steps), "
              f"ratio {fit / frozen:.2f}", flush=True)
    print(f"load after {open('/proc/loadavg').read().split()[:3]}")


if __name__ == "__main__":
    main()
