"""tavrinel: photonics simulation with a C++ core.

Material indices from a catalogue of published dispersion models, waveguide
modes, 2D frequency-domain devices with S-parameters, 2D/3D FDTD, photonic
circuit spectra, Touchstone files, and jobs described in TOML/YAML/JSON files
that write run folders.
"""

__version__ = "0.5.2"
