"""Job texts: the format of a job text, its name and parameters as its
format's own reader gives them, and `sweep`, which edits a job through that
reader (never by matching lines) into one job per combination of values.

TOML is edited with tomlkit and YAML with ruamel.yaml, both of which keep
what they don't change (comments, order, layout) as it was; JSON is written
anew. Every edited text is read back by the format's reader and must be the
job it was but for its name and the swept parameters, which must hold the
values its name says.
"""

from __future__ import annotations

import copy
import decimal
import io
import itertools
import json
import math
import numbers
import os
import pathlib
import re
import tomllib
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, Union

from . import errors

if TYPE_CHECKING:  # pragma: no cover
    # A job as `sweep` and `run_jobs` take it: a job file's path, a job text or the job as a dict.
    Job = Union[str, os.PathLike[str], dict[str, Any]]

__all__ = ["sweep", "SweptJob"]


# ---------------------------------------------------------------- readers


def _yaml(kind: str):
    from ruamel.yaml import YAML

    yaml = YAML(typ=kind, pure=True)
    if kind == "rt":
        yaml.preserve_quotes = True
        yaml.width = 1 << 20  # never folds a long line
    return yaml


def _read(text: str, fmt: str):
    """The document of a job text read by its format's reader (plain dicts,
    lists and scalars); raises ValueError when it does not read."""
    if fmt == "json":
        return json.loads(text)
    if fmt == "toml":
        return tomllib.loads(text)
    from ruamel.yaml import YAMLError

    try:
        return _yaml("safe").load(text)
    except YAMLError as e:
        raise ValueError(str(e)) from None


def _format_of_path(path) -> str:
    # The extension chooses, as it does for the native reader.
    suffix = pathlib.PurePath(os.fspath(path)).suffix.lower()
    return {".json": "json", ".yaml": "yaml", ".yml": "yaml"}.get(suffix, "toml")


def _format_of_text(text: str) -> str:
    """The format of a job text given without one: the format whose reader
    reads it as a document of tables (JSON, then TOML, then YAML: a JSON
    object is also YAML). A text that none of them reads is refused by the
    reader it was most likely written for: TOML when it has a `key = ` or a
    `[table]` line and no `key:` line, YAML otherwise."""
    for fmt in ("json", "toml", "yaml"):
        if fmt == "json" and not text.lstrip().startswith("{"):
            continue
        try:
            if isinstance(_read(text, fmt), dict):
                return fmt
        except (ValueError, RecursionError):
            pass
    if text.lstrip().startswith("{"):
        return "json"
    looks_toml = re.search(r"^\s*(\[[^\]]*\]\s*$|[\w\"'.-]+\s*=)", text, re.MULTILINE)
    looks_yaml = re.search(r"^\s*[\w\"'.-]+\s*:(\s|$)", text, re.MULTILINE)
    return "toml" if looks_toml and not looks_yaml else "yaml"


def _job_args(job):
    """(path, text, format) for run_job: a path-like or a one-line string
    that is not a JSON object is a path, any other string a job text (a
    `SweptJob` in the format it was made in), a dict the job itself."""
    if isinstance(job, dict):
        return None, json.dumps(job), "json"
    if isinstance(job, os.PathLike):
        return os.fspath(job), None, _format_of_path(job)
    if isinstance(job, SweptJob):
        return None, str(job), job.format
    if isinstance(job, str):
        if "\n" in job or job.lstrip().startswith("{"):
            return None, job, _format_of_text(job)
        return job, None, _format_of_path(job)
    raise TypeError(f"a job is a path, a job text (str) or a dict, got {type(job).__name__}")


def _parameters_of(text: str, fmt: str) -> dict:
    """{parameter: its value in the job} of the job's [task.parameters], as
    the format's reader gives them."""
    doc = _read(text, fmt)
    task = doc.get("task") if isinstance(doc, dict) else None
    parameters = task.get("parameters") if isinstance(task, dict) else None
    return dict(parameters) if isinstance(parameters, dict) else {}


def _job_name(text: str, fmt: str) -> str:
    doc = _read(text, fmt)
    name = doc.get("name") if isinstance(doc, dict) else None
    return name if isinstance(name, str) else "job"


# ---------------------------------------------------------------- sweep


# A sweep makes at most this many jobs, of at most this many bytes in all.
MAX_SWEEP_JOBS = 100_000
MAX_SWEEP_BYTES = 256 << 20


def _refuse(reason: str):
    return errors.InvalidValue(f"invalid sweep: {reason}", what="sweep", reason=reason)


class SweptJob(str):
    """A job text that `sweep` made: the text itself (a `str`, which every
    function taking a job text takes), with `name` (the job's name, which
    says its values), `format` (``"toml"``, ``"json"`` or ``"yaml"``) and
    `values`: {key: float}, one per swept parameter, keyed and valued as
    `runs_table` gives the parameter's column once the job has run: a length in µm under ``<name>_um``
    (``{"w_um": 0.45}`` for ``w = "450 nm"``), an angle in degrees under
    ``<name>_deg``, a plain number under the parameter's name, and NaN under
    the name for a value given as an expression other than a number with its
    unit."""

    name: str
    format: str  # type: ignore[assignment]  # the instance's own, over str.format
    values: dict[str, float]

    def __new__(cls, text: str, name: str, format: str, values: dict[str, float]) -> SweptJob:
        self = super().__new__(cls, text)
        self.name, self.format, self.values = name, format, dict(values)
        return self

    def __reduce__(self) -> tuple[Any, ...]:
        return (SweptJob, (str(self), self.name, self.format, self.values))

    def __repr__(self) -> str:
        return f"SweptJob({self.name!r}, {self.format}, {self.values})"


def _edit_toml(text: str, name: str, values: dict) -> str:
    import tomlkit

    doc = tomlkit.parse(text)
    doc["name"] = name
    for key, value in values.items():
        doc["task"]["parameters"][key] = value
    return tomlkit.dumps(doc)


def _edit_yaml(text: str, name: str, values: dict) -> str:
    yaml = _yaml("rt")
    doc = yaml.load(text)
    doc["name"] = name
    for key, value in values.items():
        doc["task"]["parameters"][key] = value
    out = io.StringIO()
    yaml.dump(doc, out)
    return out.getvalue()


def _edit_json(text: str, name: str, values: dict) -> str:
    doc = json.loads(text)
    doc["name"] = name
    for key, value in values.items():
        doc["task"]["parameters"][key] = value
    return json.dumps(doc, indent=2, ensure_ascii=False) + "\n"


_EDIT = {"toml": _edit_toml, "json": _edit_json, "yaml": _edit_yaml}


def _edited(text: str, doc, fmt: str, name: str, changes: dict) -> str:
    """The job with its name and the swept parameters changed, read back:
    refused unless it is the same job with exactly these changes."""
    try:
        edited = _EDIT[fmt](text, name, changes)
        want = copy.deepcopy(doc)
        want["name"] = name
        want["task"]["parameters"].update(changes)
        if _same(_read(edited, fmt), want):
            return edited
    except (ValueError, TypeError, KeyError, RecursionError):
        pass
    raise _refuse(f"the job {name!r} could not be written with its values: the {fmt.upper()} text of the job "
                  "reads back otherwise")


def _same(a, b) -> bool:
    """Whether two documents are equal, NaN equal to NaN."""
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(_same(a[k], b[k]) for k in a)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and isinstance(b, float) and a != a and b != b:
        return True
    return type(a) is type(b) and a == b or (isinstance(a, numbers.Real) and isinstance(b, numbers.Real)
                                              and not isinstance(a, bool) and not isinstance(b, bool) and a == b)


def _plain_file_name(name: str) -> bool:
    """Whether a job's name can name a file of its own in a folder: no
    separator, no `..`, no leading dot."""
    return (bool(name) and not name.startswith(".") and ".." not in name
            and not any(c in name for c in "/\\\0"))


# Units a parameter's value may carry, as (multiplier, divisor) to the unit
# of its key: lengths in µm (``_um``), angles in degrees (``_deg``). Lengths
# are divided in decimal, exactly: 450 nm is 0.45 as written, where a product
# by 1e-3 may not be.
_LENGTHS = {"nm": (1, 1000), "um": (1, 1), "µm": (1, 1), "μm": (1, 1), "mm": (1000, 1), "m": (1_000_000, 1),
            "pm": (1, 1_000_000)}
_ANGLES = {"deg": (1, 1), "rad": (180, math.pi)}
_NUMBER_UNIT = re.compile(r"([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)\s*([A-Za-zµμ]+)")


def _parameter_number(name: str, value: Any) -> tuple[str, float]:
    """(key, number) of a parameter of a job's `[task.parameters]` as the
    job writes it, the one reading of `SweptJob.values` and `runs_table`'s
    columns: a plain number keeps the parameter's name (``gap = 2`` is
    ``("gap", 2.0)``), a length is in µm under ``<name>_um`` (``w = "450
    nm"`` is ``("w_um", 0.45)``), an angle in degrees under ``<name>_deg``;
    anything else (an expression of other parameters) is NaN under the
    name."""
    if isinstance(value, bool):
        return name, math.nan
    if isinstance(value, numbers.Real):
        return name, float(value)
    if not isinstance(value, str):
        return name, math.nan
    text = value.strip().strip("\"'")
    try:
        return name, float(text)
    except ValueError:
        pass
    match = _NUMBER_UNIT.fullmatch(text)
    if match is not None:
        unit = match.group(2)
        if unit in _LENGTHS:
            times, over = _LENGTHS[unit]
            return f"{name}_um", float(decimal.Decimal(match.group(1)) * times / over)
        if unit in _ANGLES:
            degrees, per = _ANGLES[unit]
            return f"{name}_deg", float(match.group(1)) * degrees / per
    return name, math.nan


def _unit_of(original) -> str | None:
    """The unit of a parameter written as a number with a unit ("500 nm")."""
    if isinstance(original, str):
        match = _NUMBER_UNIT.fullmatch(original.strip().strip("\"'"))
        return match.group(2) if match and (match.group(2) in _LENGTHS or match.group(2) in _ANGLES) else None
    return None


def _shown(value) -> str:
    text = repr(value)
    return text if len(text) <= 40 else text[:20] + "…" + text[-8:]


def _sweep_value(parameter: str, value, original, fmt: str):
    """The value that goes into the job for one value of a sweep's list, and
    its text in the job's name."""
    if isinstance(value, bool) or not isinstance(value, (str, numbers.Real)):
        raise _refuse(f"{parameter} = {_shown(value)}: a value is an expression with units (\"450 nm\") or a number")
    if isinstance(value, str):
        if not value.strip():
            raise _refuse(f"{parameter} = {value!r}: the value is empty")
        return value.strip(), value
    try:
        number = value if isinstance(value, numbers.Integral) else float(value)
        finite = math.isfinite(number)
    except OverflowError:
        finite = False
    if not finite:
        raise _refuse(f"{parameter} = {_shown(value)}: a value must be finite (a double)")
    whole = isinstance(number, numbers.Integral) or (number.is_integer() and abs(number) < 1e15)
    number_text = str(int(number)) if whole else repr(number)
    unit = _unit_of(original)
    plain = isinstance(original, numbers.Real) and not isinstance(original, bool)
    if unit is not None:
        return f"{number_text} {unit}", f"{number_text}{unit}"
    if plain:
        return number, number_text
    raise _refuse(f"{parameter} = {_shown(value)}: the job gives {parameter} as {original!r}, so its values need "
                  f"their units (\"450 nm\")")


def _name_part(text) -> str:
    # A job name holds letters, digits, '-', '_' and '.': blanks go, µ is u,
    # anything else becomes '_'.
    text = str(text).replace("µ", "u").replace("μ", "u")
    text = re.sub(r"\s+", "", text)
    return re.sub(r"[^A-Za-z0-9._-]", "_", text) or "_"


def sweep(job: Job, /, **values: Sequence[str | float]) -> list[SweptJob]:
    """One job text per combination of the given parameters' values.

    `job` is a job file's path or a job text (TOML, JSON or YAML). Each
    keyword names a parameter of the job's `[task.parameters]` and gives its
    list of values: expressions with units (``"450 nm"``) or numbers in the
    unit the job gives the parameter in. The texts come in the order of the
    combinations (the last keyword's values change fastest), in the job's
    format, each with its own name that says its values
    (``strip-w-450nm``); each is a `SweptJob`, a `str` that also carries its
    `name`, `format` and swept `values` as numbers. Nothing runs: every value
    is checked by the dry run of `check_job`, and a value that does not read
    is refused, naming it.
    """
    from . import check_job

    path, text, fmt = _job_args(job)
    check_job(path, text, fmt)  # the job itself first: its own faults are not the sweep's
    if path is not None:
        text = pathlib.Path(path).read_text(encoding="utf-8")
    if not values:
        raise _refuse("give at least one parameter and its values, e.g. w=[\"450 nm\", \"500 nm\"]")
    try:
        doc = _read(text, fmt)
    except (ValueError, RecursionError) as e:
        raise _refuse(f"the {fmt.upper()} reader of this package can't read the job: {e}") from None
    if not isinstance(doc, dict) or not isinstance(doc.get("name"), str):
        raise _refuse(f"the {fmt.upper()} reader of this package reads no job name in the job")
    base = doc["name"]
    if not _plain_file_name(base):
        raise _refuse(f"the job's name {base!r} can't start the names of its jobs: a swept job's name names a file, "
                      "so it holds no '..' and does not start with '.'")
    task = doc.get("task")
    parameters = task.get("parameters") if isinstance(task, dict) else None
    parameters = parameters if isinstance(parameters, dict) else {}

    lists = {}
    for parameter, given in values.items():
        if parameter not in parameters:
            known = ", ".join(parameters) if parameters else "none"
            raise _refuse(f"the job has no parameter {parameter!r}; its parameters are: {known}")
        if isinstance(given, (str, bytes)) or not hasattr(given, "__iter__"):
            raise _refuse(f"{parameter} = {given!r}: give a list of values")
        given = list(given)
        if not given:
            raise _refuse(f"{parameter} has no values: give a list of at least one")
        if len(given) > MAX_SWEEP_JOBS:
            raise _refuse(f"{parameter} has {len(given)} values, more than the {MAX_SWEEP_JOBS} jobs a sweep makes")
        lists[parameter] = [_sweep_value(parameter, v, parameters[parameter], fmt) for v in given]
    count = math.prod(len(entries) for entries in lists.values())
    if count > MAX_SWEEP_JOBS or count * len(text) > MAX_SWEEP_BYTES:
        raise _refuse(f"{count} combinations of {len(text)}-byte jobs are more than a sweep makes (at most "
                      f"{MAX_SWEEP_JOBS} jobs, {MAX_SWEEP_BYTES >> 20} MiB of job texts): sweep fewer values at once")

    def name_of(parts: Sequence[tuple[str, str]]) -> str:
        name = "-".join([base, *(f"{p}-{_name_part(shown)}" for p, shown in parts)])
        if not _plain_file_name(name):
            raise _refuse(f"the job name {name!r} names no file of its own: a swept job's name holds no '..'")
        return name

    # Each value alone in the job, checked by the dry run: a value that the
    # job refuses is named with the job's reason.
    for parameter, entries in lists.items():
        for (value, shown), given in zip(entries, values[parameter]):  # type: ignore[assignment]
            name = name_of([(parameter, shown)])
            edited = _edited(text, doc, fmt, name, {parameter: value})
            try:
                check_job(None, edited, fmt)
            except errors.Error as e:
                raise _refuse(f"{parameter} = {_shown(given)}: {e.message}") from None

    jobs, names = [], set()
    for combination in itertools.product(*(zip(lists[p], values[p]) for p in lists)):
        name = name_of([(p, shown) for p, ((_, shown), _) in zip(lists, combination)])
        unique, n = name, 2
        while unique in names:
            unique, n = f"{name}-{n}", n + 1
        names.add(unique)
        changes = {p: value for p, ((value, _), _) in zip(lists, combination)}
        numbers_ = dict(_parameter_number(p, value) for p, value in changes.items())
        jobs.append(SweptJob(_edited(text, doc, fmt, unique, changes), unique, fmt, numbers_))
    # The longest name stands for all: a name too long for a run folder is
    # refused here, not by every job.
    longest = max(jobs, key=lambda j: len(j.name))
    try:
        check_job(None, str(longest), fmt)
    except errors.Error as e:
        raise _refuse(f"the job {longest.name!r}: {e.message}") from None
    return jobs
