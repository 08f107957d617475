"""The `tavrinel` command (also `python -m tavrinel`).

    tavrinel run JOB [--runs-dir DIR] [--timeout SECONDS] [--progress {auto,bar,lines}]
    tavrinel run JOB... [--workers N] [--runs-dir DIR] [--timeout SECONDS]
    tavrinel sweep JOB --set NAME=V1,V2,... [--set ...] [--workers N] [--runs-dir DIR] [--timeout SECONDS]
                   [--jobs-dir DIR]
    tavrinel check JOB
    tavrinel show RUN
    tavrinel plot RUN [--out DIR] [--frames {last,all,none}]
    tavrinel example [NAME]

`run` checks the job first (a refused job ends with status 2, its message on
stderr), then runs it into a new folder under the runs directory (default:
runs/ in the current directory). It prints where the folder is and one line
per event of its log as the job writes it; an FDTD run shows a live progress
bar on a terminal (the time reached against the run's limit, and the field's
decay against the stop rule's fraction on a log scale), or, written to a file
or a pipe, its progress and frames at most about once a second of the run's
own stepping time. Then a summary. Ctrl-C stops the job at its next check;
the folder keeps what it wrote, ending with a "finished" event that says
"requested", the command prints the summary of what was written and ends with
status 130, naming the folder. How the job ended is read from that event, so
a Ctrl-C that comes after the job has completed changes nothing. A stopped
FDTD run whose field had not yet decayed to its stop fraction is flagged: its
spectra are not converged. A job that fails ends with status 1.

`run` with several job files, or with `--workers`, runs them side by side
(`tavrinel.run_jobs`: N worker processes, by default one per core, at most
one per job), shows how many are done, failed and running, prints each
refused or failed job's error on stderr and one table of the runs at the end
(status 1 when a job failed). `sweep` makes one job per combination of the
`--set` values (`tavrinel.sweep`: expressions with units, or numbers in the
parameter's unit) and runs them the same way, or with `--jobs-dir` writes
them there as job files, one per job, and runs nothing. Ctrl-C stops every
running job, starts no more and ends with status 130, naming every folder.

`check` does the dry run (status 2 when refused). `show` prints the summary
of a run folder and what its results hold. A bad argument (a `--timeout`
that is no positive, finite number, `--workers` below 1, an empty folder)
ends with one line on stderr and status 2. `plot` writes a PNG of every
result (default: into RUN/plots) and prints their paths. `example NAME`
copies a job file that comes with the package into the current folder (it
replaces no file); `example` alone lists them.

The parser is built by `parser()` with one sub-parser per command (each
added by its `add_*` function), so that other commands can be added beside
them; `main(argv)` runs one and returns the exit status.
"""

from __future__ import annotations

import argparse
import math
import os
import pathlib
import shutil
import sys
import threading
import time
from collections.abc import Iterator, Sequence
from typing import TYPE_CHECKING, Any, TextIO

import tavrinel

from . import many_cli
import numpy as np

from .results import _Extremes, _Lazy, _LineParser, _line_pieces, _parse_pieces, _solve_error, open_run

if TYPE_CHECKING:  # pragma: no cover
    from .results import Run

    # what `argparse.ArgumentParser.add_subparsers` returns
    _Commands = argparse._SubParsersAction[Any]

# Exit statuses.
OK, FAILED, REFUSED, INTERRUPTED = 0, 1, 2, 130


# -- one line per event ----------------------------------------------------

def describe(event: dict) -> str:
    """One line saying what an event holds; a number that is null in the log
    (not finite) shows as "?"."""
    kind = event["type"]
    if kind == "started":
        return f'started     job {event["job"]!r}, kind {event["kind"]!r}'
    if kind == "scene":
        layers = ", ".join(f'{l["name"]} {_n(l["z_um"][0])}-{_n(l["z_um"][1])} um' for l in event["layers"])
        return (f'scene       {len(event["shapes"])} shapes; layers {layers}; '
                f'substrate {event["substrate"]["material"]}, cladding {event["cladding"]["material"]}')
    if kind == "permittivity":
        r = event["raster"]
        low, high = _extremes(r["values"])
        return (f'permittivity {event["view"]}: {r["nx"]} x {r["ny"]} cells over '
                f'{event["axes"][0]} {_n(r["x0"])}..{_n(r["x1"])}, {event["axes"][1]} {_n(r["y0"])}..{_n(r["y1"])} um, '
                f'eps {_n(low, ".3f")}..{_n(high, ".3f")}')
    if kind == "cut":
        return f'cut         normal to {event["normal"]} at {_n(event["at_um"])} um'
    if kind == "solver" and event["module"] == "fdtd":
        details = dict(event["details"])
        return (f'solver      fdtd: {details["dimensions"]}; {details["time step"]}; stops {details["stops"]}')
    if kind == "fdtd_progress":
        return (f'fdtd_progress step {event["step"]}, t = {_n(event["time_um"], ".1f")} of {_n(event["until_um"])} '
                f'um/c, field {_sci(event["decay"])} of its peak, {_g3(event["cell_updates_per_second"])} cell updates/s')
    if kind == "fdtd_frame":
        return (f'fdtd_frame  {event["field"]} at t = {_n(event["time_um"], ".1f")} um/c: '
                f'{event["nx"]} x {event["ny"]} pixels')
    if kind == "fdtd_spectrum":
        parts = []
        for s in event["series"]:
            low, high = _extremes(s["values"])
            if low is not None:
                parts.append(f'{s["label"]} {low:.4g}..{high:.4g}')
        when = "final" if event["last"] else f'at t = {_n(event["time_um"], ".1f")} um/c'
        return f'fdtd_spectrum {event["monitor"]} ({event["kind"]}, {when}): ' + "; ".join(parts)
    if kind == "fdtd_resonances":
        found = ", ".join(f'{_n(r["wavelength_um"], ".5f")} um (Q {_n(r["q"], ".0f")})'
                          for r in event["resonances"]) or "none"
        return f'fdtd_resonances {event["monitor"]} ({event["component"]}): {found}'
    if kind == "solver":
        details = dict(event["details"])
        what = (f'direct solver: {details.get("direct solver", "?")}' if event["module"] == "fdfd"
                else f'modes asked for: {details.get("modes asked for", "?")}')
        return (f'solver      {event["module"]}: {event["cells"][0]} x {event["cells"][1]} cells, '
                f'{event["unknowns"]} unknowns; {what}')
    if kind == "s_parameters":
        n = ", ".join(_n(x, ".4f") for x in event["effective_indices"])
        column = ", ".join(f"|S{i + 1}1| {_n(_hypot(row[0]), '.3f')}" for i, row in enumerate(event["s"]))
        return f's_parameters at {_n(event["wavelength_um"])} um: n_eff {n}; port 1 driven: {column}'
    if kind in ("field", "sweep_field"):
        r = event["intensity"]
        where = f'point {event["point"]}, ' if kind == "sweep_field" else ""
        return (f'{kind:<11} {where}{event["label"]} at {_n(event["wavelength_um"])} um: '
                f'{r["nx"]} x {r["ny"]} cells')
    if kind in ("mode", "sweep_mode"):
        re, im = event["effective_index"]
        where = f'{_n(event["value"])}: ' if kind == "sweep_mode" else ""
        return (f'{kind:<11} {where}{event["label"]} at {_n(event["wavelength_um"])} um: n_eff {_n(re, ".6f")}'
                f'{_n(im, "+.1e")}j, TE fraction {_n(event["te_fraction"], ".3f")}')
    if kind == "mode_field":
        r = event["values"]
        return f'mode_field  {event["label"]}: {event["component"]} on {r["nx"]} x {r["ny"]} samples'
    if kind == "solve_error":
        at = "" if event["point"] is None else f'point {event["point"]}, '
        return f'solve_error {at}{event["measure"]}: {_sci(event["error"])}'
    if kind == "sweep":
        return (f'sweep       {event["parameter"]} from {_n(event["from"])} to {_n(event["to"])}, '
                f'{event["points"]} points')
    if kind == "sweep_point":
        n = ", ".join(_n(re, ".6f") for re, _ in event["effective_indices"]) or "no mode"
        return f'sweep_point {event["parameter"]} = {_n(event["value"])}: n_eff {n}'
    if kind == "sweep_shapes":
        return f'sweep_shapes point {event["point"]}: {len(event["shapes"])} shapes'
    if kind == "sweep_permittivity":
        r = event["raster"]
        return f'sweep_permittivity point {event["point"]}: {r["nx"]} x {r["ny"]} cells'
    if kind == "finished":
        why = event["stopped"] or "completed"
        return f'finished    {why} after {_n(event["seconds"], ".3f")} s'
    return kind


def _n(x, spec: str = "g") -> str:
    """A number of the log as `format(x, spec)`, "?" for null (not finite)."""
    return "?" if x is None else format(x, spec)


def _extremes(values) -> tuple:
    """The least and the greatest of a list of numbers of the log (nulls
    left out; a list kept as text by the reader is read here), or (None,
    None)."""
    if isinstance(values, _Lazy):
        return values.extremes()
    if isinstance(values, _Extremes):  # what a followed log keeps of a long list
        return values.low, values.high
    numbers = [v for v in values if v is not None]
    return (min(numbers), max(numbers)) if numbers else (None, None)


def _sci(x) -> str:
    """A number as 1.0e-03, or "?" for a value that was not finite (null)."""
    return "?" if x is None else f"{x:.1e}"


def _g3(x) -> str:
    return "?" if x is None else f"{x:.3g}"


def _hypot(pair):
    re, im = pair
    return None if re is None or im is None else math.hypot(re, im)


# -- summaries of a run ------------------------------------------------------

class Summary:
    """What the summary of a run needs, gathered from its events one at a
    time (the log is read once, nothing else kept): the events counted by
    type, a wavelength sweep's first effective index at each point, the
    power from port 1 at each FDFD wavelength, the FDTD run's last progress
    and last measure of the field left at the monitors, and the last
    `finished` event."""

    def __init__(self) -> None:
        self.count = 0
        self.counts: dict[str, int] = {}
        self.points: list[tuple[float, Any]] = []  # (wavelength, Re n_eff of mode 1) of a wavelength sweep
        self.powers: list[tuple[float, list[float]]] = []  # (wavelength, |S_i1|^2 of ports 2..)
        self.progress: dict[str, Any] | None = None  # the last fdtd_progress
        self.left: list[Any] | None = None  # [the last measure of the field left at the monitors]
        self.finished: dict[str, Any] | None = None
        self.last_type: str | None = None

    def feed(self, e: dict[str, Any]) -> None:
        t = e["type"]
        self.count += 1
        self.counts[t] = self.counts.get(t, 0) + 1
        self.last_type = t
        if t == "sweep_point" and e["parameter"] == "wavelength" and e["effective_indices"]:
            self.points.append((e["value"], e["effective_indices"][0][0]))
        elif t == "s_parameters":
            self.powers.append((e["wavelength_um"], [_hypot(row[0]) for row in e["s"][1:]]))
        elif t == "fdtd_progress":
            self.progress = {k: e[k] for k in ("fraction", "decay")}
        elif t == "solve_error" and e["point"] is None and _field_left(e):
            self.left = [e["error"]]
        elif t == "finished":
            if e.get("stopped", "") not in (None, "requested", "timeout"):
                raise ValueError('a finished event of the log has no "stopped" of null, "requested" or "timeout"')
            seconds = e.get("seconds")
            if seconds is not None and (isinstance(seconds, bool) or not isinstance(seconds, (int, float))):
                raise ValueError(f'a finished event of the log has "seconds" that are no number: {seconds!r}')
            self.finished = {"stopped": e["stopped"], "seconds": seconds}

    def group_index(self) -> str | None:
        """n_g = n_eff - lambda dn_eff/dlambda of the first mode, at the
        middle of a wavelength sweep, by a central difference."""
        if len(self.points) < 3:
            return None
        k = len(self.points) // 2
        (l0, n0), (l1, n1), (l2, n2) = self.points[k - 1], self.points[k], self.points[k + 1]
        try:
            n_g = n1 - l1 * (n2 - n0) / (l2 - l0)
        except (TypeError, ZeroDivisionError):  # a null among them
            n_g = None
        return f"group index of mode 1 at {_n(l1)} um: {_n(n_g, '.4f')}"

    def transmission(self) -> str | None:
        """The power leaving each port when port 1 is driven, over an fdfd
        job's wavelengths."""
        if not self.powers:
            return None
        lines = []
        for wavelength, moduli in self.powers:
            powers = ", ".join(_n(None if m is None else m * m, ".3f") for m in moduli) or "-"
            lines.append(f"  {_n(wavelength, '.4f')} um: |S|^2 from port 1 to ports 2.. {powers}")
        return "transmission\n" + "\n".join(lines)

    def unconverged(self) -> str | None:
        """The warning for a stopped FDTD run (stopped "requested" or
        "timeout") whose spectra are not converged: the field left at the
        monitors (the last decay measured, else the last progress event's
        level) is above the stop rule's fraction. None for a run that
        completed, for a timed run (no fraction) and for other job kinds."""
        if self.finished is None or self.finished["stopped"] is None:
            return None
        if self.progress is None or self.progress["fraction"] is None:
            return None
        fraction = self.progress["fraction"]
        left = self.left[0] if self.left is not None else self.progress["decay"]
        if left is not None and left <= fraction:
            return None
        shown = "an unknown part" if left is None else f"{left:.1e}"
        return (f'warning: the run was stopped ({self.finished["stopped"]}) with {shown} of its peak |field|^2 left '
                f"at the monitors, above the stop fraction {fraction:.1e}: its spectra and other results are not "
                "converged")

    def lines(self, folder: pathlib.Path | None) -> list[str]:
        """What the run folder holds: its events counted by type, the job's
        summaries (group index, transmission, the warning of unconverged
        spectra) and how it ended."""
        out = [f"{folder}: {self.count} events (" + ", ".join(f"{n} {t}" for t, n in self.counts.items()) + ")"]
        for extra in (self.group_index(), self.transmission(), self.unconverged()):
            if extra is not None:
                out.append(extra)
        if self.last_type == "finished":
            out.append(f'finished: {self.finished["stopped"] or "completed"} after '  # type: ignore[index]
                       f'{_n(self.finished["seconds"], ".3f")} s')  # type: ignore[index]
        else:
            out.append("no finished event: the job failed or was cut off")
        return out


def _field_left(e: dict) -> bool:
    """Whether a solve_error is the FDTD run's measure of the field left at
    the monitors after its last decay check (a `Flag` of kind "field
    left")."""
    return _solve_error(e).kind == "field left"


def _log_events(folder: pathlib.Path):
    """The events of a run folder's log, one at a time, each line parsed
    once (a long list of numbers kept as its text), none kept."""
    with open(pathlib.Path(folder) / "events.jsonl", "rb", buffering=0) as f:
        for pieces in _line_pieces(f):
            yield _parse_pieces(pieces)


def _checked(events):
    """The events, each checked to be an event (an object with a type)."""
    for e in events:
        if not isinstance(e, dict) or not isinstance(e.get("type"), str):
            raise ValueError("a line of the log is not an event (an object with a type)")
        yield e
        e = None  # not kept while the next is read


def _gathered(events) -> Summary:
    gathered = Summary()
    for e in events:
        gathered.feed(e)
    return gathered


def group_index(events: list) -> str | None:
    """n_g of mode 1 at the middle of a wavelength sweep (`Summary.group_index`)."""
    return _gathered(events).group_index()


def transmission(events: list) -> str | None:
    """The power from port 1 over an fdfd job's wavelengths (`Summary.transmission`)."""
    return _gathered(events).transmission()


def unconverged(events: list) -> str | None:
    """The warning of a stopped FDTD run's unconverged spectra (`Summary.unconverged`)."""
    return _gathered(events).unconverged()


def read_events(folder: pathlib.Path) -> list:
    """The complete lines of a run folder's log (a last line without its line
    feed is unfinished and left out)."""
    return open_run(folder).events


def summary(folder: pathlib.Path | None, events: list[dict[str, Any]] | None = None) -> list[str]:
    """What a run folder holds: its events counted by type, the job's
    summaries (group index, transmission, the warning of unconverged
    spectra) and how it ended. The log is read line by line (or `events`
    are taken, as they come)."""
    gathered = Summary()
    for e in _checked(_log_events(folder) if events is None else events):  # type: ignore[arg-type]
        gathered.feed(e)
    return gathered.lines(folder)


def results(run: Run) -> list[str]:
    """Lines saying what a run's results hold, as `open_run` gives them."""
    out = []
    kind = run.kind
    for r in run.rasters():
        out.append(f"raster      {r.label}: {r.nx} x {r.ny} over {r.axes[0]} {r.x0:g}..{r.x1:g}, "
                   f"{r.axes[1]} {r.y0:g}..{r.y1:g} um")
    if kind == "modes":
        modes = run.modes()
        for m in modes:
            out.append(f"mode        {m.label} at {m.wavelength_um:g} um: n_eff {m.n_eff.real:.6f}"
                       f"{m.n_eff.imag:+.1e}j, TE fraction {m.te_fraction:.3f}")
        if modes.sweep is not None:
            s = modes.sweep
            out.append(f"sweep       {s.parameter} over {len(s.values)} points, "
                       f"{s.n_eff.shape[1]} modes: n_eff of mode 1 "
                       + (f"{_g(s.n_eff[:, 0].real.min())}..{_g(s.n_eff[:, 0].real.max())}" if s.n_eff.size else "-"))
    if run._of("s_parameters"):
        sp = run.s_parameters()
        out.append(f"s           {sp.s.shape[0]} wavelengths {sp.wavelength_um.min():g}..{sp.wavelength_um.max():g} "
                   f"um, {len(sp.ports)} ports: " + "; ".join(sp.ports))
    if any(e["last"] for e in run._of("fdtd_spectrum")):
        spectra = run.spectra()
        out.append(f"spectra     {len(spectra.wavelength_um)} wavelengths "
                   f"{spectra.wavelength_um.min():g}..{spectra.wavelength_um.max():g} um: "
                   + "; ".join(f"{m} / {label}" for m, label in spectra))
    for m, table in run.resonances().items():
        found = ", ".join(f"{w:.5f} um (Q {q:.0f})" for w, q in zip(table.wavelength_um, table.q)) or "none"
        out.append(f"resonances  {m}: {found}")
    frames = run.frames()
    if frames:
        out.append(f"frames      {len(frames)} of {frames[-1].field}, t = {frames[0].time_um:.1f}.."
                   f"{frames[-1].time_um:.1f} um/c")
    return out


def _g(x) -> str:
    return f"{x:.6f}" if math.isfinite(x) else "?"


# -- following a log ---------------------------------------------------------

class Throttle:
    """Chooses the FDTD progress and frame events to print, so that a long run
    prints about one line per `every` seconds of its own wall clock (the
    `steps_seconds` + `frames_seconds` that each progress event carries),
    decided by the events alone. A frame belongs to the progress event that
    follows it in the same report; a report is printed when it is the first or
    when its clock has moved on by `every` since the last one printed. The
    latest report held back is printed before the next event of another kind
    (intermediate spectra, results, the end), so the last state before them
    always shows. Every other event passes at once."""

    def __init__(self, every: float = 1.0) -> None:
        self.every = every
        self.shown: float | None = None  # clock of the last report printed
        self.frame: dict[str, Any] | None = None  # a frame waiting for its report's progress event
        self.held: list[dict[str, Any]] = []  # the latest report not printed

    def feed(self, event: dict) -> list:
        """The events to print now, in log order but for a frame, which comes
        out with its report's progress event."""
        kind = event["type"]
        if kind == "fdtd_frame":
            self.frame = event
            return []
        if kind == "fdtd_progress":
            report = [self.frame, event] if self.frame is not None else [event]
            self.frame = None
            clock = event["steps_seconds"] + event["frames_seconds"]
            if self.shown is None or clock - self.shown >= self.every:
                self.shown, self.held = clock, []
                return report
            self.held = report
            return []
        return self.release() + [event]

    def release(self) -> list:
        """The report held back, the clock counting from it as from any other
        report printed. A frame still waiting for its progress event stays:
        intermediate spectra come between the two."""
        out, self.held = self.held, []
        if out:
            self.shown = out[-1]["steps_seconds"] + out[-1]["frames_seconds"]
        return out

    def flush(self) -> list:
        """What is held back, for the end of the log."""
        out = self.release() + ([self.frame] if self.frame is not None else [])
        self.frame = None
        return out


def _bar(share: float, width: int) -> str:
    """`width` marks, as many of them filled as whole shares reached."""
    filled = int(max(0.0, min(1.0, share)) * width + 1e-9)
    return "#" * filled + "." * (width - filled)


def progress_bar(event: dict, width: int = 20) -> str:
    """The live line of an FDTD run at a progress event: the time reached
    against its limit, and the decay of the field (its |field|² since the
    last check over its peak) against the stop rule's fraction on a log
    scale: empty at 1 (nothing has decayed), full at the fraction. A timed
    run has no fraction: its decay is shown as a number only."""
    until = event.get("until_um") or 0
    t = event.get("time_um") or 0.0
    line = f"t [{_bar(t / until if until > 0 else 0.0, width)}] {t:.0f}/{until:g} um/c"
    decay, fraction = event.get("decay"), event.get("fraction")
    if fraction is not None and 0 < fraction < 1:
        share = 0.0 if decay is None or decay <= 0 else math.log(min(decay, 1.0)) / math.log(fraction)
        line += f"  decay [{_bar(share, width)}] {_sci(decay if decay else None)} -> {fraction:.0e}"
    elif decay:
        line += f"  decay {_sci(decay)}"
    return line + f"  {_g3(event.get('cell_updates_per_second'))} cells/s"


def follow(log: pathlib.Path, done: threading.Event, poll: float = 0.05) -> Iterator[Any]:
    """The events of a log as they are written: every complete line, in
    order, until `done` is set and nothing more is there. A line still being
    written (no line feed yet) waits for its end. The log is read in pieces
    of 1 MiB and each line parsed once as it comes, a long list of numbers
    read into its least and greatest (all that `describe` needs) and never
    held whole."""
    with open(log, "rb", buffering=0) as f:
        parser, blank = _LineParser(keep=False), True  # the line being read, and whether it is blank so far
        while True:
            # Seen before the read: once `done` is set the log is complete,
            # so a read after it that finds nothing more is the end.
            ended = done.is_set()
            chunk = f.read(1 << 20)
            if chunk:
                start = 0
                while True:
                    end = chunk.find(b"\n", start)
                    part = chunk[start:] if end < 0 else chunk[start : end + 1]
                    if part:
                        blank = blank and not part.strip()
                        parser.feed(part)
                    if end < 0:
                        break
                    if not blank:
                        event = parser.end()
                        parser = None  # type: ignore[assignment]
                        yield event
                        del event
                    parser, blank = _LineParser(keep=False), True
                    start = end + 1
            elif ended:
                return
            elif hasattr(done, "wait"):
                done.wait(poll)
            else:
                time.sleep(poll)


def open_log_folder(runs_dir: pathlib.Path) -> pathlib.Path | None:
    """The run folder under `runs_dir` whose events.jsonl this process holds
    open (the one its running job writes), or None: read from the process's
    open files, so two equal jobs run into one folder by two processes each
    find their own."""
    try:
        root = runs_dir.resolve()
        fds = os.listdir("/proc/self/fd")
    except OSError:
        return None
    for fd in fds:
        try:
            target = pathlib.Path(os.readlink(f"/proc/self/fd/{fd}"))
        except OSError:
            continue
        if target.name == "events.jsonl" and target.parent.parent == root:
            return runs_dir / target.parent.name
    return None


def new_run_folder(runs_dir: pathlib.Path, before: set[str], job_text: bytes) -> pathlib.Path | None:
    """The run folder that appeared since `before` holding a copy of this job."""
    if not runs_dir.is_dir():
        return None
    for d in sorted(runs_dir.iterdir()):
        if d.name in before or not (d / "events.jsonl").exists():
            continue
        if any(c.read_bytes() == job_text for c in d.glob("job.*")):
            return d
    return None


class Printer:
    """Prints the events of a run as they come: each on its line, an FDTD
    run's progress as a bar redrawn in place (`bar` True, for a terminal)
    or as throttled lines."""

    def __init__(self, out: TextIO, bar: bool) -> None:
        self.out, self.bar = out, bar
        self.throttle = Throttle()
        self.live: dict[str, Any] | None = None  # the last progress event drawn as the bar

    def _print(self, text):
        if self.bar and self.live is not None:
            self.out.write("\r\x1b[K")
        self.out.write(text + "\n")
        if self.bar and self.live is not None:
            self._draw()
        self.out.flush()

    def _draw(self):
        columns = shutil.get_terminal_size((100, 24)).columns
        self.out.write("\r\x1b[K  " + progress_bar(self.live)[: max(columns - 3, 10)])

    def event(self, e: dict[str, Any]) -> None:
        if self.bar:
            if e["type"] == "fdtd_frame":
                return
            if e["type"] == "fdtd_progress":
                self.live = e
                self._draw()
                self.out.flush()
                return
            if self.live is not None and e["type"] != "fdtd_spectrum" or e.get("last"):
                self.end_bar()
            self._print("  " + describe(e))
            return
        for shown in self.throttle.feed(e):
            self._print("  " + describe(shown))

    def end_bar(self) -> None:
        """Replaces the bar with the line of its last progress event."""
        if self.live is not None:
            last, self.live = self.live, None
            self.out.write("\r\x1b[K  " + describe(last) + "\n")
            self.out.flush()

    def flush(self) -> None:
        if self.bar:
            self.end_bar()
        else:
            for shown in self.throttle.flush():
                self._print("  " + describe(shown))


class Follower(threading.Thread):
    """Prints the events of the run folder that this process's job writes,
    as they come, and gathers its summary (`Summary`), reading each line
    once. The folder is the one whose log the process holds open while the
    job runs (`open_log_folder`), or the one `run_job` returned, given as
    `folder` before `done` is set."""

    def __init__(self, runs_dir: pathlib.Path, bar: bool = False, out: TextIO | None = None) -> None:
        super().__init__(daemon=True)
        self.runs_dir = runs_dir
        self.done = threading.Event()
        self.folder: pathlib.Path | None = None  # the folder followed
        self.given: pathlib.Path | None = None  # the folder run_job named, set before `done`
        self.summary = Summary()
        self.printer = Printer(out or sys.stdout, bar)

    def run(self) -> None:
        while self.folder is None:
            ended = self.done.is_set()  # before the look, as in `follow`
            self.folder = self.given if ended else open_log_folder(self.runs_dir)
            if self.folder is None:
                if ended:
                    return
                self.done.wait(0.02)
        print(f"run folder: {self.folder}", file=self.printer.out, flush=True)
        for event in _checked(follow(self.folder / "events.jsonl", self.done)):
            self.summary.feed(event)
            self.printer.event(event)
            event = None  # not kept while the next line is awaited
        self.printer.flush()


_UNREAD = object()


def ending(folder: pathlib.Path | None, interrupted: bool, failed: BaseException | None,
           finished: Any = _UNREAD) -> tuple[str | None, int]:
    """The closing line (or None) and the exit status. A run folder's
    "finished" event tells how the job ended, whatever the command saw: a
    KeyboardInterrupt that arrived just after the job completed leaves
    "finished" without a stop, and the run counts as completed (0); one that
    stopped the job left "requested" (130). Without a "finished" event the
    job failed (1) or was cut off by Ctrl-C (130). `finished` is the log's
    last "finished" event (or None) when it is known, else the log is read."""
    if finished is _UNREAD:
        finished = None
        if folder is not None:
            for e in _checked(_log_events(folder)):
                if e["type"] == "finished":
                    finished = e
    if finished is None:
        if failed is not None:
            return f"error: {failed}", FAILED
        if folder is None:
            return "stopped before the job wrote its run folder", INTERRUPTED if interrupted else OK
        return (f"interrupted (Ctrl-C): the run folder keeps what the job wrote: {folder}", INTERRUPTED) \
            if interrupted else (None, OK)
    if finished["stopped"] == "requested":
        return f"interrupted (Ctrl-C): the run folder keeps what the job wrote: {folder}", INTERRUPTED
    return None, OK


# -- the commands --------------------------------------------------------------

def _check(job: str) -> int | None:
    """Checks a job file; on a refusal prints why on stderr and gives the
    status, else None. What the dry run notes without refusing (a port
    window that clips its mode) is printed on stderr as a warning."""
    import warnings

    try:
        with warnings.catch_warnings(record=True) as notes:
            warnings.simplefilter("always")
            tavrinel.check_job(job, None, "toml")
    except (tavrinel.errors.Error, OSError, ValueError) as e:
        print(f"error: {job}: {e}", file=sys.stderr)
        return REFUSED
    for note in notes:
        print(f"warning: {job}: {note.message}", file=sys.stderr)
    return None


def run_one(job: str, runs_dir: str | os.PathLike[str], timeout: float | None,
            bar: bool = False) -> tuple[int, pathlib.Path | None]:
    """Checks and runs one job file, printing its folder, its events and its
    summary; gives (exit status, run folder or None). The folder is the one
    `run_job` made (returned, or named by its KeyboardInterrupt), its log read
    once, as the job writes it."""
    try:
        refused = _check(job)
        if refused is not None:
            return refused, None
    except KeyboardInterrupt:
        print("stopped before the job started: nothing was written")
        return INTERRUPTED, None
    runs_dir = pathlib.Path(runs_dir)
    follower = Follower(runs_dir, bar)
    follower.start()
    interrupted, failed, named = False, None, None
    # The result is kept by C code (list.extend over map): a Ctrl-C that
    # arrives as run_job returns, before Python code could take the result,
    # leaves it in `got`. (One that arrives while the job runs stops it, and
    # its KeyboardInterrupt names the folder.)
    got: list[dict[str, Any]] = []
    try:
        got.extend(map(tavrinel.run_job, (job,), (None,), ("toml",), (runs_dir,), (timeout,)))
    except KeyboardInterrupt as e:
        interrupted = True
        named = getattr(e, "run_dir", None)
    except tavrinel.errors.Error as e:
        failed = e
    if got:
        named = got.pop()["dir"]  # its events are read from the log, as it was written
    follower.given = None if named is None else pathlib.Path(named)
    while follower.is_alive():  # a Ctrl-C now only waits for the last lines
        try:
            follower.done.set()
            follower.join()
        except KeyboardInterrupt:
            interrupted = True
    folder = follower.folder
    if named is not None and folder != pathlib.Path(named):  # never: the process's own open log is the job's
        folder, gathered = pathlib.Path(named), None
    else:
        gathered = follower.summary if folder is not None else None
    finished = _UNREAD if gathered is None else gathered.finished
    line, status = ending(folder, interrupted, failed, finished)
    if folder is None:
        print(line, file=sys.stderr if status == FAILED else sys.stdout)
        return status, None
    if line is not None and status == INTERRUPTED:
        print(line)
    for text in (summary(folder) if gathered is None else gathered.lines(folder)):
        print(text)
    if line is not None and status == FAILED:
        print(line, file=sys.stderr)
    return status, folder


def _bar_wanted(choice: str) -> bool:
    if choice == "auto":
        return sys.stdout.isatty()
    return choice == "bar"


def cmd_run(args: argparse.Namespace) -> int:
    if len(args.job) > 1 or args.workers is not None:
        return many_cli.run_many([pathlib.Path(j) for j in args.job], args.runs_dir, args.workers, args.timeout,
                                 args.job)
    status, _ = run_one(args.job[0], args.runs_dir, args.timeout, _bar_wanted(args.progress))
    return status


def cmd_sweep(args: argparse.Namespace) -> int:
    return many_cli.sweep_main(args.job, args.set, args.runs_dir, args.workers, args.timeout, args.jobs_dir)


def cmd_check(args: argparse.Namespace) -> int:
    refused = _check(args.job)
    if refused is not None:
        return refused
    print(f"{args.job}: the job is valid")
    return OK


def _open(source):
    """The run folder, or None after printing why it can't be read."""
    try:
        return open_run(source)
    except (OSError, ValueError) as e:
        print(f"error: {e}", file=sys.stderr)
        return None


def cmd_show(args: argparse.Namespace) -> int:
    run = _open(args.run)
    if run is None:
        return REFUSED
    try:
        summed = summary(run.dir, run._light)  # the events open_run read, not the log again
    except (KeyError, TypeError, IndexError, ValueError) as e:
        print(f"error: {run.dir}: its events can't be read: {e}", file=sys.stderr)
        return REFUSED
    meta = run.meta if isinstance(run.meta, dict) else {}
    print(f"{run.dir}: job {run.name!r}, kind {run.kind!r}"
          + (f", tavrinel {meta.get('tavrinel')}, started {meta['started']}" if "started" in meta else ""))
    try:
        lines = results(run)
    except (ValueError, KeyError, TypeError) as e:
        lines = [f"(its results can't be read: {e})"]
    for text in lines:
        print("  " + text)
    for text in summed:
        print(text)
    return OK


def cmd_plot(args: argparse.Namespace) -> int:
    run = _open(args.run)
    if run is None:
        return REFUSED
    out = pathlib.Path(args.out) if args.out is not None else run.dir / "plots"
    try:
        paths = tavrinel.plot.run(run, out, frames=args.frames)
    except (ImportError, ValueError, OSError) as e:
        print(f"error: {e}", file=sys.stderr)
        return FAILED
    for p in paths:
        print(p)
    print(f"{len(paths)} pictures in {out}")
    return OK


class _Parser(argparse.ArgumentParser):
    """The command's parser: a bad argument ends with one line on stderr
    and status 2."""

    def error(self, message):
        self.exit(REFUSED, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def _seconds(text: str) -> float:
    """A --timeout: a positive, finite number of seconds."""
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"a timeout is a positive number of seconds, got {text!r}")
    return value


def _count(text: str) -> int:
    """A --workers: a whole number of at least 1."""
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"workers is a count of at least 1, got {text!r}")
    return value


def _folder(text: str) -> str:
    """A folder argument: not empty (as the Python functions refuse an empty runs_dir)."""
    if not text:
        raise argparse.ArgumentTypeError("the folder is empty: give its path")
    return text


def cmd_example(args: argparse.Namespace) -> int:
    if args.name is None:
        for name in tavrinel.examples():
            print(name)
        return OK
    try:
        source = tavrinel.example(args.name)
    except FileNotFoundError as e:
        print(f"error: {e.args[0]}", file=sys.stderr)
        return REFUSED
    target = pathlib.Path(source.name)
    if target.exists():
        print(f"error: {target} is already here; it is left as it is", file=sys.stderr)
        return REFUSED
    shutil.copyfile(source, target)
    print(f"{target}: run it with `tavrinel run {target}`")
    return OK


def add_example(commands: _Commands) -> argparse.ArgumentParser:
    p = commands.add_parser("example", help="copy an example job file here (without a name: list them)",
                            description="Copies a job file that comes with the package into the current "
                                        "folder; without a name, lists them.")
    p.add_argument("name", nargs="?", default=None, help="the example's file name, e.g. fdtd_ring.toml")
    p.set_defaults(func=cmd_example)
    return p


def add_run(commands: _Commands) -> argparse.ArgumentParser:
    p = commands.add_parser("run", help="check a job file and run it into a new run folder",
                            description="Checks a job file, runs it into a new run folder and follows its log.")
    p.add_argument("job", nargs="+", help="the job file (.toml, .yaml or .json), or several")
    p.add_argument("--runs-dir", type=_folder, default="runs", help="where the run folder is made (default: runs)")
    p.add_argument("--timeout", type=_seconds, default=None, metavar="S", help="seconds before the job stops itself")
    p.add_argument("--progress", choices=("auto", "bar", "lines"), default="auto",
                   help="an FDTD run's progress: a live bar, throttled lines, or a bar on a terminal only (auto)")
    _add_workers(p)
    p.set_defaults(func=cmd_run)
    return p


def _add_workers(p):
    p.add_argument("--workers", type=_count, default=None, metavar="N",
                   help="run the jobs side by side in N worker processes (default with several jobs: one per "
                        "core, at most one per job) and print one table of the runs")


def add_sweep(commands: _Commands) -> argparse.ArgumentParser:
    p = commands.add_parser("sweep", help="run a job once per combination of parameter values",
                            description="Makes one job per combination of the values of the job's parameters, "
                                        "runs them side by side and prints one table of the runs.")
    p.add_argument("job", help="the job file, whose [task.parameters] holds the swept parameters")
    p.add_argument("--set", action="append", required=True, metavar="NAME=V1,V2,...",
                   help="a parameter and its values: expressions with units (0.45um) or numbers in the "
                        "parameter's unit; several --set sweep every combination")
    p.add_argument("--runs-dir", type=_folder, default="runs", help="where the run folders are made (default: runs)")
    p.add_argument("--timeout", type=_seconds, default=None, metavar="S", help="seconds before each job stops itself")
    p.add_argument("--jobs-dir", type=_folder, default=None, metavar="DIR",
                   help="write the jobs there as job files (one per job, named after it) instead of running them")
    _add_workers(p)
    p.set_defaults(func=cmd_sweep)
    return p


def add_check(commands: _Commands) -> argparse.ArgumentParser:
    p = commands.add_parser("check", help="check a job file without running it (a dry run)")
    p.add_argument("job", help="the job file")
    p.set_defaults(func=cmd_check)
    return p


def add_show(commands: _Commands) -> argparse.ArgumentParser:
    p = commands.add_parser("show", help="print a summary of a run folder")
    p.add_argument("run", help="the run folder")
    p.set_defaults(func=cmd_show)
    return p


def add_plot(commands: _Commands) -> argparse.ArgumentParser:
    p = commands.add_parser("plot", help="write a picture of every result of a run folder")
    p.add_argument("run", help="the run folder")
    p.add_argument("--out", type=_folder, default=None, help="where the pictures go (default: RUN/plots)")
    p.add_argument("--frames", choices=("last", "all", "none"), default="last",
                   help="which FDTD frames are drawn (default: the last)")
    p.set_defaults(func=cmd_plot)
    return p


def parser() -> argparse.ArgumentParser:
    p = _Parser(prog="tavrinel", description="Runs tavrinel jobs and reads their run folders.")
    p.add_argument("--version", action="version", version=f"tavrinel {tavrinel.__version__}")
    commands = p.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for add in (add_run, add_sweep, add_check, add_show, add_plot, add_example):
        add(commands)
    return p


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command given by `argv` (default: the process's arguments)
    and returns its exit status."""
    args = parser().parse_args(argv)
    try:
        return args.func(args)
    except KeyboardInterrupt:  # a Ctrl-C outside a run (a second one while the summary is printed)
        return INTERRUPTED
