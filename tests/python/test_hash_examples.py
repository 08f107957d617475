"""The tool that hashes the examples' events (tests/tools/hash_examples.py):
two runs of one job hash alike, and what it leaves out is what the sources
pace by wall time: the event types that the FDTD run's reporter records,
called when the clock says so, and the members that events.md calls
wall-clock seconds."""

import pathlib
import re
import sys

from job_fixtures import dipole, flux_monitor, head, spectrum, stop_at

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOURCES = ROOT / "src" / "job"
sys.path.insert(0, str(ROOT / "tests" / "tools"))
import hash_examples  # noqa: E402


def _block(text: str, start: int) -> str:
    """The text from `start` to the brace that closes the first one after it."""
    opened = text.index("{", start)
    depth = 0
    for i in range(opened, len(text)):
        depth += {"{": 1, "}": -1}.get(text[i], 0)
        if depth == 0:
            return text[start:i + 1]
    raise AssertionError("unbalanced braces")


def _event_tags() -> dict[str, str]:
    """{event struct: its type name in the log}, from the event variant's
    order and the writer's tags."""
    header = (SOURCES / "event.hpp").read_text()
    kinds = re.search(r"using Kind = std::variant<([^>]*)>;", header).group(1)
    structs = [k.strip() for k in kinds.split(",")]
    tags = re.findall(r'"(\w+)"', re.search(r"tags\[\] = \{(.*?)\};", (SOURCES / "event.cpp").read_text(),
                                            re.DOTALL).group(1))
    assert len(structs) == len(tags)
    return dict(zip(structs, tags))


def _paced_types() -> set[str]:
    """The type names of the events that the FDTD run's reporter records:
    the event structs named in its body and in the bodies of the functions
    and structs of src/job/fdtd that it uses, and that they use in turn."""
    tags = _event_tags()
    fdtd = "\n".join(p.read_text() for p in sorted((SOURCES / "fdtd").glob("*.cpp")))
    reporter = _block(fdtd, fdtd.index("struct Reports {"))
    assert "clock()" in reporter  # what paces it
    bodies, seen, calls = [reporter], set(), [reporter]  # calls: the bodies left to follow
    while calls:
        body = calls.pop()
        functions = set(re.findall(r"(?<![\w.:>])([a-z_]\w*)\(", body)) - seen
        structs = set(re.findall(r"(?<![\w:])([A-Z]\w*)\b", body)) - seen
        seen |= functions | structs
        definitions = [r"^[\w:<>, ]+[ *&]" + name + r"\([^;{]*\)\s*\{" for name in functions]
        definitions += [r"^\s*struct " + name + r" \{" for name in structs]
        for found in (m for d in definitions for m in re.finditer(d, fdtd, re.MULTILINE)):
            bodies.append(_block(fdtd, found.start()))
            calls.append(bodies[-1])
    # A struct named as a type, not as a scope (`Field::E`).
    named = {s for body in bodies for s in tags if re.search(rf"\b{s}\b(?!::)", body)}
    return {tags[s] for s in named}


def test_the_tools_filter_is_what_the_sources_pace_by_wall_time():
    assert _paced_types() == set(hash_examples.PACED)
    # Of spectra, the final ones stay: they are the results.
    assert hash_examples.paced_by_wall_clock({"type": "fdtd_spectrum", "last": False})
    assert not hash_examples.paced_by_wall_clock({"type": "fdtd_spectrum", "last": True})
    assert not hash_examples.paced_by_wall_clock({"type": "fdtd_resonances"})
    said = re.search(r"`seconds`,\s+`steps_seconds` and `frames_seconds` are wall-clock seconds",
                     (ROOT / "docs" / "events.md").read_text())
    assert said is not None
    assert set(re.findall(r"`(\w+)`", said.group(0))) <= hash_examples.WALL_CLOCK


def test_two_runs_of_one_job_hash_alike(tmp_path):
    # A short FDTD job whose steps report progress and spectra while they run.
    job = tmp_path / "short.toml"
    job.write_text(head("short", "fdtd", x_um=[-1.5, 1.5], y_um=[-1.5, 1.5], step_nm=50, pml_cells=8)
                   + spectrum(1.5, 1.6, 2) + stop_at(200) + dipole([0, 0]) + flux_monitor("right", 0.6))
    first, second = hash_examples.digest(job), hash_examples.digest(job)
    assert re.fullmatch(r"[0-9a-f]{64}", first) and first == second
    # The hash is of what the job computes: another job hashes otherwise.
    other = tmp_path / "other.toml"
    other.write_text(job.read_text().replace("at_um = 0.6", "at_um = 0.7"))
    assert hash_examples.digest(other) != first
