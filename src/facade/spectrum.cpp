#include "facade/spectrum.hpp"

#include "checked/checked.hpp"
#include "text/text.hpp"

namespace facade {

Spectrum Spectrum::of(const circuit::Spectrum& spectrum) {
    Spectrum out;
    out.ports = spectrum.ports();
    out.wavelengths.reserve(spectrum.wavelengths().size());
    for (const auto& w : spectrum.wavelengths()) out.wavelengths.push_back(w.um());
    std::size_t total = 0;
    for (const auto& m : spectrum.matrices()) total += m.values.size();
    out.s.reserve(total);
    for (const auto& m : spectrum.matrices()) out.s.insert(out.s.end(), m.values.begin(), m.values.end());
    return out;
}

error::Result<Spectrum> Spectrum::make(std::vector<std::string> ports, std::vector<double> wavelengths,
                                       std::vector<std::complex<double>> s) {
    const std::size_t n = ports.size(), count = wavelengths.size();
    const auto need = checked::product(count, n, n);
    if (!need || *need != s.size())
        return error::invalid("spectrum",
                              text::fmt("needs (nλ, n, n) = ({}, {}, {}) values, got {}", count, n, n, s.size()));
    return Spectrum{std::move(ports), std::move(wavelengths), std::move(s)};
}

error::Result<circuit::Spectrum> Spectrum::to_library() const {
    const std::size_t n = ports.size();
    const auto need = checked::product(wavelengths.size(), n, n);
    if (!need || *need != s.size())
        return error::invalid("spectrum", text::fmt("needs (nλ, n, n) = ({}, {}, {}) values, got {}",
                                                    wavelengths.size(), n, n, s.size()));
    std::vector<units::Wavelength> ws;
    ws.reserve(wavelengths.size());
    for (double w : wavelengths) {
        auto u = units::Wavelength::um(w);
        if (!u) return error::fail(std::move(u.error()));
        ws.push_back(*u);
    }
    std::vector<circuit::SMatrix> matrices;
    matrices.reserve(ws.size());
    for (std::size_t k = 0; k < ws.size(); ++k) {
        std::vector<std::vector<std::complex<double>>> rows(n);
        for (std::size_t i = 0; i < n; ++i)
            rows[i].assign(s.begin() + (k * n + i) * n, s.begin() + (k * n + i + 1) * n);
        auto m = circuit::SMatrix::from_rows(std::move(rows));
        if (!m) return error::fail(std::move(m.error()));
        matrices.push_back(std::move(*m));
    }
    return circuit::Spectrum::make(ports, std::move(ws), std::move(matrices));
}

error::Result<bool> parse_convention(std::string_view name) {
    std::string lower(name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "physics") return false;
    if (lower == "engineering") return true;
    return error::invalid("time convention",
                          text::fmt("is \"physics\" (e^(-iwt), tavrinel's) or \"engineering\" (e^(+jwt), most RF "
                                    "tools'), not {:?}",
                                    name));
}

}  // namespace facade
