"""tavrinel: photonics simulation with a C++ core.

Material indices from a catalogue of published dispersion models, waveguide
modes, 2D frequency-domain devices with S-parameters, 2D/3D FDTD, photonic
circuit spectra, Touchstone files, and jobs described in TOML/YAML/JSON files
that write run folders.

Every function of the native module is available here, taking keywords
with defaults and the inputs a NumPy user passes (`tavrinel.functions`); the
native functions themselves are `tavrinel._tavrinel`'s. `run(job)` runs a
job and returns its `Run`. Errors of the core are raised as the exceptions
of `tavrinel.errors`.
"""

import os as _os
import pathlib as _pathlib

from . import errors


def _load_native():
    # The native module runs every BLAS call on its calling thread (the
    # parallelism comes from its own pool), so it never uses the BLAS's own
    # threads. Were they started as the BLAS loads, each would map its work
    # buffer in the background, and one that meets an address-space limit
    # (RLIMIT_AS) set meanwhile retries for ever: the process hangs, at the
    # latest when it exits. So the BLAS loads with one thread and starts
    # none; the variable is put back at once.
    key = "OPENBLAS_NUM_THREADS"
    before = _os.environ.get(key)
    _os.environ[key] = "1"
    try:
        from . import _tavrinel  # noqa: F401
    finally:
        if before is None:
            del _os.environ[key]
        else:
            _os.environ[key] = before


_load_native()

from ._tavrinel import *  # noqa: E402,F401,F403  (the module's __all__)
from ._tavrinel import __all__ as _native_all  # noqa: E402
from ._tavrinel import core_version as __version__  # noqa: E402
from . import plot  # noqa: E402  (matplotlib loads only when a picture is drawn)
from .functions import (  # noqa: E402  (over the native functions of the same names)
    check_job, circuit_spectrum, fdfd_s_parameters, group_index, materials, read_touchstone, refractive_index,
    run, run_job, slab_modes, vector_modes, write_touchstone)
from .many import open_runs, run_jobs, runs_table, sweep  # noqa: E402
from .devices import component_s_parameters, gds_shapes  # noqa: E402  (gdstk, gdsfactory load when called)
from .job_texts import SweptJob  # noqa: E402
from .results import (  # noqa: E402
    Frame, Mode, Modes, ModeSweep, Raster, Resonances, Run, SParameters, Spectra, open_run)
from .sections import Strip, section_modes  # noqa: E402


def _example_folders() -> list:
    here = _pathlib.Path(__file__).resolve().parent
    return [f for f in (here / "examples", here.parent.parent / "examples") if f.is_dir()]


def examples() -> list[str]:
    """The names of the example job files that come with the package, sorted
    (each one `example(name)` finds)."""
    return sorted({p.name for f in _example_folders() for p in f.iterdir()
                   if p.suffix in (".toml", ".yaml", ".json")})


def example(name: str) -> _pathlib.Path:
    """The path (a `pathlib.Path`) of one of the example job files that come
    with the package.

    `name` is the file's name, e.g. ``"fdtd_ring.toml"`` (`examples()` lists
    them). The installed package carries them in its `examples` folder; a
    package used from a source tree finds them in the tree's `examples/`.
    """
    for folder in _example_folders():
        candidate = folder / name
        if _pathlib.PurePath(name).name == name and candidate.is_file():
            return candidate
    raise FileNotFoundError(f"no example job named {name!r}; the examples are: {', '.join(examples())}")


__all__ = ["errors", "example", "examples", "plot", "run", "open_run", "Run", "Raster", "Frame", "Mode", "ModeSweep",
           "Modes", "SParameters", "Spectra", "Resonances", "section_modes", "Strip", "sweep", "SweptJob", "run_jobs",
           "open_runs", "runs_table", *_native_all]
