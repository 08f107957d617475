// src/material/index_database.cpp — the nine numbered database formulas.
#include "material/index_database.hpp"

#include <cmath>
#include <limits>

namespace material::index_database {
namespace {

// C_i in the database's 1-based numbering; missing coefficients are 0.
struct Coefficients {
    std::span<const double> c;
    // For i = 0 the unsigned i - 1 wraps to the largest value, so the size test fails and the
    // result is 0 rather than a read before the list.
    double operator()(std::size_t i) const { return i - 1 < c.size() ? c[i - 1] : 0.0; }
};

// λ^p by the general power function; an exponent of exactly 0 gives 1 as
// the power function would, without calling it.
double power(double base, double p) { return p == 0.0 ? 1.0 : std::pow(base, p); }

}  // namespace

double formula(std::uint8_t number, std::span<const double> coefficients, double l) {
    const Coefficients c{coefficients};
    const double l2 = l * l;
    switch (number) {
        case 1:
        case 2: {
            double sum = c(1);
            // Each term takes two coefficients, so i = 8 reads C16 and C17, the last pair.
            for (std::size_t i = 1; i <= 8; ++i) {
                const double b = c(2 * i);
                if (b == 0.0) continue;
                const double r = c(2 * i + 1);
                // Formula 1 lists the resonance as a wavelength and squares it here; formula 2
                // lists it already squared. A C3 of 0.1 thus puts the pole at λ² = 0.01 in formula
                // 1 and at 0.1 in formula 2.
                const double pole = number == 1 ? r * r : r;
                sum += b * l2 / (l2 - pole);
            }
            return 1.0 + sum;
        }
        case 3: {
            double e = c(1);
            for (std::size_t i = 1; i <= 8; ++i) {
                const double b = c(2 * i);
                if (b == 0.0) continue;
                e += b * power(l, c(2 * i + 1));
            }
            return e;
        }
        case 4: {
            double e = c(1);
            // The skip is more than a shortcut: with C2, C4 and C5 absent, power(0, 0) is 1, and
            // at λ = 1 the term would be 0/0, turning the sum into NaN.
            if (c(2) != 0.0) e += c(2) * power(l, c(3)) / (l2 - power(c(4), c(5)));
            if (c(6) != 0.0) e += c(6) * power(l, c(7)) / (l2 - power(c(8), c(9)));
            for (std::size_t i = 10; i <= 16; i += 2)
                if (c(i) != 0.0) e += c(i) * power(l, c(i + 1));
            return e;
        }
        case 5: {
            double n = c(1);
            for (std::size_t i = 1; i <= 5; ++i) {
                const double b = c(2 * i);
                if (b == 0.0) continue;
                n += b * power(l, c(2 * i + 1));
            }
            // The fit gives n itself, so it is squared to return ε as the other cases do.
            return n * n;
        }
        case 6: {
            double n = 1.0 + c(1);
            const double inv2 = 1.0 / l2;
            for (std::size_t i = 1; i <= 5; ++i) {
                const double b = c(2 * i);
                if (b == 0.0) continue;
                n += b / (c(2 * i + 1) - inv2);
            }
            return n * n;
        }
        case 7: {
            const double big_l = 1.0 / (l2 - 0.028);
            const double n = c(1) + c(2) * big_l + c(3) * big_l * big_l + c(4) * l2 + c(5) * l2 * l2 +
                             c(6) * l2 * l2 * l2;
            return n * n;
        }
        case 8: {
            // q stands for (ε − 1)/(ε + 2), and the return line solves that for ε: q = 0.25 gives
            // 1.5/0.75 = 2.
            const double q = c(1) + c(2) * l2 / (l2 - c(3)) + c(4) * l2;
            return (1.0 + 2.0 * q) / (1.0 - q);
        }
        case 9: {
            const double d = l - c(5);
            return c(1) + c(2) / (l2 - c(3)) + c(4) * d / (d * d + c(6));
        }
        default:
            return std::numeric_limits<double>::quiet_NaN();
    }
}

}  // namespace material::index_database
