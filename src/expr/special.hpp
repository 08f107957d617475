// src/expr/special.hpp — special functions of the expression language.
#pragma once

namespace expr::special {

// The error function: a Maclaurin series below 3, a continued fraction of
// the complementary function from 3 to 6.5, and ±1 beyond. The magnitude is
// computed for |x| and takes the sign of x; NaN gives NaN.
double erf(double x);

}  // namespace expr::special
