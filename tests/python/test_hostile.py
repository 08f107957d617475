"""Hostile calls through the module's functions: paths that are no files,
NUL bytes, endless inputs, long single steps that must still stop, signals
that arrive while an error is being raised, and the corners of the job-file
readers.

Each call runs in a child interpreter with a time limit, so a call that
hangs fails its test instead of blocking the suite. The limits only catch
hangs: every call here ends in well under a second of work, and no result
depends on how fast the machine is."""

import json
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from job_fixtures import head

# Far beyond what any call here needs; reaching it means the call hung.
HANG = 30


def child(code, *args, limit=HANG):
    """Runs `code` in a fresh interpreter; its standard output, stripped."""
    try:
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                              capture_output=True, text=True, timeout=limit)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the call did not end within {limit} s: it hangs")
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


# Prints the outcome of a call as one line: "ok <result>" or "<exception
# class> <message>", and the notes of the exception.
OUTCOME = """
import json, sys, tavrinel
def outcome(f, *a):
    try:
        r = f(*a)
    except BaseException as e:
        notes = getattr(e, "__notes__", [])
        text = str(e).replace(chr(10), " / ")  # one line per outcome
        print(" ".join([type(e).__name__, text] + (["|"] + notes if notes else [])).strip())
    else:
        print("ok", json.dumps(r, default=str))
"""

STRUCTURE = head("demo", "structure", x_um=[-1, 1], y_um=[-1, 1], step_nm=100)

# A top view of 2000 x 2000 cells inside the hole of 250 rings drawn on one
# spot: every cell tests every ring, many seconds of work, asked for a stop
# after every few milliseconds of it. (The scene's outlines stay below one
# round of the poll, so the scene is always written whole.)
SLOW = STRUCTURE.replace("[-1, 1]", "[0, 200]") + """[[task.ring]]
layer = "Si"
center_um = [100, 100]
radius_um = 150
width_um = 1
""" * 250


def types(events):
    return [json.loads(e)["type"] for e in events]


# ---- paths ------------------------------------------------------------------


def test_nul_bytes_in_paths_are_refused_like_open_does(tmp_path):
    (tmp_path / "a.toml").write_text(STRUCTURE)
    runs = tmp_path / "runs"
    out = child(OUTCOME + """
p, runs = sys.argv[1], sys.argv[2]
outcome(tavrinel.run_job, p + "\\0.json", None, "toml", runs, None)
outcome(tavrinel.check_job, p + "\\0.json", None, "toml")
outcome(tavrinel.run_job, p, None, "toml", runs + "\\0", None)
outcome(tavrinel.run_job, None, open(p).read(), "toml", runs + "\\0x", None)
try:
    open(p + "\\0.json")
except ValueError as e:
    print("open:", e)
""", tmp_path / "a.toml", runs)
    assert out.splitlines() == [
        "ValueError embedded null byte | while processing 'path'",
        "ValueError embedded null byte | while processing 'path'",
        "ValueError embedded null byte | while processing 'runs_dir'",
        "ValueError embedded null byte | while processing 'runs_dir'",
        "open: embedded null byte",
    ]
    assert not runs.exists()


def test_paths_that_are_no_regular_files_are_refused_at_once(tmp_path):
    fifo = tmp_path / "job.toml"
    os.mkfifo(fifo)  # no writer: opening it to read would wait for ever
    big = tmp_path / "big.toml"
    with open(big, "wb") as f:  # a sparse file one byte over the bound
        f.truncate(64 * 1024 * 1024 + 1)
    runs = tmp_path / "runs"
    out = child(OUTCOME + """
for p in sys.argv[1:4]:
    outcome(tavrinel.run_job, p, None, "toml", sys.argv[4], 60)
    outcome(tavrinel.check_job, p, None, "toml")
""", fifo, "/dev/zero", big, runs)
    fifo_error = f"IoError {fifo}: is a FIFO, not a regular file"
    zero_error = "IoError /dev/zero: is a character device, not a regular file"
    big_error = f"IoError {big}: holds more than 67108864 bytes, the most an input file may hold"
    assert out.splitlines() == [fifo_error, fifo_error, zero_error, zero_error, big_error, big_error]
    assert not runs.exists()


# ---- stops inside long steps ----------------------------------------------------


def test_a_timeout_ends_a_long_view_inside_it(tmp_path):
    out = child(OUTCOME + """
outcome(lambda: [__import__("json").loads(e)["type"] for e in
                 tavrinel.run_job(None, sys.argv[1], "toml", sys.argv[2], 0.5)["events"]])
""", SLOW, tmp_path)
    # Whether the scene is written before the deadline depends on the
    # machine's speed; the view never is.
    assert out in ('ok ["started", "scene", "finished"]', 'ok ["started", "finished"]'), out
    (folder,) = tmp_path.iterdir()
    last = json.loads((folder / "events.jsonl").read_text().splitlines()[-1])
    assert last["type"] == "finished" and last["stopped"] == "timeout"


def test_a_timeout_ends_the_writing_of_a_large_scene(tmp_path):
    # 100000 rings: the scene's outlines are hundreds of megabytes of text.
    # With the deadline passed before the job starts, the scene is cut at
    # the first question and not recorded.
    rings = [{"layer": "Si", "center_um": [(i % 300) * 3.0, (i // 300) * 3.0], "radius_um": 1, "width_um": 0.5}
             for i in range(100000)]
    job = {"name": "s", "task": {"kind": "structure", "stack": "soi_220", "wavelength_um": 1.55, "layer": "Si",
                                 "x_um": [0, 900], "y_um": [0, 900], "step_nm": 100, "ring": rings}}
    code = OUTCOME + """
r = tavrinel.run_job(None, sys.stdin.read(), "json", sys.argv[1], 1e-300)
print(r["stopped"], [json.loads(e)["type"] for e in r["events"]])
"""
    try:
        done = subprocess.run([sys.executable, "-c", code, str(tmp_path)], input=json.dumps(job),
                              capture_output=True, text=True, timeout=HANG)
    except subprocess.TimeoutExpired:
        pytest.fail("the stopped job did not end: the scene's writing does not ask the stop")
    assert done.stdout.strip() == "timeout ['started', 'finished']", done.stderr


def test_an_interrupt_ends_a_long_view_inside_it(tmp_path):
    job = tmp_path / "slow.toml"
    job.write_text(SLOW)
    runs = tmp_path / "runs"
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import sys, tavrinel
        try:
            tavrinel.run_job(sys.argv[1], None, "toml", sys.argv[2], None)
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
        else:
            print("returned")
        """), str(job), str(runs)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # The scene's line is written whole: the top view, a minute of work,
        # is being made.
        deadline = time.monotonic() + HANG
        log = None
        while time.monotonic() < deadline and proc.poll() is None:
            logs = list(runs.glob("*/events.jsonl")) if runs.exists() else []
            text = logs[0].read_text() if logs else ""
            if '"scene"' in text and text.endswith("\n"):
                log = logs[0]
                break
            time.sleep(0.005)
        assert log is not None, "the job never wrote its scene"
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=HANG)
    except subprocess.TimeoutExpired:
        pytest.fail("the interrupted job did not end: the stop is not asked inside the view")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert out.strip() == "KeyboardInterrupt", err
    lines = log.read_text().splitlines()
    assert [json.loads(line)["type"] for line in lines] == ["started", "scene", "finished"]
    assert json.loads(lines[-1])["stopped"] == "requested"


def test_the_modes_guide_check_asks_the_spatial_index():
    # 100000 small circles far from the cut and one guide at its far end:
    # the line of 32000 points across the guide asks each layer's index, not
    # every shape at every point (which took seconds).
    circles = [{"layer": "Si", "center_um": [(i % 300) * 0.02 - 3, 5 + (i // 300) * 0.02], "radius_um": 0.005}
               for i in range(100000)]
    job = {"name": "m", "task": {"kind": "modes", "stack": "soi_220", "wavelength_um": 1.55, "layer": "Si",
                                 "x_um": [-1, 1], "z_um": [1.5, 2.5], "step_nm": 0.25, "modes_above": 1.5}}
    code = OUTCOME + "outcome(tavrinel.check_job, None, sys.stdin.read(), 'json')\n"

    def check(shapes):
        job["task"]["circle"] = shapes
        try:
            done = subprocess.run([sys.executable, "-c", code], input=json.dumps(job), capture_output=True,
                                  text=True, timeout=HANG)
        except subprocess.TimeoutExpired:
            pytest.fail("the guide check did not end")
        return done.stdout.strip()

    # The guide found, the dry run goes on to size the solve: 8001 × 4001
    # nodes are far more than a machine holds.
    assert check(circles + [{"layer": "Si", "center_um": [0.9, 0], "radius_um": 0.05}]).startswith(
        "InvalidValue invalid cross-section: solving every mode above the threshold on 8001 × 4001 nodes "
        "(64024002 unknowns) needs about ")
    assert check(circles) == (
        "ParseError can't read task: the cross-section at y = 0 um meets no shape between x = -1 and 1 um: "
        "there is no guide there to solve")


# ---- arrays changed while they are copied ------------------------------------------

# s, 16 MiB, is copied in pieces with the signal handlers run between them.
# The last argument trips SIGINT from C, running no bytecode, so the handler
# runs at the first question of that copy, and changes the array there.
MID_COPY = OUTCOME + """
import ctypes, functools, signal
import numpy as np
k = 1 << 18
s = np.zeros((k, 2, 2), complex)
change = {"grow": lambda: s.resize((2 * k, 2, 2), refcheck=False), "retype": lambda: setattr(s, "dtype", np.float64)}
signal.signal(signal.SIGINT, lambda signum, frame: change[sys.argv[2]]())
class Trip:
    __index__ = functools.partial(ctypes.pythonapi.PyErr_SetInterruptEx, signal.SIGINT)
outcome(tavrinel.write_touchstone, sys.argv[1], ["a", "b"], np.linspace(1.5, 1.6, k), s, "physics", Trip())
"""


@pytest.mark.parametrize("change, now", [("grow", "complex128 of shape (524288, 2, 2)"),
                                         ("retype", "float64 of shape (262144, 2, 4)")])
def test_an_array_changed_by_a_signal_handler_during_its_copy_is_refused(change, now, tmp_path):
    # A grown array's old buffer is freed: read on, it faulted.
    out = child(MID_COPY, tmp_path / "a.s2p", change)
    assert out == ("ValueError the array was changed while it was copied: it was complex128 of shape "
                   f"(262144, 2, 2), it is {now} | while processing 's'")
    assert not (tmp_path / "a.s2p").exists()


# ---- the interpreter exits while a daemon thread is in a call -------------------------

# The thread is in the call when the main thread ends: its conversion runs
# Python code, or its work runs on a worker while it waits. The finalizing
# interpreter ends such a thread when it takes the lock back (pthread_exit);
# that unwinds its stack through the module, which must let it pass.
AT_EXIT = """
import sys, threading, time
import numpy as np
import tavrinel
inside = threading.Event()
class Waiting:
    def __float__(self):
        inside.set()
        while True:
            time.sleep(0.001)
def calls(call):
    call()
    inside.set()  # in the next call
    while True:
        call()
work = {
    "conversion": lambda: tavrinel.refractive_index("sio2", np.array([1.5]), temperature_k=Waiting()),
    "job": lambda: calls(lambda: tavrinel.check_job(None, sys.argv[2], "toml")),
}[sys.argv[1]]
threading.Thread(target=work, daemon=True).start()
inside.wait()
print("exits")
"""


@pytest.mark.parametrize("inside", ["conversion", "job"])
def test_the_interpreter_exits_while_a_daemon_thread_is_in_a_call(inside):
    # It aborted: "FATAL: exception not rethrown", or "terminate called
    # without an active exception".
    try:
        done = subprocess.run([sys.executable, "-c", AT_EXIT, inside, SLOW], capture_output=True, text=True,
                              timeout=HANG)
    except subprocess.TimeoutExpired:
        pytest.fail("the interpreter did not exit")
    assert (done.returncode, done.stdout, done.stderr) == (0, "exits\n", "")


# ---- signals while an error is raised -----------------------------------------------

# The error classes are made to receive a Ctrl-C while they are being built:
# the signal's KeyboardInterrupt must reach the caller as itself.
TRIPPING = OUTCOME + """
import _thread
import numpy as np
import tavrinel.errors as E

def tripping(base):
    class Tripping(base):
        def __init__(self, *a, **k):
            _thread.interrupt_main()  # Ctrl-C, as the error is being built
            sum(range(10))            # a call: its handler runs here
            super().__init__(*a, **k)
    return Tripping

for name in ("IoError", "ParseError", "InvalidValue"):
    setattr(E, name, tripping(getattr(E, name)))
outcome(tavrinel.check_job, sys.argv[1], None, "toml")
outcome(tavrinel.run_job, None, "name = ", "toml", sys.argv[2], None)
outcome(tavrinel.refractive_index, "si", np.array([1.55, np.nan]))
"""


def test_a_signal_during_an_error_reaches_the_caller_as_itself(tmp_path):
    out = child(TRIPPING, tmp_path / "missing.toml", tmp_path / "runs")
    assert out.splitlines() == ["KeyboardInterrupt"] * 3


# ---- the job-file readers -------------------------------------------------------------


def test_repeated_keys_in_a_task(tmp_path):
    out = child(OUTCOME + """
for text, fmt in json.loads(sys.argv[1]):
    outcome(tavrinel.check_job, None, text, fmt)
""", json.dumps([
        # JSON: directly in the task the last one wins, deeper it is refused.
        ['{"name":"d","task":{"kind":"modes","kind":"structure","stack":"soi_220","wavelength_um":1.55,'
         '"layer":"Si","x_um":[-1,1],"y_um":[-1,1],"step_nm":100}}', "json"],
        ['{"name":"d","task":{"parameters":{"n":"1","n":"2"}}}', "json"],
        ['name: d\ntask:\n  kind: structure\n  kind: modes\n', "yaml"],
        ['name = "d"\n[task]\nkind = "structure"\nkind = "modes"\n', "toml"],
    ]))
    lines = out.splitlines()
    assert lines[0] == "ok null"
    assert lines[1].startswith("ParseError can't read job: duplicate key: `n` at line 1 column")
    assert lines[2].startswith("ParseError can't read job: duplicate mapping key: \"kind\"")
    assert lines[3].startswith("ParseError can't read job: ") and "kind" in lines[3]


def test_quoted_yaml_scalars(tmp_path):
    out = child(OUTCOME + """
outcome(lambda: tavrinel.run_job(None, sys.argv[1], "yaml", sys.argv[2], None)["stopped"])
outcome(tavrinel.check_job, None, sys.argv[3], "yaml")
""", 'name: q\ntimeout_minutes: "1e-300"\ntask:\n  kind: structure\n  stack: soi_220\n  wavelength_um: 1.55\n'
     '  layer: Si\n  x_um: [-1, 1]\n  y_um: [-1, 1]\n  step_nm: 100\n', tmp_path,
        'name: q\ntask:\n  kind: modes\n  stack: soi\n  core_nm: "220"\n  bottom_oxide_um: 2\n')
    lines = out.splitlines()
    # A quoted timeout is read as a number (30 minutes quoted are 30
    # minutes); inside the task a quoted scalar is a string.
    assert lines[0] == 'ok "timeout"'
    assert lines[1].startswith("ParseError can't read task: ")
    assert lines[1].startswith('ParseError can\'t read task: invalid type: string "220", expected f64')
    assert "in `core_nm`" in lines[1]


def test_json_integers_beyond_the_signed_range(tmp_path):
    out = child(OUTCOME + """
for n in ("9223372036854775807", "9223372036854775808", "18446744073709551615", "18446744073709551616"):
    outcome(tavrinel.check_job, None, '{"name":"u","task":{"kind":"structure","modes":' + n + '}}', "json")
""")
    lines = out.splitlines()
    # The largest signed integer is an integer (the task then misses keys);
    # 2^63 to 2^64 - 1 are refused, 2^64 and beyond are read as floats.
    assert "u64 value was too large" not in lines[0]
    assert lines[1] == "ParseError can't read job: u64 value was too large at line 1 column 66"
    assert lines[2] == "ParseError can't read job: u64 value was too large at line 1 column 67"
    assert "u64" not in lines[3] and lines[3].startswith("ParseError can't read task: ")


def test_a_shape_with_a_centre_that_is_not_finite(tmp_path):
    out = child(OUTCOME + """
for extra in sys.argv[2:]:
    outcome(tavrinel.check_job, None, sys.argv[1] + extra, "toml")
""", STRUCTURE,
        '[[task.rect]]\nlayer = "Si"\ncenter_um = [nan, 0]\nsize_um = [1, 2]\n',
        '[[task.circle]]\nlayer = "Si"\ncenter_um = [0, inf]\nradius_um = 1\n')
    assert out.splitlines() == [
        "InvalidValue invalid rectangle: needs a finite centre and a positive size, got 1 um x 2 um "
        "centred at (NaN, 0) um",
        "InvalidValue invalid circle: needs a finite centre and a positive radius, got 1 um centred at (0, inf) um",
    ]
