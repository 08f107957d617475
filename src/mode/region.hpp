// src/mode/region.hpp — an ellipse of complex effective indices, mapped to
// the eigenvalue plane β² = k0²·n² of the mode operator for the contour
// eigen-solver: the closed curve its quadrature runs along and the test
// whether an eigenvalue's index lies inside.
#pragma once

#include <complex>

#include "eigen/contour/quadrature.hpp"

namespace mode::region {

struct Region {
    std::complex<double> centre;  // centre of the ellipse in the n_eff plane
    double semi_re = 0;           // semi-axis along Re n_eff
    double semi_im = 0;           // semi-axis along Im n_eff

    // t ↦ (k0²·m(t)², 2·k0²·m(t)·m′(t)) with m(t) = centre + semi_re·cos t +
    // i·semi_im·sin t, once counterclockwise around the ellipse.
    eigen::contour::Curve quadrature(double k0) const;
    // Whether the curve of `points` nodes may be mirrored about the real
    // axis: the centre is real and the count even.
    bool symmetric(std::size_t points) const { return centre.imag() == 0 && points % 2 == 0; }
    // Whether the eigenvalue's index √λ/k0 (principal root) lies strictly
    // inside the ellipse.
    bool holds(double k0, std::complex<double> lambda) const;
};

}  // namespace mode::region
