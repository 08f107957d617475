"""Benchmark of tavrinel.vector_modes against two full-vector mode solvers of
other packages, on one structure and one grid:

  a silicon strip 500 nm x 220 nm (n 3.476) in silica (n 1.444) at 1.55 um,
  window 3 um x 2 um, uniform grids of 20, 10 and 5 nm, the modes of largest
  effective index (two unless TAV_BENCH_MODES says otherwise).

Every solver gets the same cells: each holds the area average of the
permittivity over it (at 20 nm the core's edges halve cells), as in
bench/strip_section.hpp. tavrinel and EMpy take the cells as they are;
tidy3d takes them as a custom medium filling the window, on its own grid
whose cells are the same ones, without its own subpixel averaging.

Each side runs in its own interpreter with the same BLAS/OpenMP threads (one
unless OMP/OPENBLAS/MKL_NUM_THREADS say otherwise); every
figure is the minimum of 3 timed solves after one warm-up solve, timing the
solve call only. The warm-up solves a grid 1 nm coarser than the first, so
that the first timed solve of every grid is the first on that grid: its
time is printed too ("first"), as a solver that keeps something of a grid
for the next call on it (tavrinel keeps the ordering of the operator's
pattern) gains only from the second call on. The peers run from their own virtual environments under
.peers/ at the repository root, which `./dev peers empy tidy3d` creates.

Run with the package installed:  python bench/py_vector_modes.py [nm ...]
(override the peers' interpreters with TAV_PEER_EMPY and TAV_PEER_TIDY3D, and
choose the sides with TAV_BENCH_SIDES, e.g. "tavrinel,empy"; TAV_BENCH_MODES
sets the mode count, 2 unless given).

Every side is asked for the same modes: tavrinel and tidy3d for the modes
nearest the core's index, EMpy (which returns the modes above a guess,
nearest the guess first) for the modes above a guess that lies between the
last asked-for mode and the next one. The table prints every side's indices,
so that a row whose modes differ shows it.
"""

import json
import os
import pathlib
import subprocess
import sys

from peer_row import row

ROOT = pathlib.Path(__file__).resolve().parent.parent

PEERS = {
    "tavrinel": sys.executable,
    "empy": os.environ.get("TAV_PEER_EMPY", str(ROOT / ".peers/empy/bin/python")),
    "tidy3d": os.environ.get("TAV_PEER_TIDY3D", str(ROOT / ".peers/tidy3d/bin/python")),
}

SIDE = r'''
import json, resource, sys, time
import numpy as np

LAMBDA, N_SI, N_OX, W, T = 1.55, 3.476, 1.444, 0.5, 0.22
side, grids, reps, count = sys.argv[1], [int(g) for g in sys.argv[2].split(",")], int(sys.argv[3]), int(sys.argv[4])


def grid(nm):
    h = nm * 1e-3
    x = np.linspace(-1.5, 1.5, int(round(3 / h)) + 1)
    y = np.linspace(-1.0, 1.0, int(round(2 / h)) + 1)
    return x, y


def cells(x, y):
    """The area-averaged permittivity of every cell, (nx - 1, ny - 1)."""
    def covered(t, half):
        return np.clip(np.minimum(t[1:], half) - np.maximum(t[:-1], -half), 0, None) / np.diff(t)
    f = covered(x, W / 2)[:, None] * covered(y, T / 2)[None, :]
    return N_OX ** 2 + f * (N_SI ** 2 - N_OX ** 2)


def tavrinel_solver(nm):
    import tavrinel
    x, y = grid(nm)
    eps = cells(x, y).T.astype(complex)  # (ny - 1, nx - 1)
    def solve():
        modes = tavrinel.vector_modes(x, y, eps, LAMBDA, count, None, ["zero"] * 4, [0] * 4, 0, None)
        return [m["effective_index"].real for m in modes]
    return solve


def empy_solver(nm):
    from EMpy.modesolvers.FD import VFDModeSolver
    x, y = grid(nm)
    eps = cells(x, y)
    def epsfunc(xc, yc):
        assert xc.shape == (len(x) - 1,) and yc.shape == (len(y) - 1,)
        return eps  # (nx - 1, ny - 1), at the cell centres it is asked for
    # Shift-invert about the guess finds the modes above it, nearest first.
    # The guess lies between the count-th and the next mode of largest index
    # on the 20, 10 and 5 nm grids (2.443, 1.805 | 1.507, 1.344 | 1.32, ...),
    # so that EMpy returns the modes the other sides return.
    guess = {1: 2.0, 2: 1.6, 3: 1.4, 4: 1.33}.get(count)
    if guess is None:
        sys.exit(f"no guess below the {count} modes of largest index is known")
    def solve():
        s = VFDModeSolver(LAMBDA, x, y, epsfunc, "0000").solve(count, 0, guess)
        return sorted((float(np.real(m.neff)) for m in s.modes), reverse=True)
    return solve


def tidy3d_solver(nm):
    import tidy3d as td
    from tidy3d.plugins.mode import ModeSolver
    h = nm * 1e-3
    x, y = grid(nm)
    xc, yc = 0.5 * (x[1:] + x[:-1]), 0.5 * (y[1:] + y[:-1])
    data = td.SpatialDataArray(cells(x, y)[:, :, None], coords=dict(x=xc, y=yc, z=[0.0]))
    medium = td.CustomMedium(permittivity=data, interp_method="nearest")
    sim = td.Simulation(
        size=(3, 2, 1), grid_spec=td.GridSpec.uniform(dl=h), run_time=1e-12, subpixel=False,
        medium=td.Medium(permittivity=N_OX ** 2),
        structures=[td.Structure(geometry=td.Box(center=(0, 0, 0), size=(3, 2, td.inf)), medium=medium)])
    def solve():
        # A new solver each time: a solver keeps its solved data.
        solver = ModeSolver(simulation=sim, plane=td.Box(center=(0, 0, 0), size=(3, 2, 0)),
                            mode_spec=td.ModeSpec(num_modes=count, target_neff=N_SI), freqs=[td.C_0 / LAMBDA])
        data = solver.solve()
        return [float(v) for v in np.asarray(data.n_eff).ravel()]
    return solve


make = {"tavrinel": tavrinel_solver, "empy": empy_solver, "tidy3d": tidy3d_solver}[side]
make(grids[0] + 1)()  # warm-up, on a grid none of the timed ones shares
for nm in grids:
    solve = make(nm)
    times, n = [], None
    for _ in range(reps):
        t0 = time.perf_counter()
        n = solve()
        times.append(time.perf_counter() - t0)
    # The side's peak resident memory so far: grids run finest last, so it
    # is the peak of this grid's solves (with the interpreter and package).
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"side": side, "nm": nm, "seconds": min(times), "first": times[0], "n": n, "peak_mb": peak}),
          flush=True)
'''


def main():
    grids = [int(a) for a in sys.argv[1:]] or [20, 10, 5]
    count = int(os.environ.get("TAV_BENCH_MODES", "2"))
    env = dict(os.environ)
    for threads in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        env.setdefault(threads, "1")  # the same for every side (./dev bench sets them)
    results = {}
    sides = os.environ.get("TAV_BENCH_SIDES", ",".join(PEERS)).split(",")
    for side, python in PEERS.items():
        if side not in sides:
            continue
        if not pathlib.Path(python).exists():
            print(f"{side}: no interpreter at {python}, skipped")
            continue
        proc = subprocess.run([python, "-c", SIDE, side, ",".join(map(str, grids)), "3", str(count)], env=env,
                              capture_output=True, text=True)
        if proc.returncode != 0:
            print(f"{side}: failed\n{proc.stderr[-2000:]}")
            continue
        for line in proc.stdout.splitlines():
            if line.startswith("{"):
                r = json.loads(line)
                results[(side, r["nm"])] = r
    print(f"load: {os.getloadavg()[0]:.1f} (1-minute average, {os.cpu_count()} hardware threads)")
    print(f"{'grid':>6} {'side':>9} {'seconds':>9} {'first':>9} {'peak MB':>9}  n_eff")
    for nm in grids:
        for side in PEERS:
            r = results.get((side, nm))
            if r:
                n = " ".join(f"{v:.6f}" for v in r["n"])
                print(f"{nm:>4}nm {side:>9} {r['seconds']:9.3f} {r['first']:9.3f} {r['peak_mb']:9.0f}  {n}")
                row("vector_modes", f"strip, {nm} nm grid, {count} modes", side, r["seconds"])


if __name__ == "__main__":
    main()
