"""Every example job at a step fine enough that its rasters, fields and
frames pass the sizes where the log writer changes its path (values formatted
in chunks on the pool, long lines handed to the system in place), each line
of its log read back: every line is whole UTF-8 JSON, every raster holds
nx * ny numbers, and the log holds exactly the events the call returned."""

import json
import math
import pathlib
import re

import pytest

import tavrinel

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"

# A raster of more values than this is formatted in chunks on the pool.
SERIAL_VALUES = 2 * (1 << 15)


def fine(text, suffix, **keys):
    """The job text with each key's first value replaced (TOML `key = v`,
    YAML `key: v`, JSON `"key": v`)."""
    for key, value in keys.items():
        if suffix == "toml":
            pattern = rf"(?m)^(\s*{key}\s*=\s*)[^\n#]+"
        elif suffix == "yaml":
            pattern = rf"(?m)((?:^|\{{|,)\s*{key}:\s*)[^,}}\s#]+"
        else:
            pattern = rf'("{key}"\s*:\s*)[^,}}\n]+'
        text, n = re.subn(pattern, lambda m: m.group(1) + str(value), text, count=1)
        assert n == 1, (key, suffix)
    return text


# (example, keys replaced, the smallest raster or frame it must write)
CASES = [
    ("strip_modes.toml", {"step_nm": 8}, "mode"),
    ("strip_dispersion.yaml", {"step_nm": 8, "points": 2}, "mode_field"),
    ("fdfd_straight_guide.toml", {"step_nm": 10, "points": 2}, "sweep_field"),
    ("fdfd_splitter.yaml", {"step_nm": 20, "points": 2}, "field"),
    ("ring_filter.toml", {"step_nm": 20}, "permittivity"),
    ("mmi_coupler.yaml", {"step_nm": 25}, "permittivity"),
    ("pillars.json", {"step_nm": 20}, "permittivity"),
    ("fdtd_straight_guide.toml", {"y_um": "[-3, 3]", "step_nm": 20, "points": 3}, "field"),
]


def rasters(value):
    """Every raster ({nx, ny, values, ...}) inside an event."""
    if isinstance(value, dict):
        if {"nx", "ny", "values"} <= value.keys():
            yield value
        for v in value.values():
            yield from rasters(v)
    elif isinstance(value, list):
        for v in value:
            yield from rasters(v)


@pytest.mark.parametrize("name,keys,large", CASES, ids=[c[0] for c in CASES])
def test_fine_examples_write_whole_lines(tmp_path, name, keys, large):
    path = EXAMPLES / name
    suffix = path.suffix[1:]
    text = fine(path.read_text(), suffix, **keys)
    result = tavrinel.run_job(None, text, suffix, tmp_path, None)
    raw = (result["dir"] / "events.jsonl").read_bytes()
    assert raw.endswith(b"\n") and b"\0" not in raw
    lines = raw.decode("utf-8").split("\n")[:-1]
    assert len(lines) == len(result["events"])
    largest = {}
    for line, returned in zip(lines, result["events"]):
        event = json.loads(line)
        assert event == json.loads(returned)
        for r in rasters(event):
            assert len(r["values"]) == r["nx"] * r["ny"], event["type"]
            assert all(v is None or math.isfinite(v) for v in r["values"])
            largest[event["type"]] = max(largest.get(event["type"], 0), len(r["values"]))
        if event["type"] == "fdtd_frame":
            largest["fdtd_frame"] = max(largest.get("fdtd_frame", 0), event["nx"] * event["ny"])
    assert json.loads(lines[-1])["type"] == "finished"
    assert json.loads(lines[-1])["stopped"] is None
    # The fixture passes the writer's chunked path.
    assert largest.get(large, 0) > SERIAL_VALUES, largest
