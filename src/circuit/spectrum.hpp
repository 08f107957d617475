// src/circuit/spectrum.hpp — S-matrices at a list of wavelengths.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "circuit/smatrix.hpp"
#include "error/error.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"
#include "units/units.hpp"

namespace circuit {

class Component;

// Port names, wavelengths in the caller's order (repeats allowed) and one
// S-matrix per wavelength, each with one row per port.
class Spectrum {
public:
    static constexpr std::size_t out_alignment = 64;
    // An `out` of at least this many bytes (larger than the caches) is
    // stored past the caches where it can be (see `values_of`).
    static constexpr std::size_t bypass_cache_bytes = std::size_t{8} << 20;

    // Checks that there is one matrix per wavelength, then that every
    // matrix, in order, has one row per port name.
    static error::Result<Spectrum> make(std::vector<std::string> ports, std::vector<units::Wavelength> wavelengths,
                                        std::vector<SMatrix> matrices);

    // The component's S-matrix at every wavelength with the same parameter
    // values, evaluated in parallel on the pool; the error of the
    // lowest-index failing wavelength wins.
    static error::Result<Spectrum> of(const Component& component, std::span<const units::Wavelength> wavelengths,
                                      std::span<const double> values);
    // The same, every task asking `until` as it works, by amount of work:
    // stopped once it says stop.
    static halt::Outcome<Spectrum> of_until(const Component& component,
                                            std::span<const units::Wavelength> wavelengths,
                                            std::span<const double> values, const halt::Ask& until);

    // The same S-matrices written side by side into `out` (n·n values per
    // wavelength, n the component's port count, row-major, wavelength k's
    // from out[k·n·n] on): no matrix is allocated per wavelength.
    // A large `out` that starts at a multiple of `out_alignment` bytes (a
    // cache line) is stored fastest. Every task asks `until` as it works:
    // stopped once it says stop, `out` partly filled.
    static halt::Outcome<void> values_of(const Component& component, std::span<const units::Wavelength> wavelengths,
                                         std::span<const double> values, std::span<Complex> out,
                                         const halt::Ask& until = {});

    const std::vector<std::string>& ports() const { return ports_; }
    const std::vector<units::Wavelength>& wavelengths() const { return wavelengths_; }
    const std::vector<SMatrix>& matrices() const { return matrices_; }

    // Moves the matrices out (the spectrum keeps its ports and wavelengths
    // and no matrices afterwards; only for a caller that discards it).
    std::vector<SMatrix> take_matrices() && { return std::move(matrices_); }

    std::string debug() const;

private:
    Spectrum(std::vector<std::string> p, std::vector<units::Wavelength> w, std::vector<SMatrix> m)
        : ports_(std::move(p)), wavelengths_(std::move(w)), matrices_(std::move(m)) {}

    std::vector<std::string> ports_;
    std::vector<units::Wavelength> wavelengths_;
    std::vector<SMatrix> matrices_;
};

}  // namespace circuit
