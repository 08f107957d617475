// src/job/fdtd/place.hpp — number helpers shared by the fdtd set-up files.
#pragma once

#include <string>

namespace job::fdtd {

// A count held in a double: in decimal below 10^15, else in exponent form.
std::string count_text(double n);
// A value in a message: as written from 1e-4 up to 1e15, else in exponent
// form ("1e-9", "1e300").
std::string readable(double x);
// The nearest whole number, halves away from zero.
double nearest(double x);

}  // namespace job::fdtd
