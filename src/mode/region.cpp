#include "mode/region.hpp"

#include <cmath>

namespace mode::region {

eigen::contour::Curve Region::quadrature(double k0) const {
    const Region r = *this;
    return [r, k0](double t) {
        const double c = std::cos(t), s = std::sin(t);
        const std::complex<double> m(r.centre.real() + r.semi_re * c, r.centre.imag() + r.semi_im * s);
        const std::complex<double> dm(-r.semi_re * s, r.semi_im * c);
        const double k2 = k0 * k0;
        return std::pair{k2 * (m * m), 2 * k2 * (m * dm)};
    };
}

bool Region::holds(double k0, std::complex<double> lambda) const {
    const std::complex<double> n = std::sqrt(lambda) / k0;
    const double x = (n.real() - centre.real()) / semi_re;
    const double y = (n.imag() - centre.imag()) / semi_im;
    return x * x + y * y < 1;
}

}  // namespace mode::region
