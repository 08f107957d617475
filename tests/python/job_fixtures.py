"""Pieces of the TOML job texts that the tests (and the benchmarks) share:
the head every job starts with and the tables that jobs repeat, each written
as a job writes it, so that a job of a test says only what is its own.

A number or a list is written as TOML writes it (``[0, 0.5]``, ``1e-5``); a
`str` is written as it is: an expression, a quoted TOML text, or a
placeholder (``"{time}"``) for `str.format` to fill.
"""

import re


def value(v) -> str:
    """A value as the job texts write it."""
    if isinstance(v, str):
        return v
    if isinstance(v, (list, tuple)):
        return "[" + ", ".join(value(x) for x in v) + "]"
    if isinstance(v, float):
        return re.sub(r"e([-+])0*(\d)", r"e\1\2", repr(v)).replace("e+", "e")
    return str(v)


def keys(**items) -> str:
    """`key = value` lines, in the order given."""
    return "".join(f"{k} = {value(v)}\n" for k, v in items.items())


def head(name: str, kind: str, *, dimensions=None, stack="soi_220", wavelength_um=1.55, layer="Si", **more) -> str:
    """A job's name, its `[task]` line and the keys every job starts with:
    `kind` (then `dimensions`, where given), `stack`, `wavelength_um` and
    `layer`; then `more`, in the order given."""
    first = keys(dimensions=dimensions) if dimensions is not None else ""
    return (f'name = "{name}"\n[task]\nkind = "{kind}"\n{first}stack = "{stack}"\n'
            f'wavelength_um = {value(wavelength_um)}\nlayer = "{layer}"\n' + keys(**more))


def rect(center_um, size_um, layer="Si") -> str:
    return f'[[task.rect]]\nlayer = "{layer}"\n' + keys(center_um=center_um, size_um=size_um)


def ring(radius_um, width_um, center_um=(0, 0), layer="Si") -> str:
    return f'[[task.ring]]\nlayer = "{layer}"\n' + keys(center_um=center_um, radius_um=radius_um, width_um=width_um)


def spectrum(from_um, to_um, points) -> str:
    return "[task.spectrum]\n" + keys(from_um=from_um, to_um=to_um, points=points)


def stop_at(time_um) -> str:
    """A stop at a time, in um/c."""
    return '[task.stop]\nuntil = "time"\n' + keys(time_um=time_um)


def stop_on_decay(fraction) -> str:
    return "[task.stop]\n" + keys(fraction=fraction)


def dipole(position_um, component="Hz") -> str:
    return '[[task.source]]\ntype = "dipole"\n' + keys(position_um=position_um) + f'component = "{component}"\n'


def mode_source(at_um, normal="x", **more) -> str:
    return f'[[task.source]]\ntype = "mode"\nnormal = "{normal}"\n' + keys(at_um=at_um, **more)


def mode_monitor(name: str, at_um, normal="x", **more) -> str:
    return f'[[task.monitor]]\ntype = "mode"\nname = "{name}"\nnormal = "{normal}"\n' + keys(at_um=at_um, **more)


def flux_monitor(name: str, at_um, normal="x", **more) -> str:
    return f'[[task.monitor]]\ntype = "flux"\nname = "{name}"\nnormal = "{normal}"\n' + keys(at_um=at_um, **more)


def resonance_monitor(name: str, position_um, component=None) -> str:
    probe = keys(component=f'"{component}"') if component is not None else ""
    return f'[[task.monitor]]\ntype = "resonance"\nname = "{name}"\n' + probe + keys(position_um=position_um)


def fdfd_ports(left_um, right_um) -> str:
    """Two FDFD ports: one on the left at x = `left_um`, one on the right."""
    return f'[[task.port]]\nx_um = {value(left_um)}\nside = "left"\n[[task.port]]\nx_um = {value(right_um)}\nside = "right"\n'


def ringing_disk() -> str:
    """A silicon disk of radius 1.5 um at the origin, rung by a dipole near
    its rim and recorded by a probe across from it (monitor "a")."""
    return ('[[task.circle]]\nlayer = "Si"\ncenter_um = [0, 0]\nradius_um = 1.5\n' + dipole([1.3, 0.1])
            + resonance_monitor("a", [-1.3, 0.2]))


# A structure job: one small silicon square on a 100 nm grid.
STRUCTURE = head("demo", "structure", x_um=[-1, 1], y_um=[-1, 1], step_nm=100) + rect([0, 0.5], [0.5, 0.5])

# A modes job: a 500 nm x 220 nm silicon strip on oxide, on a coarse grid.
STRIP = head("strip", "modes", x_um=[-1, 1], z_um=[1.5, 2.8], step_nm=40) + rect([0, 0], [0.5, 10])

# A 2-D FDTD run for a time far beyond what any test waits: it ends only
# when stopped.
ENDLESS = "\n" + (head("endless", "fdtd", x_um=[0, 4], y_um=[-1.5, 1.5], step_nm=50, pml_cells=10) + stop_at("1e7")
                  + dipole([2, 0]))

# A modes job with parameters, laid out and commented as a user writes one
# (blank lines, a comment after a value): the job that sweeps edit.
SWEPT_STRIP = """name = "strip"

[task]
kind = "modes"
stack = "soi_220"
wavelength_um = 1.55
layer = "Si"
x_um = [-1, 1]
z_um = [1.5, 2.7]
step_nm = 50
modes = 2

[task.parameters]
w = "500 nm"   # the strip's width
gap = 2

[[task.rect]]
layer = "Si"
center_um = [0, 0]
size = ["w", "10 um"]
"""
