"""The refusals of task tables, as check_job gives them: each names the item
it is about as far as its wording goes, and a name that isn't there comes with
the names that are."""

import copy
import json

import pytest

import tavrinel
from tavrinel import errors

from job_fixtures import fdfd_ports, flux_monitor, head, mode_source, rect

T = "can't read task: "

STRUCTURE = (head("shapes", "structure", x_um=[-1, 1], y_um=[-1, 1], step_nm=100)
             + rect([0, -0.5], [0.5, 0.2]) + rect([0, 0], [0.5, 0.2]) + rect([0, 0.5], [0.5, 0.2]))

MODES = """name = "wire"
[task]
kind = "modes"
stack = "nitride"
core_nm = 400
bottom_oxide_um = 3
wavelength_um = 1.55
layer = "SiN"
x_um = [-2, 2]
step_nm = 50
[[task.rect]]
layer = "SiN"
center_um = [0, 0]
size_um = [1, 10]
"""

FDTD = (head("guide", "fdtd", x_um=[0, 4], y_um=[-1.5, 1.5], step_nm=50, pml_cells=10) + rect([2, 0], [6, 0.5])
        + mode_source(1.2, y_um=[-1, 1]) + flux_monitor("out", 3))

FDFD = (head("ports", "fdfd", x_um=[-1.5, 1.5], y_um=[-1.5, 1.5], step_nm=50, pml_cells=10) + rect([0, 0], [4, 0.5])
        + fdfd_ports(-0.8, 0.8))


def nth(text, old, new, n):
    """`text` with the n-th (1-based) `old` replaced by `new`."""
    at = -1
    for _ in range(n):
        at = text.index(old, at + 1)
    return text[:at] + new + text[at + len(old):]


CASES = [
    # A kind that isn't one lists the four.
    (STRUCTURE.replace('"structure"', '"structur"'), errors.ParseError,
     T + 'unknown kind "structur": structure, modes, fdtd or fdfd'),
    (STRUCTURE.replace('kind = "structure"\n', ""), errors.ParseError, T + 'needs a kind, e.g. kind = "structure"'),
    # A layer the stack lacks lists the stack's layers, in every kind and
    # wherever it is looked up: the task's layer without and with z_um, a
    # shape's layer.
    (STRUCTURE.replace('layer = "Si"\nx_um', 'layer = "si"\nx_um'), errors.ParseError,
     T + "the stack has no layer si: BOX or Si"),
    (STRUCTURE.replace('layer = "Si"\nx_um', 'layer = "si"\nz_um = [0, 3]\nx_um'), errors.ParseError,
     T + "the stack has no layer si: BOX or Si"),
    (nth(STRUCTURE, 'layer = "Si"', 'layer = "si"', 3), errors.InvalidValue,
     "invalid structure: the stack has no layer si: BOX or Si"),
    (MODES.replace('layer = "SiN"\nx_um', 'layer = "Si"\nx_um'), errors.ParseError,
     T + "the stack has no layer Si: BOX or SiN"),
    (FDTD.replace('layer = "Si"\nx_um', 'layer = "si"\nx_um'), errors.ParseError,
     T + "the stack has no layer si: BOX or Si"),
    (FDFD.replace('layer = "Si"\nx_um', 'layer = "si"\nx_um'), errors.ParseError,
     T + "the stack has no layer si: BOX or Si"),
    # An FDTD monitor is named by its position, its type and the name it
    # gives; an FDFD port by its position.
    (FDTD.replace("at_um = 3\n", "at_um = 3.7\n"), errors.ParseError,
     T + 'monitor 1 (flux) "out": x = 3.7 um is outside the window or inside its CPMLs (10 and 10 cells)'),
    (FDTD.replace('name = "out"\n', "").replace("at_um = 3\n", "at_um = 3.7\n"), errors.ParseError,
     T + "monitor 1 (flux): x = 3.7 um is outside the window or inside its CPMLs (10 and 10 cells)"),
    (FDFD.replace('side = "right"', 'side = "up"'), errors.ParseError,
     T + 'the port at x = 0.8 um: unknown port side "up": left or right'),
    # An expression names the entry by its list and position.
    (nth(STRUCTURE, "size_um = [0.5, 0.2]", 'size = ["0.5 um", "w"]', 2), errors.ParseError,
     T + '[[task.rect]] #2, size: value 2: column 1: unknown name "w"'),
    # The decoder's messages name the list, not the entry, and end with a
    # line break, whichever entry it is: the first and the third rectangle
    # give the same text.
    (nth(STRUCTURE, "center_um", "centre_um", 1), errors.ParseError,
     T + "unknown field `centre_um`, expected one of `layer`, `center_um`, `size_um`, `center`, `size`\nin `rect`"),
    (nth(STRUCTURE, "center_um", "centre_um", 3), errors.ParseError,
     T + "unknown field `centre_um`, expected one of `layer`, `center_um`, `size_um`, `center`, `size`\nin `rect`"),
    # The drawing's message names neither the entry nor its layer.
    (nth(STRUCTURE, "size_um = [0.5, 0.2]", "size_um = [0, 0.2]", 2), errors.InvalidValue,
     "invalid rectangle: needs a finite centre and a positive size, got 0 um x 0.2 um"),
]


@pytest.mark.parametrize("text, kind, message", CASES)
def test_task_refusals(text, kind, message):
    with pytest.raises(kind) as e:
        tavrinel.check_job(None, text, "toml")
    assert str(e.value) == message


@pytest.mark.parametrize("text", [STRUCTURE, MODES, FDTD, FDFD], ids=["structure", "modes", "fdtd", "fdfd"])
def test_the_tasks_of_the_table_pass(text):
    tavrinel.check_job(None, text, "toml")


# Every record of a job, where it sits in a job document and the keys it
# takes, as the pages under docs/ list them: a task's `parameters` and a
# shape's expression forms are taken though no record reads them.
SCENE = {"kind": "structure", "stack": "soi_220", "wavelength_um": 1.55, "layer": "Si", "x_um": [-1, 1],
         "y_um": [-1, 1], "step_nm": 100}
SCENE_KEYS = ["kind", "stack", "core_nm", "bottom_oxide_um", "temperature_k", "wavelength_um", "layer", "x_um", "y_um", "step_nm",
              "rect", "circle", "ring", "parameters"]
ITEM_KEYS = ["type", "name", "normal", "at_um", "direction", "x_um", "y_um", "z_um", "position_um", "component",
             "polarization", "center_um", "waist_um", "focus_um", "angle_deg", "wavelengths_um"]
RECORDS = [
    # (record, job, path of the record in the job, its keys)
    ("job", {"name": "k", "task": SCENE}, [], ["name", "timeout_minutes", "solver", "task"]),
    ("solver", {"name": "k", "solver": {}, "task": SCENE}, ["solver"], ["direct"]),
    ("structure", {"name": "k", "task": SCENE}, ["task"], SCENE_KEYS + ["z_um", "side_y_um"]),
    ("rect", {"name": "k", "task": {**SCENE, "rect": [{"layer": "Si", "center_um": [0, 0], "size_um": [1, 1]}]}},
     ["task", "rect", 0], ["layer", "center_um", "size_um", "center", "size"]),
    ("circle", {"name": "k", "task": {**SCENE, "circle": [{"layer": "Si", "center_um": [0, 0], "radius_um": 1}]}},
     ["task", "circle", 0], ["layer", "center_um", "radius_um", "center", "radius"]),
    ("ring", {"name": "k", "task": {**SCENE, "ring": [{"layer": "Si", "center_um": [0, 0], "radius_um": 1,
                                                        "width_um": 0.2}]}},
     ["task", "ring", 0], ["layer", "center_um", "radius_um", "width_um", "center", "radius", "width"]),
    ("modes", {"name": "k", "task": {**SCENE, "kind": "modes"}}, ["task"],
     SCENE_KEYS + ["propagation", "z_um", "cut_x_um", "cut_y_um", "modes", "modes_above", "sweep"]),
    ("modes sweep", {"name": "k", "task": {**SCENE, "kind": "modes", "sweep": {"parameter": "width", "from": 0.4,
                                                                              "to": 0.6, "points": 3}}},
     ["task", "sweep"], ["parameter", "from", "to", "points", "rect"]),
    ("fdtd", {"name": "k", "task": {**SCENE, "kind": "fdtd"}}, ["task"],
     SCENE_KEYS + ["dimensions", "polarization", "z_um", "courant", "pml_cells", "boundaries", "spectrum", "source",
                   "monitor", "stop", "view"]),
    ("boundaries", {"name": "k", "task": {**SCENE, "kind": "fdtd", "boundaries": {}}}, ["task", "boundaries"],
     ["x", "y", "z", "bloch"]),
    ("spectrum", {"name": "k", "task": {**SCENE, "kind": "fdtd", "spectrum": {"from_um": 1.5, "to_um": 1.6,
                                                                             "points": 3}}},
     ["task", "spectrum"], ["from_um", "to_um", "points"]),
    ("stop", {"name": "k", "task": {**SCENE, "kind": "fdtd", "stop": {}}}, ["task", "stop"],
     ["until", "fraction", "time_um", "limit_um"]),
    ("view", {"name": "k", "task": {**SCENE, "kind": "fdtd", "view": {}}}, ["task", "view"],
     ["field", "z_um", "every_um"]),
    ("source", {"name": "k", "task": {**SCENE, "kind": "fdtd", "source": [{"type": "dipole"}]}},
     ["task", "source", 0], ITEM_KEYS),
    ("monitor", {"name": "k", "task": {**SCENE, "kind": "fdtd", "monitor": [{"type": "flux"}]}},
     ["task", "monitor", 0], ITEM_KEYS),
    ("fdfd", {"name": "k", "task": {**SCENE, "kind": "fdfd"}}, ["task"],
     SCENE_KEYS + ["polarization", "pml_cells", "field_um", "port", "sweep"]),
    ("port", {"name": "k", "task": {**SCENE, "kind": "fdfd", "port": [{"x_um": 0, "side": "left"}]}},
     ["task", "port", 0], ["x_um", "side", "y_um"]),
    ("fdfd sweep", {"name": "k", "task": {**SCENE, "kind": "fdfd", "sweep": {"parameter": "wavelength", "from": 1.5,
                                                                            "to": 1.6, "points": 3}}},
     ["task", "sweep"], ["parameter", "from", "to", "points"]),
]


def refusal(job):
    """The message of check_job's refusal of the job (given as JSON), or None."""
    try:
        tavrinel.check_job(None, json.dumps(job), "json")
    except errors.Error as e:
        assert not str(e).endswith("\n") and not (getattr(e, "reason", None) or "").endswith("\n"), repr(str(e))
        return str(e)
    return None


def with_key(job, path, key, value):
    job = copy.deepcopy(job)
    record = job
    for step in path:
        record = record[step]
    record[key] = value
    return job


@pytest.mark.parametrize("record, job, path, keys", RECORDS, ids=[r[0] for r in RECORDS])
def test_a_misspelt_key_is_told_every_key_the_record_takes(record, job, path, keys):
    for key in keys:
        # The key itself is taken (whatever its value then says) ...
        message = refusal(with_key(job, path, key, 1)) or ""
        assert f"unknown field `{key}`" not in message, (record, key)
        # ... and a key one letter off is refused with it in the list.
        wrong = key[:-1] + ("q" if key[-1] != "q" else "z")
        message = refusal(with_key(job, path, wrong, 1))
        assert message is not None and f"unknown field `{wrong}`, expected" in message, (record, wrong, message)
        listed = message.split(", expected ", 1)[1].split(" at line ")[0].split("\nin `")[0]
        assert f"`{key}`" in listed, (record, key, message)
