// python/src/lib/spectrum_dict.hpp — a spectrum as the dictionary Python
// sees: "ports" (list of str), "wavelength_um" (float64, (nλ,)) and "s"
// (complex128, (nλ, n, n)), the arrays taking over the spectrum's buffers.
#pragma once

#include "frame.hpp"

#include "facade/spectrum.hpp"

namespace _tavrinel {

// The dictionary, or null with the Python error set. Consumes the spectrum.
Ref spectrum_dict(facade::Spectrum&& spectrum);

}  // namespace _tavrinel
