"""Devices drawn as layouts: the polygons of a GDS file, and gdsfactory
components made into FDFD and FDTD jobs.

`gds_shapes` reads a GDS file through gdstk and gives its polygons as the
``polygon`` entries of a job's task. `fdfd_job` and `fdtd_job` build whole
jobs (dicts, which `job_text` writes as JSON text) from a gdsfactory
`Component`: its polygons by layer, a port of the job on each of its ports.
`component_s_parameters` runs the FDFD job and gives the `SParameters` with
the component's port names. gdsfactory is imported only when a function that
takes a component is called.
"""

from __future__ import annotations

import json
import math
import os
import tempfile

import numpy as np

__all__ = ["gds_shapes", "job_text", "fdfd_job", "fdtd_job", "component_s_parameters", "port_window_um"]

# The stacks a job names, with the layer a component's core is drawn on.
_PRESET_LAYERS = {"soi_220": "Si", "soi": "Si", "nitride": "SiN"}


def gds_shapes(path, cell=None, layers=None) -> dict:
    """The polygons of the chosen layers of a GDS file, as a job's task takes
    them: ``{"polygon": [{"layer": "Si", "points_um": [[x, y], ...]}, ...]}``.

    `cell` is the cell's name; without one the file must have a single top
    cell. `layers` maps (GDS layer, datatype) pairs to the names of the
    stack's layers (default ``{(1, 0): "Si"}``); polygons of other layers are
    left out. References, arrays and paths are flattened into polygons, in
    micrometres whatever the file's unit. Polygons whose holes the layout
    cut by a keyhole come as they are: a job samples them right.
    """
    import gdstk

    layers = {(1, 0): "Si"} if layers is None else dict(layers)
    library = gdstk.read_gds(os.fspath(path))
    if cell is None:
        # Cells of layout tools' own metadata ("$$$…") hold no device.
        tops = [c for c in library.top_level() if isinstance(c, gdstk.Cell) and not c.name.startswith("$$$")]
        if len(tops) != 1:
            names = ", ".join(sorted(c.name for c in tops)) or "none"
            raise ValueError(f"{os.fspath(path)} has {len(tops)} top cells ({names}): name the cell")
        chosen = tops[0]
    else:
        found = [c for c in library.cells if isinstance(c, gdstk.Cell) and c.name == cell]
        if not found:
            raise ValueError(f"{os.fspath(path)} has no cell {cell!r}")
        chosen = found[0]
    scale = library.unit / 1e-6
    polygons = []
    for p in chosen.get_polygons(apply_repetitions=True, include_paths=True):
        name = layers.get((p.layer, p.datatype))
        if name is None:
            continue
        points = np.asarray(p.points, dtype=np.float64) * scale
        polygons.append({"layer": name, "points_um": points.tolist()})
    return {"polygon": polygons}


def job_text(job: dict) -> str:
    """The job as JSON text, which `run_job(None, text, "json", ...)` and
    `check_job` take; the run folder's copy of the job holds every polygon."""
    return json.dumps(job)


def _stack_keys(stack) -> dict:
    """The task's stack keys from a preset name or a dict of them."""
    if isinstance(stack, str):
        return {"stack": stack}
    keys = dict(stack)
    if "stack" not in keys:
        raise ValueError("a stack is a preset name (\"soi_220\") or a dict with \"stack\" and its sizes")
    return keys


def _component_shapes(component, layers) -> dict:
    """The component's polygons on the mapped layers, through a GDS file."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "component.gds")
        component.write_gds(path, with_metadata=False)
        return gds_shapes(path, cell=None, layers=layers)


def _ports(component):
    """(name, x, y, orientation in degrees, width, (layer, datatype)) of each
    optical port, in the component's order."""
    out = []
    for p in component.ports:
        if getattr(p, "port_type", "optical") != "optical":
            continue
        x, y = (float(v) for v in p.center)
        orientation = float(p.orientation) % 360
        info = p.layer_info
        out.append((str(p.name), x, y, orientation, float(p.width), (int(info.layer), int(info.datatype))))
    if not out:
        raise ValueError("the component has no optical ports")
    return out


def _facing(orientation):
    """The axis and sign a port faces: (axis, +1 or -1)."""
    for angle, axis, sign in ((0, "x", 1), (90, "y", 1), (180, "x", -1), (270, "y", -1)):
        if abs(orientation - angle) < 1e-6:
            return axis, sign
    raise ValueError(f"a port facing {orientation} degrees: ports must face along x or y")


def _layer_indices(keys, layer, wavelength_um):
    """The stack's core and background indices of the layer and the layer's
    thickness, from a dry run of a structure job (its scene event)."""
    from . import _tavrinel

    task = dict(keys)
    task.update(
        kind="structure", wavelength_um=wavelength_um, layer=layer, x_um=[-1, 1], y_um=[-1, 1], step_nm=100
    )
    with tempfile.TemporaryDirectory() as runs:
        result = _tavrinel.run_job(None, json.dumps({"name": "stack", "task": task}), "json", runs, None)
    scene = next(e for e in (json.loads(line) for line in result["events"]) if e.get("type") == "scene")
    found = next(l for l in scene["layers"] if l["name"] == layer)
    z0, z1 = found["z_um"]
    below = [l for l in scene["layers"] if l["z_um"][1] <= z0]
    substrate = below[-1]["background"]["eps"] if below else scene["substrate"]["eps"]
    above = [l for l in scene["layers"] if l["z_um"][0] >= z1]
    cover = above[0]["background"]["eps"] if above else scene["cladding"]["eps"]
    return (
        math.sqrt(found["material"]["eps"]),
        math.sqrt(found["background"]["eps"]),
        math.sqrt(substrate),
        math.sqrt(cover),
        z1 - z0,
    )


def port_window_um(width_um, stack="soi_220", layer=None, wavelength_um=1.55, polarization="te") -> float:
    """The half-width of a port's mode window across the guide: half the
    port's width plus six decay lengths of the mode's field in the layer's
    background, 1/(k0·sqrt(n_slab² − n_background²)), with n_slab the index
    of the layer's slab mode (the plane's effective index), and at least
    half the width plus a wavelength in the background. The field there has
    fallen to e⁻⁶ of its value at the core's side, about 6e-6 of the
    power."""
    from . import _tavrinel

    keys = _stack_keys(stack)
    layer = layer or _PRESET_LAYERS.get(keys["stack"], "Si")
    n_core, n_background, n_sub, n_cover, thickness = _layer_indices(keys, layer, wavelength_um)
    slab = _tavrinel.slab_modes(n_sub, n_core, n_cover, thickness, polarization, wavelength_um, np.array([0.0]))
    n_slab = float(slab[0]["effective_index"])
    k0 = 2 * math.pi / wavelength_um
    decay = 1 / (k0 * math.sqrt(max(n_slab**2 - n_background**2, 1e-12)))
    return width_um / 2 + max(6 * decay, wavelength_um / n_background)


def _layout(component, stack, layers, wavelength_um, step_nm, pml_cells, margin_um, polarization):
    """What both job kinds share: the task's head keys, the shapes with each
    port's guide carried on to the window's edge, the ports, their windows
    and the window."""
    layers = {(1, 0): "Si"} if layers is None else dict(layers)
    keys = _stack_keys(stack)
    layer = _PRESET_LAYERS.get(keys["stack"], next(iter(layers.values())))
    ports = _ports(component)
    shapes = _component_shapes(component, layers)
    points = [np.asarray(p["points_um"]) for p in shapes["polygon"]]
    if not points:
        raise ValueError("the component has no polygons on the layers mapped")
    allpts = np.concatenate(points)
    x0, y0 = allpts.min(axis=0)
    x1, y1 = allpts.max(axis=0)
    halves = {w: port_window_um(w, keys, layer, wavelength_um, polarization) for w in {p[4] for p in ports}}
    pml_um = pml_cells * step_nm / 1000
    # Ten cells at least between a port's plane and the PML: an FDTD job's
    # mode monitors need nine.
    pad = max(margin_um, 10 * step_nm / 1000) + pml_um
    wx = [min(x0, min(p[1] for p in ports)) - pad, max(x1, max(p[1] for p in ports)) + pad]
    wy = [min(y0, min(p[2] for p in ports)) - pad, max(y1, max(p[2] for p in ports)) + pad]
    for name, x, y, o, w, _ in ports:
        axis, _ = _facing(o)
        h = halves[w]
        if axis == "x":
            wy = [min(wy[0], y - h - pml_um - step_nm / 500), max(wy[1], y + h + pml_um + step_nm / 500)]
        else:
            wx = [min(wx[0], x - h - pml_um - step_nm / 500), max(wx[1], x + h + pml_um + step_nm / 500)]
    # The window's sides on whole steps from the origin: a layout drawn on
    # a grid finer than the step keeps its edges off the samples alike on
    # both sides of a mirror line.
    step_um = step_nm / 1000
    wx = [math.floor(wx[0] / step_um) * step_um, math.ceil(wx[1] / step_um) * step_um]
    wy = [math.floor(wy[0] / step_um) * step_um, math.ceil(wy[1] / step_um) * step_um]
    rects = []
    for name, x, y, o, w, gds_layer in ports:
        axis, sign = _facing(o)
        port_layer = layers.get(gds_layer, layer)
        if axis == "x":
            end = wx[1] if sign > 0 else wx[0]
            rects.append({"layer": port_layer, "center_um": [(x + end) / 2, y], "size_um": [abs(end - x), w]})
        else:
            end = wy[1] if sign > 0 else wy[0]
            rects.append({"layer": port_layer, "center_um": [x, (y + end) / 2], "size_um": [w, abs(end - y)]})
    task = dict(keys)
    task.update(wavelength_um=wavelength_um, layer=layer, x_um=wx, y_um=wy, step_nm=step_nm, pml_cells=pml_cells)
    task["rect"] = rects
    task["polygon"] = shapes["polygon"]
    return task, ports, halves


def fdfd_job(component, stack="soi_220", wavelengths_um=(1.55,), *, layers=None, step_nm=40, pml_cells=12,
             margin_um=0.5, polarization="te", name=None) -> dict:
    """An FDFD job (a dict) of the component: its polygons on the mapped
    layers of the stack, each port's guide carried on through the PML to the
    window's edge, and a port of the job on each of the component's ports,
    in their order. Every port must face along x (the job's ports do).

    Each port's window spans its width plus six decay lengths of the mode's
    field on each side (`port_window_um`); the run flags a window that clips
    the mode all the same. The window keeps `margin_um` (and ten cells
    at least) between the component and the PML. `wavelengths_um` become a sweep from the first
    to the last in as many points (one wavelength: none)."""
    wavelengths = [float(w) for w in np.atleast_1d(wavelengths_um)]
    centre = wavelengths[len(wavelengths) // 2]
    task, ports, halves = _layout(component, stack, layers, centre, step_nm, pml_cells, margin_um, polarization)
    task = {"kind": "fdfd", **task, "polarization": polarization}
    job_ports = []
    for pname, x, y, o, w, _ in ports:
        axis, sign = _facing(o)
        if axis != "x":
            raise ValueError(
                f"port {pname} faces {o:g} degrees: an FDFD job's ports face along x; turn the component "
                "or use fdtd_job"
            )
        h = halves[w]
        low, high = y - h, y + h
        # Ports side by side in one column share the rows between them at
        # the midpoint: a window that took in the neighbour's guide would
        # read its field as part of its own mode.
        for other, ox, oy, oo, ow, _ in ports:
            if other != pname and abs(ox - x) < 1e-9 and _facing(oo) == (axis, sign):
                if oy < y:
                    low = max(low, (y + oy) / 2)
                elif oy > y:
                    high = min(high, (y + oy) / 2)
        job_ports.append({"x_um": x, "side": "right" if sign > 0 else "left", "y_um": [low, high]})
    task["port"] = job_ports
    if len(wavelengths) > 1:
        task["sweep"] = {
            "parameter": "wavelength",
            "from": wavelengths[0],
            "to": wavelengths[-1],
            "points": len(wavelengths),
        }
    return {"name": name or _name(component), "task": task}


def fdtd_job(component, stack="soi_220", wavelengths_um=(1.5, 1.6), *, source_port=None, layers=None, step_nm=40,
             pml_cells=12, margin_um=0.5, points=11, fraction=1e-5, name=None) -> dict:
    """A 2-D FDTD job (a dict) of the component, as `fdfd_job` lays it out:
    a mode source on `source_port` (a port name, default the first port),
    launched into the component, and a mode monitor named after each port on
    its plane; the spectrum spans `wavelengths_um` (first and last) in
    `points` points, and the run stops when the field at the monitors falls
    to `fraction` of its peak."""
    wavelengths = [float(w) for w in np.atleast_1d(wavelengths_um)]
    lo, hi = min(wavelengths), max(wavelengths)
    centre = (lo + hi) / 2
    task, ports, halves = _layout(component, stack, layers, centre, step_nm, pml_cells, margin_um, "te")
    task = {"kind": "fdtd", **task}
    source = source_port if source_port is not None else ports[0][0]
    names = [p[0] for p in ports]
    if source not in names:
        raise ValueError(f"no port {source!r}: the component's ports are {', '.join(names)}")
    items, monitors = [], []
    for pname, x, y, o, w, _ in ports:
        axis, sign = _facing(o)
        h = halves[w]
        across = "y_um" if axis == "x" else "x_um"
        centre_across = y if axis == "x" else x
        at = x if axis == "x" else y
        window = [centre_across - h, centre_across + h]
        if pname == source:
            # Launched into the component: against the direction the port faces.
            items.append({"type": "mode", "normal": axis, "at_um": at, "direction": "-" if sign > 0 else "+",
                          across: window})
        # Each monitor a little inside the component from its port, clear of
        # the source's plane.
        inward = at - sign * 2 * step_nm / 1000
        monitors.append({"type": "mode", "name": pname, "normal": axis, "at_um": inward, across: window})
    task["source"] = items
    task["monitor"] = monitors
    task["spectrum"] = {"from_um": lo, "to_um": hi, "points": int(points) if hi > lo else 1}
    task["stop"] = {"fraction": fraction}
    return {"name": name or _name(component), "task": task}


def _name(component):
    return str(getattr(component, "name", "component"))


def component_s_parameters(component, stack="soi_220", wavelengths_um=(1.55,), *, layers=None, step_nm=40,
                           pml_cells=12, margin_um=0.5, polarization="te"):
    """The component's S-parameters (`SParameters`, ports named as the
    component's) from the FDFD job `fdfd_job` builds, solved at each of
    `wavelengths_um`."""
    from . import _tavrinel
    from .results import SParameters

    wavelengths = np.atleast_1d(np.asarray(wavelengths_um, dtype=np.float64))
    job = fdfd_job(component, stack, wavelengths, layers=layers, step_nm=step_nm, pml_cells=pml_cells,
                   margin_um=margin_um, polarization=polarization)
    job["task"].pop("sweep", None)
    r = _tavrinel.fdfd_s_parameters(None, job_text(job), "json", wavelengths)
    names = [p[0] for p in _ports(component)]
    return SParameters(r["wavelength_um"], r["s"], names, r["effective_index"])
