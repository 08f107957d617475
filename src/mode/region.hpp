// src/mode/region.hpp — every mode whose effective index lies in an ellipse
// of the complex n_eff plane, by the contour-integral eigen-solver.
//
// The ellipse is mapped to the eigenvalue plane of the mode operator,
// β² = k0²·n_eff²; since n and −n give the same β², a region must lie in
// Re n_eff ≥ 0 and keep n_eff = 0 outside.
#pragma once

#include <complex>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "eigen/contour/quadrature.hpp"
#include "eigen/contour/shifts.hpp"
#include "eigen/pair.hpp"
#include "error/error.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"

namespace mode::region {

using Complex = std::complex<double>;

// The settings of a contour search.
struct ContourOptions {
    std::optional<std::size_t> subspace;  // filter subspace size; absent: the solver's choice
    std::size_t points = 16;              // quadrature points on the curve
    double tolerance = 1e-10;             // residual at which a pair is accepted
    std::size_t passes = 40;              // the solver's iteration limit
};

// An ellipse in the complex n_eff plane.
class Region {
public:
    // Fails with `InvalidValue` "region": a centre not finite or semi-axes not
    // positive and finite, or an ellipse that reaches Re n_eff < 0 or holds
    // n_eff = 0 (its boundary included).
    static error::Result<Region> ellipse(Complex centre, double semi_re, double semi_im);
    // The ellipse over Re n_eff from `threshold` to 10 % of the span beyond
    // `n_max` (the structure's highest index), ± a quarter of the span in
    // Im n_eff.
    static error::Result<Region> above(double threshold, double n_max);

    Complex centre() const { return centre_; }
    double semi_re() const { return semi_re_; }
    double semi_im() const { return semi_im_; }

    // The mapped curve θ ↦ (k0²·n(θ)², d/dθ of it), n(θ) = centre +
    // semi_re·cos θ + i·semi_im·sin θ, once counterclockwise.
    eigen::contour::Curve quadrature(double k0) const;
    // Whether the eigenvalue's index √λ/k0 (principal root) lies strictly
    // inside, with its quadratic distance q (inside when q < 1).
    std::pair<bool, double> inside(double k0, Complex lambda) const;

private:
    Region(Complex c, double a, double b) : centre_(c), semi_re_(a), semi_im_(b) {}
    Complex centre_;
    double semi_re_, semi_im_;
};

struct Found {
    std::vector<eigen::Pair> pairs;  // descending Re n_eff
    std::vector<double> residuals;   // one per pair
    double estimate = 0;             // the solver's estimate of the eigenvalues inside
    std::size_t rank = 0;            // rank of its last filtered block
    std::size_t passes = 0;          // filter passes made
};

// Every eigenpair of the n × n operator A (triplets) whose index lies inside
// the region, at the vacuum wavenumber k0; `positions` holds one point per
// unknown. Stopped when `until` answered true. Errors of the quadrature and
// the solver pass through unchanged.
halt::Outcome<Found> search(const Region& region, std::size_t n, std::span<const eigen::Triplet> a,
                            std::span<const eigen::contour::Point> positions, double k0,
                            const ContourOptions& options, const halt::Ask& until);

}  // namespace mode::region
