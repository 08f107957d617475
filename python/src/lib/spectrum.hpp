// python/src/lib/spectrum.hpp — a spectrum as the dictionary handed to
// Python: "ports" (list of str), "wavelength_um" (float64, (nλ,)) and "s"
// (complex128, (nλ, n, n)), the arrays taking over the record's buffers.
#pragma once

#include "frame.hpp"

#include "facade/spectrum.hpp"

namespace _tavrinel {

// The dictionary, or null with the Python error pending. Consumes the record.
Ref spectrum_dict(facade::Spectrum&& spectrum);
// A complex128 array of shape (nλ, n, n), its values not set (the caller
// writes every one), which start at a multiple of `alignment` bytes (its
// base is the larger array that holds them, zeros around them); null with
// the Python error pending.
Ref aligned_matrices(std::size_t wavelengths, std::size_t n, std::size_t alignment);
// The same from its parts, `s` an array of shape (nλ, n, n) already made.
Ref spectrum_dict(std::span<const std::string> ports, std::vector<double>&& wavelengths, Ref s);

}  // namespace _tavrinel
