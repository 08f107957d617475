// src/units/units.cpp — validation and display of the unit types.
#include "units/units.hpp"

#include <cmath>

#include "text/text.hpp"

namespace units {
namespace {
bool positive_finite(double x) { return x > 0.0 && std::isfinite(x); }
}  // namespace

error::Result<Wavelength> Wavelength::um(double x) {
    if (!positive_finite(x))
        return error::invalid("wavelength", text::fmt("must be positive and finite, got {} um", x));
    return Wavelength(x);
}

std::string Wavelength::debug() const { return "Wavelength(" + text::debug_num(um_) + ")"; }

error::Result<Frequency> Frequency::natural(double x) {
    if (!positive_finite(x))
        return error::invalid("frequency", text::fmt("must be positive and finite, got {} c/um", x));
    return Frequency(x);
}

std::string Frequency::to_text() const { return text::fmt("{} c/um", f_); }
std::string Frequency::debug() const { return "Frequency(" + text::debug_num(f_) + ")"; }

std::string Length::to_text() const { return text::fmt("{} um", um); }

std::string debug(const std::pair<Wavelength, Wavelength>& range) {
    return "(" + range.first.debug() + ", " + range.second.debug() + ")";
}

}  // namespace units
