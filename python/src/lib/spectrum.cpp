// python/src/lib/spectrum.cpp — the spectrum dictionary.
#include "spectrum.hpp"

namespace _tavrinel {

Ref spectrum_dict(facade::Spectrum&& spectrum) {
    const std::size_t count = spectrum.wavelengths.size(), n = spectrum.ports.size();
    const std::size_t shape[] = {count, n, n};
    Ref flat = out::array(std::move(spectrum.s));
    if (!flat) return Ref();
    Ref s = out::reshaped(std::move(flat), shape);
    if (!s) return Ref();
    return spectrum_dict(spectrum.ports, std::move(spectrum.wavelengths), std::move(s));
}

Ref spectrum_dict(std::span<const std::string> ports, std::vector<double>&& wavelengths, Ref s) {
    Ref d = Ref::steal(PyDict_New());
    if (!d) return d;
    if (!out::set(d.get(), "ports", out::str_list(ports))) return Ref();
    if (!out::set(d.get(), "wavelength_um", out::array(std::move(wavelengths)))) return Ref();
    if (!out::set(d.get(), "s", s)) return Ref();
    return d;
}

}  // namespace _tavrinel
