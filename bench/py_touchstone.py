"""Touchstone write and read speed of tavrinel against scikit-rf, in one run.

Cases: a 4-port file of 10^5 frequencies in RI and in MA, and a 2-port file of
10^6 frequencies in RI. Each library writes its own file from the same
S-parameters and reads it back (and tavrinel also reads scikit-rf's file, so
both read the same bytes); speeds are MB of file text per second, the best of
several runs after a warm-up. tavrinel's Python writer always writes RI (the
MA write is measured by bench_touchstone_io).

    python bench/py_touchstone.py [runs]
"""

import os
import sys
import tempfile
import time

import numpy as np
import skrf as rf

import tavrinel

C = 299792458.0


def best(runs, f):
    f()
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    print(f"load {os.getloadavg()}")
    print(f"{'case':16} {'lib':9} {'MB':>7} {'write MB/s':>11} {'read MB/s':>10} {'reads skrf file MB/s':>21}")
    with tempfile.TemporaryDirectory() as d:
        for n, count, form in [(4, 100_000, "ri"), (4, 100_000, "ma"), (2, 1_000_000, "ri")]:
            rng = np.random.default_rng(0)
            s = rng.uniform(-1, 1, (count, n, n)) + 1j * rng.uniform(-1, 1, (count, n, n))
            f_hz = np.linspace(180e12, 200e12, count)
            wavelengths = C / f_hz * 1e6
            ports = [f"p{k}" for k in range(n)]
            ours = os.path.join(d, f"ours.s{n}p")
            theirs = os.path.join(d, f"skrf.s{n}p")
            net = rf.Network(frequency=rf.Frequency.from_f(f_hz / 1e9, unit="GHz"), s=s, z0=50)

            w_ours = best(runs, lambda: tavrinel.write_touchstone(ours, ports, wavelengths, s, "engineering", None))
            w_skrf = best(runs, lambda: net.write_touchstone(filename=f"skrf", dir=d, form=form))
            size_ours = os.path.getsize(ours) / 1e6
            size_skrf = os.path.getsize(theirs) / 1e6
            r_ours = best(runs, lambda: tavrinel.read_touchstone(ours, "engineering"))
            r_ours_skrf = best(runs, lambda: tavrinel.read_touchstone(theirs, "engineering"))
            r_skrf = best(runs, lambda: rf.Network(theirs))
            case = f"{n}-port {count:.0e} {form.upper()}"
            print(f"{case:16} {'tavrinel':9} {size_ours:7.1f} {size_ours / w_ours:11.0f} {size_ours / r_ours:10.0f}"
                  f" {size_skrf / r_ours_skrf:21.0f}")
            print(f"{'':16} {'scikit-rf':9} {size_skrf:7.1f} {size_skrf / w_skrf:11.0f} {size_skrf / r_skrf:10.0f}")
            # Same values both ways.
            got = tavrinel.read_touchstone(theirs, "physics")["s"]
            assert np.allclose(got, s, rtol=0, atol=1e-12)
    print(f"load {os.getloadavg()}")


if __name__ == "__main__":
    main()
