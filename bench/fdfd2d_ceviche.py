"""The peer of bench_fdfd2d: ceviche's fdfd_ez on the same straight silicon
waveguide (eps 12.11, 0.5 um wide, in air, lambda 1.55 um, PMLs of 1 um) and
the same grids. Per wavelength: building the solver and one solve of a line
source (ceviche assembles and factorizes inside `solve`); a sweep of 50
wavelengths in 1.50 ... 1.60 um, which ceviche factorizes afresh at every
point (by default only on grids below 10^5 unknowns). `./dev bench fdfd2d`
runs it after bench_fdfd2d with the same BLAS threads; by hand, from the
repository root (`./dev peers ceviche` creates the environment):

  OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 MKL_NUM_THREADS=1 \
      .peers/ceviche/bin/python bench/fdfd2d_ceviche.py [--repeats R] [--big]
"""
import argparse
import time

import numpy as np
import ceviche
import scipy

from peer_row import row

C0 = 299792458.0


def device(nx, ny, step):
    y = (np.arange(ny) + 0.5) * step - 0.5 * ny * step
    eps = np.ones((nx, ny))
    eps[:, np.abs(y) < 0.25] = 12.11
    return eps


def one(nx, ny, step, npml, wavelength, eps, source):
    omega = 2 * np.pi * C0 / (wavelength * 1e-6)
    f = ceviche.fdfd_ez(omega, step * 1e-6, eps, [npml, npml])
    return f.solve(source)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--big", action="store_true")
    ap.add_argument("--no-sweep", action="store_true")
    ap.add_argument("--full-sweep", action="store_true",
                    help="sweep every grid (otherwise only grids below 10^5 unknowns)")
    a = ap.parse_args()
    cases = [("0.05 um", 160, 150, 20, 0.05), ("0.02 um", 400, 375, 50, 0.02)]
    if a.big:
        cases.append(("1024x1024", 1024, 1024, 50, 0.02))
    print(f"ceviche {getattr(ceviche, '__version__', '?')}, scipy {scipy.__version__}, "
          f"solver {'MKL' if ceviche.solvers.HAS_MKL else 'scipy spsolve'}")
    print(f"{'grid':10s} {'unknowns':>9s} {'solve_s':>9s} {'sweep50_s':>10s} {'per_pt_s':>10s}")
    for name, nx, ny, npml, step in cases:
        eps = device(nx, ny, step)
        source = np.zeros((nx, ny), dtype=complex)
        source[npml + 5, :] = eps[npml + 5, :] > 1  # a line source across the core
        reps = 1 if nx >= 1024 else a.repeats
        best = float("inf")
        for r in range(reps + (0 if nx >= 1024 else 1)):
            t0 = time.perf_counter()
            one(nx, ny, step, npml, 1.55, eps, source)
            t = time.perf_counter() - t0
            if r > 0 or nx >= 1024:
                best = min(best, t)
        sweep = 0.0
        if not a.no_sweep and (nx * ny < 100000 or (a.full_sweep and nx < 1024)):
            t0 = time.perf_counter()
            for k in range(50):
                one(nx, ny, step, npml, 1.50 + 0.1 * k / 49.0, eps, source)
            sweep = time.perf_counter() - t0
        print(f"{name:10s} {nx * ny:9d} {best:9.3f} {sweep:10.2f} {sweep / 50:10.3f}", flush=True)
        row("fdfd2d", f"{name} build + one solve", "ceviche", best)
        if sweep:
            row("fdfd2d", f"{name} sweep of 50", "ceviche", sweep)


if __name__ == "__main__":
    main()
