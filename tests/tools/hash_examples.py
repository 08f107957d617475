"""Hashes what every shipped example job computes, for comparing two builds.

    python tests/tools/hash_examples.py [NAME ...] > hashes.txt

Runs each example (or the names given) into a temporary runs folder through
the native run_job, drops the members that measure wall time and the events
paced by it (progress, frames, intermediate spectra), and prints one
line per example: its name and the SHA-256 of its events, each event's
members sorted. Two builds that compute the same bits print the same lines.
"""
import hashlib
import json
import pathlib
import sys
import tempfile

from tavrinel import _tavrinel

WALL_CLOCK = {"seconds", "steps_seconds", "frames_seconds", "cell_updates_per_second"}

# The event types that an FDTD run records as often as wall time allows (its
# reporter, called when the clock says so): their number differs between two
# runs of one build. Of spectra, the final ones (`last`) are not paced.
PACED = ("fdtd_frame", "fdtd_progress", "fdtd_spectrum")


def paced_by_wall_clock(event: dict) -> bool:
    """Whether an event is one of those paced by wall time: progress, frames
    and intermediate spectra."""
    return event.get("type") in PACED and not event.get("last")


EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
FORMATS = {".toml": "toml", ".yaml": "yaml", ".yml": "yaml", ".json": "json"}


def digest(path: pathlib.Path) -> str:
    with tempfile.TemporaryDirectory() as runs:
        result = _tavrinel.run_job(str(path), None, FORMATS[path.suffix], runs, None)
        h = hashlib.sha256()
        for line in result["events"]:
            event = json.loads(line)
            if paced_by_wall_clock(event):
                continue
            kept = {k: v for k, v in event.items() if k not in WALL_CLOCK}
            h.update(json.dumps(kept, sort_keys=True).encode())
            h.update(b"\n")
        return h.hexdigest()


def main(names):
    paths = sorted(p for p in EXAMPLES.iterdir() if p.suffix in FORMATS)
    if names:
        paths = [p for p in paths if p.name in names or p.stem in names]
    for p in paths:
        print(p.name, digest(p), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
