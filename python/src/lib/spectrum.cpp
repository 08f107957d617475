// python/src/lib/spectrum.cpp — the spectrum dictionary.
#include "spectrum.hpp"

namespace _tavrinel {

Ref spectrum_dict(facade::Spectrum&& spectrum) {
    const std::size_t count = spectrum.wavelengths.size(), n = spectrum.ports.size();
    Ref d = Ref::steal(PyDict_New());
    if (!d) return d;
    if (!out::set(d.get(), "ports", out::str_list(spectrum.ports))) return Ref();
    if (!out::set(d.get(), "wavelength_um", out::array(std::move(spectrum.wavelengths)))) return Ref();
    const std::size_t shape[] = {count, n, n};
    Ref flat = out::array(std::move(spectrum.s));
    if (!flat) return Ref();
    if (!out::set(d.get(), "s", out::reshaped(std::move(flat), shape))) return Ref();
    return d;
}

}  // namespace _tavrinel
