"""Touchstone write and read speed of tavrinel against scikit-rf, in one run.

Cases: a 4-port file of 10^5 frequencies in RI and in MA, and a 2-port file of
10^6 frequencies in RI. Each library writes its own file from the same
S-parameters and reads it back (and tavrinel also reads scikit-rf's file, so
both read the same bytes); speeds are MB of file text per second, the best of
several runs after a warm-up. tavrinel's Python writer always writes RI (the
MA write is measured by bench_touchstone_io).

The S-parameters are drawn as scikit-rf means them, in the engineering
convention e^(+jwt); tavrinel holds the same device as their conjugates
(e^(-iwt)) and writes and reads with "engineering", so both files carry the
same values. The checks: tavrinel reads scikit-rf's file back as the
conjugates, scikit-rf reads tavrinel's file back as the values it wrote, and
the frequencies agree.

scikit-rf runs in its own environment, .peers/skrf at the repository root
(`./dev peers skrf` creates it; TAV_PEER_SKRF overrides the interpreter), on
the same BLAS threads as this process.

    python bench/py_touchstone.py [runs]
"""

import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from peer_row import row

C = 299792458.0
CASES = [(4, 100_000, "ri"), (4, 100_000, "ma"), (2, 1_000_000, "ri")]
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SKRF = os.environ.get("TAV_PEER_SKRF", os.path.join(ROOT, ".peers", "skrf", "bin", "python"))


def best(runs, f):
    f()
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def data(n, count):
    """The S-parameters (engineering convention) and frequencies of a case."""
    rng = np.random.default_rng(0)
    s = rng.uniform(-1, 1, (count, n, n)) + 1j * rng.uniform(-1, 1, (count, n, n))
    return s, np.linspace(180e12, 200e12, count)


def skrf_side(folder, runs):
    """In scikit-rf's interpreter: writes and reads its files, reads tavrinel's."""
    import skrf as rf

    out = []
    for n, count, form in CASES:
        s, f_hz = data(n, count)
        theirs = os.path.join(folder, f"skrf_{form}.s{n}p")
        net = rf.Network(frequency=rf.Frequency.from_f(f_hz / 1e9, unit="GHz"), s=s, z0=50)
        write = best(runs, lambda: net.write_touchstone(filename=f"skrf_{form}", dir=folder, form=form))
        read = best(runs, lambda: rf.Network(theirs))
        ours = rf.Network(os.path.join(folder, f"ours_{form}.s{n}p"))
        out.append({"write": write, "read": read, "size": os.path.getsize(theirs) / 1e6,
                    "reads_ours_s_err": float(np.max(np.abs(ours.s - s))),
                    "reads_ours_f_err": float(np.max(np.abs(ours.f - f_hz) / f_hz))})
    print(json.dumps({"version": rf.__version__, "cases": out}))


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--skrf":
        skrf_side(sys.argv[2], int(sys.argv[3]))
        return
    import tavrinel

    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    print(f"load {os.getloadavg()}")
    with tempfile.TemporaryDirectory() as d:
        own = []
        for n, count, form in CASES:
            s, f_hz = data(n, count)
            physics = np.conj(s)
            wavelengths = C / f_hz * 1e6
            ports = [f"p{k}" for k in range(n)]
            ours = os.path.join(d, f"ours_{form}.s{n}p")
            write = best(runs, lambda: tavrinel.write_touchstone(ours, ports, wavelengths, physics, "engineering", None))
            read = best(runs, lambda: tavrinel.read_touchstone(ours, "engineering"))
            own.append({"write": write, "read": read, "size": os.path.getsize(ours) / 1e6})
        peer = None
        if os.path.exists(SKRF):
            r = subprocess.run([SKRF, os.path.abspath(__file__), "--skrf", d, str(runs)], capture_output=True,
                               text=True)
            if r.returncode == 0:
                peer = json.loads(r.stdout.strip().splitlines()[-1])
            else:
                print(f"scikit-rf side failed:\n{r.stderr[-2000:]}")
        else:
            print(f"scikit-rf: no interpreter at {SKRF} (./dev peers skrf), skipped")
        print(f"scikit-rf {peer['version']}" if peer else "")
        print(f"{'case':16} {'lib':9} {'MB':>7} {'write MB/s':>11} {'read MB/s':>10} {'reads skrf file MB/s':>21}")
        for k, (n, count, form) in enumerate(CASES):
            case = f"{n}-port {count:.0e} {form.upper()}"
            o = own[k]
            line = f"{case:16} {'tavrinel':9} {o['size']:7.1f} {o['size'] / o['write']:11.0f} {o['size'] / o['read']:10.0f}"
            row("touchstone", f"{case} write", "tavrinel", o["size"] / o["write"], "MB/s")
            row("touchstone", f"{case} read own file", "tavrinel", o["size"] / o["read"], "MB/s")
            if not peer:
                print(line)
                continue
            p = peer["cases"][k]
            theirs = os.path.join(d, f"skrf_{form}.s{n}p")
            read_theirs = best(runs, lambda: tavrinel.read_touchstone(theirs, "engineering"))
            print(f"{line} {p['size'] / read_theirs:21.0f}")
            print(f"{'':16} {'scikit-rf':9} {p['size']:7.1f} {p['size'] / p['write']:11.0f} {p['size'] / p['read']:10.0f}")
            row("touchstone", f"{case} write", "scikit-rf", p["size"] / p["write"], "MB/s")
            row("touchstone", f"{case} read own file", "scikit-rf", p["size"] / p["read"], "MB/s")
            # The same device both ways: scikit-rf's engineering values are
            # the conjugates of tavrinel's, and the frequencies agree.
            s, f_hz = data(n, count)
            got = tavrinel.read_touchstone(theirs, "engineering")
            s_err = np.max(np.abs(got["s"] - np.conj(s)))
            f_err = np.max(np.abs(C / (np.asarray(got["wavelength_um"]) * 1e-6) - f_hz) / f_hz)
            tol = 1e-12 if form == "ri" else 1e-9  # MA goes through a polar form
            assert s_err <= tol and f_err <= 1e-12, (case, s_err, f_err)
            assert p["reads_ours_s_err"] <= 1e-12 and p["reads_ours_f_err"] <= 1e-12, (case, p)
            print(f"{'':16} checks: tavrinel reads skrf's file |dS| {s_err:.1e}, skrf reads tavrinel's "
                  f"|dS| {p['reads_ours_s_err']:.1e}")
    print(f"load {os.getloadavg()}")


if __name__ == "__main__":
    main()
