"""meep on the grids of bench_fdtd_core: serial cell updates per second.

    /usr/bin/python3 bench/fdtd_core_meep.py [steps] [2d|3d|both|2d-800] [setup]

(a) a 2-D 2000 x 2000 grid and (b) a 3-D 200 x 200 x 200 grid (or, with
"2d-800", a 2-D 800 x 800 grid, the size of bench_job_fdtd's guide), all with
10-cell PMLs on every side and a point source at the centre; the same number
of time steps as the C++ benchmark after a short warm-up. Prints per grid
"meep <name> init_sim <seconds> <microseconds per cell>" (the set-up), then,
unless "setup" is given, "meep <name> <cells> <seconds> <cell updates per
second>".
"""
import os
import sys
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")

import meep as mp  # noqa: E402

from peer_row import row  # noqa: E402

mp.verbosity(0)

# The names of bench_fdtd_core's grids, for the common rows.
CASES = {"2d-2000": "2-D 2000 x 2000 TM (Ez), CPML, 1 thread", "3d-200": "3-D 200 x 200 x 200, CPML, 1 thread",
         "2d-800": "2-D 800 x 800 TM (Ez), CPML, 1 thread"}


def run(name, cells, dims, steps, setup_only):
    res = 20
    size = cells / res
    pml = [mp.PML(10 / res)]
    if dims == 2:
        cell = mp.Vector3(size, size, 0)
        comp = mp.Ez
    else:
        cell = mp.Vector3(size, size, size)
        comp = mp.Ez
    src = [mp.Source(mp.GaussianSource(1.0, fwidth=0.5), component=comp, center=mp.Vector3())]
    sim = mp.Simulation(cell_size=cell, resolution=res, boundary_layers=pml, sources=src)
    t = time.perf_counter()
    sim.init_sim()
    setup = time.perf_counter() - t
    n = cells ** dims
    print(f"meep {name} init_sim {setup:.3f} {1e6 * setup / n:.3f}", flush=True)
    row("fdtd_core", CASES[name].replace(", 1 thread", ", set-up, 1 thread"), "meep", setup, "s")
    if setup_only:
        return
    for _ in range(10):
        sim.fields.step()
    best = float("inf")
    for _ in range(int(os.environ.get("MEEP_REPEATS", "1"))):
        t = time.perf_counter()
        for _ in range(steps):
            sim.fields.step()
        best = min(best, time.perf_counter() - t)
    print(f"meep {name} {n} {best:.3f} {n * steps / best:.4g}", flush=True)
    row("fdtd_core", CASES[name], "meep", n * steps / best, "cell updates/s")


def main():
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else 500
    only = sys.argv[2] if len(sys.argv) > 2 else "both"
    setup_only = len(sys.argv) > 3 and sys.argv[3] == "setup"
    if only in ("both", "2d"):
        run("2d-2000", 2000, 2, steps, setup_only)
    if only in ("both", "3d"):
        run("3d-200", 200, 3, steps, setup_only)
    if only == "2d-800":
        run("2d-800", 800, 2, steps, setup_only)


if __name__ == "__main__":
    main()
