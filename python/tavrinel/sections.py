"""Waveguide modes of a cross-section given as a layer stack and the strips
drawn in its layers, without a hand-made grid: `section_modes` writes the
modes job of that section and runs it, so its numbers are the modes job's.
"""

from __future__ import annotations

import dataclasses
import os
import tempfile
from collections.abc import Iterable, Mapping
from typing import Any, Union

from .results import Modes

__all__ = ["Strip", "section_modes"]


@dataclasses.dataclass(frozen=True)
class Strip:
    """A strip of a stack layer's core material across the section: `layer`
    (a layer of the stack, e.g. ``"Si"``), `width_um` (µm, across the
    section) and `center_um` (µm, where its middle lies; default 0). It fills
    its layer's whole height."""

    layer: str
    width_um: float
    center_um: float = 0.0


ShapeLike = Union[Strip, Mapping[str, Any], tuple]

# How far a strip runs along the guide: any length does, since the section
# cuts it across its middle.
_LENGTH_UM = 1.0


def _strip(shape: ShapeLike) -> Strip:
    if isinstance(shape, Strip):
        return shape
    if isinstance(shape, Mapping):
        return Strip(**shape)
    if isinstance(shape, tuple):
        return Strip(*shape)
    raise TypeError(f"a shape is a Strip, a dict of its fields or a (layer, width_um[, center_um]) tuple, "
                    f"got {type(shape).__name__}")


def section_job(shapes: Iterable[ShapeLike], *, stack: str = "soi_220", wavelength_um: float = 1.55,
                x_um: tuple[float, float] | None = None, z_um: tuple[float, float] | None = None,
                step_nm: float = 20.0, count: int = 2, modes_above: float | None = None,
                core_nm: float | None = None, bottom_oxide_um: float | None = None,
                name: str = "section") -> dict:
    """The modes job (a dict) that `section_modes` runs, with the same arguments."""
    strips = [_strip(s) for s in shapes]
    if not strips:
        raise ValueError("section_modes needs at least one shape: the guide, e.g. Strip(\"Si\", 0.5)")
    if x_um is None:
        lo = min(s.center_um - s.width_um / 2 for s in strips)
        hi = max(s.center_um + s.width_um / 2 for s in strips)
        x_um = (lo - 1.0, hi + 1.0)
    task: dict[str, Any] = {"kind": "modes", "stack": stack, "wavelength_um": wavelength_um,
                            "layer": strips[0].layer, "x_um": list(x_um), "step_nm": step_nm}
    if z_um is not None:
        task["z_um"] = list(z_um)
    if core_nm is not None:
        task["core_nm"] = core_nm
    if bottom_oxide_um is not None:
        task["bottom_oxide_um"] = bottom_oxide_um
    if modes_above is not None:
        task["modes_above"] = modes_above
    else:
        task["modes"] = count
    task["rect"] = [{"layer": s.layer, "center_um": [s.center_um, 0.0], "size_um": [s.width_um, _LENGTH_UM]}
                    for s in strips]
    return {"name": name, "task": task}


def section_modes(shapes: Iterable[ShapeLike], *, stack: str = "soi_220", wavelength_um: float = 1.55,
                  x_um: tuple[float, float] | None = None, z_um: tuple[float, float] | None = None,
                  step_nm: float = 20.0, count: int = 2, modes_above: float | None = None,
                  core_nm: float | None = None, bottom_oxide_um: float | None = None,
                  runs_dir: str | os.PathLike | None = None, timeout_s: float | None = None) -> Modes:
    """The guided modes of a cross-section: strips of a layer stack.

    Args:
        shapes: the strips across the section, each a `Strip` (or a dict of
            its fields, or a ``(layer, width_um, center_um)`` tuple); the
            first one's layer is the guide's.
        stack: the layer stack, ``"soi_220"`` (default), ``"soi"`` or
            ``"nitride"`` (the last two need `core_nm` and `bottom_oxide_um`).
        wavelength_um: vacuum wavelength, µm; default 1.55.
        x_um: the window across the section, µm; default None: the strips
            and 1 µm on each side.
        z_um: the window in height, µm (z = 0 is the substrate's top);
            default None: the guide's layer ± 1 µm.
        step_nm: the grid step, nm (nodes also fall on every strip edge and
            layer interface); default 20.
        count: how many modes, those of highest effective index; default 2.
        modes_above: instead of `count`, every mode with n_eff above it.
        core_nm, bottom_oxide_um: the core's thickness (nm) and the buried
            oxide's (µm) of the ``"soi"`` and ``"nitride"`` stacks.
        runs_dir: where the modes job's run folder is kept; default None: a
            temporary folder, removed.
        timeout_s: a limit on the solve in seconds; default None, none.

    Returns the `Modes` the modes job of that section finds: the same
    numbers as running that job (`section_job` gives it), each mode with its
    n_eff, TE fraction, intensity and field.
    """
    from .functions import run

    job = section_job(shapes, stack=stack, wavelength_um=wavelength_um, x_um=x_um, z_um=z_um, step_nm=step_nm,
                      count=count, modes_above=modes_above, core_nm=core_nm, bottom_oxide_um=bottom_oxide_um)
    if runs_dir is not None:
        return run(job, runs_dir, timeout_s=timeout_s).modes()
    with tempfile.TemporaryDirectory(prefix="tavrinel-section-") as folder:
        return run(job, folder, timeout_s=timeout_s).modes()
