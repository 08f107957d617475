"""Ctrl-C latency of the long calls: the time from SIGINT to KeyboardInterrupt.

Each trial runs one call in a child interpreter; a timer thread there sends
SIGINT to its own process after a delay, so the signal lands in a different
phase of the call from trial to trial. The child prints the latency and, for
a job, the "stopped" value of the last event of its log (a stopped run must
end "finished" with "requested"). Prints median and worst per call kind.

Run with the package installed:  python bench/py_interrupt_latency.py
  [kinds, comma-separated]  [delays in s, comma-separated]
Kinds: vector_modes, modes_job, fdfd_job, fdfd_s_parameters, view, view_shapes.
Note the machine's load beside the figures: every unpolled span stretches
with it.
"""

import pathlib
import statistics
import subprocess
import sys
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
    # The strip example with a 400-point wavelength sweep.
    "modes_job": f"""
        job = open(EXAMPLES + "/strip_modes.toml").read() + '{SWEEP}'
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
}

CHILD = """
import glob, json, os, signal, tempfile, threading, time
# A child of a background job starts with SIGINT ignored: take it back.
signal.signal(signal.SIGINT, signal.default_int_handler)
import tavrinel
EXAMPLES = {examples!r}
RUNS = tempfile.mkdtemp()
{setup}
sent = []
def fire():
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
timer = threading.Timer({delay}, fire)
timer.daemon = True
timer.start()
try:
    call()
except KeyboardInterrupt:
    latency = time.monotonic() - sent[0]
    logs = glob.glob(RUNS + "/*/events.jsonl")
    last = json.loads(open(logs[0]).read().splitlines()[-1]) if logs else dict()
    print("latency", latency, json.dumps(last.get("stopped", "-")))
else:
    print("finished")
"""


def trial(kind, delay):
    code = CHILD.format(examples=str(EXAMPLES), setup=textwrap.dedent(SETUP[kind]), delay=delay)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=1800)
    words = out.stdout.split()
    if out.returncode or not words:
        return None, out.stderr[-300:]
    if words[0] != "latency":
        return None, "the call ended before the signal"
    return float(words[1]), words[2]


def main():
    kinds = sys.argv[1].split(",") if len(sys.argv) > 1 else list(SETUP)
    delays = [float(d) for d in sys.argv[2].split(",")] if len(sys.argv) > 2 else [0.3, 0.8, 1.5, 2.5, 4.0]
    for kind in kinds:
        latencies, logs = [], set()
        for delay in delays:
            latency, note = trial(kind, delay)
            if latency is None:
                print(f"  {kind} at {delay} s: {note}", flush=True)
                continue
            latencies.append(latency)
            logs.add(note)
        if latencies:
            ms = [round(x * 1000) for x in latencies]
            print(f"{kind}: {len(ms)} trials, median {statistics.median(ms):.0f} ms, worst {max(ms)} ms, "
                  f"all {ms}, last log 'stopped': {sorted(logs)}", flush=True)


if __name__ == "__main__":
    main()
