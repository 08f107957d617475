"""check_job and run_job end to end: run folders, their events logs line by
line, stops by signal and by deadline, and failing jobs."""

import json
import math
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

import tavrinel
from tavrinel import cli, errors

from job_fixtures import ENDLESS, STRUCTURE

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
RUN = [sys.executable, "-m", "tavrinel", "run"]  # the command, in a child process


def read_log(folder):
    text = (folder / "events.jsonl").read_text()
    assert text.endswith("\n")
    return text.splitlines()


def types(lines):
    return [json.loads(line)["type"] for line in lines]


def test_structure_job_run_folder(tmp_path):
    result = tavrinel.run_job(None, STRUCTURE, "toml", tmp_path, None)
    assert list(result) == ["dir", "events", "stopped"]
    folder = result["dir"]
    assert isinstance(folder, pathlib.Path)
    assert folder.parent == tmp_path
    assert folder.name.endswith("-demo")
    assert result["stopped"] is None

    # The job's copy, byte for byte, and the metadata.
    assert (folder / "job.toml").read_text() == STRUCTURE
    meta = json.loads((folder / "meta.json").read_text())
    assert list(meta) == ["tavrinel", "job", "started", "threads"]
    assert meta["job"] == "demo" and meta["tavrinel"] == "0.5.2" and meta["threads"] >= 1

    lines = read_log(folder)
    assert types(lines) == ["started", "scene", "permittivity", "permittivity", "finished"]
    assert lines[0] == '{"type":"started","job":"demo","kind":"structure"}'
    # Every line is compact JSON whose keys start with "type", in the order
    # the record gives them.
    assert list(json.loads(lines[1])) == [
        "type", "x_um", "y_um", "z_um", "wavelength_um", "substrate", "cladding", "layers", "shapes"]
    assert all(": " not in line and ", " not in line for line in lines)

    scene = json.loads(lines[1])
    assert scene["z_um"] == [1, 3.22]
    assert [l["name"] for l in scene["layers"]] == ["BOX", "Si"]
    assert scene["shapes"] == [{"layer": "Si", "outline": [[-0.25, 0.25], [0.25, 0.25], [0.25, 0.75], [-0.25, 0.75]]}]

    top = json.loads(lines[2])
    assert top["view"] == "top view of layer Si" and top["axes"] == ["x", "y"]
    raster = top["raster"]
    assert list(raster) == ["nx", "ny", "x0", "x1", "y0", "y1", "values"]
    assert (raster["nx"], raster["ny"]) == (20, 20)
    values = raster["values"]
    # Cell (i, j) is centred at x = -0.95 + 0.1 i, y = -0.95 + 0.1 j: the
    # rectangle holds silicon (n ≈ 3.48), the rest is silica (n ≈ 1.444).
    assert math.isclose(values[15 * 20 + 10], 3.476**2, rel_tol=0.01)
    assert math.isclose(values[5 * 20 + 10], 1.444**2, rel_tol=0.01)
    # x from -0.25 to 0.25 and y from 0.25 to 0.75 hold six centres each:
    # centres on the rectangle's sides count as inside.
    assert sum(v > 10 for v in values) == 6 * 6

    side = json.loads(lines[3])
    assert side["view"] == "side view at y = 0 um" and side["axes"] == ["x", "z"]
    assert (side["raster"]["y0"], side["raster"]["y1"]) == (1, 3.22)

    finished = json.loads(lines[4])
    assert finished["stopped"] is None and finished["seconds"] >= 0

    # The returned events are the log's lines with their members reordered.
    assert len(result["events"]) == len(lines)
    for line, event in zip(lines, result["events"]):
        assert json.loads(event) == json.loads(line)
        assert len(event) == len(line)  # compact, only the order differs
        assert list(json.loads(event)) == sorted(json.loads(event))


def test_events_longer_and_shorter_than_a_copy_piece_read_as_the_log(tmp_path):
    # An event of more than 4 MiB (the top view of 700 x 700 cells, some
    # 5 MB) becomes its str in pieces, a shorter one (the side view) at
    # once: each is its line of the log with the members in order.
    job = STRUCTURE.replace("x_um = [-1, 1]", "x_um = [-7, 7]").replace(
        "y_um = [-1, 1]", "y_um = [-7, 7]").replace("step_nm = 100", "step_nm = 20")
    result = tavrinel.run_job(None, job, "toml", tmp_path, None)
    lines = read_log(result["dir"])
    assert types(lines) == ["started", "scene", "permittivity", "permittivity", "finished"]
    assert len(lines[2]) > 4 << 20 > len(lines[3])
    assert len(result["events"]) == len(lines)
    for line, event in zip(lines, result["events"]):
        assert len(event) == len(line)
        assert json.loads(event) == json.loads(line)


@pytest.mark.parametrize("name", ["ring_filter.toml", "mmi_coupler.yaml", "pillars.json"])
def test_shipped_examples_run(tmp_path, name):
    path = EXAMPLES / name
    # With a path the format argument is not looked at.
    tavrinel.check_job(path, None, "no format")
    result = tavrinel.run_job(str(path), None, "ignored", tmp_path, None)
    assert types(read_log(result["dir"])) == ["started", "scene", "permittivity", "permittivity", "finished"]
    suffix = path.suffix[1:]
    assert (result["dir"] / f"job.{suffix}").read_bytes() == path.read_bytes()


def test_the_run_command(tmp_path):
    out = subprocess.run(
        [*RUN, str(EXAMPLES / "pillars.json"), "--runs-dir", str(tmp_path)],
        capture_output=True, text=True, timeout=120, check=True).stdout
    assert out.startswith(f"run folder: {tmp_path}")
    assert "top view of layer Si" in out and "finished    completed" in out


def test_check_job_arguments(tmp_path):
    for path, text in [(None, None), (tmp_path / "a.toml", STRUCTURE)]:
        with pytest.raises(ValueError, match="^a job is a path or a text, not both$"):
            tavrinel.check_job(path, text, "toml")
        with pytest.raises(ValueError, match="^a job is a path or a text, not both$"):
            tavrinel.run_job(path, text, "toml", tmp_path, None)
    with pytest.raises(errors.InvalidValue) as e:
        tavrinel.check_job(None, STRUCTURE, "xml")
    assert str(e.value) == 'invalid job format: is "toml", "json", "yaml" or "yml", not "xml"'
    assert (e.value.what, e.value.reason) == ("job format", 'is "toml", "json", "yaml" or "yml", not "xml"')
    yaml_text = "name: y\ntask:\n  kind: structure\n"
    with pytest.raises(errors.ParseError, match="missing field `stack`"):
        tavrinel.check_job(None, yaml_text, "YML")
    with pytest.raises(errors.ParseError, match="missing field `stack`"):
        tavrinel.check_job(None, json.dumps({"name": "j", "task": {"kind": "structure"}}), "Json")
    # A path's extension decides, whatever `format` says.
    (tmp_path / "job.yaml").write_text(yaml_text)
    with pytest.raises(errors.ParseError, match="missing field `stack`"):
        tavrinel.check_job(tmp_path / "job.yaml", None, "xml")
    assert [p.name for p in tmp_path.iterdir()] == ["job.yaml"]  # nothing written


def test_check_job_reports_task_errors():
    bad = STRUCTURE.replace('layer = "Si"\nx_um', 'layer = "Si"\nside_y_um = 5\nx_um')
    with pytest.raises(errors.ParseError) as e:
        tavrinel.check_job(None, bad, "toml")
    assert e.value.what == "task"
    assert e.value.reason == ("the side view's cut, side_y_um = 5, is outside y_um [-1, 1]: "
                              "give a side_y_um inside it")
    with pytest.raises(errors.ParseError) as e:
        tavrinel.check_job(None, STRUCTURE.replace("step_nm = 100", 'step_nm = "100"'), "toml")
    assert str(e.value) == 'can\'t read task: invalid type: string "100", expected f64\nin `step_nm`'


@pytest.mark.parametrize("value, shown", [(0, "0"), (-1, "-1"), (math.inf, "inf"), (math.nan, "NaN"), (-0.0, "-0")])
def test_bad_timeouts(tmp_path, value, shown):
    with pytest.raises(ValueError) as e:
        tavrinel.run_job(None, STRUCTURE, "toml", tmp_path, value)
    assert str(e.value) == f"timeout_s must be positive and finite, or None, not {shown}"
    assert not any(tmp_path.iterdir())


def test_timeouts(tmp_path):
    # The caller's deadline has passed when the job first checks it.
    result = tavrinel.run_job(None, STRUCTURE, "toml", tmp_path, 1e-300)
    assert result["stopped"] == "timeout"
    assert types(result["events"]) == ["started", "scene", "permittivity", "finished"]
    # The job's own timeout_minutes, shorter than the caller's timeout.
    quick = "timeout_minutes = 1e-12\n" + STRUCTURE
    result = tavrinel.run_job(None, quick, "toml", tmp_path, 3600)
    assert result["stopped"] == "timeout"
    assert json.loads(result["events"][-1])["stopped"] == "timeout"
    # Neither passes: no stop.
    assert tavrinel.run_job(None, "timeout_minutes = 60\n" + STRUCTURE, "toml", tmp_path, 3600)["stopped"] is None


def changed(text, *changes):
    for old, new in changes:
        assert old in text
        text = text.replace(old, new)
    return text


# Jobs that check_job refuses only once their set-up is made (the structure
# drawn, a port's mode solved), which a run's deadline would cut short: a mode
# monitor past the end of the FDTD guide, an FDFD port off its guide, a modes
# sweep and a structure's views at a wavelength beyond silicon's table.
REFUSED_AFTER_SET_UP = {
    "fdtd": changed((EXAMPLES / "fdtd_straight_guide.toml").read_text(),
                    ("center_um = [3, 0]", "center_um = [2, 0]"), ("size_um = [8, 0.5]", "size_um = [4, 0.5]")),
    "fdfd": changed((EXAMPLES / "fdfd_straight_guide.toml").read_text(),
                    ("center_um = [0, 0]", "center_um = [-3, 0]"), ("size_um = [10, 0.5]", "size_um = [4, 0.5]")),
    "modes": (EXAMPLES / "strip_modes.toml").read_text()
    + '[task.sweep]\nparameter = "wavelength"\nfrom = 1.5\nto = 30\npoints = 3\n',
    "structure": "timeout_minutes = 5\n" + changed(STRUCTURE, ("wavelength_um = 1.55", "wavelength_um = 30")),
}


@pytest.mark.parametrize("deadline", ["timeout_s", "timeout_minutes"])
@pytest.mark.parametrize("kind", sorted(REFUSED_AFTER_SET_UP))
def test_a_refusal_wins_over_a_deadline_already_past(tmp_path, kind, deadline):
    # run_job makes every check of check_job before its set-up, whatever its
    # deadline: the same refusal, however short the timeout.
    job = REFUSED_AFTER_SET_UP[kind]
    with pytest.raises(errors.Error) as checked:
        tavrinel.check_job(None, job, "toml")
    seconds = 1e-9
    if deadline == "timeout_minutes":
        job, seconds = changed(job, ("timeout_minutes = 5", "timeout_minutes = 1e-12")), None
    with pytest.raises(errors.Error) as ran:
        tavrinel.run_job(None, job, "toml", tmp_path, seconds)
    assert (type(ran.value), str(ran.value)) == (type(checked.value), str(checked.value))


def test_failing_job_keeps_its_events(tmp_path):
    # z_um is given, so the scene is drawn before the missing layer stops the
    # top view.
    bad = STRUCTURE.replace('layer = "Si"\nx_um', 'layer = "Core"\nz_um = [0, 3]\nx_um')
    with pytest.raises(errors.InvalidValue) as e:
        tavrinel.run_job(None, bad, "toml", tmp_path, None)
    assert str(e.value) == "invalid raster: the stack has no layer Core: BOX or Si"
    (folder,) = tmp_path.iterdir()
    assert (folder / "job.toml").read_text() == bad
    assert (folder / "meta.json").exists()
    assert types(read_log(folder)) == ["started", "scene"]

    # A task refused by the dispatcher: the folder holds "started" only.
    with pytest.raises(errors.ParseError, match='unknown kind "Structure"'):
        tavrinel.run_job(None, STRUCTURE.replace('"structure"', '"Structure"'), "toml", tmp_path / "b", None)
    (folder,) = (tmp_path / "b").iterdir()
    assert types(read_log(folder)) == ["started"]

    # A job that does not load makes no folder at all.
    with pytest.raises(errors.ParseError):
        tavrinel.run_job(None, "name = ", "toml", tmp_path / "c", None)
    assert not (tmp_path / "c").exists()


# A child under a file-size limit (which fails writes as a full disk does;
# the interpreter ignores the limit's signal, so a write fails with EFBIG):
# a view whose line is larger than what the limit leaves is refused with the
# write's error, and the log keeps whole lines only, none cut, whether the
# line that failed was written at once or in pieces.
FULL_DISK = """
import resource, sys, tavrinel
try:
    tavrinel.run_job(None, sys.argv[1], "toml", sys.argv[2], None)
    print("returned")
except tavrinel.errors.IoError as e:
    print(e.path.endswith("events.jsonl"), e.reason)
"""


@pytest.mark.parametrize("limit,kept", [
    (1 << 20, ["started", "scene"]),  # the top view's line, of 10 MB, written in pieces
    (300, ["started"]),  # the scene's line, of 580 bytes, written at once
])
def test_a_write_past_a_file_size_limit_leaves_whole_lines(tmp_path, limit, kept):
    import resource

    # 1000 x 1000 cells.
    job = STRUCTURE.replace("x_um = [-1, 1]", "x_um = [-10, 10]").replace(
        "y_um = [-1, 1]", "y_um = [-10, 10]").replace("step_nm = 100", "step_nm = 20")

    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))

    done = subprocess.run([sys.executable, "-c", FULL_DISK, job, str(tmp_path)], capture_output=True, text=True,
                          timeout=300, preexec_fn=limited)
    assert done.stdout.splitlines() == ["True File too large"], done.stderr
    (folder,) = tmp_path.iterdir()
    assert types(read_log(folder)) == kept

# A job that cannot end before the interrupt: its top view of 2000 x 2000
# cells lies inside the hole of a thousand rings drawn on one spot, so every
# cell tests every ring (about a minute of work), while the view asks the
# stop after every few milliseconds of it.
SLOW = """name = "slow"
[task]
kind = "structure"
stack = "soi_220"
wavelength_um = 1.55
layer = "Si"
x_um = [0, 200]
y_um = [0, 200]
step_nm = 100
""" + """[[task.ring]]
layer = "Si"
center_um = [100, 100]
radius_um = 150
width_um = 1
""" * 1000

RUNNER = """
import pickle, sys, tavrinel
try:
    tavrinel.run_job(sys.argv[1], None, "toml", sys.argv[2], None)
except KeyboardInterrupt as e:
    print("KeyboardInterrupt")
    print(repr(e.run_dir))
    print(e.__notes__)
    back = pickle.loads(pickle.dumps(e))  # as a process pool sends it back
    print(type(back).__name__, back.run_dir == e.run_dir, back.__notes__ == e.__notes__)
    sys.exit(3)
print("returned")
"""


def test_interrupt_stops_the_job(tmp_path):
    job = tmp_path / "slow.toml"
    job.write_text(SLOW)
    runs = tmp_path / "runs"
    proc = subprocess.Popen([sys.executable, "-c", RUNNER, str(job), str(runs)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # Wait until the scene's line is written whole (a long line is
        # written piece by piece, and a stop between pieces takes it back):
        # the top view is then being made, and the stop is seen inside it.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            logs = list(runs.glob("*/events.jsonl")) if runs.exists() else []
            text = logs[0].read_text() if logs else ""
            if '"scene"' in text and text.endswith("\n"):
                break
            time.sleep(0.002)
        else:
            pytest.fail("the job never wrote its scene")
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 3, err
    # The exception names the run folder, as a Path and in a note.
    folder = logs[0].parent
    assert out.splitlines() == ["KeyboardInterrupt", repr(folder),
                                str([f"run_job() was interrupted; its run folder is {folder}"]),
                                "KeyboardInterrupt True True"]
    lines = read_log(folder)
    assert json.loads(lines[-1]) == {"type": "finished", "stopped": "requested",
                                     "seconds": json.loads(lines[-1])["seconds"]}
    # The view cut short by the stop is not recorded.
    assert types(lines) == ["started", "scene", "finished"]


def test_signatures(tmp_path):
    assert tavrinel._tavrinel.run_job.__text_signature__ == "(path, text, format, runs_dir, timeout_s)"
    assert tavrinel._tavrinel.check_job.__text_signature__ == "(path, text, format)"
    with pytest.raises(TypeError, match=r"^run_job\(\) missing 1 required positional argument: 'timeout_s'$"):
        tavrinel._tavrinel.run_job(path=None, text=STRUCTURE, format="toml", runs_dir=tmp_path)
    with pytest.raises(TypeError, match=r"^check_job\(\) missing 1 required positional argument: 'format'$"):
        tavrinel._tavrinel.check_job(None, STRUCTURE)
    with pytest.raises(TypeError) as e:
        tavrinel._tavrinel.check_job(None, STRUCTURE, 3)
    assert "while processing 'format'" in e.value.__notes__
    with pytest.raises(TypeError) as e:
        tavrinel._tavrinel.run_job(b"job.toml", None, "toml", tmp_path, None)
    assert "while processing 'path'" in e.value.__notes__
    # None is accepted for timeout_s, and a path-like runs_dir works.
    assert tavrinel.run_job(None, STRUCTURE, "toml", runs_dir=tmp_path, timeout_s=None)["stopped"] is None


# `tavrinel run` follows a run's log as it is written and summarises what a
# run folder holds, also after Ctrl-C.


def line(event):
    return json.dumps(event).encode() + b"\n"


def test_follow_yields_complete_lines_only(tmp_path):
    log = tmp_path / "events.jsonl"
    log.write_bytes(line({"type": "started"}) + b"\n" + line({"type": "scene"}) + b'{"type":"fin')
    done = threading.Event()
    done.set()
    assert [e["type"] for e in cli.follow(log, done)] == ["started", "scene"]


def test_follow_reads_the_lines_written_before_done_is_set(tmp_path):
    # The job may write its last lines and end (the caller then sets `done`)
    # between the follower's read that found nothing and its look at `done`:
    # here the look itself writes them.
    log = tmp_path / "events.jsonl"
    log.write_bytes(line({"type": "started"}))

    class EndsWhenLookedAt:
        def is_set(self):
            if b"finished" not in log.read_bytes():
                with open(log, "ab") as f:
                    f.write(line({"type": "finished"}))
            return True

    assert [e["type"] for e in cli.follow(log, EndsWhenLookedAt(), poll=0)] == ["started", "finished"]


def test_summary_of_a_finished_run(tmp_path):
    r = tavrinel.run_job(None, STRUCTURE, "toml", tmp_path, None)
    lines = cli.summary(r["dir"])
    assert lines[0] == f"{r['dir']}: 5 events (1 started, 1 scene, 2 permittivity, 1 finished)"
    assert lines[-1].startswith("finished: completed after ")


def test_summary_of_a_cut_off_run(tmp_path):
    (tmp_path / "events.jsonl").write_bytes(
        line({"type": "started", "job": "j", "kind": "fdfd"})
        + line({"type": "s_parameters", "wavelength_um": 1.5, "s": [[[0, 0], [0.6, 0]], [[0.8, 0], [0, 0]]]})
        + b'{"type":"s_param')
    lines = cli.summary(tmp_path)
    assert lines[0] == f"{tmp_path}: 2 events (1 started, 1 s_parameters)"
    assert "1.5000 um: |S|^2 from port 1 to ports 2.. 0.640" in lines[1]
    assert lines[-1] == "no finished event: the job failed or was cut off"


def test_new_run_folder_is_the_one_holding_this_job(tmp_path):
    other = tavrinel.run_job(None, STRUCTURE.replace("demo", "other"), "toml", tmp_path, None)["dir"]
    before = {other.name}
    mine = tavrinel.run_job(None, STRUCTURE, "toml", tmp_path, None)["dir"]
    tavrinel.run_job(None, STRUCTURE.replace("demo", "third"), "toml", tmp_path, None)
    assert cli.new_run_folder(tmp_path, before, STRUCTURE.encode()) == mine


def test_run_names_the_folder_its_own_job_made_beside_an_equal_job(tmp_path, monkeypatch, capsys):
    # Another process runs the same job into the same runs folder once the
    # command has started and before its own job makes its folder: the
    # command prints and sums up its own folder, not the other's.
    job = tmp_path / "demo.toml"
    job.write_text(STRUCTURE)
    runs = tmp_path / "runs"
    real = tavrinel.run_job
    twin = []

    def equal_job_first(*args):
        subprocess.run([sys.executable, "-c", "import sys, tavrinel; tavrinel.run_job(sys.argv[1], None, 'toml', sys.argv[2], None)",
                        str(job), str(runs)], check=True, timeout=300)
        twin.extend(runs.iterdir())
        return real(*args)

    monkeypatch.setattr(tavrinel, "run_job", equal_job_first)
    assert cli.main(["run", str(job), "--runs-dir", str(runs)]) == 0
    (other,) = twin
    (mine,) = set(runs.iterdir()) - {other}
    out = capsys.readouterr().out
    assert f"run folder: {mine}\n" in out and f"{mine}: 5 events (" in out
    assert f"{other}\n" not in out and f"{other}:" not in out


def ctrl_c_once(job, runs_dir, line):
    """Runs `tavrinel run` on `job` and sends it SIGINT once it has
    printed an event line starting with `line`; gives its exit status, its
    whole output and its error output."""
    p = subprocess.Popen([*RUN, str(job), "--runs-dir", str(runs_dir)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        seen = []
        for out in p.stdout:  # the events arrive while the job runs
            seen.append(out)
            if out.strip().startswith(line):
                break
        p.send_signal(signal.SIGINT)
        rest, err = p.communicate(timeout=120)
    finally:
        p.kill()
    return p.returncode, "".join(seen) + rest, err


def test_ctrl_c_prints_the_summary(tmp_path):
    job = tmp_path / "endless.toml"
    job.write_text(ENDLESS)
    status, text, err = ctrl_c_once(job, tmp_path, "solver")
    assert status == 130, err
    assert "Traceback" not in err and "Traceback" not in text
    assert "finished    requested" in text
    assert "interrupted (Ctrl-C): the run folder keeps what the job wrote" in text
    assert "finished: requested after " in text
    assert "not converged" not in text  # a timed run has no fraction to reach


def progress(step, clock):
    return {"type": "fdtd_progress", "step": step, "steps_seconds": clock, "frames_seconds": 0.0}


def test_progress_is_printed_about_once_a_second_of_the_runs_clock():
    # Forty reports a quarter of a second apart, every other one with its
    # frame, then the final spectra and the end.
    events = []
    for k in range(40):
        if k % 2 == 0:
            events.append({"type": "fdtd_frame", "step": k})
        events.append(progress(k, k * 0.25))
    events += [{"type": "fdtd_spectrum", "last": True}, {"type": "finished"}]
    throttle = cli.Throttle()
    shown = [e for event in events for e in throttle.feed(event)] + throttle.flush()
    # The first report, one per second of the clock, and the last one, held
    # back until the spectra came; each frame with its own report.
    assert [(e["type"], e["step"]) for e in shown if e["type"].startswith("fdtd_")
            and e["type"] != "fdtd_spectrum"] == [
        ("fdtd_frame", 0), ("fdtd_progress", 0), ("fdtd_frame", 4), ("fdtd_progress", 4),
        ("fdtd_frame", 8), ("fdtd_progress", 8), ("fdtd_frame", 12), ("fdtd_progress", 12),
        ("fdtd_frame", 16), ("fdtd_progress", 16), ("fdtd_frame", 20), ("fdtd_progress", 20),
        ("fdtd_frame", 24), ("fdtd_progress", 24), ("fdtd_frame", 28), ("fdtd_progress", 28),
        ("fdtd_frame", 32), ("fdtd_progress", 32), ("fdtd_frame", 36), ("fdtd_progress", 36),
        ("fdtd_progress", 39)]
    assert [e["type"] for e in shown[-2:]] == ["fdtd_spectrum", "finished"]
    # Intermediate spectra come between a report's frame and its progress
    # event: the report held back before them is printed first and the clock
    # counts from it; the frame waits for its own progress event (and goes
    # with it, here unprinted).
    f, spectrum = {"type": "fdtd_frame"}, {"type": "fdtd_spectrum", "last": False}
    log = [f | {"step": 0}, progress(0, 0.0), f | {"step": 1}, progress(1, 0.5), f | {"step": 2}, spectrum,
           progress(2, 1.2), progress(3, 1.6), {"type": "finished"}]
    throttle = cli.Throttle()
    shown = [e for event in log for e in throttle.feed(event)] + throttle.flush()
    assert shown == log[0:4] + [spectrum, log[7], log[8]]  # 1.2 s is 0.7 s after the report released
    log = [f | {"step": 0}, progress(0, 0.0), f | {"step": 1}, spectrum, progress(1, 1.0)]
    throttle = cli.Throttle()
    assert [e for event in log for e in throttle.feed(event)] == [log[0], log[1], spectrum, log[2], log[4]]
    # A log cut off after a held report still shows it at the end.
    throttle = cli.Throttle()
    assert [e for event in events[:5] for e in throttle.feed(event)] == events[:2]
    assert throttle.flush() == events[3:5]


def test_unconverged_spectra_of_a_stopped_run():
    def run(stopped, fraction=1e-5, left=None, decay=1e-3):
        events = [progress(1, 0.5) | {"decay": decay, "fraction": fraction}]
        if left is not None:
            events.append({"type": "solve_error", "point": None, "value": 1.55,
                           "measure": "field left at the monitors (|field|^2 over its peak, last check)",
                           "error": left})
        return cli.unconverged(events + [{"type": "finished", "stopped": stopped}])

    warning = run("requested", left=2e-3)
    assert warning == ("warning: the run was stopped (requested) with 2.0e-03 of its peak |field|^2 left at the "
                       "monitors, above the stop fraction 1.0e-05: its spectra and other results are not converged")
    assert "with 1.0e-03 of its peak" in run("timeout")  # before any decay check: the last progress level
    assert "an unknown part of its peak" in run("timeout", decay=None)
    assert run("requested", left=1e-6) is None  # the field had decayed below the fraction
    assert run(None, left=2e-3) is None  # completed at its limit
    assert run("requested", fraction=None) is None  # a timed run has no fraction


LATE_CTRL_C = """
import sys
import tavrinel
import tavrinel.cli
real = tavrinel.run_job

def run_job_then_ctrl_c(*args):
    done = real(*args)
    # As a Ctrl-C does that arrives as the call returns: the call raises it,
    # naming the folder, in place of its result.
    e = KeyboardInterrupt()
    e.run_dir = done["dir"]
    raise e

tavrinel.run_job = run_job_then_ctrl_c
sys.exit(tavrinel.cli.main(["run", *sys.argv[1:]]))
"""


def test_ctrl_c_after_the_job_completed_changes_nothing(tmp_path):
    job = tmp_path / "demo.toml"
    job.write_text(STRUCTURE)
    p = subprocess.run([sys.executable, "-c", LATE_CTRL_C, str(job),
                        "--runs-dir", str(tmp_path / "runs")], capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    assert "finished    completed" in p.stdout and "finished: completed after " in p.stdout
    assert "interrupted" not in p.stdout + p.stderr


SMALL_FDTD = ENDLESS.replace("endless", "small").replace('until = "time"\ntime_um = 1e7', 'until = "time"\ntime_um = 140')


def test_runner_prints_the_first_and_last_progress_of_a_run(tmp_path):
    job = tmp_path / "small.toml"
    job.write_text(SMALL_FDTD)
    out = subprocess.run([*RUN, str(job), "--runs-dir", str(tmp_path)],
                         capture_output=True, text=True, timeout=300, check=True)
    (folder,) = [d for d in tmp_path.iterdir() if d.is_dir()]
    logged = [json.loads(x)["step"] for x in read_log(folder) if json.loads(x)["type"] == "fdtd_progress"]
    shown = [int(x.split()[2].rstrip(",")) for x in out.stdout.splitlines() if x.strip().startswith("fdtd_progress")]
    assert shown[0] == logged[0] and shown[-1] == logged[-1]
    assert set(shown) <= set(logged) and shown == sorted(shown)
    assert "finished    completed" in out.stdout and "not converged" not in out.stdout


def test_ctrl_c_warns_of_unconverged_spectra(tmp_path):
    # A decay run that can't decay in time: stopped after its first progress
    # event, its field is far above the fraction.
    job = tmp_path / "decaying.toml"
    job.write_text(ENDLESS.replace('until = "time"\ntime_um = 1e7', "fraction = 1e-300\nlimit_um = 1e7")
                   + '[[task.monitor]]\ntype = "flux"\nnormal = "x"\nat_um = 3\n')
    status, text, err = ctrl_c_once(job, tmp_path, "fdtd_progress")
    assert status == 130, err
    assert "finished: requested after " in text
    assert "warning: the run was stopped (requested) with " in text
    assert "above the stop fraction 1.0e-300: its spectra and other results are not converged" in text


# A child that runs a job until stopped (the timeout only bounds a job that
# would go on) and prints the IoError it raises.
REMOVED = """
import sys, tavrinel
try:
    tavrinel.run_job(None, sys.argv[1], "toml", sys.argv[2], 120)
    print("returned")
except tavrinel.errors.IoError as e:
    print(e.path)
    print(e.reason)
"""


def test_a_run_folder_removed_while_the_job_runs_fails_it_at_its_next_line(tmp_path):
    # The whole runs folder goes once the job has written "started", the
    # child held stopped meanwhile so that the removal is complete when the
    # job writes again: the job then fails at once, naming its run folder,
    # rather than stepping on into a log that can't be read back.
    runs = tmp_path / "runs"
    p = subprocess.Popen([sys.executable, "-c", REMOVED, ENDLESS, str(runs)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    try:
        while True:
            logs = list(runs.glob("*/events.jsonl"))
            if logs and logs[0].read_text().endswith("\n"):
                break
            assert p.poll() is None, p.communicate()
            time.sleep(0.01)
        os.kill(p.pid, signal.SIGSTOP)
        os.waitpid(p.pid, os.WUNTRACED)
        shutil.rmtree(runs)
        os.kill(p.pid, signal.SIGCONT)
        out, err = p.communicate(timeout=300)
    finally:
        p.kill()
    assert out.splitlines() == [str(logs[0].parent), "the run folder was removed while the job was running"], err
    assert not runs.exists()
