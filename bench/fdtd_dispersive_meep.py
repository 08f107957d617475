"""meep on the grids of bench/py_fdtd_dispersive.py: the time per step of its
Lorentzian media, one thread.

    /usr/bin/python3 bench/fdtd_dispersive_meep.py 2d|3d STEPS REPEATS MEDIA

MEDIA is JSON: {"core": [eps_inf, [[strength, wavelength_um], ...]],
"cladding": [...]}, the poles of the fitted run's media (its "fit: ..."
rows), so that meep steps as many lossless poles per cell as the fitted run
does, each through its own Lorentzian susceptibility. The grids: 3-D 100 x 100
x 30 cells of 40 nm, a 0.5 x 0.22 um strip of the core medium along x in the
cladding medium, 8-cell PMLs, an Ey dipole in the strip; 2-D 400 x 400 cells
of 20 nm, a ring (radius 2.5 um, 0.45 um wide) and its bus in the core
medium, the cladding around, 12-cell PMLs, an Hz dipole in the ring. After
`init_sim` and 20 warm-up steps, STEPS steps are timed REPEATS times; prints
"meep <grid> <best ms per step>" and a common row (bench/peer_row.py).
"""
import json
import os
import sys

os.environ.setdefault("OMP_NUM_THREADS", "1")

import meep as mp  # noqa: E402

from fdtd_sources_meep import timed  # noqa: E402  (the FDTD peers' one timing loop)
from peer_row import row  # noqa: E402

mp.verbosity(0)

CASES = {"3d": "3-D 100 x 100 x 30, silicon strip in oxide, fitted media, 1 thread",
         "2d": "2-D 400 x 400, ring and bus, fitted media, 1 thread"}


def medium(fit):
    eps_inf, poles = fit
    return mp.Medium(epsilon=eps_inf, E_susceptibilities=[
        mp.LorentzianSusceptibility(frequency=1 / wavelength, gamma=0, sigma=strength)
        for strength, wavelength in poles])


def simulation(which, media):
    core, cladding = medium(media["core"]), medium(media["cladding"])
    if which == "3d":
        res = 25
        cell = mp.Vector3(4, 4, 1.2)
        geometry = [mp.Block(mp.Vector3(mp.inf, 0.5, 0.22), center=mp.Vector3(0, 0, 0.11), material=core)]
        pml = [mp.PML(8 / res)]
        src = [mp.Source(mp.GaussianSource(1 / 1.55, fwidth=0.1), component=mp.Ey, center=mp.Vector3(0, 0, 0.11))]
    else:
        res = 50
        cell = mp.Vector3(8, 8, 0)
        geometry = [mp.Cylinder(2.725, material=core), mp.Cylinder(2.275, material=cladding),
                    mp.Block(mp.Vector3(mp.inf, 0.45, mp.inf), center=mp.Vector3(0, -3.15), material=core)]
        pml = [mp.PML(12 / res)]
        src = [mp.Source(mp.GaussianSource(1 / 1.55, fwidth=0.1), component=mp.Hz, center=mp.Vector3(-2.5, 0.05))]
    return mp.Simulation(cell_size=cell, resolution=res, boundary_layers=pml, sources=src, geometry=geometry,
                         default_material=cladding)


def main():
    which, steps, repeats = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    media = json.loads(sys.argv[4])
    _, best = timed(simulation(which, media), steps, repeats)
    print(f"meep {which} {best * 1e3:.3f}", flush=True)
    row("fdtd_dispersive", CASES[which], "meep", best, "s")


if __name__ == "__main__":
    main()
