"""Each engine's memory estimate beside the peak its call reaches.

Every engine estimates its peak memory from the sizes it is given and refuses
a call whose estimate exceeds the machine's memory, with a message that names
the estimate. This bench reads that estimate back through the refusal: a
child process runs the check with the machine's page count made tiny (a small
preloaded shim answers `sysconf(_SC_PHYS_PAGES)` from $TAV_FAKE_PHYS_PAGES),
so the check refuses and prints its figure. A second, plain child makes the
call itself and reports its peak resident memory (`ru_maxrss`), and that peak
less the process's resident memory just before the call.

Engines and sizes: a 2-D FDTD job (mode source, mode monitor and field map),
an FDFD job (the straight-guide example, its 5-point sweep), and modes jobs
(the strip example: two modes, and every mode above an index) at three steps
each; `slab_modes` at three core thicknesses; `circuit_spectrum` of a
100-guide chain at three wavelength counts. The estimate should lie between
the call's peak and 1.5 times it.

Each plain child is watched: it is killed when its resident memory passes
--cap-gb (default 4), so the bench never takes the machine's memory.

Run with the package installed:  python bench/py_memory_estimate.py
  [engines, comma-separated: fdtd, fdfd, modes, contour, slab, circuit]  [--cap-gb G]
The shim is compiled with the system's `cc` into a temporary folder.
Note the machine's load beside the figures (the peaks do not depend on it,
but the pool's thread count does).
"""

import os
import pathlib
import re
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"

SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>
long sysconf(int name) {
    static long (*real)(int) = 0;
    if (!real) real = (long (*)(int))dlsym(RTLD_NEXT, "sysconf");
    if (name == _SC_PHYS_PAGES) {
        const char* pages = getenv("TAV_FAKE_PHYS_PAGES");
        if (pages) return atol(pages);
    }
    return real(name);
}
"""

UNITS = {"B": 1, "kB": 1e3, "KB": 1e3, "MB": 1e6, "GB": 1e9, "TB": 1e12}


def fdtd_job(step_nm, half_width_um):
    guide = (EXAMPLES / "fdtd_straight_guide.toml").read_text()
    guide = guide.replace("x_um = [0, 6]", f"x_um = [0, {4 * half_width_um}]")
    guide = guide.replace("y_um = [-1.5, 1.5]", f"y_um = [-{half_width_um}, {half_width_um}]", 1)
    guide = guide.replace("step_nm = 40", f"step_nm = {step_nm}")
    # A spectrum from 1.3 to 1.8 um makes a pulse over by 18.2 um/c, the run's length.
    guide = guide.replace("from_um = 1.5", "from_um = 1.3").replace("to_um = 1.6", "to_um = 1.8")
    guide = guide.replace("fraction = 1e-5", 'until = "time"\ntime_um = 18.2')
    guide = guide.replace("center_um = [3, 0]", f"center_um = [{2 * half_width_um}, 0]")
    guide = guide.replace("size_um = [8, 0.5]", f"size_um = [{4 * half_width_um + 2}, 0.5]")
    guide = guide.replace("at_um = 5.0", f"at_um = {4 * half_width_um - 1}")
    waves = ", ".join(f"{1.5 + 0.005 * i:.3f}" for i in range(20))
    return guide.replace("wavelengths_um = [1.55]", f"wavelengths_um = [{waves}]")


def fdfd_job(step_nm):
    return (EXAMPLES / "fdfd_straight_guide.toml").read_text().replace("step_nm = 40", f"step_nm = {step_nm}")


def modes_job(step_nm, above=None):
    text = (EXAMPLES / "strip_modes.toml").read_text().replace("step_nm = 20", f"step_nm = {step_nm}")
    return text if above is None else re.sub(r"modes = 2 .*", f"modes_above = {above}", text)


def chain(wavelengths):
    return f"""
        import json
        guide = {{"kind": "waveguide", "wavelength_um": 1.55, "n_eff": 2.4, "n_g": 4.2, "length": 5.0}}
        n = 100
        text = json.dumps({{"instances": {{f"g{{i}}": guide for i in range(n)}},
                           "connections": [[f"g{{i}}.o2", f"g{{i + 1}}.o1"] for i in range(n - 1)],
                           "ports": {{"in0": "g0.o1", "out0": f"g{{n - 1}}.o2"}}}})
        w = np.linspace(1.5, 1.6, {wavelengths})
        call = lambda: tavrinel.circuit_spectrum(text, w)
        """


def job_case(text):
    return f"""
        job = {text!r}
        check = lambda: tavrinel.check_job(None, job, "toml")
        call = lambda: tavrinel.run_job(None, job, "toml", RUNS, None)
        """


def slab(thickness_um):
    return f"""
        x = np.linspace(-1, 1, 1000)
        call = lambda: tavrinel.slab_modes(1.44, 3.48, 1.44, {thickness_um}, "TE", 1.55, x)
        """


CASES = {
    "fdtd": [(f"2-D guide {w * 4}x{w * 2} um at {s} nm, 20-wavelength map", job_case(fdtd_job(s, w)))
             for s, w in ((20, 3), (10, 3), (10, 6))],
    "fdfd": [(f"straight guide at {s} nm, 5 points", job_case(fdfd_job(s))) for s in (40, 20, 10)],
    "modes": [(f"strip at {s} nm, 2 modes", job_case(modes_job(s))) for s in (20, 10, 5)],
    "contour": [(f"strip at {s} nm, every mode above 1.6", job_case(modes_job(s, 1.6))) for s in (20, 15, 10)],
    "slab": [(f"slab of {t} um, 1000 positions", slab(t)) for t in (200, 2000, 20000)],
    "circuit": [(f"100-guide chain, {n} wavelengths", chain(n)) for n in (10**5, 10**6, 4 * 10**6)],
}

CHILD = """
import os, resource, shutil, sys, tempfile
import numpy as np
import tavrinel
RUNS = tempfile.mkdtemp(dir=os.environ.get("TMPDIR"))
check = None
{setup}
def rss_kb():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS"):
            return int(line.split()[1])
if os.environ.get("TAV_FAKE_PHYS_PAGES"):
    try:
        (check or call)()
        print("accepted")
    except tavrinel.errors.Error as e:
        print("refused", str(e))
else:
    before = rss_kb()
    call()
    print("peak", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, before)
shutil.rmtree(RUNS)
"""


def child(setup, env, cap_bytes):
    code = CHILD.format(setup=textwrap.dedent(setup))
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=env)
    killed = []

    def watch():
        status = f"/proc/{proc.pid}/status"
        while proc.poll() is None:
            try:
                for line in open(status):
                    if line.startswith("VmRSS") and int(line.split()[1]) * 1024 > cap_bytes:
                        killed.append(True)
                        proc.kill()
            except (OSError, ValueError):
                pass
            time.sleep(0.02)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    out, err = proc.communicate(timeout=1800)
    watcher.join()
    if killed:
        return None, "killed: its resident memory passed the cap"
    if proc.returncode:
        return None, err.strip()[-300:]
    return out.strip(), None


def estimate_of(text):
    m = re.search(r"needs? (?:about )?([0-9.]+) (B|kB|KB|MB|GB|TB)", text)
    return float(m.group(1)) * UNITS[m.group(2)] if m else None


def main():
    args = sys.argv[1:]
    cap_gb = 4.0
    if "--cap-gb" in args:
        i = args.index("--cap-gb")
        cap_gb = float(args[i + 1])
        del args[i:i + 2]
    engines = args[0].split(",") if args else list(CASES)
    with tempfile.TemporaryDirectory() as scratch:
        shim = os.path.join(scratch, "pages.so")
        subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", shim, "-x", "c", "-", "-ldl"], input=SHIM, text=True,
                       check=True)
        plain = dict(os.environ, TMPDIR=scratch)
        fake = dict(plain, LD_PRELOAD=shim, TAV_FAKE_PHYS_PAGES="1")
        print(f"{'engine':8} {'case':48} {'estimate MB':>12} {'peak MB':>9} {'call MB':>9} {'est/peak':>9} "
              f"{'est/call':>9}", flush=True)
        for engine in engines:
            for name, setup in CASES[engine]:
                refused, why = child(setup, fake, int(cap_gb * 2**30))
                estimate = estimate_of(refused) if refused and refused.startswith("refused") else None
                if estimate is None:
                    print(f"{engine:8} {name:48} no estimate: {refused or why}", flush=True)
                    continue
                measured, why = child(setup, plain, int(cap_gb * 2**30))
                if measured is None:
                    print(f"{engine:8} {name:48} {estimate / 1e6:12.1f} {why}", flush=True)
                    continue
                _, peak_kb, before_kb = measured.split()
                peak, call = int(peak_kb) * 1024, (int(peak_kb) - int(before_kb)) * 1024
                print(f"{engine:8} {name:48} {estimate / 1e6:12.1f} {peak / 1e6:9.1f} {call / 1e6:9.1f} "
                      f"{estimate / peak:9.2f} {estimate / call:9.2f}", flush=True)


if __name__ == "__main__":
    main()
