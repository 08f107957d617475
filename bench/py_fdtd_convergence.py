"""FDTD jobs in 3-D as the grid is refined: how fast each quantity goes to 1.

  plane wave  flux over incident power of a plane wave along x across a
              periodic cross-section (two cells each way);
  beam s, p   flux 0.8 um past the plane of a Gaussian beam (waist 1 um,
              oxide, 5.2 x 5.2 um window) over the power its plane waves carry;
  strip TE/TM power of the 220 nm strip's mode at the far port over the power
              launched into it, at 1.5 / 1.55 / 1.6 um, the TM port on a
              window wide enough for its weakly confined mode.

Each line: the quantity, the step, the values at 1.5 / 1.55 / 1.6 um, the
run's seconds. Halving the step of a second-order scheme quarters |1 - value|.
Too slow for the tests (the beams alone take minutes at 40 nm).

Run with the package installed:  python bench/py_fdtd_convergence.py
  [cases, comma-separated: plane,beam,strip]  [steps in nm, comma-separated]
Note the machine's load beside the times.
"""

import json
import os
import sys
import tempfile
import time

import tavrinel

HEAD = """name = "{name}"
[task]
kind = "fdtd"
dimensions = 3
stack = "soi_220"
wavelength_um = 1.55
layer = "Si"
step_nm = {step}
pml_cells = {pml}
"""
SPECTRUM = """[task.spectrum]
from_um = 1.5
to_um = 1.6
points = 3
"""


def plane(step, pml):
    d = step / 1000
    return HEAD.format(name="plane", step=step, pml=pml) + f"""x_um = [0, 4]
y_um = [0, {2 * d}]
z_um = [2.1, {2.1 + 2 * d}]
boundaries = {{y = "periodic", z = "periodic"}}
{SPECTRUM}[task.stop]
fraction = 1e-6
[[task.source]]
type = "plane_wave"
direction = "+x"
x_um = [1, 3.2]
polarization = "y"
[[task.monitor]]
type = "flux"
name = "f"
normal = "x"
at_um = 2.5
"""


def beam(pol):
    def job(step, pml):
        return HEAD.format(name="beam", step=step, pml=pml) + f"""x_um = [-0.2, 2.8]
y_um = [-2.6, 2.6]
z_um = [-0.3, 4.9]
view = {{z_um = 2.1}}
{SPECTRUM}[task.stop]
fraction = 1e-5
[[task.source]]
type = "beam"
normal = "x"
at_um = 0.8
center_um = [0, 2.1]
waist_um = 1
polarization = "{pol}"
[[task.monitor]]
type = "flux"
name = "f"
normal = "x"
at_um = 1.6
"""
    return job


def strip(pol):
    def job(step, pml):
        # The ports' modes must die out before the CPML (0.48 um here); the
        # TM mode's tail reaches far into the oxide: its ports need room.
        y, z = ("[-1.4, 1.4]", "[1.0, 3.2]") if pol == "te" else ("[-2.4, 2.4]", "[0.7, 3.5]")
        return HEAD.format(name="strip", step=step, pml=pml) + f"""x_um = [-2, 2]
y_um = {y}
z_um = {z}
{SPECTRUM}[task.stop]
fraction = 1e-4
[[task.rect]]
layer = "Si"
center_um = [0, 0]
size_um = [10, 0.5]
[[task.source]]
type = "mode"
normal = "x"
at_um = -0.9
polarization = "{pol}"
[[task.monitor]]
type = "mode"
name = "f"
normal = "x"
at_um = 0.9
polarization = "{pol}"
"""
    return job


CASES = {
    "plane": [("plane wave", plane, [40, 20, 10])],
    "beam": [("beam s", beam("s"), [60, 40]), ("beam p", beam("p"), [60, 40])],
    "strip": [("strip TE", strip("te"), [60, 40]), ("strip TM", strip("tm"), [60, 40])],
}


def final(runs, job_text):
    result = tavrinel.run_job(None, job_text, "toml", runs, None)
    events = [json.loads(line) for line in result["events"]]
    values = None
    for e in events:
        if e["type"] == "fdtd_spectrum" and e["monitor"] == "f":
            values = e["series"][0]["values"]
    return values


def main():
    kinds = sys.argv[1].split(",") if len(sys.argv) > 1 else list(CASES)
    steps = [int(s) for s in sys.argv[2].split(",")] if len(sys.argv) > 2 else None
    print(f"load {os.getloadavg()[0]:.1f}")
    with tempfile.TemporaryDirectory() as runs:
        for kind in kinds:
            for label, job, default in CASES[kind]:
                for step in steps or default:
                    pml = max(8, round(480 / step))
                    start = time.perf_counter()
                    try:
                        values = final(runs, job(step, pml))
                    except tavrinel.errors.Error as e:
                        print(f"{label:10s} {step:3d} nm  refused: {e}", flush=True)
                        continue
                    seconds = time.perf_counter() - start
                    shown = " / ".join(f"{v:.6f}" for v in values)
                    print(f"{label:10s} {step:3d} nm  {shown}  {seconds:7.1f} s", flush=True)


if __name__ == "__main__":
    main()
