"""The command's many-jobs side: `tavrinel run JOB... --workers N` and
`tavrinel sweep JOB --set w=0.4um,0.45um`, which run their jobs with
`run_jobs` and print one table of the runs at the end."""

from __future__ import annotations

import math
import os
import pathlib
import sys
from collections.abc import Sequence
from typing import Any, TextIO

from . import errors
from .job_texts import _plain_file_name
from .many import _table_rows, run_jobs, sweep


def _number_or_text(text: str):
    """A value of --set: a plain number (then in the parameter's unit) or an
    expression with units."""
    try:
        number = float(text)
    except ValueError:
        return text
    return int(number) if number.is_integer() and "." not in text and "e" not in text.lower() else number


def parse_sets(sets: list[str]) -> dict:
    """{parameter: [values]} of the --set options `name=v1,v2,...`."""
    values = {}
    for item in sets:
        name, sep, listed = item.partition("=")
        name = name.strip()
        if not sep or not name:
            raise ValueError(f"--set {item!r}: give a parameter and its values, as w=0.4um,0.45um")
        if name in values:
            raise ValueError(f"--set {name} is given twice")
        values[name] = [_number_or_text(v.strip()) for v in listed.split(",")] if listed.strip() else []
    return values


def _cell(value) -> str:
    if value is None:
        return "-"
    if isinstance(value, complex):
        # An imaginary part at rounding's level is shown as none.
        small = abs(value.imag) <= 1e-12 * abs(value.real)
        return f"{value.real:.6g}" if small else f"{value.real:.6g}{value.imag:+.3g}j"
    if isinstance(value, float):
        return "nan" if math.isnan(value) else f"{value:.6g}"
    return str(value)


def print_table(rows: list[dict[str, Any]], out: TextIO | None = None) -> None:
    """The rows as aligned columns, the folder by its name."""
    out = out or sys.stdout
    if not rows:
        print("no runs", file=out)
        return
    columns = list(dict.fromkeys(key for row in rows for key in row))
    def shown(row: dict[str, Any], c: str) -> str:
        if c == "folder" and row.get(c):
            return pathlib.PurePath(row[c]).name
        if c == "stopped" and c in row and row[c] is None:
            return "completed"
        return _cell(row.get(c))

    cells = [[shown(row, c) for c in columns] for row in rows]
    widths = [max(len(c), *(len(r[i]) for r in cells)) for i, c in enumerate(columns)]
    print("  ".join(c.ljust(w) for c, w in zip(columns, widths)).rstrip(), file=out)
    for r in cells:
        print("  ".join(v.ljust(w) for v, w in zip(r, widths)).rstrip(), file=out)


def run_many(jobs: list[Any], runs_dir: str | os.PathLike[str], workers: int | None, timeout_s: float | None,
             labels: Sequence[str] | None = None) -> int:
    """Runs the jobs side by side, prints every refusal on stderr and the
    table of the runs on stdout; the exit status: 0 when every job ran,
    1 when one failed, 130 after Ctrl-C (naming every folder written)."""
    labels = labels or [str(job) for job in jobs]
    try:
        outcomes = run_jobs(jobs, runs_dir, workers=workers, timeout_s=timeout_s, progress=True)
    except KeyboardInterrupt as e:
        print("interrupted (Ctrl-C): the running jobs stopped; their folders keep what they wrote:",
              file=sys.stderr)
        for folder in getattr(e, "run_dirs", []):
            print(f"  {folder}", file=sys.stderr)
        return 130
    runs = [o for o in outcomes if not isinstance(o, BaseException)]
    failed = [(label, o) for label, o in zip(labels, outcomes) if isinstance(o, BaseException)]
    for label, error in failed:
        kind = type(error).__name__
        print(f"error: {label}: {kind}: {error}", file=sys.stderr)
    print_table(_table_rows(runs))
    return 1 if failed else 0


def sweep_main(job: str, sets: list[str], runs_dir: str | os.PathLike[str], workers: int | None,
               timeout_s: float | None, jobs_dir: str | os.PathLike[str] | None = None) -> int:
    """`tavrinel sweep`: makes the sweep's jobs, then writes them into
    jobs_dir (one file each, named after the job) or runs them."""
    try:
        texts = sweep(job, **parse_sets(sets))
    except (ValueError, errors.Error, OSError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 2
    if jobs_dir is not None:
        return write_jobs(texts, pathlib.Path(jobs_dir))
    return run_many(texts, runs_dir, workers, timeout_s, [t.name for t in texts])


def write_jobs(jobs: list, folder: pathlib.Path) -> int:
    """Writes each job into `folder` as the file named after it, with its
    format's extension, and prints its path. A job whose name is not a
    plain file name is refused before anything is written, and a file is
    written only inside the folder (never through a link)."""
    for job in jobs:
        if not _plain_file_name(job.name):
            print(f"error: the job name {job.name!r} is not a file name of its own", file=sys.stderr)
            return 2
    try:
        folder.mkdir(parents=True, exist_ok=True)
        inside = folder.resolve()
        for job in jobs:
            path = folder / f"{job.name}.{job.format}"
            if path.resolve().parent != inside:
                print(f"error: {path}: not a file of the folder {folder}", file=sys.stderr)
                return 2
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | getattr(os, "O_NOFOLLOW", 0), 0o666)
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                f.write(job)
            print(path)
    except OSError as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    return 0
