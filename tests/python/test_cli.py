"""The `tavrinel` command in a child process (`python -m tavrinel`): run,
check, show and plot, a refused job and a Ctrl-C; and its progress bar."""

import io
import json
import pathlib
import subprocess
import sys
import tomllib

import pytest

import tavrinel
from tavrinel import cli
from run_folders import example_run, raw_events
from job_fixtures import ENDLESS
from test_jobs import ctrl_c_once

ROOT = pathlib.Path(__file__).resolve().parents[2]
COMMAND = [sys.executable, "-m", "tavrinel"]

REFUSED = 'name = "refused"\n[task]\nkind = "structure"\n'

def command(*args, cwd=None):
    return subprocess.run([*COMMAND, *map(str, args)], capture_output=True, text=True, timeout=300, cwd=cwd)


def test_run_prints_the_folder_and_a_line_per_event(tmp_path):
    done = command("run", tavrinel.example("strip_modes.toml"), "--runs-dir", tmp_path / "runs")
    assert done.returncode == 0, done.stderr
    (folder,) = (tmp_path / "runs").iterdir()
    lines = done.stdout.splitlines()
    assert lines[0] == f"run folder: {folder}"
    shown = [line.split()[0] for line in lines[1:] if line.startswith("  ")]
    assert shown == [e["type"] for e in raw_events(folder)]
    assert lines[-1].startswith("finished: completed after ")


@pytest.mark.parametrize("verb", ["check", "run"])
def test_a_refused_job_ends_with_status_2_and_its_reason_on_stderr(tmp_path, verb):
    job = tmp_path / "refused.toml"
    job.write_text(REFUSED)
    done = command(verb, job, *(["--runs-dir", tmp_path / "runs"] if verb == "run" else []))
    assert done.returncode == 2
    assert done.stdout == ""
    assert done.stderr.strip() == f"error: {job}: can't read task: missing field `stack`"
    assert not (tmp_path / "runs").exists()  # nothing was run


def test_check_says_a_job_is_valid_and_writes_nothing(tmp_path):
    done = command("check", tavrinel.example("fdfd_straight_guide.toml"), cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == f"{tavrinel.example('fdfd_straight_guide.toml')}: the job is valid\n"
    assert list(tmp_path.iterdir()) == []


STRAIGHT_SPLITTER = """
name: straight-splitter
task:
  kind: fdfd
  stack: soi_220
  wavelength_um: 1.55
  layer: Si
  x_um: [-6, 6]
  y_um: [-3, 3]
  step_nm: 50
  pml_cells: 15
  rect:
    - {layer: Si, center_um: [-4, 0], size_um: [4.3, 0.5]}
    - {layer: Si, center_um: [0, 0], size_um: [3.7, 2]}
    - {layer: Si, center_um: [4, 0.5], size_um: [4.3, 0.5]}
    - {layer: Si, center_um: [4, -0.5], size_um: [4.3, 0.5]}
  port:
    - {x_um: -4.5, side: left, y_um: [-1.5, 1.5]}
    - {x_um: 4.5, side: right, y_um: [0, 2]}
    - {x_um: 4.5, side: right, y_um: [-2, 0]}
"""


def test_check_prints_the_dry_runs_notes_as_warnings(tmp_path):
    # A splitter whose output guides are 0.5 um apart: output windows that
    # meet midway cut each port's mode at its edge, which the dry run notes
    # without refusing the job.
    job = tmp_path / "splitter.yaml"
    job.write_text(STRAIGHT_SPLITTER)
    done = command("check", job, cwd=tmp_path)
    assert done.returncode == 0
    assert done.stdout == f"{job}: the job is valid\n"
    lines = done.stderr.splitlines()
    assert lines and all(line.startswith(f"warning: {job}: share of the mode's slope along the walls") for line in lines)
    assert all("place the ports where the guides lie further apart (share " in line for line in lines)


@pytest.mark.parametrize("name", ["strip_dispersion.yaml", "fdfd_splitter.yaml", "fdtd_ring.toml"])
def test_show_summarises_a_run_folder(name):
    folder = example_run(name)
    events = raw_events(folder)
    done = command("show", folder)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert out.startswith(f"{folder}: job {events[0]['job']!r}, kind {events[0]['kind']!r}")
    assert f"{folder}: {len(events)} events (" in out and "finished: completed after " in out
    for e in events:
        if e["type"] == "mode":
            assert f"{e['label']} at {e['wavelength_um']:g} um: n_eff {e['effective_index'][0]:.6f}" in out
        if e["type"] == "s_parameters":
            assert "; ".join(e["ports"]) in out
        if e["type"] == "fdtd_resonances":
            for r in e["resonances"]:
                assert f"{r['wavelength_um']:.5f} um (Q {r['q']:.0f})" in out


def test_plot_writes_the_pictures_and_prints_their_paths(tmp_path):
    folder = example_run("fdfd_splitter.yaml")
    done = command("plot", folder, "--out", tmp_path / "pictures")
    assert done.returncode == 0, done.stderr
    *paths, last = done.stdout.splitlines()
    expected = len(tavrinel.open_run(folder).rasters()) + 1  # and the S-parameters
    assert last == f"{expected} pictures in {tmp_path / 'pictures'}"
    assert sorted(map(pathlib.Path, paths)) == sorted((tmp_path / "pictures").iterdir())
    assert all(pathlib.Path(p).read_bytes()[:4] == b"\x89PNG" for p in paths)


@pytest.mark.parametrize("verb", ["show", "plot"])
def test_show_and_plot_refuse_what_is_no_run_folder(tmp_path, verb):
    done = command(verb, tmp_path)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr == f"error: {tmp_path}: not a run folder (no events.jsonl)\n"


def test_ctrl_c_stops_the_run_and_names_its_folder(tmp_path):
    job = tmp_path / "endless.toml"
    job.write_text(ENDLESS)
    # SIGINT once the command has printed a progress line from the log: the run is stepping.
    status, out, err = ctrl_c_once(job, tmp_path / "runs", "fdtd_progress")
    assert status == 130, err
    assert "Traceback" not in out + err
    (folder,) = (tmp_path / "runs").iterdir()
    assert f"interrupted (Ctrl-C): the run folder keeps what the job wrote: {folder}" in out
    assert out.splitlines()[-1].startswith("finished: requested after ")
    log = (folder / "events.jsonl").read_bytes()
    assert log.endswith(b"\n")
    last = json.loads(log.splitlines()[-1])
    assert last["type"] == "finished" and last["stopped"] == "requested"


@pytest.mark.parametrize("decay, fraction, bars", [
    (1.0, 1e-4, ".........."),      # nothing has decayed yet
    (1e-2, 1e-4, "#####....."),     # half way on a log scale
    (1e-4, 1e-4, "##########"),     # reached
    (1e-9, 1e-4, "##########"),     # beyond: full, not more
    (0, 1e-4, ".........."),        # no measure yet
    (None, 1e-4, ".........."),     # not finite
])
def test_the_progress_bar_shows_the_decay_on_a_log_scale(decay, fraction, bars):
    event = {"time_um": 390.0, "until_um": 1000, "decay": decay, "fraction": fraction,
             "cell_updates_per_second": 1e8}
    line = cli.progress_bar(event, width=10)
    assert line.startswith("t [###.......] 390/1000 um/c")  # the whole marks reached
    assert f"decay [{bars}]" in line


def test_a_timed_run_shows_its_decay_without_a_bar():
    line = cli.progress_bar({"time_um": 10, "until_um": 20, "decay": 0.5, "fraction": None,
                             "cell_updates_per_second": None}, width=4)
    assert line == "t [##..] 10/20 um/c  decay 5.0e-01  ? cells/s"


def test_the_bar_is_redrawn_in_place_and_the_other_events_keep_their_lines():
    events = raw_events(example_run("fdtd_ring.toml"))
    out = io.StringIO()
    printer = cli.Printer(out, bar=True)
    for e in events:
        printer.event(e)
    printer.flush()
    lines = out.getvalue().split("\n")
    # Each line ends with what was last written after its last carriage return.
    final = [line.rsplit("\r\x1b[K", 1)[-1] for line in lines if line]
    progress = [e for e in events if e["type"] == "fdtd_progress"]
    expected = [cli.describe(e) for e in events if e["type"] not in ("fdtd_frame", "fdtd_progress")]
    # The bar leaves the line of the last progress event before the final spectra.
    expected.insert(next(i for i, e in enumerate(
        [e for e in events if e["type"] not in ("fdtd_frame", "fdtd_progress")])
        if e["type"] == "fdtd_spectrum" and e["last"]), cli.describe(progress[-1]))
    assert [line.strip() for line in final] == expected
    assert out.getvalue().count("t [") >= len(progress)  # redrawn at each progress event


def test_the_console_script_is_the_command():
    scripts = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["scripts"]
    assert scripts == {"tavrinel": "tavrinel.cli:main"}
    with pytest.raises(SystemExit) as e:
        cli.main(["--version"])
    assert e.value.code == 0
    assert cli.main(["check", str(tavrinel.example("pillars.json"))]) == 0


FINISHED_OK = b'{"type":"started","job":"j","kind":"structure"}\n'


@pytest.mark.parametrize("args, says", [
    (["run", "JOB", "--timeout", "-1"], "argument --timeout: a timeout is a positive number of seconds, got '-1'"),
    (["run", "JOB", "--timeout", "0"], "got '0'"),
    (["run", "JOB", "--timeout", "nan"], "got 'nan'"),
    (["run", "JOB", "--timeout", "inf"], "got 'inf'"),
    (["run", "JOB", "--workers", "0"], "argument --workers: workers is a count of at least 1, got '0'"),
    (["sweep", "JOB", "--set", "w=1", "--workers", "-1"], "got '-1'"),
    (["run", "JOB", "--runs-dir="], "argument --runs-dir: the folder is empty"),
    (["sweep", "JOB", "--set", "w=1", "--jobs-dir="], "argument --jobs-dir: the folder is empty"),
    (["show", "NO_STOPPED"], 'a finished event of the log has no "stopped" of null, "requested" or "timeout"'),
    (["show", "TEXT_SECONDS"], "a finished event of the log has \"seconds\" that are no number: '0.5'"),
])
def test_a_bad_argument_ends_with_one_line_and_status_2(tmp_path, capsys, args, says):
    job = tmp_path / "job.toml"
    job.write_text(REFUSED)
    for name, finished in (("NO_STOPPED", b'{"type":"finished","seconds":0.5}\n'),
                           ("TEXT_SECONDS", b'{"type":"finished","stopped":null,"seconds":"0.5"}\n')):
        (tmp_path / name).mkdir()
        (tmp_path / name / "events.jsonl").write_bytes(FINISHED_OK + finished)
    args = [str(tmp_path / a) if a in ("JOB", "NO_STOPPED", "TEXT_SECONDS") else a for a in args]
    args = [str(job) if a.endswith("/JOB") else a for a in args]
    try:
        status = cli.main(args)
    except SystemExit as e:
        status = e.code
    err = capsys.readouterr().err
    assert status == 2 and says in err and err.count("\n") == 1, err
    assert not list(tmp_path.glob("**/runs"))  # nothing ran
