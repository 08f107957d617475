"""tavrinel: photonics simulation with a C++ core.

Material indices from a catalogue of published dispersion models, waveguide
modes, 2D frequency-domain devices with S-parameters, 2D/3D FDTD, photonic
circuit spectra, Touchstone files, and jobs described in TOML/YAML/JSON files
that write run folders.

Every function of the native module is available here; errors of the core
are raised as the exceptions of `tavrinel.errors`.
"""

from . import errors
from ._tavrinel import *  # noqa: F401,F403  (the module's __all__)
from ._tavrinel import __all__ as _native_all
from ._tavrinel import core_version as __version__

__all__ = ["errors", *_native_all]
