"""Many jobs: sweep's job texts, run_jobs on the default pool and on a Dask
cluster (the same bits as run_job one by one), a refused job among good
ones, Ctrl-C stopping every running job, and the table of the runs."""

import json
import os
import pathlib
import pickle
import signal
import subprocess
import sys
import time
import tomllib

import pytest
from ruamel.yaml import YAML

import tavrinel
from tavrinel import errors

from job_fixtures import ENDLESS as ONE_ENDLESS
from job_fixtures import SWEPT_STRIP as STRIP


WIDTHS = ["450 nm", 0.5e3, "0.55 um"]
NAMES = ["strip-w-450nm", "strip-w-500nm", "strip-w-0.55um"]


def log_lines(folder):
    return pathlib.Path(folder, "events.jsonl").read_bytes().split(b"\n")


def same_bits(folder, reference):
    """Whether two run folders hold the same events, bit for bit, but for
    the seconds the job took."""
    mine, theirs = log_lines(folder), log_lines(reference)
    last = json.loads(mine[-2])
    assert last["type"] == "finished" and last["stopped"] is None
    return mine[:-2] == theirs[:-2] and {**last, "seconds": 0} == {**json.loads(theirs[-2]), "seconds": 0}


@pytest.fixture(scope="module")
def one_by_one(tmp_path_factory):
    """The sweep's jobs and their run folders, run one after the other by
    run_job in this process."""
    jobs = tavrinel.sweep(STRIP, w=WIDTHS)
    runs = tmp_path_factory.mktemp("one-by-one")
    return jobs, [tavrinel.run_job(None, job, "toml", runs, None)["dir"] for job in jobs]


def test_sweep_texts(tmp_path):
    jobs = tavrinel.sweep(STRIP, w=WIDTHS)
    read = [tomllib.loads(job) for job in jobs]
    assert [r["name"] for r in read] == NAMES
    assert [r["task"]["parameters"] for r in read] == [{"w": w, "gap": 2} for w in ["450 nm", "500 nm", "0.55 um"]]
    # Nothing but the name and the swept value changes, the value's comment kept.
    assert [line for line in jobs[0].splitlines() if line not in STRIP.splitlines()] == [
        'name = "strip-w-450nm"', 'w = "450 nm"   # the strip\'s width']
    assert [(j.name, j.format, j.values) for j in jobs] == [
        (name, "toml", {"w_um": w}) for name, w in zip(NAMES, [0.45, 0.5, 0.55])]
    again = pickle.loads(pickle.dumps(jobs[2]))
    assert (again, again.name, again.values) == (jobs[2], NAMES[2], {"w_um": 0.55})
    # Two parameters: every combination, the last keyword fastest, from a file.
    path = tmp_path / "strip.toml"
    path.write_text(STRIP)
    both = [tomllib.loads(job) for job in tavrinel.sweep(path, w=["400 nm", "500 nm"], gap=[1, 2.5])]
    assert [(r["task"]["parameters"]["w"], r["task"]["parameters"]["gap"]) for r in both] == [
        ("400 nm", 1), ("400 nm", 2.5), ("500 nm", 1), ("500 nm", 2.5)]
    assert both[1]["name"] == "strip-w-400nm-gap-2.5"


@pytest.mark.parametrize("fmt", ["json", "yaml"])
def test_sweep_keeps_the_jobs_format(fmt):
    job = json.dumps(tomllib.loads(STRIP))
    if fmt == "yaml":  # JSON's flow style is YAML; the parameters go in block style
        doc = tomllib.loads(STRIP)
        parameters = doc["task"].pop("parameters")
        job = f"name: strip\ntask:\n  parameters:\n    w: {parameters['w']}\n    gap: 2\n" + "".join(
            f"  {k}: {json.dumps(v)}\n" for k, v in doc["task"].items())
    jobs = tavrinel.sweep(job, w=WIDTHS)
    read = json.loads if fmt == "json" else YAML(typ="safe", pure=True).load
    for text, name in zip(jobs, NAMES):
        tavrinel.check_job(None, text, fmt)
        assert text.format == fmt and text.count(name) == 1 and read(text)["name"] == name
    assert [read(t)["task"]["parameters"]["w"] for t in jobs] == ["450 nm", "500 nm", "0.55 um"]


@pytest.mark.parametrize("value, key, number", [
    ("450 nm", "w_um", 0.45),  # divided in decimal: not 450 * 1e-3 = 0.45000000000000007
    ("0.55 um", "w_um", 0.55),
    ("1.1 mm", "w_um", 1100.0),
    ("30 deg", "w_deg", 30.0),
    ("0.5 rad", "w_deg", 0.5 * 180 / 3.141592653589793),
    (2, "w", 2.0),
    ("2", "w", 2.0),
    ("2 * gap * 100 nm", "w", None),
    (True, "w", None),
])
def test_parameter_number_serves_sweep_and_table(value, key, number):
    from tavrinel.job_texts import _parameter_number

    got_key, got = _parameter_number("w", value)
    assert got_key == key and (got == number if number is not None else got != got)


@pytest.mark.parametrize("values, says", [
    ({"width": ["450 nm"]}, "the job has no parameter 'width'; its parameters are: w, gap"),
    ({"w": []}, "w has no values"),
    ({"w": "450 nm"}, "w = '450 nm': give a list of values"),
    ({"w": ["450 nm", "45o nm"]}, "w = '45o nm': can't read task: [task.parameters] w: column 3"),
    ({"w": ["-450 nm"]}, "w = '-450 nm': invalid rectangle"),
    ({"w": [True]}, "w = True: a value is an expression with units"),
    ({"w": [float("inf")]}, "w = inf: a value must be finite"),
    ({"gap": [10**400]}, "gap = 10000000000000000000…00000000: a value must be finite"),
    ({"w": ["..", "450 nm"]}, "the job name 'strip-w-..' names no file of its own"),
    ({"gap": ["1 um"], "w": [" "]}, "w = ' ': the value is empty"),
    ({}, "give at least one parameter"),
    ({"w": range(400, 800), "gap": range(1, 301)}, "120000 combinations of 277-byte jobs are more than a sweep makes"),
    ({"w": ["400 nm", "4" * 120 + " nm"], "gap": ["1" * 120]}, "job name: is 255 characters long, more than 232"),
])
def test_sweep_refusals(values, says):
    with pytest.raises(errors.InvalidValue) as refused:
        tavrinel.sweep(STRIP, **values)
    assert says in str(refused.value)


def test_sweep_number_needs_the_unit_of_an_expression():
    job = STRIP.replace('w = "500 nm"', 'w = "2 * gap * 100 nm"')
    with pytest.raises(errors.InvalidValue, match="its values need their units"):
        tavrinel.sweep(job, w=[450])
    assert tomllib.loads(tavrinel.sweep(job, w=["450 nm"])[0])["task"]["parameters"]["w"] == "450 nm"


@pytest.mark.parametrize("jobs, options, error, says", [
    ([STRIP], {"workers": 0}, ValueError, "workers is a count of at least 1, got 0"),
    ([STRIP], {"workers": 2.0}, ValueError, "workers is a count of at least 1, got 2.0"),
    ([STRIP], {"timeout_s": float("nan")}, ValueError, "timeout_s is a positive number of seconds or None"),
    ([STRIP], {"executor": object()}, TypeError, "executor is a concurrent.futures.Executor or a dask"),
    ([STRIP.encode()], {}, TypeError, "a job is a path, a job text (str) or a dict, got bytes"),
])
def test_run_jobs_refusals(jobs, options, error, says, tmp_path):
    with pytest.raises(error) as refused:
        tavrinel.run_jobs(jobs, tmp_path, progress=False, **options)
    assert says in str(refused.value)
    assert not any(tmp_path.iterdir())


def test_default_pool_gives_run_job_bits_and_each_error_in_its_place(one_by_one, tmp_path, capsys):
    jobs, reference = one_by_one
    bad = STRIP.replace('stack = "soi_220"\n', "")
    with pytest.raises(errors.Error) as refused:
        tavrinel.check_job(None, bad, "toml")
    outcomes = tavrinel.run_jobs([jobs[0], bad, *jobs[1:]], tmp_path, workers=2)
    # Off a terminal, the progress is one line at the end.
    assert capsys.readouterr().err == f"[{'#' * 30}] 4/4 jobs: 3 done, 1 failed, 0 running\n"
    assert type(outcomes[1]) is type(refused.value) and str(outcomes[1]) == str(refused.value)
    runs = [outcomes[0], *outcomes[2:]]
    assert [run.name for run in runs] == NAMES
    assert all(same_bits(run.dir, ref) for run, ref in zip(runs, reference))


def test_dask_cluster_gives_run_job_bits(one_by_one, tmp_path):
    # A local cluster also sets its workers' variables in this process's
    # environment (malloc's trim threshold, one BLAS thread, ...); they are
    # put back, so that the children of later tests do not inherit them.
    saved = dict(os.environ)
    try:
        distributed = pytest.importorskip("distributed")
        jobs, reference = one_by_one
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                      dashboard_address=None) as cluster:
            with distributed.Client(cluster) as client:
                runs = tavrinel.run_jobs(jobs, tmp_path, executor=client, progress=False)
    finally:
        os.environ.clear()
        os.environ.update(saved)
    assert [run.name for run in runs] == NAMES
    assert all(same_bits(run.dir, ref) for run, ref in zip(runs, reference))


# An FDTD job that steps until it is stopped, one name per job.
ENDLESS = ONE_ENDLESS.replace('name = "endless"', 'name = "endless-{n}"')


def test_the_bar_counts_the_jobs_running_on_dask(tmp_path, monkeypatch):
    # Dask never marks a future as running: the bar counts the tasks that
    # have started their jobs. Two endless jobs on two threads of one
    # worker: once the bar says both run, each is stopped through the file
    # `stop` in its run folder.
    distributed = pytest.importorskip("distributed")
    from tavrinel import many

    shown = []

    def show(self, done, failed, running, final=False):
        shown.append((done, failed, running))
        if running == 2:
            for folder in tmp_path.iterdir():
                if not folder.name.startswith("."):
                    (folder / "stop").touch()

    monkeypatch.setattr(many._Progress, "show", show)
    saved = dict(os.environ)
    try:
        with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False,
                                      dashboard_address=None) as cluster:
            with distributed.Client(cluster) as client:
                runs = tavrinel.run_jobs([ENDLESS.format(n=n) for n in range(2)], tmp_path, executor=client,
                                         timeout_s=300)
    finally:
        os.environ.clear()
        os.environ.update(saved)
    assert [run.stopped for run in runs] == ["requested", "requested"]
    assert (0, 0, 2) in shown and max(r for _, _, r in shown) == 2 and shown[-1] == (2, 0, 0)
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".")) == []  # nothing of the call left

CALLER = """
import sys, tavrinel
if __name__ == "__main__":
    jobs = [sys.argv[2].format(n=n) for n in range(3)]
    try:
        tavrinel.run_jobs(jobs, sys.argv[1], workers=2, progress=False)
    except KeyboardInterrupt as e:
        print(sorted(str(d) for d in e.run_dirs))
        print(e.__notes__[0])
        sys.exit(3)
    print("returned")
"""


def test_ctrl_c_stops_every_running_job_and_starts_no_more(tmp_path):
    runs = tmp_path / "runs"
    proc = subprocess.Popen([sys.executable, "-c", CALLER, str(runs), ENDLESS], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        # Wait until both workers' jobs are stepping: their logs hold the
        # solver's whole line.
        def stepping():
            logs = list(runs.glob("*/events.jsonl")) if runs.exists() else []
            return [log for log in logs if b'"type":"solver"' in log.read_bytes()]

        while len(stepping()) < 2 and proc.poll() is None:
            time.sleep(0.01)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 3, err
    folders = sorted(str(p) for p in runs.iterdir())
    assert len(folders) == 2  # the third job never started
    listed, note = out.splitlines()
    prefix = "run_jobs() was interrupted; its run folders are "
    assert listed == str(folders) and note.startswith(prefix) and sorted(note[len(prefix):].split(", ")) == folders
    for folder in folders:
        lines = log_lines(folder)
        assert lines[-1] == b""  # the last line is whole
        assert json.loads(lines[-2])["type"] == "finished" and json.loads(lines[-2])["stopped"] == "requested"


def test_runs_table_has_each_kinds_headline_results(one_by_one, monkeypatch):
    from run_folders import example_run, raw_events

    jobs, reference = one_by_one
    opened = tavrinel.open_runs(reference[0].parent)  # every folder, in the order of their names
    assert [run.dir for run in opened] == sorted(reference)
    modes = [tavrinel.open_run(folder) for folder in reference]
    fdfd, fdtd = (tavrinel.open_run(example_run(n)) for n in ("fdfd_straight_guide.toml", "fdtd_ring.toml"))
    table = tavrinel.runs_table([*modes, fdfd, fdtd])
    assert list(table["job"][:3]) == NAMES and list(table["w_um"][:3]) == [0.45, 0.5, 0.55]
    # A swept job's values are its row's parameter columns, keys and numbers alike.
    assert [job.values for job in jobs] == table[["w_um"]][:3].to_dict("records")
    for row, folder in zip(table.to_dict("records"), reference):
        found = [e["effective_index"] for e in raw_events(folder) if e["type"] == "mode"]
        assert [row["n_eff 1"], row["n_eff 2"]] == [re for re, im in found]  # lossless: the real parts
        assert row["kind"] == "modes" and row["stopped"] == "completed" and row["elapsed_s"] > 0

    # FDFD: |S_ij|^2 at the centre one of its wavelengths.
    points = [e for e in raw_events(fdfd.dir) if e["type"] == "s_parameters"]
    centre = points[(len(points) - 1) // 2]
    row = table.iloc[3]
    assert row["wavelength_um"] == centre["wavelength_um"]
    assert row["|S21|^2"] == centre["s"][1][0][0] ** 2 + centre["s"][1][0][1] ** 2

    # FDTD: each resonance's wavelength and Q, and the final spectra at the centre wavelength.
    events = raw_events(fdtd.dir)
    row = table.iloc[4]
    resonances = [(e["monitor"], r) for e in events if e["type"] == "fdtd_resonances" for r in e["resonances"]]
    assert resonances and all(row[f"{m} resonance 1 Q"] == r["q"] for m, r in resonances[:1])
    spectrum = next(e for e in events if e["type"] == "fdtd_spectrum" and e["last"])
    centre = (len(spectrum["wavelengths_um"]) - 1) // 2
    series = spectrum["series"][0]
    assert row[f"{spectrum['monitor']} {series['label']}"] == series["values"][centre]
    assert list(table.columns[:7]) == ["folder", "job", "kind", "w_um", "gap", "stopped", "elapsed_s"]


# A YAML job whose FDTD monitor's name, a quoted text of several lines, holds
# lines that look like the job's name and parameters.
DECOY = """name: good
task:
  kind: fdtd
  stack: soi_220
  wavelength_um: 1.55
  layer: Si
  x_um: [0, 3]
  y_um:
    [-1.5, 1.5]
  step_nm: 100
  pml_cells: 8
  parameters:
    w: 500 nm
  stop: {until: time, time_um: 140}
  rect:
  - layer: Si
    center_um: [1.5, 0]
    size: [6 um, w]
  source:
  - {type: dipole, position_um: [1, 0], component: Hz}
  monitor:
  - type: field
    name: "decoy
name: NAME
task:
  parameters:
    w: 300 nm
"
"""


@pytest.mark.parametrize("decoy", ["../../escaped", "/ABSOLUTE/outside"])
def test_a_yaml_sweep_reads_the_job_and_writes_only_inside_its_jobs_dir(tmp_path, decoy, capsys, monkeypatch):
    from tavrinel import cli

    text = DECOY.replace("NAME", decoy.replace("/ABSOLUTE", str(tmp_path)))
    tavrinel.check_job(None, text, "yaml")
    # The text is YAML although a line starts with '[', and the sweep's jobs
    # carry the values their names say.
    yaml = YAML(typ="safe", pure=True)
    assert tavrinel.many._job_args(text) == (None, text, "yaml")  # as run_jobs([text]) reads it
    jobs = tavrinel.sweep(text, w=["300 nm", "400 nm", "500 nm"])
    assert [(j.name, j.format) for j in jobs] == [(f"good-w-{w}nm", "yaml") for w in (300, 400, 500)]
    assert [yaml.load(j)["task"]["parameters"]["w"] for j in jobs] == ["300 nm", "400 nm", "500 nm"]
    assert all(yaml.load(j)["task"]["monitor"] == yaml.load(text)["task"]["monitor"] for j in jobs)

    here = tmp_path / "a" / "b"
    here.mkdir(parents=True)
    (here / "job.yaml").write_text(text)
    monkeypatch.chdir(here)
    assert cli.main(["sweep", "job.yaml", "--set", "w=400nm,500nm", "--jobs-dir", "jobs"]) == 0
    written = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.is_file())
    assert written == ["a/b/job.yaml", "a/b/jobs/good-w-400nm.yaml", "a/b/jobs/good-w-500nm.yaml"]
    assert capsys.readouterr().out.split() == ["jobs/good-w-400nm.yaml", "jobs/good-w-500nm.yaml"]
    assert yaml.load(here / "jobs/good-w-500nm.yaml")["task"]["parameters"]["w"] == "500nm"


@pytest.mark.parametrize("name", [".strip", ".", "strip..2"])
def test_a_sweep_of_a_job_whose_name_is_no_plain_file_name_is_refused(name):
    job = STRIP.replace('name = "strip"', f'name = "{name}"')
    tavrinel.check_job(None, job, "toml")
    with pytest.raises(errors.InvalidValue, match="a swept job's name names a file"):
        tavrinel.sweep(job, w=["450 nm"])


def test_sweep_edits_parameters_wherever_the_format_puts_them():
    inline = STRIP.replace('[task.parameters]\nw = "500 nm"   # the strip\'s width\ngap = 2\n',
                           'parameters = { w = "500 nm", gap = 2 }\n')
    dotted = STRIP.replace('[task.parameters]\nw = "500 nm"   # the strip\'s width\ngap = 2\n',
                           'parameters.w = "500 nm"\nparameters.gap = 2\n')
    for job in (inline, dotted):
        tavrinel.check_job(None, job, "toml")
        (swept,) = tavrinel.sweep(job, w=["450 nm"])
        want = tomllib.loads(job)
        want["name"], want["task"]["parameters"]["w"] = "strip-w-450nm", "450 nm"
        assert tomllib.loads(swept) == want


def test_command_runs_many_jobs_and_a_sweep(tmp_path):
    job = tmp_path / "strip.toml"
    job.write_text(STRIP)
    bad = tmp_path / "bad.toml"
    bad.write_text(STRIP.replace('stack = "soi_220"\n', ""))
    command = [sys.executable, "-m", "tavrinel"]

    def run(*args):
        return subprocess.run([*command, *args], cwd=tmp_path, capture_output=True, text=True, timeout=600)

    swept = run("sweep", "strip.toml", "--set", "w=0.4um,450,0.5um", "--workers", "2")
    assert swept.returncode == 0, swept.stderr
    header, *rows = swept.stdout.splitlines()
    assert header.split()[:5] == ["folder", "job", "kind", "w_um", "gap"]
    assert [row.split()[1] for row in rows] == ["strip-w-0.4um", "strip-w-450nm", "strip-w-0.5um"]
    # A plain number is in the parameter's unit.
    runs = {run.name: run for run in tavrinel.open_runs(tmp_path / "runs")}
    assert tomllib.loads(runs["strip-w-450nm"].job)["task"]["parameters"]["w"] == "450 nm"
    assert all(run.stopped is None for run in runs.values()) and len(runs) == 3

    # Many job files: each refusal on stderr, the table of the others, status 1.
    many = run("run", "strip.toml", "bad.toml", "--runs-dir", "more")
    assert many.returncode == 1 and "error: bad.toml: ParseError: can't read task: missing field `stack`" in many.stderr
    assert [row.split()[1] for row in many.stdout.splitlines()[1:]] == ["strip"]

    # The jobs written as files, run by nothing.
    written = run("sweep", "strip.toml", "--set", "w=400,500", "--set", "gap=1", "--jobs-dir", "jobs")
    assert written.returncode == 0 and written.stdout.split() == ["jobs/strip-w-400nm-gap-1.toml",
                                                                   "jobs/strip-w-500nm-gap-1.toml"]
    assert tomllib.loads((tmp_path / "jobs/strip-w-500nm-gap-1.toml").read_text())["task"]["parameters"] == {
        "w": "500 nm", "gap": 1}

    refused = run("sweep", "strip.toml", "--set", "width=1um")
    assert refused.returncode == 2 and "the job has no parameter 'width'; its parameters are: w, gap" in refused.stderr
