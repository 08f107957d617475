"""Run a job file through tavrinel and follow its run folder as it is written.

    python examples/run_example.py [JOB_FILE] [--runs-dir DIR] [--timeout SECONDS]

The job (default: examples/ring_filter.toml next to this script) is checked
first, then run into a new folder under the runs directory (default: runs/ in
the current directory). The script prints where the folder is and one line
per event of its log as the job writes it (an FDTD run's progress and frames
at most about once a second of the run's own stepping time), then a summary.
Ctrl-C stops the job at its next check; the folder keeps what it wrote, ending
with a "finished" event that says "requested", and the script prints the
summary of what was written. How the job ended is read from that event, so a
Ctrl-C that comes after the job has completed changes nothing. A stopped FDTD
run whose field had not yet decayed to its stop fraction is flagged: its
spectra are not converged.
"""

import argparse
import json
import math
import pathlib
import sys
import threading
import time

import tavrinel


def describe(event: dict) -> str:
    kind = event["type"]
    if kind == "started":
        return f'started     job {event["job"]!r}, kind {event["kind"]!r}'
    if kind == "scene":
        layers = ", ".join(f'{l["name"]} {l["z_um"][0]:g}-{l["z_um"][1]:g} um' for l in event["layers"])
        return (f'scene       {len(event["shapes"])} shapes; layers {layers}; '
                f'substrate {event["substrate"]["material"]}, cladding {event["cladding"]["material"]}')
    if kind == "permittivity":
        r = event["raster"]
        values = [v for v in r["values"] if v is not None]
        low, high = (min(values), max(values)) if values else (float("nan"), float("nan"))
        return (f'permittivity {event["view"]}: {r["nx"]} x {r["ny"]} cells over '
                f'{event["axes"][0]} {r["x0"]:g}..{r["x1"]:g}, {event["axes"][1]} {r["y0"]:g}..{r["y1"]:g} um, '
                f'eps {low:.3f}..{high:.3f}')
    if kind == "cut":
        return f'cut         normal to {event["normal"]} at {event["at_um"]:g} um'
    if kind == "solver" and event["module"] == "fdtd":
        details = dict(event["details"])
        return (f'solver      fdtd: {details["dimensions"]}; {details["time step"]}; stops {details["stops"]}')
    if kind == "fdtd_progress":
        return (f'fdtd_progress step {event["step"]}, t = {event["time_um"]:.1f} of {event["until_um"]:g} um/c, '
                f'field {event["decay"]:.1e} of its peak, {event["cell_updates_per_second"]:.3g} cell updates/s')
    if kind == "fdtd_frame":
        return f'fdtd_frame  {event["field"]} at t = {event["time_um"]:.1f} um/c: {event["nx"]} x {event["ny"]} pixels'
    if kind == "fdtd_spectrum":
        parts = []
        for s in event["series"]:
            values = [v for v in s["values"] if v is not None]
            if values:
                parts.append(f'{s["label"]} {min(values):.4g}..{max(values):.4g}')
        when = "final" if event["last"] else f'at t = {event["time_um"]:.1f} um/c'
        return f'fdtd_spectrum {event["monitor"]} ({event["kind"]}, {when}): ' + "; ".join(parts)
    if kind == "fdtd_resonances":
        found = ", ".join(f'{r["wavelength_um"]:.5f} um (Q {r["q"]:.0f})' for r in event["resonances"]) or "none"
        return f'fdtd_resonances {event["monitor"]} ({event["component"]}): {found}'
    if kind == "field":
        r = event["intensity"]
        return f'field       {event["label"]} at {event["wavelength_um"]:g} um: {r["nx"]} x {r["ny"]} cells'
    if kind == "solver":
        details = dict(event["details"])
        what = (f'direct solver: {details.get("direct solver", "?")}' if event["module"] == "fdfd"
                else f'modes asked for: {details.get("modes asked for", "?")}')
        return (f'solver      {event["module"]}: {event["cells"][0]} x {event["cells"][1]} cells, '
                f'{event["unknowns"]} unknowns; {what}')
    if kind == "s_parameters":
        n = ", ".join(f"{x:.4f}" for x in event["effective_indices"])
        column = ", ".join(f"|S{i + 1}1| {math.hypot(*row[0]):.3f}" for i, row in enumerate(event["s"]))
        return f's_parameters at {event["wavelength_um"]:g} um: n_eff {n}; port 1 driven: {column}'
    if kind in ("field", "sweep_field"):
        r = event["intensity"]
        where = f'point {event["point"]}, ' if kind == "sweep_field" else ""
        return f'{kind:<11} {where}{event["label"]} at {event["wavelength_um"]:g} um: {r["nx"]} x {r["ny"]} cells'

    if kind in ("mode", "sweep_mode"):
        re, im = event["effective_index"]
        where = f'{event["value"]:g}: ' if kind == "sweep_mode" else ""
        return (f'{kind:<11} {where}{event["label"]} at {event["wavelength_um"]:g} um: n_eff {re:.6f}'
                f'{im:+.1e}j, TE fraction {event["te_fraction"]:.3f}')
    if kind == "mode_field":
        r = event["values"]
        return f'mode_field  {event["label"]}: {event["component"]} on {r["nx"]} x {r["ny"]} samples'
    if kind == "solve_error":
        at = "" if event["point"] is None else f'point {event["point"]}, '
        return f'solve_error {at}{event["measure"]}: {event["error"]:.1e}'
    if kind == "sweep":
        return f'sweep       {event["parameter"]} from {event["from"]:g} to {event["to"]:g}, {event["points"]} points'
    if kind == "sweep_point":
        n = ", ".join(f"{re:.6f}" for re, _ in event["effective_indices"]) or "no mode"
        return f'sweep_point {event["parameter"]} = {event["value"]:g}: n_eff {n}'
    if kind == "sweep_shapes":
        return f'sweep_shapes point {event["point"]}: {len(event["shapes"])} shapes'
    if kind == "sweep_permittivity":
        r = event["raster"]
        return f'sweep_permittivity point {event["point"]}: {r["nx"]} x {r["ny"]} cells'
    if kind == "finished":
        why = event["stopped"] or "completed"
        return f'finished    {why} after {event["seconds"]:.3f} s'
    return kind


def group_index(events: list) -> str | None:
    """n_g = n_eff - lambda dn_eff/dlambda of the first mode, at the middle of
    a wavelength sweep, by a central difference."""
    points = [(e["value"], e["effective_indices"][0][0]) for e in events
              if e["type"] == "sweep_point" and e["parameter"] == "wavelength" and e["effective_indices"]]
    if len(points) < 3:
        return None
    k = len(points) // 2
    (l0, n0), (l1, n1), (l2, n2) = points[k - 1], points[k], points[k + 1]
    return f"group index of mode 1 at {l1:g} um: {n1 - l1 * (n2 - n0) / (l2 - l0):.4f}"


def transmission(events: list) -> str | None:
    """The power leaving each port when port 1 is driven, over an fdfd job's
    wavelengths."""
    points = [e for e in events if e["type"] == "s_parameters"]
    if not points:
        return None
    lines = []
    for e in points:
        powers = ", ".join(f"{math.hypot(*row[0]) ** 2:.3f}" for row in e["s"][1:]) or "-"
        lines.append(f'  {e["wavelength_um"]:.4f} um: |S|^2 from port 1 to ports 2.. {powers}')
    return "transmission\n" + "\n".join(lines)


def unconverged(events: list) -> str | None:
    """The warning for a stopped FDTD run (stopped "requested" or "timeout")
    whose spectra are not converged: the field left at the monitors (the last
    decay measured, else the last progress event's level) is above the stop
    rule's fraction. None for a run that completed, for a timed run (no
    fraction) and for other job kinds."""
    finished = next((e for e in reversed(events) if e["type"] == "finished"), None)
    if finished is None or finished["stopped"] is None:
        return None
    progress = [e for e in events if e["type"] == "fdtd_progress"]
    if not progress or progress[-1]["fraction"] is None:
        return None
    fraction = progress[-1]["fraction"]
    measured = [e["error"] for e in events
                if e["type"] == "solve_error" and e["measure"].startswith("field left at the monitors")]
    left = measured[-1] if measured else progress[-1]["decay"]
    if left is not None and left <= fraction:
        return None
    shown = "an unknown part" if left is None else f"{left:.1e}"
    return (f'warning: the run was stopped ({finished["stopped"]}) with {shown} of its peak |field|^2 left at the '
            f"monitors, above the stop fraction {fraction:.1e}: its spectra and other results are not converged")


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

    def __init__(self, every: float = 1.0):
        self.every = every
        self.shown = None  # clock of the last report printed
        self.frame = None  # a frame waiting for its report's progress event
        self.held = []  # the latest report not printed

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


def follow(log: pathlib.Path, done: threading.Event, poll: float = 0.05):
    """The events of a log as they are written: every complete line, in
    order, until `done` is set and nothing more is there. A line still being
    written (no line feed yet) waits for its end."""
    with open(log, "rb") as f:
        pending = b""
        while True:
            # Seen before the read: once `done` is set the log is complete,
            # so a read after it that finds nothing more is the end.
            ended = done.is_set()
            chunk = f.read()
            if chunk:
                pending += chunk
                *lines, pending = pending.split(b"\n")
                for line in lines:
                    if line.strip():
                        yield json.loads(line)
            elif ended:
                return
            else:
                time.sleep(poll)


def new_run_folder(runs_dir: pathlib.Path, before: set, job_text: bytes):
    """The run folder that appeared since `before` holding a copy of this job."""
    if not runs_dir.is_dir():
        return None
    for d in sorted(runs_dir.iterdir()):
        if d.name in before or not (d / "events.jsonl").exists():
            continue
        if any(c.read_bytes() == job_text for c in d.glob("job.*")):
            return d
    return None


def read_events(folder: pathlib.Path) -> list:
    """The complete lines of a run folder's log (a last line without its line
    feed is unfinished and left out)."""
    events = []
    with open(folder / "events.jsonl", "rb") as f:
        for line in f.read().split(b"\n")[:-1]:
            if line.strip():
                events.append(json.loads(line))
    return events


def summary(folder: pathlib.Path) -> list:
    """What a run folder holds: its events counted by type, the job's
    summaries (group index, transmission, the warning of unconverged
    spectra) and how it ended."""
    events = read_events(folder)
    counts = {}
    for e in events:
        counts[e["type"]] = counts.get(e["type"], 0) + 1
    out = [f"{folder}: {len(events)} events (" + ", ".join(f"{n} {t}" for t, n in counts.items()) + ")"]
    for extra in (group_index(events), transmission(events), unconverged(events)):
        if extra is not None:
            out.append(extra)
    last = events[-1] if events else None
    if last is not None and last["type"] == "finished":
        out.append(f'finished: {last["stopped"] or "completed"} after {last["seconds"]:.3f} s')
    else:
        out.append("no finished event: the job failed or was cut off")
    return out


class Follower(threading.Thread):
    """Prints the events of the run folder that the job creates, as they come."""

    def __init__(self, runs_dir: pathlib.Path, job_text: bytes):
        super().__init__(daemon=True)
        self.runs_dir, self.job_text = runs_dir, job_text
        self.before = set(p.name for p in runs_dir.iterdir()) if runs_dir.is_dir() else set()
        self.done = threading.Event()
        self.folder = None

    def run(self):
        while self.folder is None:
            ended = self.done.is_set()  # before the look, as in `follow`
            self.folder = new_run_folder(self.runs_dir, self.before, self.job_text)
            if self.folder is None:
                if ended:
                    return
                time.sleep(0.05)
        print(f"run folder: {self.folder}", flush=True)
        throttle = Throttle()
        for event in follow(self.folder / "events.jsonl", self.done):
            for shown in throttle.feed(event):
                print("  " + describe(shown), flush=True)
        for shown in throttle.flush():
            print("  " + describe(shown), flush=True)


def ending(folder: pathlib.Path | None, interrupted: bool, failed) -> tuple:
    """The closing line (or None) and the exit status. A run folder's
    "finished" event tells how the job ended, whatever the script saw: a
    KeyboardInterrupt that arrived just after the job completed leaves
    "finished" without a stop, and the run counts as completed (0); one that
    stopped the job left "requested" (130). Without a "finished" event the
    job failed (1) or was cut off by Ctrl-C (130)."""
    stopped = missing = object()
    if folder is not None:
        for e in read_events(folder):
            if e["type"] == "finished":
                stopped = e["stopped"]
    if stopped is missing:
        if failed is not None:
            return f"error: {failed}", 1
        if folder is None:
            return "stopped before the job wrote its run folder", 130 if interrupted else 0
        return ("interrupted (Ctrl-C): the run folder keeps what the job wrote", 130) if interrupted else (None, 0)
    if stopped == "requested":
        return "interrupted (Ctrl-C): the run folder keeps what the job wrote", 130
    return None, 0


def main() -> int:
    here = pathlib.Path(__file__).resolve().parent
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("job", nargs="?", default=str(here / "ring_filter.toml"))
    parser.add_argument("--runs-dir", default="runs")
    parser.add_argument("--timeout", type=float, default=None, help="seconds before the job stops itself")
    args = parser.parse_args()

    try:
        tavrinel.check_job(args.job, None, "toml")
        job_text = pathlib.Path(args.job).read_bytes()
    except (tavrinel.errors.Error, OSError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("stopped before the job started: nothing was written")
        return 130
    follower = Follower(pathlib.Path(args.runs_dir), job_text)
    follower.start()
    interrupted, failed = False, None
    try:
        tavrinel.run_job(args.job, None, "toml", args.runs_dir, args.timeout)
    except KeyboardInterrupt:
        interrupted = True
    except tavrinel.errors.Error as e:
        failed = e
    while follower.is_alive():  # a Ctrl-C now only waits for the last lines
        try:
            follower.done.set()
            follower.join()
        except KeyboardInterrupt:
            interrupted = True
    line, status = ending(follower.folder, interrupted, failed)
    if follower.folder is None:
        print(line, file=sys.stderr if status == 1 else sys.stdout)
        return status
    if line is not None and status == 130:
        print(line)
    for text in summary(follower.folder):
        print(text)
    if line is not None and status == 1:
        print(line, file=sys.stderr)
    return status


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:  # a second Ctrl-C while the summary is printed
        sys.exit(130)
