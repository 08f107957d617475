"""The interpreter exits while calls still run in other threads: daemon
threads, or a thread whose join a Ctrl-C cut short (Python then takes it for
finished). The module stops every such call through its stop token and lets
it end before the process's state goes, so the process exits with status 0
and prints nothing.

Each case is a child interpreter that exits once its calls have reached a
counted point: a number of lines in the run folders' logs, or a number of
calls begun. No case depends on how fast the machine is: the points are
counted, never timed, and the time limit only catches a hang."""

import json
import pathlib
import subprocess
import sys
import textwrap

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"

# Far beyond what a case needs; reaching it means the exit hung.
HANG = 120

# A small FDTD job that runs long enough for its log to pass the points.
FDTD = """
name = "exit-fdtd"
[task]
kind = "fdtd"
stack = "soi_220"
wavelength_um = 1.55
layer = "Si"
x_um = [0, 5]
y_um = [-1.2, 1.2]
step_nm = 50
pml_cells = 10
[task.spectrum]
from_um = 1.5
to_um = 1.6
points = 5
[task.stop]
fraction = 1e-5
[[task.rect]]
layer = "Si"
center_um = [2.5, 0]
size_um = [6, 0.5]
[[task.source]]
type = "mode"
normal = "x"
at_um = 0.8
y_um = [-0.9, 0.9]
[[task.monitor]]
type = "mode"
name = "out"
normal = "x"
at_um = 3.6
y_um = [-0.9, 0.9]
"""

# A modes job whose sweep writes three lines a point.
SWEEP = """
name: exit-sweep
task:
  kind: modes
  stack: soi_220
  wavelength_um: 1.55
  layer: Si
  x_um: [-1.2, 1.2]
  z_um: [1.5, 2.7]
  step_nm: 40
  modes: 1
  rect:
    - {layer: Si, center_um: [0, 0], size_um: [0.5, 20]}
  sweep:
    parameter: wavelength
    from: 1.50
    to: 1.60
    points: 12
"""

# argv: the call's kind, the point, how the main thread leaves ("exit", or
# "interrupt": a Ctrl-C cuts its join of the calling thread short), the runs
# folder, the examples folder. The calling thread repeats its call, counting
# the calls begun; the main thread leaves once the point is reached: the
# point-th call begun, or, for a job, the point-th line written to the logs.
CHILD = """
import json, os, pathlib, signal, sys, threading, time
import numpy as np
import tavrinel

kind, point, how = sys.argv[1], int(sys.argv[2]), sys.argv[3]
runs, examples = pathlib.Path(sys.argv[4]), pathlib.Path(sys.argv[5])
job = sys.argv[6]

def modes():
    x = np.linspace(-1.2, 1.2, 61)
    y = np.linspace(-0.8, 0.8, 41)
    eps = np.full((40, 60), 1.444 ** 2, complex)
    eps[17:22, 24:36] = 3.48 ** 2
    tavrinel.vector_modes(x, y, eps, 1.55, 2, None, ["electric"] * 4, [0, 0, 0, 0], 0, None)

call = {
    "fdtd": lambda: tavrinel.run_job(None, job, "toml", runs, None),
    "sweep": lambda: tavrinel.run_job(None, job, "yaml", runs, None),
    "fdfd": lambda: tavrinel.fdfd_s_parameters(examples / "fdfd_straight_guide.toml", None, "toml", None),
    "modes": modes,
}[kind]
logged = kind in ("fdtd", "sweep")

begun = 0
counted = threading.Condition()
leaving = threading.Event()

def calls():
    global begun
    while not leaving.is_set():
        with counted:
            begun += 1
            counted.notify_all()
        call()

def lines():
    n = 0
    for log in runs.glob("*/events.jsonl"):
        n += log.read_bytes().count(b"\\n")
    return n

def reach():
    if logged:
        # The logs are written by the call's worker: looked at until they
        # hold the point's line.
        while lines() < point:
            time.sleep(0.001)
    else:
        with counted:
            counted.wait_for(lambda: begun >= point)

if how == "exit":
    threading.Thread(target=calls, daemon=True).start()
    reach()
else:
    worker = threading.Thread(target=calls)
    main = threading.get_ident()
    def interrupt():
        reach()
        signal.pthread_kill(main, signal.SIGINT)
    threading.Thread(target=interrupt, daemon=True).start()
    try:
        worker.start()
        worker.join()
    except KeyboardInterrupt:
        # The join was cut short: the running thread counts as finished, and
        # the interpreter no longer waits for it.
        print("finished" if not worker.is_alive() else "alive")
    leaving.set()
print("exits", flush=True)
"""

# Which points each kind exits at: lines of the logs, or calls begun.
POINTS = {"fdtd": [1, 2, 3, 4, 5, 6], "sweep": [2, 4, 6, 9, 12, 18], "fdfd": [1, 2, 3], "modes": [1, 2, 3]}


def exit_at(tmp_path, kind, point, how):
    runs = tmp_path / "runs"
    job = {"fdtd": FDTD, "sweep": SWEEP}.get(kind, "")
    try:
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD), kind, str(point), how, str(runs),
                               str(EXAMPLES), textwrap.dedent(job)],
                              capture_output=True, text=True, timeout=HANG)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{kind} at point {point}: the interpreter did not exit")
    # It died by SIGABRT ("pure virtual method called", "terminate called
    # without an active exception") or SIGSEGV, or waited for nothing.
    return done, runs


def assert_logs_whole(runs):
    # Every run the exit stopped was stopped through its token and ended:
    # its log ends with its finished event.
    for log in runs.glob("*/events.jsonl"):
        text = log.read_text()
        assert text.endswith("\n"), log
        assert json.loads(text.splitlines()[-1])["type"] == "finished", log


@pytest.mark.parametrize("kind,point", [(kind, p) for kind, points in POINTS.items() for p in points])
def test_the_interpreter_exits_while_a_daemon_thread_runs_a_long_call(tmp_path, kind, point):
    done, runs = exit_at(tmp_path, kind, point, "exit")
    assert (done.returncode, done.stdout, done.stderr) == (0, "exits\n", ""), (kind, point)
    assert_logs_whole(runs)


@pytest.mark.parametrize("kind,point", [("fdtd", 3), ("sweep", 6), ("fdfd", 2), ("modes", 2)])
def test_a_ctrl_c_that_cuts_a_join_short_leaves_the_call_running_and_the_exit_stops_it(tmp_path, kind, point):
    done, runs = exit_at(tmp_path, kind, point, "interrupt")
    assert (done.returncode, done.stdout, done.stderr) == (0, "finished\nexits\n", ""), (kind, point)
    assert_logs_whole(runs)
