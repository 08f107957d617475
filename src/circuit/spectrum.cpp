#include "circuit/spectrum.hpp"

#include <optional>

#include "circuit/component.hpp"
#include "pool/pool.hpp"
#include "text/text.hpp"

namespace circuit {

error::Result<Spectrum> Spectrum::make(std::vector<std::string> ports, std::vector<units::Wavelength> wavelengths,
                                       std::vector<SMatrix> matrices) {
    if (matrices.size() != wavelengths.size())
        return error::invalid("spectrum", text::fmt("needs one S-matrix per wavelength: {} wavelengths, {} matrices",
                                                    wavelengths.size(), matrices.size()));
    for (const SMatrix& m : matrices)
        if (m.n != ports.size())
            return error::invalid("spectrum", text::fmt("has {} ports, but an S-matrix of {}", ports.size(), m.n));
    return Spectrum(std::move(ports), std::move(wavelengths), std::move(matrices));
}

error::Result<Spectrum> Spectrum::of(const Component& component, std::span<const units::Wavelength> wavelengths,
                                     std::span<const double> values) {
    const std::size_t count = wavelengths.size();
    std::vector<std::optional<error::Result<SMatrix>>> slots(count);
    // A closed-form evaluation costs well under a microsecond: chunks of 64
    // wavelengths keep the scheduling overhead small. The chunking depends
    // on the count only, and each slot is written by one task.
    pool::for_chunks(count, 64, [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k) slots[k].emplace(component.s_matrix(values, wavelengths[k]));
    });
    std::vector<SMatrix> matrices;
    matrices.reserve(count);
    for (auto& s : slots) {
        if (!s->has_value()) return error::fail(std::move(s->error()));
        matrices.push_back(std::move(**s));
    }
    std::vector<std::string> names;
    for (const Port& p : component.ports()) names.push_back(p.name);
    return make(std::move(names), std::vector<units::Wavelength>(wavelengths.begin(), wavelengths.end()),
                std::move(matrices));
}

std::string Spectrum::debug() const {
    std::string out = "Spectrum { ports: [";
    for (std::size_t i = 0; i < ports_.size(); ++i) out += (i ? ", " : "") + text::quoted(ports_[i]);
    out += "], wavelengths: [";
    for (std::size_t i = 0; i < wavelengths_.size(); ++i) out += (i ? ", " : "") + wavelengths_[i].debug();
    out += "], matrices: [";
    for (std::size_t i = 0; i < matrices_.size(); ++i) out += (i ? ", " : "") + matrices_[i].debug();
    return out + "] }";
}

}  // namespace circuit
