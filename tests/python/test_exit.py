"""The interpreter exits while calls still run in other threads: daemon
threads, or a thread whose join a Ctrl-C cut short (Python then takes it for
finished). The module stops every such call through its stop token and lets
it end before the process's state goes, so the process exits with status 0
and prints nothing.

Each case is a child interpreter that exits once its call has begun and
the run folders' logs hold a counted number of lines (those of the job
called, or of a job a companion thread runs beside the call). No case
depends on how fast the machine is: the points are counted, never timed,
and the time limit only catches a hang."""

import json
import pathlib
import subprocess
import sys
import textwrap

import pytest

from job_fixtures import head, mode_monitor, mode_source, rect, spectrum, stop_on_decay

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"

# Far beyond what a case needs; reaching it means the exit hung.
HANG = 120

# A small FDTD job that runs long enough for its log to pass the points.
FDTD = "\n" + (head("exit-fdtd", "fdtd", x_um=[0, 5], y_um=[-1.2, 1.2], step_nm=50, pml_cells=10)
               + spectrum(1.5, 1.6, 5) + stop_on_decay(1e-5) + rect([2.5, 0], [6, 0.5])
               + mode_source(0.8, y_um=[-0.9, 0.9]) + mode_monitor("out", 3.6, y_um=[-0.9, 0.9]))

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
# folder, the examples folder, and the job of a run_job kind (or, for the
# others, an FDTD job that a companion thread runs over and over). The
# calling thread repeats its call; the main thread leaves once the first
# call has begun and the runs' logs hold the point-th line.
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
    with counted:
        counted.wait_for(lambda: begun >= 1)
    # The logs are written by the calls' workers: looked at until they hold
    # the point's line.
    while lines() < point:
        time.sleep(0.001)

def companion():
    while True:
        tavrinel.run_job(None, job, "toml", runs, None)

if not logged:
    threading.Thread(target=companion, daemon=True).start()

if how == "exit":
    threading.Thread(target=calls, daemon=True).start()
    reach()
else:
    worker = threading.Thread(target=calls)
    main = threading.get_ident()
    def interrupt():
        reach()
        # Once the main thread waits inside its join.
        while sys._current_frames()[main].f_code.co_name != "_wait_for_tstate_lock":
            time.sleep(0.001)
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

# Which lines of the logs each kind exits at: an FDTD run writes some 150,
# the sweep 45, and a call of the others lasts for some hundreds of the
# companion's.
POINTS = {"fdtd": [1, 2, 3, 5, 40, 150, 300], "sweep": [2, 4, 6, 12, 30, 44, 60], "fdfd": [1, 100, 300, 600],
          "modes": [1, 50, 150, 300]}


def exit_at(tmp_path, kind, point, how):
    runs = tmp_path / "runs"
    job = SWEEP if kind == "sweep" else FDTD
    try:
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD), kind, str(point), how, str(runs),
                               str(EXAMPLES), textwrap.dedent(job)],
                              capture_output=True, text=True, timeout=HANG)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{kind} at point {point}: the interpreter did not exit")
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
    # It died by SIGABRT ("pure virtual method called", "terminate called
    # without an active exception") or SIGSEGV: the exit destroyed what the
    # running call still used.
    assert (done.returncode, done.stdout, done.stderr) == (0, "exits\n", ""), (kind, point)
    assert_logs_whole(runs)


@pytest.mark.parametrize("kind,point", [("fdtd", 3), ("sweep", 6), ("fdfd", 100), ("modes", 50)])
def test_a_ctrl_c_that_cuts_a_join_short_leaves_the_call_running_and_the_exit_stops_it(tmp_path, kind, point):
    done, runs = exit_at(tmp_path, kind, point, "interrupt")
    assert (done.returncode, done.stdout, done.stderr) == (0, "finished\nexits\n", ""), (kind, point)
    assert_logs_whole(runs)
