"""Many jobs at once: a sweep of a job's parameters into many job texts,
running many jobs side by side (a local process pool or any executor, a Dask
client too), and one table of every run.

The jobs run through the native `run_job`, one job per call, each in a worker
of its own: the results are the same bits as the same jobs run one after the
other, since a job's results never depend on the number of threads it gets.
"""

from __future__ import annotations

import concurrent.futures
import concurrent.futures.process
import itertools
import json
import math
import numbers
import os
import pathlib
import shutil
import signal
import sys
import threading
import tomllib
from typing import TYPE_CHECKING

if TYPE_CHECKING:  # pragma: no cover
    from collections.abc import Iterable
    from typing import Any

    import pandas

    from .job_texts import Job
    from .results import Run

from . import errors

__all__ = ["sweep", "run_jobs", "open_runs", "runs_table"]

# ---------------------------------------------------------------- job input

# The job texts' formats, names and parameters, and sweep, live in job_texts.
from .job_texts import (SweptJob, _format_of_path, _format_of_text, _job_args, _job_name,  # noqa: E402,F401
                        _parameters_of, _parameter_number, sweep)


# ---------------------------------------------------------------- workers

# The default pool is run_jobs' own: one process per worker, started by
# `_BOOT` (never by re-importing the caller's script), each running one job
# at a time. A worker is handed a job through its command pipe and answers
# through its result pipe; the caller holds the only writing end of every
# command pipe, so the pipe's end (the caller closed it, or the caller is
# gone, whatever killed it) is the worker's signal to stop: its running job
# is stopped at its next check ("requested") and the worker leaves. SIGTERM
# and SIGHUP do the same, and so does the caller's death through the
# kernel's parent-death signal, set before anything else. Ctrl-C (SIGINT,
# which a terminal sends to every process of the group) is ignored: the
# caller stops the jobs itself. A worker that dies fails the job it ran, and
# the caller starts another in its place for the jobs left.
#
# The worker sets its CPU affinity before it imports the package: the native
# pool sizes itself once, as the package loads, by the cores it may use.
_BOOT = """\
import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_IGN)
signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
parent, cores, package, commands, results = sys.argv[1:6]
try:
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(1, int(signal.SIGTERM))  # PR_SET_PDEATHSIG
except (OSError, AttributeError):
    pass
if os.getppid() != int(parent):
    sys.exit(0)
if cores:
    try:
        os.sched_setaffinity(0, {int(c) for c in cores.split(",")})
    except OSError:
        pass
sys.path.insert(0, package)
from tavrinel.many import _serve
_serve(int(commands), int(results))
"""

_stopping = False
_running = False


def _on_stop(signum, frame):
    # Raises once, in the job that is running (run_job stops it and names
    # its folder); later signals only mark the stop.
    global _stopping, _running
    _stopping = True
    if _running:
        _running = False
        raise KeyboardInterrupt


def _call_run_job(path, text, fmt, runs_dir, timeout_s):
    """Runs one job: ("done", folder, stopped), ("interrupted", folder or
    None) or ("skipped",) for a job reached after a stop; the job's error is
    raised."""
    global _running
    from . import run_job

    got = []
    try:
        _running = True
        if _stopping:
            return ("skipped",)
        # The result goes into `got` from C (list.extend over map): a
        # KeyboardInterrupt that lands right after run_job returned, before
        # any line of Python runs, finds it there and the job counts as
        # done, in the folder run_job names.
        got.extend(map(run_job, (path,), (text,), (fmt,), (runs_dir,), (timeout_s,)))
    except KeyboardInterrupt as e:
        _running = False
        if not got:
            folder = getattr(e, "run_dir", None)
            return ("interrupted", None if folder is None else str(folder))
    finally:
        _running = False
    return ("done", str(got[0]["dir"]), got[0]["stopped"])


def _serve(commands_fd: int, results_fd: int):
    """A worker of the default pool: runs the jobs it is handed, one at a
    time, until its command pipe ends or it is told to stop."""
    import multiprocessing.connection
    import pickle
    import queue

    for signum in (signal.SIGUSR1, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _on_stop)
    commands = multiprocessing.connection.Connection(commands_fd, writable=False)
    results = multiprocessing.connection.Connection(results_fd, readable=False)
    jobs: queue.SimpleQueue[tuple[int, tuple[Any, ...]] | None] = queue.SimpleQueue()

    def read():
        try:
            while True:
                jobs.put(commands.recv())
        except (EOFError, OSError):
            pass
        jobs.put(None)
        os.kill(os.getpid(), signal.SIGUSR1)

    threading.Thread(target=read, daemon=True).start()
    try:
        results.send(("ready",))
        while not _stopping:
            try:
                job = jobs.get(timeout=0.2)
            except queue.Empty:
                continue
            if job is None or _stopping:
                break
            index, call = job
            try:
                outcome = _call_run_job(*call)
            except Exception as e:  # the job's own error is its outcome
                outcome = ("error", e)
            try:
                message = pickle.dumps((index, outcome))
            except Exception as e:
                message = pickle.dumps((index, ("error", RuntimeError(f"{outcome[1]!r} (it could not be pickled: "
                                                                      f"{e})"))))
            results.send_bytes(message)
    except OSError:
        pass  # the caller is gone


def _describe_end(returncode: int) -> str:
    if returncode < 0:
        try:
            return f"killed by signal {-returncode}, {signal.Signals(-returncode).name}"
        except ValueError:
            return f"killed by signal {-returncode}"
    return f"exit status {returncode}"


class _Worker:
    """The caller's side of one worker of the default pool."""

    def __init__(self, cores: set[int], cwd: str):
        import multiprocessing.connection
        import subprocess

        self.cores = cores
        package = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        commands_r, commands_w = os.pipe()
        results_r, results_w = os.pipe()
        # SIGINT blocked while the worker starts (the mask outlives exec),
        # until it ignores SIGINT: a Ctrl-C meanwhile must not end it.
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
        try:
            self.process = subprocess.Popen(
                [sys.executable, "-c", _BOOT, str(os.getpid()), ",".join(map(str, sorted(cores))), package,
                 str(commands_r), str(results_w)],
                pass_fds=(commands_r, results_w), stdin=subprocess.DEVNULL, cwd=cwd)
        except BaseException:
            os.close(commands_w)
            os.close(results_r)
            raise
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
            os.close(commands_r)
            os.close(results_w)
        self.commands = multiprocessing.connection.Connection(commands_w, readable=False)
        self.results = multiprocessing.connection.Connection(results_r, writable=False)
        self.job: int | None = None  # the index of the job it runs
        self.ready = False  # it has started (imported the package)

    def send(self, index: int, call):
        self.job = index
        try:
            self.commands.send((index, call))
        except OSError:
            pass  # it died: its result pipe says so

    def stop(self):
        """Stops its running job and lets it leave; idempotent."""
        if self.commands is not None:
            self.commands.close()
            self.commands = None

    def end(self) -> int:
        self.stop()
        self.results.close()
        return self.process.wait()


def _usable_cores() -> list[int]:
    try:
        return sorted(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return list(range(os.cpu_count() or 1))


def _split(cores: list[int], workers: int) -> list[set[int]]:
    """The cores split among the workers as evenly as they go; with more
    workers than cores, one core each, in turn."""
    if workers >= len(cores):
        return [{cores[i % len(cores)]} for i in range(workers)]
    size, extra = divmod(len(cores), workers)
    groups, start = [], 0
    for i in range(workers):
        end = start + size + (1 if i < extra else 0)
        groups.append(set(cores[start:end]))
        start = end
    return groups


# ---------------------------------------------------------------- any executor

# An executor's workers cannot be signalled, and may be on other machines:
# what reaches them is the runs folder they share with the caller. On Ctrl-C
# the caller writes a file of its own into `runs_dir` (its name carries a
# token of the call); a job that has not started yet sees it and does not
# start, and a running one's watcher sees it and writes `stop` into the job's
# run folder, which the job looks at about once a second.
#
# Nor do executors say which of their tasks run (Dask's futures are never
# "running"): each task, once it starts its job, puts a file named by its
# index into a folder of the call's own beside the marker (`<token>.running`)
# and takes it away when the job ends; the caller counts the files.


def _stop_marker(runs_dir: str) -> str:
    import uuid

    return os.path.join(runs_dir, f".run_jobs-{uuid.uuid4().hex}.stop")


def _running_folder(marker: str) -> str:
    """The folder of the files that say which of a call's tasks run."""
    return marker.removesuffix(".stop") + ".running"


def _count_running(marker: str) -> int:
    try:
        return len(os.listdir(_running_folder(marker)))
    except OSError:
        return 0


def _own_run_folders(runs_dir: str, before: set, job: bytes) -> set[str]:
    """The run folders made under runs_dir since its names were `before`
    whose events log this process is writing and whose copy of the job is
    `job`: the folder of the job run_job is running here (several only when
    equal jobs of one call run in threads of one process, all stopped
    together)."""
    root = os.path.realpath(runs_dir)
    found: set[str] = set()
    try:
        fds = os.listdir("/proc/self/fd")
    except OSError:
        return found
    for fd in fds:
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        folder = os.path.dirname(target)
        if (os.path.basename(target) != "events.jsonl" or os.path.dirname(folder) != root
                or os.path.basename(folder) in before):
            continue
        for name in ("job.toml", "job.json", "job.yaml"):
            try:
                if pathlib.Path(folder, name).read_bytes() == job:
                    found.add(folder)
            except OSError:
                pass
    return found


def _run_task(index, path, text, fmt, runs_dir, timeout_s, marker):
    """One job on an executor's worker: as `_call_run_job`, and stopped
    through the runs folder once `marker` appears. `index` keeps equal jobs
    apart as tasks."""
    if os.path.exists(marker):
        return ("skipped",)
    try:
        before = set(os.listdir(runs_dir))
    except OSError:
        before = set()
    ended = threading.Event()
    running = os.path.join(_running_folder(marker), str(index))
    try:
        os.makedirs(os.path.dirname(running), exist_ok=True)
        pathlib.Path(running).touch()
    except OSError:
        pass  # the caller then counts it as waiting

    def watch():
        stopped = set()
        while not ended.wait(0.25):
            if not os.path.exists(marker):
                continue
            try:
                job = pathlib.Path(path).read_bytes() if path is not None else text.encode()
            except OSError:
                return
            for folder in _own_run_folders(runs_dir, before, job) - stopped:
                try:
                    pathlib.Path(folder, "stop").touch()
                    stopped.add(folder)
                except OSError:
                    pass

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    try:
        return _call_run_job(path, text, fmt, runs_dir, timeout_s)
    finally:
        ended.set()
        try:
            os.unlink(running)
        except OSError:
            pass


# ---------------------------------------------------------------- progress


class _Progress:
    def __init__(self, total: int, enabled: bool):
        self.total, self.enabled = total, enabled
        self.stream = sys.stderr
        self.live = enabled and getattr(self.stream, "isatty", lambda: False)()
        self.last: str | None = None

    def show(self, done: int, failed: int, running: int, final: bool = False):
        if not self.enabled:
            return
        from .cli import _bar  # the command's bar

        line = (f"[{_bar((done + failed) / max(self.total, 1), 30)}] {done + failed}/{self.total} jobs: "
                f"{done} done, {failed} failed, {running} running")
        if line == self.last and not final:
            return
        if self.live:
            self.stream.write(("\n" if line == self.last else "\r" + line + "\n") if final else "\r" + line)
            self.last = line
            self.stream.flush()
        elif final:
            print(line, file=self.stream, flush=True)


# ---------------------------------------------------------------- run_jobs


def _open(folder: str):
    from . import open_run

    return open_run(folder)


def _is_dask(executor) -> bool:
    return (type(executor).__module__ or "").startswith("distributed")


def _executor_of(executor):
    """A concurrent.futures executor for `executor`: a Dask client becomes
    its executor, with every task impure (two equal jobs both run)."""
    if _is_dask(executor) and hasattr(executor, "get_executor"):
        return executor.get_executor(pure=False)
    if not isinstance(executor, concurrent.futures.Executor):
        raise TypeError("executor is a concurrent.futures.Executor or a dask.distributed.Client, got "
                        f"{type(executor).__name__}")
    return executor


class _CtrlC:
    """Ctrl-C while run_jobs runs. The handler only counts: the loop that
    waits for the jobs looks at the count between its steps, so that no
    exception lands in the middle of a step (a message half read from a
    worker, a folder half named). The first Ctrl-C goes to the program's
    own handler, if it has one, called from the loop: when it raises (or
    there is none) the jobs are stopped; later ones change nothing, but for
    an executor's jobs, which may be past reach, a second one stops the
    waiting. Installed on the main thread only, over Python's own handler
    or a program's; an ignored or default SIGINT is left as it is."""

    def __init__(self):
        self.count, self.seen, self.program, self.old, self.frame = 0, 0, None, None, None

    def __enter__(self):
        if threading.current_thread() is threading.main_thread():
            old = signal.getsignal(signal.SIGINT)
            if callable(old):
                self.program = None if old is signal.default_int_handler else old
                self.old = signal.signal(signal.SIGINT, self._on)
        return self

    def _on(self, signum, frame):
        self.count += 1
        if self.count == 1:
            self.frame = frame

    def first(self) -> bool:
        """Whether the first Ctrl-C has come since the last look and stops
        the jobs. A program's handler that raises something else than
        KeyboardInterrupt has it raised (after the jobs stop: see run_jobs)."""
        if self.count == 0 or self.seen > 0:
            return False
        self.seen = 1
        if self.program is not None:
            try:
                self.program(signal.SIGINT, self.frame)
            except KeyboardInterrupt:
                return True
            self.count = 0  # the program took it; the jobs go on
            self.seen = 0
            return False
        return True

    def __exit__(self, *exc):
        if self.old is not None:
            signal.signal(signal.SIGINT, self.old)


def _opened(outcome):
    """A job's outcome as run_jobs returns it: the Run of its folder, or the
    exception; a folder that cannot be read here is that job's exception."""
    if outcome[0] == "error":
        return outcome[1]
    folder = outcome[1]
    if folder is None:  # stopped (not by run_jobs) before it made a folder
        return RuntimeError("the job was stopped before it made a run folder")
    try:
        return _open(folder)
    except Exception as e:
        e.add_note(f"run_jobs: the job ran into the run folder {folder}, which can't be read back here")
        return e


def _interrupted(outcomes, left: int) -> KeyboardInterrupt:
    """The KeyboardInterrupt of run_jobs, naming every folder written."""
    folders = [pathlib.Path(o[1]) for o in outcomes
               if o is not None and o[0] in ("done", "interrupted") and o[1] is not None]
    e = KeyboardInterrupt()
    setattr(e, "run_dirs", folders)  # as run_job's own interruption names its folder
    if folders:
        e.add_note("run_jobs() was interrupted; its run folders are " + ", ".join(map(str, folders)))
    else:
        e.add_note("run_jobs() was interrupted before " + ("any job ended" if left else "any job made a run folder"))
    if left:
        e.add_note(f"run_jobs() stopped waiting for {left} job{'s' if left > 1 else ''} still running on the "
                   "executor: each was asked to stop (a file `stop` in its run folder) and ends at its next check "
                   "if its worker sees runs_dir, else at timeout_s")
    return e


def _counts(outcomes, workers_busy: int, progress):
    done = sum(1 for o in outcomes if o is not None and o[0] == "done")
    failed = sum(1 for o in outcomes if o is not None) - done
    progress.show(done, failed, workers_busy)


def _on_own_pool(calls, runs_dir, timeout_s, groups, progress, ctrl_c):
    """Runs the jobs on run_jobs' own pool. Returns (outcomes, runs,
    interrupted, error): each job's outcome tuple (None for a job not run),
    the Runs opened as the jobs ended, whether Ctrl-C stopped the jobs, and
    an exception that came meanwhile, to raise now that they all ended."""
    import collections
    import multiprocessing.connection

    n = len(calls)
    outcomes: list = [None] * n
    runs: list = [None] * n
    queue = collections.deque(range(n))
    workers: list = []
    stopping = interrupted = False
    error = None
    failed_starts = 0
    here = os.getcwd()

    def dispatch():
        for w in workers:
            if stopping:
                w.stop()
            elif w.job is None and w.commands is not None:
                if queue:
                    index = queue.popleft()
                    w.send(index, (*calls[index], runs_dir, timeout_s))
                else:
                    w.stop()

    def take(w, message):
        index, outcome = message
        w.job = None
        if outcome[0] != "skipped":
            outcomes[index] = outcome
        return index

    try:
        for group in groups[:n]:
            workers.append(_Worker(group, here))
        while workers:
            if not stopping and ctrl_c.first():
                stopping = interrupted = True
            dispatch()
            ready = multiprocessing.connection.wait([w.results for w in workers], timeout=0.25)
            ended = []
            for w in [w for w in workers if w.results in ready]:
                try:
                    message = w.results.recv()
                except (EOFError, OSError):
                    # The worker left: told to, or it died.
                    workers.remove(w)
                    told = w.commands is None
                    code = w.end()
                    if w.job is not None and not w.ready and not stopping:
                        queue.appendleft(w.job)  # it died starting, before it took the job
                        failed_starts += 1
                    elif w.job is not None:
                        outcomes[w.job] = ("error", concurrent.futures.process.BrokenProcessPool(
                            f"the worker process that ran this job died ({_describe_end(code)}); the job's run "
                            "folder, if it made one, keeps what it wrote; the other jobs went on"))
                    if stopping or not queue or (told and w.job is None):
                        continue
                    if failed_starts > len(groups):
                        for index in queue:
                            outcomes[index] = ("error", concurrent.futures.process.BrokenProcessPool(
                                f"the worker processes of run_jobs could not start ({_describe_end(code)}; their "
                                "messages are on stderr)"))
                        queue.clear()
                    else:
                        workers.append(_Worker(w.cores, here))
                    continue
                if message == ("ready",):
                    w.ready = True
                else:
                    ended.append(take(w, message))
            dispatch()
            if not stopping:
                for index in ended:
                    if outcomes[index] is not None:
                        runs[index] = _opened(outcomes[index])
            _counts(outcomes, sum(1 for w in workers if w.job is not None), progress)
    except BaseException as e:  # noqa: B036 (raised once the jobs have stopped)
        error = e
    finally:
        # Every worker told to stop and waited for: each leaves within about
        # a second, its job's outcome taken, and none is ever left behind.
        for w in workers:
            w.stop()
        for w in workers:
            try:
                while True:
                    message = w.results.recv()
                    if message != ("ready",):
                        take(w, message)
            except (EOFError, OSError):
                pass
            w.end()
    return outcomes, runs, interrupted, error


def _on_executor(pool, calls, runs_dir, timeout_s, progress, ctrl_c, cancel: bool):
    """Runs the jobs on an executor; returns as `_on_own_pool`, with the
    count of jobs left running when a second Ctrl-C stopped the waiting."""
    n = len(calls)
    outcomes: list = [None] * n
    runs: list = [None] * n
    marker = _stop_marker(runs_dir)
    had_runs_dir = os.path.isdir(runs_dir)
    interrupted = False
    futures = {}
    try:
        for index, call in enumerate(calls):
            futures[pool.submit(_run_task, index, *call, runs_dir, timeout_s, marker)] = index
        pending = set(futures)
        while pending:
            if not interrupted and ctrl_c.first():
                interrupted = True
                # The marker first: a job that its executor has handed to a
                # worker already (its future can't be cancelled) sees it.
                try:
                    os.makedirs(runs_dir, exist_ok=True)
                    with open(marker, "x"):
                        pass
                except OSError:
                    pass
                # Cancelled futures give no outcome: Dask's futures say they
                # are cancelled also when their tasks already run, so its
                # jobs are left to the marker.
                if cancel:
                    for future in pending:
                        future.cancel()
            if interrupted and ctrl_c.count > 1:
                break  # a second Ctrl-C: the caller stops waiting
            done, pending = concurrent.futures.wait(pending, timeout=0.25,
                                                    return_when=concurrent.futures.FIRST_COMPLETED)
            for future in done:
                index = futures[future]
                if future.cancelled():
                    continue
                error = future.exception()
                outcome = ("error", error) if error is not None else future.result()
                if outcome[0] != "skipped":
                    outcomes[index] = outcome
                if not interrupted and outcomes[index] is not None:
                    runs[index] = _opened(outcome)
            _counts(outcomes, _count_running(marker), progress)
        left = sum(1 for f in futures if not f.done())
        if left == 0 and interrupted:
            try:
                os.unlink(marker)
            except OSError:
                pass
        return outcomes, runs, interrupted, left
    finally:
        if not interrupted and any(not f.done() for f in futures):
            # Something else than Ctrl-C ends the call: no job left to start.
            for future in futures:
                future.cancel()
        shutil.rmtree(_running_folder(marker), ignore_errors=True)
        if not had_runs_dir:
            try:
                os.rmdir(runs_dir)  # made for the running files alone: no job made a folder
            except OSError:
                pass


def run_jobs(jobs: Iterable[Job], runs_dir: str | os.PathLike[str], *, executor: Any = None, workers: int | None = None, timeout_s: float | None = None, progress: bool = True) -> list[Run | BaseException]:
    """Runs many jobs side by side, each into its own folder under `runs_dir`.

    Returns one outcome per job, in the jobs' order: the `Run` of the job's
    folder (`open_run`), or the exception that refused or ended the job
    (a worker that died fails only its own job, with `BrokenProcessPool`
    saying so; a folder that can't be read back is its job's exception).
    Without an `executor`, a pool of `workers` processes (by default one per
    usable core, at most one per job) runs them, each worker on its own
    share of the cores. Any `concurrent.futures.Executor` serves too, or a
    `dask.distributed.Client` (its workers must see `runs_dir`). Ctrl-C stops
    every running job at its next check (on an executor through a file
    `stop` in the job's run folder), starts no more and raises
    KeyboardInterrupt with `run_dirs`, every folder written.
    """
    jobs = list(jobs)
    calls = [_job_args(job) for job in jobs]
    runs_dir = os.fspath(runs_dir)
    if workers is not None and (isinstance(workers, bool) or not isinstance(workers, int) or workers < 1):
        raise ValueError(f"workers is a count of at least 1, got {workers!r}")
    if timeout_s is not None and (isinstance(timeout_s, bool) or not isinstance(timeout_s, numbers.Real)
                                  or not math.isfinite(timeout_s) or timeout_s <= 0):
        raise ValueError(f"timeout_s is a positive number of seconds or None, got {timeout_s!r}")
    bar = _Progress(len(jobs), progress)
    if executor is not None:
        executor = _executor_of(executor)
    if not jobs:
        return []
    left = 0
    with _CtrlC() as ctrl_c:
        if executor is None:
            # The workers start in the caller's working folder of now: a
            # relative runs_dir names the same folder for all, and their
            # folders are named as run_job names them.
            cores = _usable_cores()
            count = workers if workers is not None else min(len(jobs), len(cores))
            outcomes, runs, interrupted, error = _on_own_pool(calls, runs_dir, timeout_s, _split(cores, count), bar,
                                                              ctrl_c)
            if error is not None:
                raise error
        else:
            # An executor's workers, in another folder or on another machine,
            # would read a relative path from where they are.
            if runs_dir:
                runs_dir = os.path.abspath(runs_dir)
            outcomes, runs, interrupted, left = _on_executor(executor, calls, runs_dir, timeout_s, bar, ctrl_c,
                                                             cancel=not _is_dask(executor))
    if interrupted:
        raise _interrupted(outcomes, left)
    for index, outcome in enumerate(outcomes):
        if runs[index] is None:
            runs[index] = _opened(outcome) if outcome is not None else concurrent.futures.process.BrokenProcessPool(
                "the job was not run")
    failed = sum(1 for run in runs if isinstance(run, BaseException))
    bar.show(len(runs) - failed, failed, 0, final=True)
    return runs


# ---------------------------------------------------------------- reading back


def open_runs(runs_dir: str | os.PathLike[str]) -> list[Run]:
    """The `Run` of every run folder (a folder holding `events.jsonl`)
    directly under `runs_dir`, in the order of the folders' names."""
    root = pathlib.Path(os.fspath(runs_dir))
    if not root.is_dir():
        raise FileNotFoundError(f"{root}: no such folder of runs")
    return [_open(str(p.parent)) for p in sorted(root.glob("*/events.jsonl"))]


def _parameter_columns(job: str | None) -> dict:
    """{column: number} of the parameters of a run's job copy: `w = "400 nm"`
    is ``{"w_um": 0.4}``, `gap = 2` is ``{"gap": 2.0}``; a parameter given as
    an expression of others is NaN under its own name."""
    if not job:
        return {}
    try:
        parameters = _parameters_of(job, _format_of_text(job))
    except (ValueError, tomllib.TOMLDecodeError, AttributeError, TypeError):
        return {}
    return dict(_parameter_number(name, value) for name, value in parameters.items())


def _number(value) -> float:
    """A number of the log, null as NaN."""
    return math.nan if value is None else float(value)


def _headline(run) -> dict:
    """The headline results of one run, by its kind, read from the events of
    the kinds that hold them (not every event of a long log)."""
    from .results import _array, _pair

    row = {}
    if run.kind == "modes":
        for i, e in enumerate(run._of("mode"), 1):
            row[f"n_eff {i}"] = complex(*_pair(e["effective_index"]))
    elif run.kind == "fdfd":
        points = run._of("s_parameters")
        if points:
            centre = points[(len(points) - 1) // 2]
            row["wavelength_um"] = _number(centre["wavelength_um"])
            for i, s_row in enumerate(centre["s"], 1):
                for j, s in enumerate(s_row, 1):
                    re_, im = _pair(s)
                    row[f"|S{i}{j}|^2"] = re_ * re_ + im * im
    elif run.kind == "fdtd":
        for e in run._of("fdtd_resonances"):
            for k, r in enumerate(e["resonances"], 1):
                row[f"{e['monitor']} resonance {k} wavelength_um"] = _number(r["wavelength_um"])
                row[f"{e['monitor']} resonance {k} Q"] = _number(r["q"])
        for e in run._of("fdtd_spectrum"):
            if not e.get("last"):
                continue
            wavelengths = _array(e["wavelengths_um"])
            if not wavelengths.size:
                continue
            centre = (len(wavelengths) - 1) // 2
            row.setdefault("wavelength_um", float(wavelengths[centre]))
            for series in e["series"]:
                row[f"{e['monitor']} {series['label']}"] = float(_array(series["values"])[centre])
    return row


def _table_rows(runs) -> list[dict]:
    rows = []
    for run in runs:
        row = {"folder": str(run.dir), "job": run.name, "kind": run.kind}
        row.update(_parameter_columns(run.job))
        row["stopped"] = "completed" if run.stopped is None else run.stopped  # the command's words
        row["elapsed_s"] = _number(run.seconds)
        row.update(_headline(run))
        rows.append(row)
    return rows


def _real_where_lossless(column):
    """A complex column as its real parts when every imaginary part is zero
    within round-off (|im| ≤ 1e-12 |z|); else as it is."""
    import numpy as np

    values = column.to_numpy()
    if not len(values) or not all(isinstance(v, complex) or (isinstance(v, float) and v != v) for v in values):
        return column
    z = np.array(values, dtype=np.complex128)
    known = ~np.isnan(z)
    if known.any() and np.all(np.abs(z.imag[known]) <= 1e-12 * np.abs(z[known])):
        return column.map(lambda v: v.real if isinstance(v, complex) else v).astype(np.float64)
    return column.astype(np.complex128)


def runs_table(runs: Iterable[Run]) -> pandas.DataFrame:
    """One row per run, as a pandas `DataFrame`.

    Columns: `folder`, `job` (its name), `kind`; one numeric column per
    parameter of the job's `[task.parameters]` (read from the run folder's
    copy of the job), named with its unit (``"400 nm"`` is 0.4 under
    ``w_um``, an angle is in degrees under ``<name>_deg``, a plain number
    keeps its name; an expression of other parameters is NaN); `stopped`
    (``"completed"``, ``"requested"``, ``"timeout"`` or ``"unfinished"``, as
    the command says); `elapsed_s` (the run's seconds); then the headline
    results of its kind: a modes job's n_eff of each mode (``n_eff 1``, …:
    real where every imaginary part is zero within round-off, else complex);
    an FDFD job's ``|S_ij|^2`` at its centre wavelength (`wavelength_um`); an
    FDTD job's resonances (wavelength and Q) and final spectra at its centre
    wavelength. A null of the log, or a result a run does not have, is NaN.
    """
    import pandas

    table = pandas.DataFrame(_table_rows(runs))
    for name in table.columns:
        if name.startswith("n_eff "):
            table[name] = _real_where_lossless(table[name])
    return table
