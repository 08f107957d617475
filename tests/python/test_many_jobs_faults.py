"""Many jobs under faults: a worker killed, the caller killed, Ctrl-C on
executors that cannot be signalled, Ctrl-C again and again, a folder that
can't be read back, a relative runs folder on workers elsewhere, and the
file `stop` that ends one job from outside its process.

Every wait is for an event (a log that holds the solver's line, a process
gone), with a deadline far beyond what the event takes on a loaded machine.
"""

import ast
import concurrent.futures
import json
import multiprocessing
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
from job_fixtures import ENDLESS, STRUCTURE, SWEPT_STRIP

# An FDTD job that steps until it is stopped, and a small modes job.
QUICK = SWEPT_STRIP
DEADLINE = 300  # seconds: only a fault reaches it


def named(text, name):
    first = text.lstrip().splitlines()[0]
    assert first.startswith("name = ")
    return text.replace(first, f'name = "{name}"', 1)


def wait_for(what, alive=lambda: True):
    """Polls `what` until it answers truly (returning the answer); fails when
    `alive` stops answering truly first or at the deadline."""
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        got = what()
        if got:
            return got
        assert alive(), "the caller ended before the awaited event"
        time.sleep(0.02)
    raise AssertionError("the awaited event never came")


def stepping(runs, count):
    """The run folders under `runs` whose jobs are stepping (their log holds
    the solver's line), once there are `count`."""
    logs = [log for log in runs.glob("*/events.jsonl") if b'"type":"solver"' in log.read_bytes()] \
        if runs.exists() else []
    return sorted(log.parent for log in logs) if len(logs) >= count else None


def last_event(folder):
    lines = (pathlib.Path(folder) / "events.jsonl").read_bytes().split(b"\n")
    assert lines[-1] == b""  # the last line is whole
    return json.loads(lines[-2])


def holders(path):
    """The processes that hold `path` open."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
            if any(os.readlink(f"/proc/{pid}/fd/{fd}") == str(path) for fd in fds):
                found.append(int(pid))
        except OSError:
            continue
    return found


def descendants(root):
    """{pid: start time} of every process below `root`."""
    parents = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        parents[int(pid)] = (int(fields[1]), fields[19])
    found, frontier = {}, [root]
    while frontier:
        parent = frontier.pop()
        for pid, (ppid, start) in parents.items():
            if ppid == parent and pid not in found:
                found[pid] = start
                frontier.append(pid)
    return found


def alive(pid, start):
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    fields = stat[stat.rindex(")") + 2:].split()
    return fields[19] == start and fields[0] != "Z"


def in_thread(call):
    """Runs `call` in a thread; returns the thread and a dict that gets its
    result ("out") or exception ("error")."""
    box = {}

    def run():
        try:
            box["out"] = call()
        except BaseException as e:  # noqa: B036
            box["error"] = e

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, box


def test_a_dead_worker_fails_its_own_job_only(tmp_path):
    runs = tmp_path / "runs"
    jobs = [named(ENDLESS, "victim"), named(ENDLESS, "survivor"), named(QUICK, "after-1"), named(QUICK, "after-2")]
    thread, box = in_thread(lambda: tavrinel.run_jobs(jobs, runs, workers=2, progress=False))
    try:
        victim, survivor = sorted(wait_for(lambda: stepping(runs, 2), thread.is_alive),
                                  key=lambda f: not f.name.endswith("-victim"))
        # The kernel's OOM killer ends a process this way.
        os.kill(wait_for(lambda: holders(os.path.realpath(victim / "events.jsonl")))[0], signal.SIGKILL)
        (survivor / "stop").touch()
        thread.join(DEADLINE)
    finally:
        for folder in runs.iterdir():
            (folder / "stop").touch()
        thread.join(DEADLINE)
    assert "error" not in box, box.get("error")
    died, stopped, *after = box["out"]
    assert isinstance(died, concurrent.futures.process.BrokenProcessPool)
    assert "died (killed by signal 9, SIGKILL)" in str(died) and not getattr(died, "__notes__", [])
    # The other worker's job ran on to its stop, and the jobs left ran on a
    # new worker and the old one.
    assert stopped.dir == survivor and stopped.stopped == "requested" and last_event(survivor)["stopped"] == "requested"
    assert [(run.name, run.stopped) for run in after] == [("after-1", None), ("after-2", None)]
    assert len(list(runs.iterdir())) == 4


@pytest.mark.parametrize("workers", [None, 3])
def test_each_worker_has_its_share_of_the_cores(tmp_path, workers):
    cores = len(os.sched_getaffinity(0))
    count = workers or min(2, cores)
    # Each worker's share: the cores split as evenly as they go, one each
    # when there are more workers than cores.
    shares = [max(1, cores // count + (1 if i < cores % count else 0)) for i in range(count)]
    shares = shares[:2] if count > 1 else shares * 2  # one worker runs both jobs
    jobs = [named(STRUCTURE, f"share-{i}") for i in range(2)]
    runs = tavrinel.run_jobs(jobs, tmp_path, workers=workers, progress=False)
    threads = [json.loads((run.dir / "meta.json").read_text())["threads"] for run in runs]
    assert sorted(threads) == sorted(shares)


CALLER = """
import signal, sys, tavrinel
if __name__ == "__main__":
    jobs = [sys.argv[2].replace('name = "endless"', f'name = "endless-{n}"') for n in range(2)]
    tavrinel.run_jobs(jobs, sys.argv[1], workers=2, progress=False)
"""


@pytest.mark.parametrize("signum, whole_group", [(signal.SIGKILL, False), (signal.SIGHUP, False),
                                                 (signal.SIGTERM, True)])
def test_no_process_of_the_pool_outlives_its_caller(tmp_path, signum, whole_group):
    runs = tmp_path / "runs"
    proc = subprocess.Popen([sys.executable, "-c", CALLER, str(runs), ENDLESS], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, start_new_session=True)
    try:
        folders = wait_for(lambda: stepping(runs, 2), lambda: proc.poll() is None)
        pool = descendants(proc.pid)
        assert len(pool) >= 2
        if whole_group:
            os.killpg(proc.pid, signum)
        else:
            os.kill(proc.pid, signum)
        proc.wait(DEADLINE)
        wait_for(lambda: not any(alive(pid, start) for pid, start in pool.items()))
    finally:
        if proc.poll() is None:
            proc.kill()
        for pid, start in descendants(proc.pid).items():
            if alive(pid, start):
                os.kill(pid, signal.SIGKILL)
        proc.stderr.close()
    # Each running job stopped at its next check and wrote its end.
    assert [last_event(f)["stopped"] for f in folders] == ["requested", "requested"]


DASK_CALLER = """
import sys, tavrinel
from dask.distributed import Client, LocalCluster
if __name__ == "__main__":
    with LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None) as cluster, Client(cluster) as client:
        try:
            tavrinel.run_jobs([sys.argv[2]] * 2, sys.argv[1], executor=client, progress=False)
        except KeyboardInterrupt as e:
            print(sorted(str(d) for d in e.run_dirs))
            print(e.__notes__)
            sys.exit(3)
    print("returned")
"""

POOL_CALLER = """
import concurrent.futures, multiprocessing, sys, tavrinel
if __name__ == "__main__":
    jobs = [sys.argv[2].replace('name = "endless"', f'name = "endless-{n}"') for n in range(4)]
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        try:
            tavrinel.run_jobs(jobs, sys.argv[1], executor=pool, timeout_s=120, progress=False)
        except KeyboardInterrupt as e:
            print(sorted(str(d) for d in e.run_dirs))
            print(e.__notes__)
            sys.exit(3)
    print("returned")
"""

# A program with a SIGINT handler of its own, interrupted three times in a
# row: the handler sends the next Ctrl-C itself, so that it comes while
# run_jobs winds down. Only the first reaches the program's handler (status
# 100 + its calls otherwise).
HANDLER_CALLER = """
import os, signal, sys, tavrinel

calls = 0

def handler(signum, frame):
    global calls
    calls += 1
    if calls < 3:
        os.kill(os.getpid(), signal.SIGINT)
    raise KeyboardInterrupt

if __name__ == "__main__":
    signal.signal(signal.SIGINT, handler)
    jobs = [sys.argv[2].replace('name = "endless"', f'name = "endless-{n}"') for n in range(2)]
    try:
        tavrinel.run_jobs(jobs, sys.argv[1], workers=2, progress=False)
    except KeyboardInterrupt as e:
        print(sorted(str(d) for d in e.run_dirs))
        print(e.__notes__)
        sys.exit(3 if calls == 1 else 100 + calls)  # the later ones never reached the program
    print("returned")
"""


@pytest.mark.parametrize("caller", [
    pytest.param(DASK_CALLER, id="dask"),
    pytest.param(POOL_CALLER, id="process-pool-executor"),
    pytest.param(HANDLER_CALLER, id="own-handler-three-times"),
])
def test_ctrl_c_stops_every_job_and_names_every_folder(tmp_path, caller):
    if caller is DASK_CALLER:
        pytest.importorskip("distributed")
    runs = tmp_path / "runs"
    proc = subprocess.Popen([sys.executable, "-c", caller, str(runs), ENDLESS], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        wait_for(lambda: stepping(runs, 2), lambda: proc.poll() is None)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=DEADLINE)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 3, err
    folders = sorted(str(p) for p in runs.iterdir() if p.is_dir())
    # Two jobs ran (equal ones too, each in its own folder); no other job
    # started after the Ctrl-C.
    assert len(folders) == 2
    listed, notes = out.splitlines()
    [note] = ast.literal_eval(notes)
    prefix = "run_jobs() was interrupted; its run folders are "
    assert listed == str(folders)
    assert note.startswith(prefix) and sorted(note[len(prefix):].split(", ")) == folders
    assert [last_event(f)["stopped"] for f in folders] == ["requested", "requested"]


def test_an_unreadable_folder_is_its_jobs_outcome(tmp_path):
    runs = tmp_path / "runs"

    class Unshared(concurrent.futures.ThreadPoolExecutor):
        """Runs the jobs where the caller can't see the folder of "gone"."""

        def submit(self, fn, /, *args, **kwargs):
            def run():
                outcome = fn(*args, **kwargs)
                for folder in runs.glob("*-gone"):
                    shutil.rmtree(folder)
                return outcome
            return super().submit(run)

    jobs = [named(STRUCTURE, name) for name in ("first", "gone", "last")]
    with Unshared(1) as pool:
        first, gone, last = tavrinel.run_jobs(jobs, runs, executor=pool, progress=False)
    assert (first.name, last.name) == ("first", "last")
    assert isinstance(gone, FileNotFoundError) and "-gone" in str(gone) and str(runs) in str(gone)


def test_a_relative_runs_dir_is_the_callers(tmp_path, monkeypatch):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(tmp_path)
    spawn = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=spawn, initializer=os.chdir,
                                                initargs=(str(elsewhere),)) as pool:
        [run] = tavrinel.run_jobs([STRUCTURE], "runs", executor=pool, progress=False)
    assert run.name == "demo" and run.dir.parent == tmp_path / "runs"
    assert not any(elsewhere.iterdir())


def test_a_stop_file_in_its_folder_stops_a_job(tmp_path):
    thread, box = in_thread(lambda: tavrinel.run_job(None, ENDLESS, "toml", tmp_path, 120))
    [folder] = wait_for(lambda: stepping(tmp_path, 1), thread.is_alive)
    (folder / "stop").touch()
    thread.join(DEADLINE)
    assert "error" not in box, box.get("error")
    assert box["out"]["stopped"] == "requested" and last_event(folder)["stopped"] == "requested"
