"""Polygons in jobs: a polygon drawn where a rectangle is gives the
rectangle's events bit for bit in every job kind (2-D and 3-D); a 64-point
polygon on a circle's outline differs from the circle only between the
chords and the arc; a keyhole-cut hole samples as a hole; points given as
expressions; and the refusals of bad outlines."""

import json
import math
import pathlib
import sys

import numpy as np
import pytest

import tavrinel
from job_fixtures import dipole, fdfd_ports, head, mode_monitor, mode_source, spectrum

# What the examples' hasher leaves out: the members and the events that wall
# time paces (test_hash_examples holds it to the sources).
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
from hash_examples import WALL_CLOCK, paced_by_wall_clock  # noqa: E402

RECT = '[[task.rect]]\nlayer = "Si"\ncenter_um = [0, 0]\nsize_um = [4, 0.5]\n'
# The same rectangle as a polygon, its corners in the order the scene lists
# a rectangle's.
POLYGON = '[[task.polygon]]\nlayer = "Si"\npoints_um = [[-2, -0.25], [2, -0.25], [2, 0.25], [-2, 0.25]]\n'

STRUCTURE = head("s", "structure", x_um=[-2.5, 2.5], y_um=[-1, 1], step_nm=50, side_y_um=0.25)
MODES = head("m", "modes", propagation='"x"', y_um=[-1, 1], z_um=[1.5, 2.8], step_nm=50)
FDFD = head("f", "fdfd", x_um=[-1.5, 1.5], y_um=[-1.2, 1.2], step_nm=50, pml_cells=10) + fdfd_ports(-0.8, 0.8)
FDTD2 = (head("t2", "fdtd", x_um=[-3, 3], y_um=[-1.25, 1.25], step_nm=50, pml_cells=10) + spectrum(1.5, 1.6, 3)
         + "[task.stop]\nlimit_um = 110\n" + mode_source(-1.5, y_um=[-0.75, 0.75])
         + mode_monitor("out", 1.5, y_um=[-0.75, 0.75]))
FDTD3 = (head("t3", "fdtd", dimensions=3, x_um=[-1, 1], y_um=[-0.9, 0.9], z_um=[1.2, 3.0], step_nm=100, pml_cells=4)
         + spectrum(1.5, 1.6, 3) + "[task.stop]\nlimit_um = 110\n" + dipole([0, 0.25, 2.11], "Ey") + """[[task.monitor]]
type = "flux_box"
name = "box"
x_um = [-0.4, 0.4]
y_um = [-0.4, 0.4]
z_um = [1.8, 2.4]
""")


def events(text, tmp_path, name):
    run = tavrinel.run_job(None, text, "toml", tmp_path / name, None)
    out = []
    for line in run["events"]:
        e = json.loads(line)
        if paced_by_wall_clock(e):  # come at times the clock chooses; all else is the same bits run after run
            continue
        out.append({k: v for k, v in e.items() if k not in WALL_CLOCK})
    return out


def first(evs, kind):
    return next(e for e in evs if e["type"] == kind)


@pytest.mark.parametrize("head", [STRUCTURE, MODES, FDFD, FDTD2, FDTD3], ids=["structure", "modes", "fdfd", "fdtd", "fdtd3d"])
def test_a_polygon_on_a_rectangle_gives_its_events(tmp_path, head):
    rect = events(head + RECT, tmp_path, "rect")
    poly = events(head + POLYGON, tmp_path, "polygon")
    assert rect == poly
    assert len(rect) > 3


def circle_points(r, c):
    """The 64 points the scene gives a circle (from angle 0, counter-clockwise)."""
    turn = 2 * math.pi
    return [[c[0] + r * math.cos((k * turn) * (1 / 64)), c[1] + r * math.sin((k * turn) * (1 / 64))] for k in range(64)]


def test_a_64_point_polygon_differs_from_its_circle_only_between_chords_and_arc(tmp_path):
    r, c = 0.8, (0.1, -0.05)
    head = STRUCTURE.replace("step_nm = 50", "step_nm = 10").replace("x_um = [-2.5, 2.5]", "x_um = [-1, 1]")
    circle = f'[[task.circle]]\nlayer = "Si"\ncenter_um = [{c[0]}, {c[1]}]\nradius_um = {r}\n'
    pts = circle_points(r, c)
    polygon = '[[task.polygon]]\nlayer = "Si"\npoints_um = ' + json.dumps(pts) + "\n"
    a = events(head + circle, tmp_path, "circle")
    b = events(head + polygon, tmp_path, "polygon")
    # The scene records the circle by these very points.
    assert first(a, "scene") == first(b, "scene")
    ra, rb = first(a, "permittivity")["raster"], first(b, "permittivity")["raster"]
    va, vb = np.array(ra["values"]).reshape(ra["ny"], ra["nx"]), np.array(rb["values"]).reshape(rb["ny"], rb["nx"])
    xs = ra["x0"] + (np.arange(ra["nx"]) + 0.5) * (ra["x1"] - ra["x0"]) / ra["nx"]
    ys = ra["y0"] + (np.arange(ra["ny"]) + 0.5) * (ra["y1"] - ra["y0"]) / ra["ny"]
    d = np.hypot(xs[None, :] - c[0], ys[:, None] - c[1])
    differ = va != vb
    # The inscribed polygon lies within r cos(pi/64) of the centre on its
    # chords: only cells between a chord and the arc may differ, and there
    # the circle holds core where the polygon doesn't.
    assert differ.any()
    assert np.all(d[differ] >= r * math.cos(math.pi / 64) - 1e-12)
    assert np.all(d[differ] <= r + 1e-12)
    assert np.all(va[differ] > vb[differ])
    # Elsewhere the two agree cell for cell.
    assert np.array_equal(va[~differ], vb[~differ])


def test_a_keyhole_cut_hole_is_a_hole(tmp_path):
    # A 1.6 um square with a 0.8 um square hole, joined to the outline by a
    # cut, the hole walked clockwise: one outline as layouts give it.
    ring = [[-0.4, -0.4], [-0.8, -0.8], [0.8, -0.8], [0.8, 0.8], [-0.8, 0.8], [-0.8, -0.8], [-0.4, -0.4],
            [-0.4, 0.4], [0.4, 0.4], [0.4, -0.4]]
    head = STRUCTURE.replace("x_um = [-2.5, 2.5]", "x_um = [-1, 1]")
    text = head + '[[task.polygon]]\nlayer = "Si"\npoints_um = ' + json.dumps(ring) + "\n"
    top = first(events(text, tmp_path, "keyhole"), "permittivity")["raster"]
    v = np.array(top["values"]).reshape(top["ny"], top["nx"])
    xs = top["x0"] + (np.arange(top["nx"]) + 0.5) * (top["x1"] - top["x0"]) / top["nx"]
    ys = top["y0"] + (np.arange(top["ny"]) + 0.5) * (top["y1"] - top["y0"]) / top["ny"]
    X, Y = np.meshgrid(xs, ys)
    core = (np.abs(X) <= 0.8) & (np.abs(Y) <= 0.8) & ~((np.abs(X) < 0.4) & (np.abs(Y) < 0.4))
    assert np.all(v[core] == v.max()) and np.all(v[~core] == v.min())


def test_points_take_the_task_parameters(tmp_path):
    text = STRUCTURE + '[task.parameters]\nhalf = "250 nm"\nlength = "4 um"\n' + (
        '[[task.polygon]]\nlayer = "Si"\n'
        'points = [["-length / 2", "-half"], ["length / 2", "-half"], ["length / 2", "half"], ["-length / 2", "half"]]\n'
    )
    scene = first(events(text, tmp_path, "expr"), "scene")
    pts = np.array(scene["shapes"][0]["outline"])
    assert np.allclose(pts, [[-2, -0.25], [2, -0.25], [2, 0.25], [-2, 0.25]], rtol=0, atol=1e-12)


@pytest.mark.parametrize(
    "points, message",
    [
        ([[0, 0], [1, 1], [1, 0], [0, 1]],
         "invalid polygon: [[task.polygon]] #1 crosses itself: its edge from point 1 at (0, 0) um to point 2 crosses "
         "the edge from point 3 to point 4 near (0.5, 0.5) um: give the points in order along the outline, so that "
         "edges meet only at their ends"),
        ([[0, 0], [1, 0], [1, 0], [0, 0]],
         "invalid polygon: [[task.polygon]] #1 has 2 distinct points from point 1 at (0, 0) um: give at least 3 "
         "corners of the outline, in order"),
        ([[0, 0], [1, 1], [2, 2]],
         "invalid polygon: [[task.polygon]] #1 encloses no area (its points lie on one line from point 1 at (0, 0) "
         "um): give the corners of an outline that encloses its material"),
        # Two triangles meeting at (1, 1), walked opposite ways round.
        ([[0, 0], [1, 1], [2, 2], [2, 0], [1, 1], [0, 2]],
         "invalid polygon: [[task.polygon]] #1 encloses no area (its loops enclose equal areas walked opposite ways "
         "round, which cancel): give the corners of an outline that encloses its material, every loop walked the "
         "same way"),
        ([[0, 0], [1, "nan"], [0, 1]],
         "invalid polygon: [[task.polygon]] #1 has point 2 at (1, NaN), which isn't finite: give finite coordinates "
         "in um"),
    ],
)
def test_bad_outlines_are_refused_with_the_point_and_the_way_out(points, message):
    pts = json.dumps(points).replace('"nan"', "nan")
    text = STRUCTURE + '[[task.polygon]]\nlayer = "Si"\npoints_um = [[-1, -1], [1, -1], [0, 1]]\n'
    text += '[[task.polygon]]\nlayer = "Si"\npoints_um = ' + pts + "\n"
    with pytest.raises(tavrinel.errors.InvalidValue) as e:
        tavrinel.check_job(None, text, "toml")
    assert str(e.value) == message.replace("#1", "#2")
