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

error::Result<std::vector<Wavelength>> Wavelength::um_each(std::span<const double> xs) {
    // Whether any value is refused, in one pass without branches; then
    // which, by the single value's check and its message.
    bool all = true;
    for (const double x : xs) all &= positive_finite(x);
    if (!all)
        for (const double x : xs)
            TAV_TRY_VOID(um(x));
    std::vector<Wavelength> out;
    out.reserve(xs.size());
    for (const double x : xs) out.push_back(Wavelength(x));
    return out;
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
