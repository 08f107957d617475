// Shared fixtures of the FDFD tests: small waveguide problems, error text,
// a backend wrapper whose capabilities and reports can be altered, and the
// analytic modes of a symmetric slab.
#pragma once

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "backend/direct.hpp"
#include "fdfd/fdfd.hpp"
#include "halt/outcome.hpp"

namespace fdfd_test {

using C = std::complex<double>;

// "what|reason" of an InvalidValue error, or its full text otherwise.
inline std::string what_reason(const error::Error& e) {
    if (const auto* v = e.as<error::InvalidValue>()) return std::string(v->what) + "|" + v->reason;
    return e.to_text();
}

template <class T>
std::string error_of(const error::Result<T>& r) {
    return r ? std::string("(no error)") : what_reason(r.error());
}
// The same of work that can be stopped: "(stopped)" for a stop.
template <class T>
std::string error_of(const halt::Outcome<T>& r) {
    if (r.stopped()) return "(stopped)";
    return r ? std::string("(no error)") : what_reason(r.error());
}

inline fdfd::direct::Plan own_plan() {
    return fdfd::direct::Plan{std::nullopt, *backend::direct(backend::Choice::own()), nullptr};
}
inline fdfd::direct::Plan library_plan() {
    return fdfd::direct::Plan{std::nullopt, *backend::direct(*backend::Choice::parse("umfpack")), nullptr};
}

// The own backend seen through altered capabilities and reports: the
// symmetric flag can be cleared, symmetric factors can report a perturbed
// pivot, a general matrix can be declined; it counts what it is shown.
struct Probe {
    int symmetric_analyses = 0;
    int general_analyses = 0;
    int symmetric_factorizations = 0;
    int general_factorizations = 0;
};

class Altered final : public backend::DirectSolver {
public:
    Altered(bool symmetric_flag, bool perturb_symmetric, bool decline_general, std::shared_ptr<Probe> probe)
        : inner_(*backend::direct(backend::Choice::own())), symmetric_flag_(symmetric_flag),
          perturb_(perturb_symmetric), decline_(decline_general), probe_(std::move(probe)) {}

    backend::Capabilities capabilities() const override {
        auto c = inner_->capabilities();
        c.name = "altered";
        c.flags[1] = symmetric_flag_;
        return c;
    }
    error::Result<std::optional<std::shared_ptr<const backend::Analysis>>> analyse(
        const backend::Matrix& m) const override {
        (m.symmetric ? probe_->symmetric_analyses : probe_->general_analyses)++;
        if (!m.symmetric && decline_) return std::optional<std::shared_ptr<const backend::Analysis>>();
        auto a = inner_->analyse(m);
        if (!a || !*a) return a;
        std::shared_ptr<const backend::Analysis> w = std::make_shared<const Wrapped>(**a, perturb_, probe_);
        return std::optional<std::shared_ptr<const backend::Analysis>>(std::move(w));
    }

private:
    class Factors final : public backend::Factorization {
    public:
        Factors(std::unique_ptr<backend::Factorization> f, bool perturbed) : f_(std::move(f)), perturbed_(perturbed) {}
        error::Result<std::vector<C>> solve(std::span<const C> b) const override { return f_->solve(b); }
        error::Result<std::vector<C>> solve_transpose(std::span<const C> b) const override {
            return f_->solve_transpose(b);
        }
        backend::Report report() const override {
            auto r = f_->report();
            if (perturbed_) r.perturbed = 1;
            return r;
        }

    private:
        std::unique_ptr<backend::Factorization> f_;
        bool perturbed_;
    };
    class Wrapped final : public backend::Analysis {
    public:
        Wrapped(std::shared_ptr<const backend::Analysis> a, bool perturb, std::shared_ptr<Probe> probe)
            : a_(std::move(a)), perturb_(perturb), probe_(std::move(probe)) {}
        Form form() const override { return a_->form(); }
        error::Result<std::unique_ptr<backend::Factorization>> factorize(const backend::Matrix& m) const override {
            (m.symmetric ? probe_->symmetric_factorizations : probe_->general_factorizations)++;
            auto f = a_->factorize(m);
            if (!f) return f;
            return std::unique_ptr<backend::Factorization>(
                std::make_unique<Factors>(std::move(*f), perturb_ && m.symmetric));
        }

    private:
        std::shared_ptr<const backend::Analysis> a_;
        bool perturb_;
        std::shared_ptr<Probe> probe_;
    };

    std::shared_ptr<const backend::DirectSolver> inner_;
    bool symmetric_flag_, perturb_, decline_;
    std::shared_ptr<Probe> probe_;
};

inline fdfd::direct::Plan altered_plan(bool symmetric_flag, bool perturb, bool decline, std::shared_ptr<Probe> probe) {
    return fdfd::direct::Plan{std::nullopt, std::make_shared<const Altered>(symmetric_flag, perturb, decline, probe),
                              nullptr};
}

// A uniform grid of square cells h wide, centred on y = 0, x from 0.
inline fdfd::Grid2d grid(std::size_t nx, std::size_t ny, double h) {
    return fdfd::Grid2d{nx, ny, h, h, 0.0, -0.5 * static_cast<double>(ny) * h};
}

inline fdfd::Boundaries2d pml(std::size_t x, std::size_t y) {
    return fdfd::Boundaries2d{fdfd::Pml{x, x}, fdfd::Pml{y, y}, {1e-8, 3.0, std::nullopt}};
}

// A silicon strip (ε 12.11) of the given width centred on y = 0 in silica.
inline fdfd::Permittivity strip(double width) {
    return [width](double, double y) { return std::fabs(y) < width / 2 ? 12.11 : 2.085; };
}

// Propagation constants of the symmetric slab (core index n1, width w,
// cladding n2), even modes first by bisection on the closed-form relations:
// TE (E along the interfaces): κ tan(κw/2) = γ; TM: κ tan(κw/2) = (n1²/n2²) γ;
// odd modes with −κ cot(κw/2) in place of κ tan(κw/2).
inline std::vector<double> slab_betas(double k0, double n1, double n2, double w, bool tm) {
    std::vector<double> betas;
    const double lo = k0 * n2, hi = k0 * n1;
    const double ratio = tm ? n1 * n1 / (n2 * n2) : 1.0;
    for (int parity = 0; parity < 2; ++parity) {
        auto f = [&](double beta) {
            const double kappa = std::sqrt(hi * hi - beta * beta), gamma = std::sqrt(beta * beta - lo * lo);
            const double phase = kappa * w / 2;
            return parity == 0 ? kappa * std::sin(phase) - ratio * gamma * std::cos(phase)
                               : -kappa * std::cos(phase) - ratio * gamma * std::sin(phase);
        };
        // Scan for sign changes of f over (lo, hi), then bisect each.
        const int steps = 20000;
        for (int i = 0; i < steps; ++i) {
            double a = lo + (hi - lo) * i / steps, b = lo + (hi - lo) * (i + 1) / steps;
            if (i == 0) a += 1e-12 * (hi - lo);
            if (i + 1 == steps) b -= 1e-12 * (hi - lo);
            if ((f(a) < 0) == (f(b) < 0)) continue;
            for (int k = 0; k < 200; ++k) {
                const double m = 0.5 * (a + b);
                ((f(m) < 0) == (f(a) < 0) ? a : b) = m;
            }
            betas.push_back(0.5 * (a + b));
        }
    }
    std::sort(betas.rbegin(), betas.rend());
    return betas;
}

// The largest singular value of a small complex matrix given by rows.
inline double norm2(const std::vector<std::vector<C>>& s) {
    const auto n = static_cast<Eigen::Index>(s.size());
    Eigen::MatrixXcd m(n, n);
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j < n; ++j) m(i, j) = s[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
    return Eigen::JacobiSVD<Eigen::MatrixXcd>(m).singularValues()(0);
}

}  // namespace fdfd_test
