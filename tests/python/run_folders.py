"""Run folders of every example job, made once per test session and shared by
the tests of the results, the plots and the command. The FDTD ring is
shrunk (fewer spectrum points, a shorter limit) so that the whole set runs
in seconds; its log still holds frames, intermediate and final spectra and
resonances."""

import atexit
import functools
import json
import pathlib
import shutil
import tempfile

import tavrinel

EXAMPLES = sorted(
    p.name for p in (pathlib.Path(__file__).resolve().parents[2] / "examples").iterdir()
    if p.suffix in (".toml", ".yaml", ".json")
)

# Text replaced in an example job to make its run short.
SHRINK = {
    "fdtd_ring.toml": [("points = 401", "points = 41"), ("limit_um = 6000", "limit_um = 900")],
}


def job_text(name: str) -> str:
    text = tavrinel.example(name).read_text()
    for old, new in SHRINK.get(name, []):
        assert old in text, (name, old)
        text = text.replace(old, new)
    return text


@functools.cache
def runs_dir() -> pathlib.Path:
    d = pathlib.Path(tempfile.mkdtemp(prefix="tavrinel-runs-"))
    atexit.register(shutil.rmtree, d, True)
    return d


@functools.cache
def example_run(name: str) -> pathlib.Path:
    """The run folder of the (shrunk) example job `name`."""
    fmt = pathlib.PurePath(name).suffix[1:]
    r = tavrinel.run_job(None, job_text(name), fmt, runs_dir(), None)
    return r["dir"]


def raw_events(folder) -> list:
    """The log's events read the plain way, as the truth to compare with."""
    lines = (pathlib.Path(folder) / "events.jsonl").read_bytes().split(b"\n")[:-1]
    return [json.loads(line) for line in lines if line.strip()]
