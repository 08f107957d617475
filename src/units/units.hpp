// src/units/units.hpp — the validated optical quantities.
//
// Vacuum wavelength in µm, frequency in natural units c/µm (the reciprocal of
// the wavelength in µm, with c = 1), and a length in µm that prints itself
// with its unit. Wavelengths and frequencies are made at the borders where
// numbers come in and accept only positive finite values.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error/error.hpp"

namespace units {

class Wavelength {
public:
    // A vacuum wavelength in µm. Accepts every positive finite double
    // (subnormals included); refuses ±0, negatives, infinities and NaN.
    static error::Result<Wavelength> um(double x);
    // Many at once, in order; the error of the first value refused.
    static error::Result<std::vector<Wavelength>> um_each(std::span<const double> xs);
    double um() const { return um_; }
    // Debug form: "Wavelength(1.55)".
    std::string debug() const;
    bool operator==(const Wavelength&) const = default;

private:
    explicit Wavelength(double x) : um_(x) {}
    double um_;
};

class Frequency {
public:
    // A frequency in c/µm, with the same acceptance rule as a wavelength.
    static error::Result<Frequency> natural(double x);
    double natural() const { return f_; }
    // The vacuum wavelength in µm, 1/f.
    double wavelength_um() const { return 1.0 / f_; }
    // Display form: "{} c/um".
    std::string to_text() const;
    // Debug form: "Frequency(0.5)".
    std::string debug() const;
    bool operator==(const Frequency&) const = default;

private:
    explicit Frequency(double x) : f_(x) {}
    double f_;
};

// A length in µm, printed "{} um". No validation.
struct Length {
    double um;
    std::string to_text() const;
};

// Debug form of a valid range of wavelengths: "(Wavelength(a), Wavelength(b))".
std::string debug(const std::pair<Wavelength, Wavelength>& range);

}  // namespace units
