// src/compact/model/measured.cpp — sampled S-matrices interpolated linearly
// in frequency.
#include "compact/model/measured.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "text/text.hpp"

namespace compact::model {

namespace {
// Turns a spectrum sampled at separate wavelengths into a component that answers at any wavelength
// within the sampled band. `make` sorts the samples by frequency into two parallel arrays, and
// `s_matrix` finds the pair of samples around the requested frequency and blends their matrices.
// That lookup depends on what `make` checks: at least two frequencies, strictly increasing.
constexpr std::string_view kArea = "measured spectrum";
}

error::Result<Measured> Measured::make(const circuit::Spectrum& spectrum, std::string source) {
    const auto& w = spectrum.wavelengths();
    // Sorting indices leaves the spectrum untouched and lets frequencies and matrices follow one
    // permutation, so entry i of both belongs to the same sample.
    std::vector<std::size_t> order(w.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Longest wavelength first: increasing frequency. Wavelengths are
    // positive and finite, so `>` is the total order here.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return w[a].um() > w[b].um(); });
    std::vector<double> frequencies;
    frequencies.reserve(order.size());
    for (const std::size_t k : order) frequencies.push_back(1.0 / w[k].um());
    bool distinct = frequencies.size() >= 2;
    // Compares the reciprocals, so wavelengths that differ but round to the same frequency are
    // refused too; `s_matrix` divides by these gaps.
    for (std::size_t k = 1; distinct && k < frequencies.size(); ++k) distinct = frequencies[k - 1] < frequencies[k];
    if (!distinct) return error::invalid(kArea, "needs at least two wavelengths, all different");
    std::vector<circuit::SMatrix> matrices;
    matrices.reserve(order.size());
    for (const std::size_t k : order) matrices.push_back(spectrum.matrices()[k]);
    const auto [lo, hi] = std::minmax_element(w.begin(), w.end(), [](const units::Wavelength& a,
                                                                     const units::Wavelength& b) {
        return a.um() < b.um();
    });
    return Measured(circuit::ports(std::span<const std::string>(spectrum.ports())), std::move(frequencies),
                    std::move(matrices), {*lo, *hi}, std::move(source));
}

error::Result<circuit::SMatrix> Measured::s_matrix(std::span<const double>, units::Wavelength wavelength) const {
    const double lo = band_.first.um();
    const double hi = band_.second.um();
    // Scales with the band: for 1.5 to 1.6 um the slack is 1.6e-12 um at either end.
    const double t = 1e-12 * hi;
    const double x = wavelength.um();
    if (x < lo - t || x > hi + t)
        return error::invalid(kArea, text::fmt("covers {} to {} um, not {} um", lo, hi, x));
    // A wavelength inside the slack but past an end takes that end's frequency, so u stays within
    // 0 to 1 and nothing is extrapolated.
    const double y = std::clamp(1.0 / x, frequencies_.front(), frequencies_.back());
    const std::size_t N = frequencies_.size();
    const std::size_t k =
        static_cast<std::size_t>(std::upper_bound(frequencies_.begin(), frequencies_.end(), y) - frequencies_.begin());
    // At the highest frequency `upper_bound` returns N; the clamp keeps the last interval, with u
    // = 1.
    const std::size_t i = std::clamp<std::size_t>(k, 1, N - 1);
    // With samples at 1.5 and 1.6 um, a request for 1.55 um gives y ≈ 0.6452 between 0.625 and
    // 0.6667, so u ≈ 0.484 is the weight of the 1.5 um matrix.
    const double u = (y - frequencies_[i - 1]) / (frequencies_[i] - frequencies_[i - 1]);
    const circuit::SMatrix& a = matrices_[i - 1];
    const circuit::SMatrix& b = matrices_[i];
    circuit::SMatrix s;
    s.n = a.n;
    s.values.resize(a.values.size());
    for (std::size_t e = 0; e < s.values.size(); ++e)
        s.values[e] = {u * b.values[e].real() + (1 - u) * a.values[e].real(),
                       u * b.values[e].imag() + (1 - u) * a.values[e].imag()};
    return s;
}

circuit::Provenance Measured::provenance() const {
    circuit::Provenance p;
    p.fidelity = circuit::Fidelity::Measured;
    p.source = text::fmt("{} ({} wavelengths, linear in frequency between them)", source_, frequencies_.size());
    p.error = std::nullopt;
    // The plain band, without the slack that `s_matrix` also accepts.
    p.validity = std::make_pair(band_.first.um(), band_.second.um());
    return p;
}

std::string Measured::debug() const {
    std::string out = "Measured { kind: " + text::quoted(kind_) + ", ports: [";
    for (std::size_t i = 0; i < ports_.size(); ++i) out += (i ? ", " : "") + ports_[i].debug();
    out += "], frequencies: [";
    for (std::size_t i = 0; i < frequencies_.size(); ++i) out += (i ? ", " : "") + text::debug_num(frequencies_[i]);
    out += "], matrices: [";
    for (std::size_t i = 0; i < matrices_.size(); ++i) out += (i ? ", " : "") + matrices_[i].debug();
    out += "], band: " + units::debug(band_) + ", source: " + text::quoted(source_) + " }";
    return out;
}

}  // namespace compact::model
