"""meep's eigenmode source (against a point source) on the grid of bench_fdtd_sources (2-D 1000 x 1000
cells, 10-cell PMLs): the set-up time of the source (init_sim with and
without it) and the per-step overhead against the bare step, serial.

    /usr/bin/python3 bench/fdtd_sources_meep.py [steps]

Prints "meep eigenmode-2d <setup s> <bare ms/step> <with source ms/step> <overhead %>".
"""
import os
import sys
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")

import meep as mp  # noqa: E402

from peer_row import row  # noqa: E402

mp.verbosity(0)


def simulation(with_source, cells=1000, res=20):
    size = cells / res
    geometry = [mp.Block(mp.Vector3(mp.inf, 0.5, mp.inf), center=mp.Vector3(), material=mp.Medium(epsilon=12.1))]
    # The bare run has one point source of the same component, so that meep
    # steps the same fields in both runs.
    sources = [mp.Source(mp.GaussianSource(1 / 1.55, fwidth=0.1), component=mp.Ez, center=mp.Vector3())]
    if with_source:
        sources = [
            mp.EigenModeSource(
                mp.GaussianSource(1 / 1.55, fwidth=0.1),
                center=mp.Vector3(-size / 2 + 100 / res),
                size=mp.Vector3(0, size),
                eig_band=1,
                eig_parity=mp.EVEN_Y + mp.ODD_Z,
            )
        ]
    return mp.Simulation(
        cell_size=mp.Vector3(size, size, 0),
        resolution=res,
        boundary_layers=[mp.PML(10 / res)],
        geometry=geometry,
        default_material=mp.Medium(epsilon=2.085),
        sources=sources,
    )


def timed(sim, steps, repeats):
    t = time.perf_counter()
    sim.init_sim()
    setup = time.perf_counter() - t
    for _ in range(20):
        sim.fields.step()
    best = float("inf")
    for _ in range(repeats):
        t = time.perf_counter()
        for _ in range(steps):
            sim.fields.step()
        best = min(best, time.perf_counter() - t)
    return setup, best / steps


def main():
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    repeats = int(os.environ.get("MEEP_REPEATS", "3"))
    setup_bare, bare = timed(simulation(False), steps, repeats)
    setup_src, src = timed(simulation(True), steps, repeats)
    print(
        f"meep eigenmode-2d setup {setup_src - setup_bare:.3f} s (init {setup_src:.3f} vs {setup_bare:.3f}), "
        f"step bare {1e3 * bare:.3f} ms, with source {1e3 * src:.3f} ms ({100 * (src / bare - 1):+.1f}%), serial",
        flush=True,
    )
    row("fdtd_sources", "2-D 1000x1000 strip mode source set-up", "meep", setup_src - setup_bare)
    row("fdtd_sources", "2-D 1000x1000 bare step, 1 thread", "meep", bare)
    row("fdtd_sources", "2-D 1000x1000 step with a mode source, 1 thread", "meep", src)


if __name__ == "__main__":
    main()
