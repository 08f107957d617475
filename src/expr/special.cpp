// src/expr/special.cpp — special functions of the expression language.
#include "expr/special.hpp"

#include <cmath>

namespace expr::special {

double erf(double x) {
    if (std::isnan(x)) return x;
    const double a = std::fabs(x);
    double magnitude;
    if (a < 3) {
        // 2/√π · e^(−x²) · Σ (2x²)^k x / (1·3·…·(2k+1))
        double term = a;
        double sum = a;
        double k = 0;
        const double twice_square = 2 * (x * x);
        while (term > 1e-17 * sum) {
            k = k + 1;
            term = term * twice_square / (2 * k + 1);
            sum = sum + term;
        }
        magnitude = std::exp(-(x * x)) * 1.1283791670955126 * sum;
    } else if (a < 6.5) {
        // erfc by Lentz's method on the continued fraction
        // √π·e^(a²)·erfc(a) = 1/(a + (1/2)/(a + 1/(a + (3/2)/(a + …)))).
        double f = a;
        double c = a;
        double d = 0;
        for (int i = 1; i <= 199; ++i) {
            const double h = i * 0.5;
            d = d * h + a;
            d = d == 0 ? 9.999999999999999e299 : 1 / d;
            c = h / c + a;
            if (c == 0) c = 1e-300;
            const double delta = c * d;
            f = f * delta;
            if (std::fabs(delta - 1) < 1e-16) break;
        }
        magnitude = 1 + std::exp(-(a * a)) / -1.7724538509055159 / f;
    } else {
        magnitude = 1;
    }
    return std::copysign(magnitude, x);
}

}  // namespace expr::special
