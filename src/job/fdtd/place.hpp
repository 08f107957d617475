// src/job/fdtd/place.hpp — number helpers shared by the fdtd set-up files.
#pragma once

#include <string>

namespace job::fdtd {

// The shortest mantissa, "e" and the exponent without plus sign or leading
// zeros (2e7, 1e-8); "inf", "-inf", "NaN" for the special values.
std::string exponent_form(double x);
// A count held in a double: in decimal below 10^15, else in exponent form.
std::string count_text(double n);
// The nearest whole number, halves away from zero.
double nearest(double x);

}  // namespace job::fdtd
