"""Ctrl-C latency of the long calls: the time from SIGINT to KeyboardInterrupt.

Each trial runs one call in a child interpreter; a timer thread there sends
SIGINT to its own process after a delay, so the signal lands in a different
phase of the call from trial to trial. The child prints the latency and, for
a job, the "stopped" value of the last event of its log (a stopped run must
end "finished" with "requested"). Prints median and worst per call kind.

Run with the package installed:  python bench/py_interrupt_latency.py
  [kinds, comma-separated]  [delays in s, comma-separated]  [--one-thread]
Kinds: vector_modes, vector_modes_pml, modes_job, fdfd_job, fdfd_s_parameters, view,
view_shapes, fdtd_job, fdtd_results, fdtd_results_waves, fdtd_map, fdtd_resonances, fdtd_ring_plain, fdtd_disk, fdtd_disk4,
fdtd_disk_plain, fdtd_3d, circuit_chain, circuit_rings, slab_modes, slab_modes_positions,
job_file, job_file_copy, job_file_cut, job_file_end, check_job_file, check_job_3d, touchstone_write, touchstone_read,
and vector_modes_timeout (no signal: how far a `timeout_s` of 1 s
overshoots). fdtd_results(_waves), fdtd_resonances, fdtd_ring_plain, fdtd_disk(4, _plain), job_file_copy, job_file_cut and job_file_end send the signal on
an event of the call (seen in the run folder) instead of after the delay.
With --one-thread each child is pinned to one core before the package loads,
so the pool has one thread.

Note the machine's load beside the figures: every unpolled span stretches
with it. Besides the wall time, each trial gives the CPU time the process
spent between the signal and the interrupt (all its threads together): with
one thread that is the work done after the signal, which a loaded machine
does not stretch.
"""

import pathlib
import statistics
import subprocess
import sys
import tempfile
import textwrap

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"

SWEEP = '[task.sweep]\\nparameter = "wavelength"\\nfrom = 1.5\\nto = 1.6\\npoints = 400\\n'
VIEW = 'name = "view"\\n[task]\\nkind = "structure"\\nstack = "soi_220"\\nwavelength_um = 1.55\\nlayer = "Si"\\n'

SETUP = {
    # 400 x 400 cells, four modes: the shift-invert factorization dominates.
    "vector_modes": """
        import numpy as np
        x = np.linspace(-2, 2, 401); y = np.linspace(-2, 2, 401)
        eps = np.full((400, 400), 2.1 + 0j); eps[185:215, 140:260] = 12
        call = lambda: tavrinel.vector_modes(x, y, eps, 1.55, 4, None, ["zero"] * 4, [0] * 4, 0, None)
        """,
    # The same with a PML of 0.3 um on every edge: the complex operator, whose
    # passes restart before their Ritz vectors are made and checked.
    "vector_modes_pml": """
        import numpy as np
        x = np.linspace(-2, 2, 401); y = np.linspace(-2, 2, 401)
        eps = np.full((400, 400), 2.1 + 0j); eps[185:215, 140:260] = 12
        call = lambda: tavrinel.vector_modes(x, y, eps, 1.55, 4, None, ["zero"] * 4, [0.3] * 4, 2.0, None)
        """,
    # The strip example with a 400-point wavelength sweep.
    "modes_job": f"""
        job = open(EXAMPLES + "/strip_modes.toml").read() + '{SWEEP}'
        call = lambda: tavrinel.run_job(None, job, "toml", RUNS, None)
        """,
    # The strip example at 5 nm with an 8-point sweep: each point's ordering
    # runs on a thread of its own, started from the pool's threads.
    "modes_job_fine": """
        job = (open(EXAMPLES + "/strip_modes.toml").read().replace("step_nm = 20", "step_nm = 5")
               + '[task.sweep]\\nparameter = "wavelength"\\nfrom = 1.5\\nto = 1.6\\npoints = 8\\n')
        call = lambda: tavrinel.run_job(None, job, "toml", RUNS, None)
        """,
    # The straight-guide example at 20 nm (400 x 200 cells), 64 wavelengths.
    "fdfd_job": """
        job = (open(EXAMPLES + "/fdfd_straight_guide.toml").read()
               .replace("step_nm = 40", "step_nm = 20").replace("points = 5", "points = 64"))
        call = lambda: tavrinel.run_job(None, job, "toml", RUNS, None)
        """,
    "fdfd_s_parameters": """
        import numpy as np
        job = open(EXAMPLES + "/fdfd_straight_guide.toml").read().replace("step_nm = 40", "step_nm = 20")
        call = lambda: tavrinel.fdfd_s_parameters(None, job, "toml", np.linspace(1.5, 1.6, 64))
        """,
    # A top view of 10,000 x 10,000 cells over 1600 circles.
    "view": f"""
        job = '{VIEW}x_um = [-20, 20]\\ny_um = [-20, 20]\\nstep_nm = 4\\n' + "".join(
            f'[[task.circle]]\\nlayer = "Si"\\ncenter_um = [{{(i % 40) - 19.5}}, {{(i // 40) - 19.5}}]\\nradius_um = 0.3\\n'
            for i in range(1600))
        call = lambda: tavrinel.run_job(None, job, "toml", RUNS, None)
        """,
    # 90,000 rings: a scene event of hundreds of MB, long to write and read back.
    "view_shapes": f"""
        job = '{VIEW}x_um = [-200, 200]\\ny_um = [-200, 200]\\nstep_nm = 400\\n' + "".join(
            f'[[task.ring]]\\nlayer = "Si"\\ncenter_um = [{{(i % 300) - 149.5}}, {{(i // 300) - 149.5}}]\\n'
            f'radius_um = 0.2\\nwidth_um = 0.1\\n' for i in range(90000))
        call = lambda: tavrinel.run_job(None, job, "toml", RUNS, None)
        """,
    # A 2-D FDTD job of 4000 x 4000 cells over 1600 rings: the set-up samples
    # the permittivity of 16 M cells, then the steps run.
    "fdtd_job": """
        job = ('name = "f"\\n[task]\\nkind = "fdtd"\\nstack = "soi_220"\\nwavelength_um = 1.55\\nlayer = "Si"\\n'
               'x_um = [-20, 20]\\ny_um = [-20, 20]\\nstep_nm = 10\\npml_cells = 12\\n'
               '[task.spectrum]\\nfrom_um = 1.2\\nto_um = 3.7\\npoints = 11\\n'
               '[task.stop]\\nuntil = "time"\\ntime_um = 20\\n'
               '[[task.source]]\\ntype = "dipole"\\nposition_um = [0.05, 0.05]\\ncomponent = "Ey"\\n'
               + "".join(f'[[task.ring]]\\nlayer = "Si"\\ncenter_um = [{(i % 40) - 19.5}, {(i // 40) - 19.5}]\\n'
                         f'radius_um = 0.3\\nwidth_um = 0.1\\n' for i in range(1600)))
        call = lambda: tavrinel.run_job(None, job, "toml", RUNS, None)
        """,
    # The 3-D strip example at 10 nm (about 300 x 240 x 240 cells).
    "fdtd_3d": """
        job = open(EXAMPLES + "/fdtd_strip_3d.toml").read().replace("step_nm = 60", "step_nm = 10")
        call = lambda: tavrinel.run_job(None, job, "toml", RUNS, None)
        """,
    # 10^5 guides in a chain, 2000 wavelengths: the netlist, then the solves (several s in all).
    "circuit_chain": """
        import json, numpy as np
        guide = {"kind": "waveguide", "wavelength_um": 1.55, "n_eff": 2.4, "n_g": 4.2, "length": 5.0}
        n = 100000
        text = json.dumps({"instances": {f"g{i}": guide for i in range(n)},
                           "connections": [[f"g{i}.o2", f"g{i + 1}.o1"] for i in range(n - 1)],
                           "ports": {"in0": "g0.o1", "out0": f"g{n - 1}.o2"}})
        call = lambda: tavrinel.circuit_spectrum(text, np.linspace(1.5, 1.6, 2000))
        """,
    # 5000 rings side by side at 10^6 wavelengths: the solves are long.
    "circuit_rings": """
        import json, numpy as np
        guide = {"wavelength_um": 1.55, "n_eff": 2.4, "n_g": 2.4}
        n = 5000
        instances, connections = {}, []
        for i in range(n):
            instances[f"c{i}"] = {"kind": "coupler", "coupling": 0.2}
            instances[f"r{i}"] = {"kind": "waveguide", **guide, "length": 20, "loss": 1}
            connections += [[f"c{i}.o3", f"r{i}.o1"], [f"r{i}.o2", f"c{i}.o2"]]
            if i:
                connections.append([f"c{i - 1}.o4", f"c{i}.o1"])
        text = json.dumps({"instances": instances, "connections": connections,
                           "ports": {"in": "c0.o1", "out": f"c{n - 1}.o4"}})
        call = lambda: tavrinel.circuit_spectrum(text, np.linspace(1.5, 1.6, 1000000))
        """,
    # Near the largest slab call admitted: 97,000 modes at 1000 positions.
    "slab_modes": """
        import numpy as np
        call = lambda: tavrinel.slab_modes(1.44, 3.48, 1.44, 23700.0, "TE", 1.55, np.linspace(-1, 1, 1000))
        """,
    # Five modes' profiles at 10 M positions (about a second): the profiles
    # and the copies of the positions dominate.
    "slab_modes_positions": """
        import numpy as np
        x = np.linspace(-5, 5, 10_000_000)
        call = lambda: tavrinel.slab_modes(1.44, 3.48, 1.44, 1.0, "TE", 1.55, x)
        """,
    # A job file near the 64 MiB that a file may hold: a view over 600,000
    # rings, mostly loading (the signal lands in the load at short delays).
    "job_file": f"""
        path = RUNS + "/big.toml"
        with open(path, "w") as f:
            f.write('{VIEW}x_um = [-400, 400]\\ny_um = [-400, 400]\\nz_um = [-5, 5]\\nstep_nm = 4000\\n')
            for i in range(600000):
                f.write(f'[[task.ring]]\\nlayer = "Si"\\ncenter_um = [{{(i % 800) - 399.5}}, {{(i // 800) * 0.5 - 300}}]\\n'
                        f'radius_um = 0.2\\nwidth_um = 0.1\\n')
        call = lambda: tavrinel.run_job(path, None, "toml", RUNS, None)
        """,
}

# The grid of fdtd_job with a field map of 16 M cells, over by `time` um/c
# (its spectrum, 1.2 to 3.7 um, makes a pulse over by 6 um/c).
FDTD_MAP = ('name = "f"\n[task]\nkind = "fdtd"\nstack = "soi_220"\nwavelength_um = 1.55\nlayer = "Si"\n'
            'x_um = [-20, 20]\ny_um = [-20, 20]\nstep_nm = 10\npml_cells = 12\n'
            '[task.spectrum]\nfrom_um = 1.2\nto_um = 3.7\npoints = 2\n'
            '[task.stop]\nuntil = "time"\ntime_um = {time}\n'
            '[[task.source]]\ntype = "dipole"\nposition_um = [0.05, 0.05]\ncomponent = "Ey"\n'
            '[[task.monitor]]\ntype = "field"\nwavelengths_um = [1.55]\n')
# The signal once the log has a progress event `e` for which `when` holds.
# Each look reads the log on from where the last one ended, and keeps only
# the start of a line still being written (a map's is tens of MB), so that
# the signal is not late.
ON_PROGRESS = """
    seen = dict(at=0, line=b"")
    def WHEN():
        logs = glob.glob(RUNS + "/*/events.jsonl")
        if not logs:
            return False
        with open(logs[0], "rb") as f:
            f.seek(seen["at"])
            new = f.read(1 << 20)
        seen["at"] += len(new)
        lines = (seen["line"] + new).split(b"\\n")
        seen["line"] = lines.pop()[:4096]   # a line still being written: its start only
        progress = [json.loads(l) for l in lines if l.startswith(b'{{"type":"fdtd_progress"')]
        return any({when} for e in progress)
    """
# Over by 6 um/c, just past the pulse: the signal comes once the last
# progress event is in the log, while the results after the last step are
# made (the map).
SETUP["fdtd_results"] = f"""
    job = {FDTD_MAP.format(time=6)!r}
    call = lambda: tavrinel.run_job(None, job, "toml", RUNS, None)
    """ + ON_PROGRESS.format(when='e["time_um"] >= e["until_um"]')
# The same with a map of three wavelengths at 14 nm (8 M cells): after the
# last step, the held steps of the map are folded into its sums first.
SETUP["fdtd_results_waves"] = SETUP["fdtd_results"].replace(
    "wavelengths_um = [1.55]", "wavelengths_um = [1.5, 1.55, 1.6]").replace("step_nm = 10", "step_nm = 14")
# Over by 20 um/c, the signal while it steps: a stop that ends the steps of
# a run with a map.
SETUP["fdtd_map"] = f"""
    job = {FDTD_MAP.format(time=20)!r}
    call = lambda: tavrinel.run_job(None, job, "toml", RUNS, None)
    """

# FDTD jobs with resonance monitors, run for a time, the signal once the log
# has a progress event past 1600 um/c (1300 for the disk): by then the
# series after the pulse holds the 4000 samples harmonic inversion takes at
# most, and the resonances of the steps made are found after the stop. The
# ring example (401 wavelengths, two mode monitors, two resonance monitors
# in the ring) and a disk lit by a dipole (two wavelengths, 1.3 to 1.8 um,
# one resonance monitor, or four in fdtd_disk4); fdtd_ring_plain and
# fdtd_disk_plain are the same without their resonance monitors.
SETUP["fdtd_resonances"] = """
    job = (open(EXAMPLES + "/fdtd_ring.toml").read()
           .replace('until = "decay"', 'until = "time"').replace("fraction = 1e-4", "time_um = 3000")
           .replace("limit_um = 6000", ""))
    call = lambda: tavrinel.run_job(None, job, "toml", RUNS, None)
    """ + ON_PROGRESS.format(when='e["time_um"] >= 1600')
SETUP["fdtd_ring_plain"] = SETUP["fdtd_resonances"].replace(
    '.replace("limit_um = 6000", ""))', '.replace("limit_um = 6000", "").split("[[task.monitor]]\\ntype = \\"resonance\\"")[0])')
DISK = ('name = "disk"\n[task]\nkind = "fdtd"\nstack = "soi_220"\nwavelength_um = 1.55\nlayer = "Si"\n'
        'polarization = "tm"\nx_um = [-2.4, 2.4]\ny_um = [-2.4, 2.4]\nstep_nm = 40\npml_cells = 8\n'
        '[task.spectrum]\nfrom_um = 1.3\nto_um = 1.8\npoints = 2\n[task.stop]\nuntil = "time"\ntime_um = 2500\n'
        '[[task.circle]]\nlayer = "Si"\ncenter_um = [0, 0]\nradius_um = 1.5\n'
        '[[task.source]]\ntype = "dipole"\nposition_um = [1.3, 0.1]\ncomponent = "Ez"\n')
DISK_PROBE = '[[task.monitor]]\ntype = "resonance"\nposition_um = [{}, {}]\n'
DISK_JOBS = {"fdtd_disk": DISK + DISK_PROBE.format(-1.3, 0.2),
             "fdtd_disk4": DISK + "".join(DISK_PROBE.format(x, y)
                                          for x, y in ((-1.3, 0.2), (0.9, 0.7), (0.2, -1.2), (-0.6, -0.9))),
             "fdtd_disk_plain": DISK}
for kind, text in DISK_JOBS.items():
    SETUP[kind] = f"""
    job = {text!r}
    call = lambda: tavrinel.run_job(None, job, "toml", RUNS, None)
    """ + ON_PROGRESS.format(when='e["time_um"] >= 1300')

# The same, the signal sent as the job's copy is written into the run folder
# (51 MB), and once the log passes 512 MB or $CUT_MB MB (the scene line being
# written, which a stop cuts back out).
SETUP["job_file_copy"] = SETUP["job_file"] + """
        WHEN = lambda: any(os.path.getsize(p) > 0 for p in glob.glob(RUNS + "/*/job.toml"))
"""
SETUP["job_file_cut"] = SETUP["job_file"] + """
        WHEN = lambda: any(os.path.getsize(p) > int(os.environ.get("CUT_MB", "512")) << 20
                           for p in glob.glob(RUNS + "/*/events.jsonl"))
"""

# The same, the signal sent once the log ends with "finished": the run's
# events are read back (the scene's text of 3 GB among them) and the call
# is about to return them.
SETUP["job_file_end"] = SETUP["job_file"] + """
        def WHEN():
            logs = glob.glob(RUNS + "/*/events.jsonl")
            if not logs:
                return False
            with open(logs[0], "rb") as f:
                f.seek(max(0, os.path.getsize(logs[0]) - 4096))
                return b'"type":"finished"' in f.read()
"""

# The dry run of the same file: loading, then reading and drawing the shapes.
SETUP["check_job_file"] = SETUP["job_file"].replace(
    'tavrinel.run_job(path, None, "toml", RUNS, None)', 'tavrinel.check_job(path, None, "toml")')

# Touchstone files: a write of 4 M wavelengths of 2 ports (s of 256 MB,
# copied first), and a read of a file of 2 M wavelengths (about 0.5 GB,
# written during the set-up).
SETUP["touchstone_write"] = """
    import numpy as np
    w = np.linspace(1.5, 1.6, 4_000_000)
    s = np.full((len(w), 2, 2), 0.25 - 0.5j)
    call = lambda: tavrinel.write_touchstone(RUNS + "/big.s2p", ["a", "b"], w, s, "physics", None)
    """
SETUP["touchstone_read"] = """
    import numpy as np
    w = np.linspace(1.5, 1.6, 2_000_000)
    tavrinel.write_touchstone(RUNS + "/big.s2p", ["a", "b"], w, np.full((len(w), 2, 2), 0.25 - 0.5j), "physics", None)
    del w
    call = lambda: tavrinel.read_touchstone(RUNS + "/big.s2p", "physics")
    """

# check_job on a 3-D strip at 20 nm with a mode source and a mode monitor:
# the dry run solves their port modes (seconds).
SETUP["check_job_3d"] = """
    job = (open(EXAMPLES + "/fdtd_strip_3d.toml").read().replace("step_nm = 60", "step_nm = 20")
           .split("[[task.source]]")[0]
           + '[[task.source]]\\ntype = "mode"\\nnormal = "x"\\nat_um = -0.9\\n'
           + '[[task.monitor]]\\ntype = "mode"\\nname = "out"\\nnormal = "x"\\nat_um = 0.9\\n')
    call = lambda: tavrinel.check_job(None, job, "toml")
    """

# Kinds measured without a signal: the overshoot of a timeout.
TIMEOUT = {
    # 500 x 500 cells, four modes, timeout_s = 1.
    "vector_modes_timeout": """
        import numpy as np
        x = np.linspace(-2.5, 2.5, 501); y = np.linspace(-2.5, 2.5, 501)
        eps = np.full((500, 500), 2.1 + 0j); eps[235:265, 190:310] = 12
        call = lambda: tavrinel.vector_modes(x, y, eps, 1.55, 4, None, ["zero"] * 4, [0] * 4, 0, 1.0)
        """,
}

PIN = """
import os
# One core: the pool sizes itself by the affinity mask when it starts.
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
"""

TIMED_CHILD = """
import time
{pin}
import tavrinel
{setup}
start = time.monotonic()
try:
    call()
except TimeoutError:
    print("latency", time.monotonic() - start - 1.0, 0.0, "-")
else:
    print("finished")
"""

CHILD = """
import glob, json, os, signal, threading, time
{pin}
# A child of a background job starts with SIGINT ignored: take it back.
signal.signal(signal.SIGINT, signal.default_int_handler)
import tavrinel
EXAMPLES = {examples!r}
RUNS = {runs!r}
WHEN = None
{setup}
sent = []
def fire():
    sent.append((time.monotonic(), time.process_time()))
    os.kill(os.getpid(), signal.SIGINT)
if WHEN is None:
    timer = threading.Timer({delay}, fire)
    timer.daemon = True
    timer.start()
else:
    # Sent on an event of the call (the delay only numbers the trial).
    def watch():
        while not WHEN():
            time.sleep(0.005)
        fire()
    threading.Thread(target=watch, daemon=True).start()
try:
    call()
except KeyboardInterrupt:
    latency, cpu = time.monotonic() - sent[0][0], time.process_time() - sent[0][1]
    logs = glob.glob(RUNS + "/*/events.jsonl")
    last = json.loads(open(logs[0]).read().splitlines()[-1]) if logs else dict()
    print("latency", latency, cpu, json.dumps(last.get("stopped", "-")))
else:
    print("finished")
"""


def trial(kind, delay, one_thread):
    pin = PIN if one_thread else ""
    if kind in TIMEOUT:
        code = TIMED_CHILD.format(pin=pin, setup=textwrap.dedent(TIMEOUT[kind]))
    else:
        code = None
    # The run folders (a view's events reach GBs) go with the trial, however the child ended.
    with tempfile.TemporaryDirectory() as runs:
        if code is None:
            code = CHILD.format(examples=str(EXAMPLES), setup=textwrap.dedent(SETUP[kind]), delay=delay, pin=pin,
                                runs=runs)
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=1800)
    words = out.stdout.split()
    if out.returncode or not words:
        return None, out.stderr[-300:]
    if words[0] != "latency":
        return None, "the call ended before the signal"
    return (float(words[1]), float(words[2])), words[3]


def main():
    args = [a for a in sys.argv[1:] if a != "--one-thread"]
    one_thread = len(args) < len(sys.argv) - 1
    kinds = args[0].split(",") if args else list(SETUP) + list(TIMEOUT)
    delays = [float(d) for d in args[1].split(",")] if len(args) > 1 else [0.3, 0.8, 1.5, 2.5, 4.0]
    for kind in kinds:
        latencies, cpus, logs = [], [], set()
        for delay in delays:
            measured, note = trial(kind, delay, one_thread)
            latency = None if measured is None else measured[0]
            if latency is None:
                print(f"  {kind} at {delay} s: {note}", flush=True)
                continue
            latencies.append(latency)
            cpus.append(measured[1])
            logs.add(note)
        if latencies:
            ms = [round(x * 1000) for x in latencies]
            cpu = [round(x * 1000) for x in cpus]
            print(f"{kind}{' (1 thread)' if one_thread else ''}: {len(ms)} trials, median {statistics.median(ms):.0f} ms, "
                  f"worst {max(ms)} ms, all {ms}; CPU after the signal {cpu} ms; last log 'stopped': {sorted(logs)}",
                  flush=True)


if __name__ == "__main__":
    main()
