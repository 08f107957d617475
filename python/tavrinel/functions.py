"""The package's functions over the native module: keywords with defaults,
the inputs a NumPy user passes (a number or a list where an array is asked,
a real array where a complex one is), converted here once, and one way to
run a job, `run(job)`, that returns its `Run`.

Each function calls its namesake of `tavrinel._tavrinel` with the converted
arguments, so its results are that call's, bit for bit; what the native
function refuses, it refuses with the same error.
"""

from __future__ import annotations

import json
import os
import pathlib
import warnings
from collections.abc import Mapping, Sequence
from typing import Any, Union

import numpy as np
import numpy.typing as npt

from . import _tavrinel
from .results import Run, open_run

__all__ = [
    "materials",
    "refractive_index",
    "group_index",
    "slab_modes",
    "vector_modes",
    "check_job",
    "run_job",
    "run",
    "fdfd_s_parameters",
    "circuit_spectrum",
    "write_touchstone",
    "read_touchstone",
]

#: A job: a job file's path, a job text (TOML, JSON or YAML) or the job as a dict.
Job = Union[str, os.PathLike, Mapping[str, Any]]

# The strength of an absorbing layer when one is asked for without one:
# the middle of the range that absorbs well (1 to 10).
DEFAULT_PML_STRENGTH = 5.0


# ---------------------------------------------------------------- conversions


def _real_array(value: Any) -> Any:
    """`value` as a float64 array of its own dimensions: a number, a list or
    an array of integers or reals. A complex array or another type goes to the
    native function unchanged, which refuses it naming the parameter."""
    if isinstance(value, np.ndarray):
        return value.astype(np.float64) if value.dtype.kind in "biuf" and value.dtype != np.float64 else value
    if isinstance(value, (str, bytes)) or value is None:
        return value
    try:
        return np.asarray(value, dtype=np.float64)
    except (TypeError, ValueError):
        return value


def _wavelengths(value: Any) -> tuple[Any, bool]:
    """(1-dimensional array, whether a single number was given)."""
    array = _real_array(value)
    if isinstance(array, np.ndarray) and array.ndim == 0:
        return array.reshape(1), True
    return array, False


def _complex_array(value: Any) -> Any:
    """`value` as a complex128 array: real and integer arrays and lists are
    converted; other types go through unchanged."""
    if isinstance(value, np.ndarray):
        return value.astype(np.complex128) if value.dtype.kind in "biufc" and value.dtype != np.complex128 else value
    if isinstance(value, (str, bytes)) or value is None:
        return value
    try:
        return np.asarray(value, dtype=np.complex128)
    except (TypeError, ValueError):
        return value


def _four(value: Any) -> Any:
    """One value for the four edges (west, east, south, north), or the four given."""
    if isinstance(value, (str, int, float, np.number)) and not isinstance(value, bool):
        return [value] * 4
    return value


def _format_of_path(path: Any) -> str:
    suffix = pathlib.PurePath(os.fspath(path)).suffix.lower()
    return {".json": "json", ".yaml": "yaml", ".yml": "yaml"}.get(suffix, "toml")


def _job(path: Any, text: Any, format: Any) -> tuple[Any, Any, Any]:
    """(path, text, format) for a native job function. `path` may also be the
    job itself: a text (one that holds a line feed or is a JSON object) or a
    dict; the format, when not given, comes from the path's suffix or from the
    text."""
    from .many import _format_of_text

    if text is None and isinstance(path, Mapping):
        return None, json.dumps(path), "json"
    if text is None and isinstance(path, str) and ("\n" in path or path.lstrip().startswith("{")):
        path, text = None, path
    if isinstance(text, Mapping):
        return path, json.dumps(text), "json"
    if format is None:
        if text is not None and isinstance(text, str):
            format = _format_of_text(text)
        elif path is not None and isinstance(path, (str, os.PathLike)):
            format = _format_of_path(path)
        else:
            format = "toml"
    return path, text, format


# ---------------------------------------------------------------- materials


def materials() -> list[dict]:
    """The material catalogue: one dict per entry (``"id"``, ``"name"``,
    ``"formula"``, ``"models"``), each model with its ``"id"``, ``"default"``,
    ``"axes"``, ``"range_um"`` (µm), ``"temperature_k"`` (K), ``"composition"``,
    ``"accuracy"`` and ``"sources"``."""
    return _tavrinel.materials()


def refractive_index(material: str, wavelength_um: npt.ArrayLike, model: str | None = None,
                     axis: str | None = None, temperature_k: float | None = None,
                     composition: float | None = None) -> Any:
    """The complex refractive index n + iκ of a catalogue material.

    Args:
        material: a catalogue id (``"si"``, ``"sio2"``, …; see `materials()`).
        wavelength_um: vacuum wavelength(s) in µm: a number, a list or an
            array. A number gives a complex number, anything else a
            complex128 array of the same length.
        model: the index model's id; default None, the material's default model.
        axis: ``"isotropic"``, ``"ordinary"`` or ``"extraordinary"``; default
            None, the model's only axis.
        temperature_k: temperature in K; default None, the model's own
            (ignored by a model without a temperature).
        composition: the model's composition parameter (e.g. the Al
            fraction of AlGaAs); default None, the model's own.
    """
    wavelengths, single = _wavelengths(wavelength_um)
    n = _tavrinel.refractive_index(material, wavelengths, model, axis, temperature_k, composition)
    return n[0] if single else n


def group_index(material: str, wavelength_um: npt.ArrayLike, model: str | None = None,
                axis: str | None = None, temperature_k: float | None = None,
                composition: float | None = None) -> Any:
    """The bulk group index n − λ·dn/dλ of a catalogue material (real).

    Arguments as `refractive_index`: `wavelength_um` (µm) a number, a list or
    an array; `model`, `axis`, `temperature_k` (K) and `composition` default
    to None, the model's own. A number gives a float, anything else a
    float64 array."""
    wavelengths, single = _wavelengths(wavelength_um)
    n = _tavrinel.group_index(material, wavelengths, model, axis, temperature_k, composition)
    return n[0] if single else n


# ---------------------------------------------------------------- modes


def slab_modes(below: float, core: float, above: float, thickness_um: float, polarization: str = "te",
               wavelength_um: float = 1.55, x_um: npt.ArrayLike | None = None) -> list[dict]:
    """Every guided mode of a three-layer slab, in closed form, fundamental first.

    Args:
        below, core, above: the refractive indices under, of and over the
            core (the core's the highest).
        thickness_um: the core's thickness, µm.
        polarization: ``"te"`` (default) or ``"tm"``.
        wavelength_um: vacuum wavelength, µm; default 1.55.
        x_um: positions (µm from the core's lower face) at which to give each
            mode's field: a list or an array; default None, no field (the
            indices only).

    Returns one dict per mode: ``"polarization"``, ``"order"``,
    ``"effective_index"``, ``"x_um"`` and ``"field"``.
    """
    x = np.zeros(0) if x_um is None else _real_array(x_um)
    return _tavrinel.slab_modes(below, core, above, thickness_um, polarization, wavelength_um, x)


def vector_modes(x_um: npt.ArrayLike, y_um: npt.ArrayLike, permittivity: npt.ArrayLike, wavelength_um: float,
                 count: int = 2, near_index: float | None = None, boundaries: str | Sequence[str] = "zero",
                 pml_um: float | Sequence[float] = 0.0, pml_strength: float | None = None,
                 timeout_s: float | None = None) -> list[dict]:
    """Full-vector finite-difference modes of a rectangular cross-section.

    Args:
        x_um, y_um: the node lines along x and y, µm (lists or arrays,
            strictly increasing).
        permittivity: the relative permittivity of each cell, shape
            ``(len(y_um) - 1, len(x_um) - 1)``, rows along y; a real array
            or a list is made complex here.
        wavelength_um: vacuum wavelength, µm.
        count: how many modes; default 2.
        near_index: the effective index to look near; default None, the
            section's highest index (the most confined modes first).
        boundaries: the wall at the west, east, south and north edges, each
            ``"zero"``, ``"electric"`` or ``"magnetic"``; one name stands for
            all four; default ``"zero"``.
        pml_um: absorbing-layer thickness inside each edge (west, east,
            south, north), µm; one number stands for all four; default 0, none.
        pml_strength: the absorbing layers' strength; default None: 0 without
            a layer, 5 with one.
        timeout_s: a limit on the solve in seconds; default None, none.

    Returns up to `count` dicts: ``"effective_index"`` (complex),
    ``"te_fraction"``, ``"x_um"``, ``"y_um"`` (cell centres) and the six
    field components ``"ex"`` … ``"hz"``.
    """
    pml = _four(pml_um)
    if pml_strength is None:
        try:
            absorbing = any(float(t) != 0.0 for t in pml)
        except (TypeError, ValueError):
            absorbing = False
        pml_strength = DEFAULT_PML_STRENGTH if absorbing else 0.0
    return _tavrinel.vector_modes(_real_array(x_um), _real_array(y_um),
                                  _complex_array(permittivity), wavelength_um, count, near_index,
                                  _four(boundaries), pml, pml_strength, timeout_s)


# ---------------------------------------------------------------- jobs


def check_job(path: Job | None = None, text: str | Mapping[str, Any] | None = None,
              format: str | None = None) -> None:
    """Checks a job without running it (a dry run that writes nothing);
    raises the error that running it would raise first, and warns
    (`UserWarning`) what the run would say of its results.

    Args:
        path: the job: a job file's path, or the job itself as a text or a
            dict (then `text` stays None).
        text: the job's text (or dict), when `path` is None.
        format: ``"toml"``, ``"json"`` or ``"yaml"``; default None: from the
            path's suffix, or read from the text.
    """
    # The dry run's notes are warned again from here, so that they point at
    # the caller's line rather than at this function.
    notes: list = []
    try:
        with warnings.catch_warnings(record=True) as notes:
            warnings.simplefilter("always")
            _tavrinel.check_job(*_job(path, text, format))
    finally:
        for note in notes:
            warnings.warn(note.message, note.category, stacklevel=2)


def run_job(path: Job | None = None, text: str | Mapping[str, Any] | None = None, format: str | None = None,
            runs_dir: str | os.PathLike = "runs", timeout_s: float | None = None) -> dict:
    """Runs a job into a new run folder under `runs_dir` and returns
    ``{"dir", "events", "stopped"}`` (see `run` for the same as a `Run`).

    Args:
        path, text, format: the job, as `check_job` takes it.
        runs_dir: where the run folder is made; default ``"runs"``.
        timeout_s: a limit on the run in seconds; default None, only the
            job's own ``timeout_minutes``.
    """
    return _tavrinel.run_job(*_job(path, text, format), runs_dir, timeout_s)


def run(job: Job, runs_dir: str | os.PathLike = "runs", *, timeout_s: float | None = None) -> Run:
    """Runs a job into a new run folder under `runs_dir` and returns its `Run`.

    Args:
        job: a job file's path (its suffix gives the format), a job text
            (TOML, JSON or YAML, told apart by reading it) or the job as a dict.
        runs_dir: where the run folder is made (made when missing); default
            ``"runs"``.
        timeout_s: a limit on the run in seconds; default None, only the
            job's own ``timeout_minutes``. A run stopped by it has
            ``stopped == "timeout"``.

    A refused or failed job raises its error; Ctrl-C stops the job and
    raises KeyboardInterrupt, whose `run_dir` names the folder.
    """
    return open_run(run_job(job, None, None, runs_dir, timeout_s))


def fdfd_s_parameters(path: Job | None = None, text: str | Mapping[str, Any] | None = None,
                      format: str | None = None, wavelength_um: npt.ArrayLike | None = None) -> dict:
    """The S-parameters of an FDFD job, solved without a run folder.

    Args:
        path, text, format: the job, as `check_job` takes it.
        wavelength_um: the vacuum wavelengths to solve, µm (a number, a list
            or an array); default None, the job's own.

    Returns ``{"ports", "wavelength_um", "s", "effective_index", "cell_um",
    "polarization"}``; ``s[k, i, j]`` is the wave leaving port i for a unit
    wave entering port j at wavelength k.
    """
    wavelengths = None if wavelength_um is None else _wavelengths(wavelength_um)[0]
    return _tavrinel.fdfd_s_parameters(*_job(path, text, format), wavelengths)


# ---------------------------------------------------------------- circuits


def circuit_spectrum(netlist: str | Mapping[str, Any], wavelength_um: npt.ArrayLike) -> dict:
    """The S-parameters of a photonic circuit.

    Args:
        netlist: the circuit, as its JSON text or as a dict.
        wavelength_um: vacuum wavelengths, µm: a number, a list or an array.

    Returns ``{"ports", "wavelength_um", "s"}``, ``s`` of shape
    ``(len(wavelength_um), n, n)``.
    """
    if isinstance(netlist, Mapping):
        netlist = json.dumps(netlist)
    return _tavrinel.circuit_spectrum(netlist, _wavelengths(wavelength_um)[0])


def write_touchstone(path: str | os.PathLike, ports: Sequence[str], wavelength_um: npt.ArrayLike,
                     s: npt.ArrayLike, convention: str = "physics",
                     significant_digits: int | None = None) -> None:
    """Writes S-parameters to a Touchstone 2.0 file (RI form, Hz, 50 Ω).

    Args:
        path: the file, replaced whole (``.sNp`` with N the number of ports).
        ports: the port names.
        wavelength_um: vacuum wavelengths, µm (a list or an array).
        s: the S-matrices, ``(len(wavelength_um), n, n)``; real values are
            made complex here.
        convention: ``"physics"`` (e^(−iωt), tavrinel's; default) or
            ``"engineering"`` (e^(+jωt): the values are conjugated).
        significant_digits: 1 to 17; default None, the shortest form that
            reads back exactly.
    """
    _tavrinel.write_touchstone(path, ports, _wavelengths(wavelength_um)[0], _complex_array(s), convention,
                               significant_digits)


def read_touchstone(path: str | os.PathLike, convention: str = "physics") -> dict:
    """Reads a Touchstone 1.1 or 2.0 file of S-parameters.

    Args:
        path: the file.
        convention: the convention its values are in, ``"physics"``
            (default) or ``"engineering"``.

    Returns ``{"ports", "wavelength_um", "s"}``, ports named ``"o1"`` to
    ``"oN"``, the wavelengths in the file's order.
    """
    return _tavrinel.read_touchstone(path, convention)
