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
import re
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
from .job_texts import SweptJob, _format_of_path, _format_of_text, _job_args, _job_name, _parameters_of, sweep  # noqa: E402,F401


# ---------------------------------------------------------------- workers

# A worker of the default pool: SIGINT (a terminal's Ctrl-C reaches every
# process of the group) is ignored, since the caller stops the jobs itself.
# Every worker holds the reading end of one pipe whose only writing end the
# caller holds; the caller stops the jobs by closing it (or by ending). A
# thread of each worker, reading the pipe, then meets its end and sends the
# worker SIGUSR1, whose handler raises KeyboardInterrupt in the job that is
# running, which stops that job at its next check ("requested"). (A shared
# multiprocessing.Event would not do: setting one that a worker's thread
# waited on when the worker ended waits for ever.)
_stopping = False
_running = False


class _Stop:
    """The caller's side: `set()` stops every worker's job; idempotent."""

    def __init__(self, context):
        self.reader, self._writer = context.Pipe(duplex=False)

    def set(self):
        if self._writer is not None:
            self._writer.close()
            self._writer = None


def _on_stop(signum, frame):
    if _running:
        raise KeyboardInterrupt


def _watch(reader):
    global _stopping
    try:
        reader.recv_bytes()
    except (EOFError, OSError):
        pass
    _stopping = True
    os.kill(os.getpid(), signal.SIGUSR1)


def _start_worker(reader, counter, cores):
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGUSR1, _on_stop)
    with counter.get_lock():
        index = counter.value
        counter.value += 1
    # The native pool takes as many threads as the process may use cores:
    # each worker gets its own share, so side-by-side jobs don't
    # oversubscribe the machine. Set before the first native call.
    if cores and hasattr(os, "sched_setaffinity"):
        try:
            os.sched_setaffinity(0, cores[index % len(cores)])
        except OSError:
            pass
    threading.Thread(target=_watch, args=(reader,), daemon=True).start()


def _run_one(index, path, text, fmt, runs_dir, timeout_s):
    """Runs one job in a worker: ("done", folder, stopped), ("interrupted",
    folder or None) or ("skipped",) for a job reached after a stop; the
    job's error is raised. `index` keeps equal jobs apart as tasks."""
    global _running
    from . import run_job

    if _stopping:
        return ("skipped",)
    try:
        before = set(os.listdir(runs_dir))
    except OSError:
        before = set()
    _running = True
    try:
        if _stopping:
            return ("skipped",)
        result = run_job(path, text, fmt, runs_dir, timeout_s)
        _running = False
        return ("done", str(result["dir"]), result["stopped"])
    except KeyboardInterrupt as e:
        _running = False
        folder = getattr(e, "run_dir", None)
        if folder is None:
            # The stop can land just after run_job returned, before its
            # result was taken: the job's folder is then the new one that
            # holds its copy of the job.
            folder = _new_folder(runs_dir, path, text, before)
        return ("interrupted", None if folder is None else str(folder))
    finally:
        _running = False


def _new_folder(runs_dir, path, text, before: set):
    """The run folder made under runs_dir since its names were `before`
    holding a copy of this job, or None."""
    from .cli import new_run_folder

    try:
        job = pathlib.Path(path).read_bytes() if path is not None else text.encode()
        return new_run_folder(pathlib.Path(runs_dir), before, job)
    except OSError:
        return None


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


# ---------------------------------------------------------------- progress


class _Progress:
    def __init__(self, total: int, enabled: bool):
        self.total, self.enabled = total, enabled
        self.stream = sys.stderr
        self.live = enabled and getattr(self.stream, "isatty", lambda: False)()
        self.last = None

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


def _executor_of(executor):
    """A concurrent.futures executor for `executor`: a Dask client becomes
    its executor, with every task impure (two equal jobs both run)."""
    module = type(executor).__module__ or ""
    if module.startswith("distributed") and hasattr(executor, "get_executor"):
        return executor.get_executor(pure=False)
    if not isinstance(executor, concurrent.futures.Executor):
        raise TypeError("executor is a concurrent.futures.Executor or a dask.distributed.Client, got "
                        f"{type(executor).__name__}")
    return executor


class _CtrlC:
    """Ctrl-C while run_jobs runs: the first raises KeyboardInterrupt where
    the caller is, which starts the wind-down (stop the jobs, wait for them,
    gather the folders); later ones only count while the wind-down is sure
    to end (a local pool's jobs stop within about a second), and raise again
    with an executor, whose running jobs may go on for long: the caller then
    stops waiting for them. Installed on the main thread over Python's own
    handler only; a handler of the program's is left as it is."""

    def __init__(self, bounded: bool):
        self.came, self.bounded, self.old = False, bounded, None
        self.count = 0  # the Ctrl-Cs that came
        # Set while the pool shuts down: a KeyboardInterrupt inside a
        # thread's join() leaves that thread marked as ended while it runs,
        # and the pool would then leave its workers behind.
        self.quiet = False

    def __enter__(self):
        if (threading.current_thread() is threading.main_thread()
                and signal.getsignal(signal.SIGINT) is signal.default_int_handler):
            self.old = signal.signal(signal.SIGINT, self._on)
        return self

    def _on(self, signum, frame):
        self.came, self.count = True, self.count + 1
        if not self.quiet and (self.count == 1 or not self.bounded):
            raise KeyboardInterrupt

    def caught(self):
        """Counts a KeyboardInterrupt caught; Python's own handler (when this
        one is not installed) has not counted it."""
        if self.old is None:
            self.count += 1
        self.came = True

    def __exit__(self, *exc):
        if self.old is not None:
            signal.signal(signal.SIGINT, self.old)


def _halt(stop, futures):
    """Starts no more jobs and (on the local pool) stops the running ones."""
    if stop is not None:
        stop.set()
    for future in futures:
        future.cancel()


def _wait_all(futures, progress, slots, ctrl_c, stop=None):
    """Waits for every future, showing progress. On Ctrl-C, halts the jobs
    and waits on; a Ctrl-C that raises during the wind-down (an executor's)
    goes on to the caller."""
    pending = set(futures)
    while pending:
        try:
            _, pending = concurrent.futures.wait(pending, timeout=0.25,
                                                 return_when=concurrent.futures.FIRST_COMPLETED)
        except KeyboardInterrupt:
            ctrl_c.caught()
            if ctrl_c.count > 1:  # the second: stop waiting for an executor's jobs
                raise
            _halt(stop, futures)
        done = [f for f in futures if f.done() and not f.cancelled()]
        failed = sum(1 for f in done if f.exception() is not None or f.result()[0] != "done")
        # A pool marks as running the job it has queued for the next free
        # worker too: no more run than there are workers.
        running = min(sum(1 for f in futures if f.running()), slots)
        progress.show(len(done) - failed, failed, running)


def _outcome(future, own: bool):
    """A finished future's result tuple, its exception, or None (cancelled)."""
    if future.cancelled():
        return None
    error = future.exception()
    if error is not None and isinstance(error, concurrent.futures.process.BrokenProcessPool) and own:
        error.add_note("a worker of run_jobs' pool ended before it could run the job; in a script, "
                       "run_jobs is called under `if __name__ == \"__main__\":`, since each worker "
                       "imports the script again")
    return error if error is not None else future.result()


def _interrupted(futures) -> KeyboardInterrupt:
    """The KeyboardInterrupt of run_jobs, naming every folder written."""
    folders = []
    for future in futures:
        if future.done() and not future.cancelled() and future.exception() is None:
            result = future.result()
            if result[0] in ("done", "interrupted") and result[1] is not None:
                folders.append(pathlib.Path(result[1]))
    e = KeyboardInterrupt()
    e.run_dirs = folders
    left = not all(f.done() for f in futures)
    if folders:
        e.add_note("run_jobs() was interrupted; its run folders are " + ", ".join(map(str, folders)))
    else:
        e.add_note("run_jobs() was interrupted before " + ("any job ended" if left else "any job made a run folder"))
    if left:
        e.add_note("the jobs that had started on the executor go on until they end (give them timeout_s)")
    return e


def run_jobs(jobs: Iterable[Job], runs_dir: str | os.PathLike[str], *, executor: Any = None, workers: int | None = None, timeout_s: float | None = None, progress: bool = True) -> list[Run | BaseException]:
    """Runs many jobs side by side, each into its own folder under `runs_dir`.

    Returns one outcome per job, in the jobs' order: the `Run` of the job's
    folder (`open_run`), or the exception that refused or ended the job.
    Without an `executor`, a pool of `workers` processes started by "spawn"
    (by default one per usable core, at most one per job) runs them, each
    worker on its own share of the cores. Any `concurrent.futures.Executor`
    serves too, or a `dask.distributed.Client` (its workers must see
    `runs_dir`). Ctrl-C stops every running job of the default pool at its
    next check, starts no more and raises KeyboardInterrupt with `run_dirs`,
    every folder written; an executor's running jobs cannot be signalled and
    end at `timeout_s`.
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
    if not jobs:
        return []

    stop, own = None, executor is None
    if own:
        import multiprocessing

        cores = _usable_cores()
        count = workers if workers is not None else min(len(jobs), len(cores))
        spawn = multiprocessing.get_context("spawn")
        stop, counter = _Stop(spawn), spawn.Value("i", 0)
        pool = concurrent.futures.ProcessPoolExecutor(max_workers=count, mp_context=spawn,
                                                      initializer=_start_worker,
                                                      initargs=(stop.reader, counter, _split(cores, count)))
    else:
        pool = _executor_of(executor)

    futures = []
    with _CtrlC(bounded=own) as ctrl_c:
        try:
            try:
                # The pool starts its workers as jobs are submitted. A
                # terminal's Ctrl-C reaches every process of the group, and
                # one that came while a worker started, before it ignores
                # SIGINT, would end it and break the pool, which then kills
                # the other workers, jobs and all. So the workers start with
                # SIGINT blocked (a mask outlives exec), and here it waits
                # until they are started.
                mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT}) if own else None
                try:
                    for index, (path, text, fmt) in enumerate(calls):
                        futures.append(pool.submit(_run_one, index, path, text, fmt, runs_dir, timeout_s))
                finally:
                    if mask is not None:
                        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
            except KeyboardInterrupt:
                ctrl_c.caught()
                _halt(stop, futures)
            _wait_all(futures, bar, count if own else len(futures), ctrl_c, stop)
        except KeyboardInterrupt:
            # A Ctrl-C between the steps above, or a second one that gives up
            # waiting for an executor's jobs.
            if ctrl_c.count == 0:
                ctrl_c.caught()
            _halt(stop, futures)
            if own:
                _wait_all(futures, bar, count, ctrl_c, stop)
        finally:
            if own:
                ctrl_c.quiet = True
                while True:
                    try:
                        if ctrl_c.came:
                            stop.set()
                        pool.shutdown(wait=True, cancel_futures=True)
                        stop.set()
                        break
                    except KeyboardInterrupt:
                        ctrl_c.came = True
        if not ctrl_c.came:
            try:
                outcomes = [_outcome(future, own) for future in futures]
                done = sum(1 for o in outcomes if isinstance(o, tuple) and o[0] == "done")
                bar.show(done, len(outcomes) - done, 0, final=True)
                runs = [_open(o[1]) if isinstance(o, tuple) else o for o in outcomes]
            except KeyboardInterrupt:
                ctrl_c.came = True
    if ctrl_c.came:
        raise _interrupted(futures)
    return runs


# ---------------------------------------------------------------- reading back


def open_runs(runs_dir: str | os.PathLike[str]) -> list[Run]:
    """The `Run` of every run folder (a folder holding `events.jsonl`)
    directly under `runs_dir`, in the order of the folders' names."""
    root = pathlib.Path(os.fspath(runs_dir))
    if not root.is_dir():
        raise FileNotFoundError(f"{root}: no such folder of runs")
    return [_open(str(p.parent)) for p in sorted(root.glob("*/events.jsonl"))]


# Units a parameter's value may carry, as (multiplier, divisor) to the
# column's unit (the unit in the column's name): a division by 1000 gives
# 450 nm as 0.45 exactly as written, where a product by 1e-3 may not.
_LENGTHS = {"nm": (1, 1000), "um": (1, 1), "µm": (1, 1), "μm": (1, 1), "mm": (1000, 1), "m": (1_000_000, 1),
            "pm": (1, 1_000_000)}
_ANGLES = {"deg": (1, 1), "rad": (180.0, math.pi)}


def _number_with_unit(value):
    """(number, column suffix) of a parameter's value: a plain number has no
    suffix; a length is in µm ("_um"), an angle in degrees ("_deg"). None for
    what is neither (an expression of other parameters)."""
    if isinstance(value, bool):
        return None
    if isinstance(value, numbers.Real):
        return float(value), ""
    if not isinstance(value, str):
        return None
    text = value.strip().strip("\"'")
    try:
        return float(text), ""
    except ValueError:
        pass
    match = re.fullmatch(r"([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)\s*([A-Za-zµμ]+)", text)
    if match is None:
        return None
    number, unit = float(match.group(1)), match.group(2)
    for units, suffix in ((_LENGTHS, "_um"), (_ANGLES, "_deg")):
        if unit in units:
            times, over = units[unit]
            return number * times / over, suffix
    return None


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
    columns = {}
    for name, value in parameters.items():
        found = _number_with_unit(value)
        if found is None:
            columns[name] = math.nan
        else:
            columns[name + found[1]] = found[0]
    return columns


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
