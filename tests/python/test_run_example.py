"""examples/run_example.py: it follows a run's log as it is written and
summarises what a run folder holds, also after Ctrl-C."""

import importlib.util
import json
import pathlib
import signal
import subprocess
import sys
import threading

import tavrinel

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
spec = importlib.util.spec_from_file_location("run_example", EXAMPLES / "run_example.py")
run_example = importlib.util.module_from_spec(spec)
spec.loader.exec_module(run_example)

STRUCTURE = """
name = "followed"
[task]
kind = "structure"
stack = "soi_220"
wavelength_um = 1.55
layer = "Si"
x_um = [-1, 1]
y_um = [-1, 1]
step_nm = 100
"""

# A 2-D run for a time far beyond what any test waits: it ends only when stopped.
ENDLESS = """
name = "endless"
[task]
kind = "fdtd"
stack = "soi_220"
wavelength_um = 1.55
layer = "Si"
x_um = [0, 4]
y_um = [-1.5, 1.5]
step_nm = 50
pml_cells = 10
[task.stop]
until = "time"
time_um = 1e7
[[task.source]]
type = "dipole"
position_um = [2, 0]
component = "Hz"
"""


def line(event):
    return json.dumps(event).encode() + b"\n"


def test_follow_yields_complete_lines_only(tmp_path):
    log = tmp_path / "events.jsonl"
    log.write_bytes(line({"type": "started"}) + b"\n" + line({"type": "scene"}) + b'{"type":"fin')
    done = threading.Event()
    done.set()
    assert [e["type"] for e in run_example.follow(log, done)] == ["started", "scene"]


def test_summary_of_a_finished_run(tmp_path):
    r = tavrinel.run_job(None, STRUCTURE, "toml", tmp_path, None)
    lines = run_example.summary(r["dir"])
    assert lines[0] == f"{r['dir']}: 5 events (1 started, 1 scene, 2 permittivity, 1 finished)"
    assert lines[-1].startswith("finished: completed after ")


def test_summary_of_a_cut_off_run(tmp_path):
    (tmp_path / "events.jsonl").write_bytes(
        line({"type": "started", "job": "j", "kind": "fdfd"})
        + line({"type": "s_parameters", "wavelength_um": 1.5, "s": [[[0, 0], [0.6, 0]], [[0.8, 0], [0, 0]]]})
        + b'{"type":"s_param')
    lines = run_example.summary(tmp_path)
    assert lines[0] == f"{tmp_path}: 2 events (1 started, 1 s_parameters)"
    assert "1.5000 um: |S|^2 from port 1 to ports 2.. 0.640" in lines[1]
    assert lines[-1] == "no finished event: the job failed or was cut off"


def test_new_run_folder_is_the_one_holding_this_job(tmp_path):
    other = tavrinel.run_job(None, STRUCTURE.replace("followed", "other"), "toml", tmp_path, None)["dir"]
    before = {other.name}
    mine = tavrinel.run_job(None, STRUCTURE, "toml", tmp_path, None)["dir"]
    tavrinel.run_job(None, STRUCTURE.replace("followed", "third"), "toml", tmp_path, None)
    assert run_example.new_run_folder(tmp_path, before, STRUCTURE.encode()) == mine


def test_ctrl_c_prints_the_summary(tmp_path):
    job = tmp_path / "endless.toml"
    job.write_text(ENDLESS)
    p = subprocess.Popen([sys.executable, str(EXAMPLES / "run_example.py"), str(job), "--runs-dir", str(tmp_path)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        seen = []
        for out in p.stdout:  # the events arrive while the job runs
            seen.append(out)
            if out.strip().startswith("solver"):
                break
        p.send_signal(signal.SIGINT)
        rest, err = p.communicate(timeout=120)
    finally:
        p.kill()
    text = "".join(seen) + rest
    assert p.returncode == 130, err
    assert "Traceback" not in err and "Traceback" not in text
    assert "finished    requested" in text
    assert "interrupted (Ctrl-C): the run folder keeps what the job wrote" in text
    assert "finished: requested after " in text
