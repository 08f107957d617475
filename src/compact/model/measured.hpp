// src/compact/model/measured.hpp — a component of sampled S-matrices.
//
// One S-matrix per sampled wavelength, interpolated linearly in frequency
// (real and imaginary parts apart) between the samples; wavelengths outside
// the sampled band, beyond a tolerance of 1e-12 of the longest, are refused.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "circuit/component.hpp"
#include "circuit/spectrum.hpp"
#include "error/error.hpp"
#include "units/units.hpp"

namespace compact::model {

class Measured final : public circuit::Component {
public:
    // Needs at least two samples whose frequencies 1/λ all differ. The
    // spectrum is only read; `source` names where the data came from.
    static error::Result<Measured> make(const circuit::Spectrum& spectrum, std::string source);

    std::string debug() const override;
    std::string_view kind() const override { return kind_; }
    std::span<const circuit::Port> ports() const override { return ports_; }
    std::span<const circuit::Parameter> parameters() const override { return {}; }
    // The interpolated matrix; `values` is not looked at.
    error::Result<circuit::SMatrix> s_matrix(std::span<const double> values,
                                             units::Wavelength wavelength) const override;
    circuit::Provenance provenance() const override;
    std::vector<double> defaults() const override { return {}; }

    // Frequencies 1/λ in c/µm, strictly increasing, and their matrices.
    const std::vector<double>& frequencies() const { return frequencies_; }
    const std::vector<circuit::SMatrix>& matrices() const { return matrices_; }
    // The shortest and the longest sampled wavelength.
    const std::pair<units::Wavelength, units::Wavelength>& band() const { return band_; }

private:
    Measured(std::vector<circuit::Port> ports, std::vector<double> frequencies, std::vector<circuit::SMatrix> matrices,
             std::pair<units::Wavelength, units::Wavelength> band, std::string source)
        : ports_(std::move(ports)), frequencies_(std::move(frequencies)), matrices_(std::move(matrices)),
          band_(band), source_(std::move(source)) {}

    std::string kind_ = "measured";
    std::vector<circuit::Port> ports_;
    std::vector<double> frequencies_;
    std::vector<circuit::SMatrix> matrices_;
    std::pair<units::Wavelength, units::Wavelength> band_;
    std::string source_;
};

}  // namespace compact::model
