// src/material/material.cpp — evaluation and construction of materials.
#include "material/material.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "material/index_database.hpp"
#include "text/text.hpp"
#include "units/units.hpp"

namespace material {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kEv = 1.239842;  // photon energy (eV) times wavelength (µm)

// Visitor for the variant inside Model, holding the wavelength l in µm. std::visit demands an
// overload for every alternative, so a variant added to Model without one here stops the build.
struct PermittivityOf {
    double l;

    std::complex<double> operator()(const Model::Constant& m) const {
        return {m.n * m.n - m.k * m.k, 2.0 * m.n * m.k};
    }
    std::complex<double> operator()(const Model::Sellmeier& m) const {
        const double l2 = l * l;
        double e = m.constant;
        for (const auto& t : m.terms) e += t.b * l2 / (l2 - t.c * t.c);
        return {e, 0.0};
    }
    std::complex<double> operator()(const Model::Cauchy& m) const {
        const double u = 1.0 / (l * l);
        double n = 0.0;
        // Horner's rule from the last coefficient down: {1.5, 0.01} at λ = 0.5 has u = 4 and gives
        // 0.01·4 + 1.5 = 1.54. An empty list leaves n at 0.
        for (auto it = m.coefficients.rbegin(); it != m.coefficients.rend(); ++it) n = n * u + *it;
        return {n * n, 0.0};
    }
    std::complex<double> operator()(const Model::Drude& m) const {
        const double w = 2.0 * kPi / l;
        const double wp = 2.0 * kPi * m.plasma;
        const double g = 2.0 * kPi * m.damping;
        const double d = w * w + g * g;
        // The real and imaginary parts of eps_inf − ωp²/(ω² + iγω), separated by multiplying
        // through by the conjugate. Positive damping gives a positive imaginary part, as the time
        // convention requires; zero damping leaves ε real.
        return {m.eps_inf - wp * wp / d, wp * wp * g / (w * d)};
    }
    std::complex<double> operator()(const Model::Lorentz& m) const {
        const double w = 2.0 * kPi / l;
        double re = m.eps_inf, im = 0.0;
        for (const auto& o : m.oscillators) {
            const double w0 = 2.0 * kPi * o.resonance;
            const double g = 2.0 * kPi * o.damping;
            // a changes sign at the resonance, so a term of positive strength raises ε on the
            // long-wavelength side and lowers it on the short one. At ω = ω₀ its real part
            // vanishes and its imaginary part is strength·ω₀/γ.
            const double a = w0 * w0 - w * w;
            const double d = a * a + g * g * w * w;
            re += o.strength * w0 * w0 * a / d;
            im += o.strength * w0 * w0 * g * w / d;
        }
        return {re, im};
    }
    std::complex<double> operator()(const Model::Table& m) const {
        const double n = m.n.eval(l).value;
        const double k = m.k ? m.k->eval(l).value : 0.0;
        return {n * n - k * k, 2.0 * n * k};
    }
    std::complex<double> operator()(const Model::Formula& m) const {
        return {index_database::formula(m.number, m.coefficients, l), 0.0};
    }
    std::complex<double> operator()(const Model::TabulatedLoss& m) const {
        // Only the real part of the inner index is kept; whatever loss the inner model has is
        // replaced by the tabulated κ.
        const double n = root(m.index->permittivity(l)).real();
        const double k = m.k.eval(l).value;
        return {n * n - k * k, 2.0 * n * k};
    }
    std::complex<double> operator()(const Model::StepAbsorption& m) const {
        const double e = kEv / l;
        const double e2 = e * e;
        // The logarithms below stay real while the photon energy is under e0, e1 and e2. Between
        // e0 and e1 the ratio s1/s0 is negative and std::log returns NaN.
        const double s0 = m.e0 * m.e0 - e2, s1 = m.e1 * m.e1 - e2, s2 = m.e2 * m.e2 - e2;
        const double eps = 1.0 + (m.a1 / kPi) * std::log(s1 / s0) + (m.a2 / kPi) * std::log(s2 / s1) +
                           m.pole_strength / (m.pole_energy * m.pole_energy - e2);
        return {eps, 0.0};
    }
    std::complex<double> operator()(const Model::ModifiedOscillator& m) const {
        const double e = kEv / l;
        const double e2 = e * e;
        const double e0s = m.e0 * m.e0, egs = m.eg * m.eg;
        // eta divides by e0² − eg², so e0 and eg must differ. With e0 > eg > 0, f exceeds eg², and
        // the logarithm below is real as long as the photon energy stays under eg.
        const double eta = kPi * m.ed / (2.0 * m.e0 * e0s * (e0s - egs));
        const double f = 2.0 * e0s - egs;
        const double eps = 1.0 + (eta / (2.0 * kPi)) * (f * f - egs * egs) +
                           (eta / kPi) * (2.0 * e0s - 2.0 * egs) * e2 +
                           (eta / kPi) * e2 * e2 * std::log((f - e2) / (egs - e2));
        return {eps, 0.0};
    }
};

// Tables are read straight from their splines instead of through ε and root, which would change
// signs where a spline dips below zero: n = 1, κ = −0.1 would come back as −1 + 0.1i.
Index index_of(const Model& model, double l) {
    if (const auto* t = model.as<Model::Table>()) {
        return {t->n.eval(l).value, t->k ? t->k->eval(l).value : 0.0};
    }
    if (const auto* t = model.as<Model::TabulatedLoss>()) {
        return {root(t->index->permittivity(l)).real(), t->k.eval(l).value};
    }
    const auto s = root(model.permittivity(l));
    return {s.real(), s.imag()};
}

}  // namespace

std::complex<double> root(std::complex<double> eps) {
    const double re = eps.real(), im = eps.imag();
    std::complex<double> s;
    if (im == 0.0) {
        // copysign carries the sign of a zero imaginary part. A −0.0 yields the negative root,
        // which the last step flips, so ε = −4 gives 2i for either zero.
        s = re >= 0.0 ? std::complex<double>(std::sqrt(re), im)
                      : std::complex<double>(0.0, std::copysign(std::sqrt(-re), im));
    } else if (re == 0.0) {
        const double a = std::sqrt(std::fabs(im) / 2.0);
        s = {a, std::copysign(a, im)};
    } else {
        const double r = std::sqrt(std::hypot(re, im));
        const double th = std::atan2(im, re) / 2.0;
        s = {r * std::cos(th), r * std::sin(th)};
    }
    // Of the two square roots this keeps the one with κ ≥ 0: 3 − 4i first gives 2 − i, which
    // becomes −2 + i.
    if (s.imag() < 0.0) s = -s;
    return s;
}

// ---------------------------------------------------------------- Spline

Spline Spline::natural(std::vector<double> x, std::vector<double> y) {
    Spline s;
    const std::size_t n = x.size();
    // Matches y to the length of x. Missing values would silently become 0, so callers must supply
    // enough.
    y.resize(n);
    // Zero second derivatives at both end knots are the natural boundary condition; the loops
    // below fill only the interior.
    s.m_.assign(n, 0.0);
    if (n > 2) {
        // Tridiagonal system for m_1 … m_{n-2}: forward elimination, then
        // back substitution (diagonally dominant, no pivoting needed).
        std::vector<double> diag(n, 0.0), rhs(n, 0.0);
        for (std::size_t i = 1; i + 1 < n; ++i) {
            // Row i reads lo·m[i−1] + diag·m[i] + up·m[i+1] = change of slope at knot i. Knots 0,
            // 1, 2 with values 0, 1, 0 give diag 2/3 and rhs −2, hence m[1] = −3.
            const double lo = (x[i] - x[i - 1]) / 6.0;
            diag[i] = (x[i + 1] - x[i - 1]) / 3.0;
            rhs[i] = (y[i + 1] - y[i]) / (x[i + 1] - x[i]) - (y[i] - y[i - 1]) / (x[i] - x[i - 1]);
            if (i > 1) {
                const double up_prev = (x[i] - x[i - 1]) / 6.0;  // super-diagonal of row i-1
                const double f = lo / diag[i - 1];
                diag[i] -= f * up_prev;
                rhs[i] -= f * rhs[i - 1];
            }
        }
        // Runs downward since each value needs the one after it. The index is unsigned, so
        // stopping at 1 also keeps it from wrapping past 0.
        for (std::size_t i = n - 2; i >= 1; --i) {
            const double up = (x[i + 1] - x[i]) / 6.0;
            s.m_[i] = (rhs[i] - up * s.m_[i + 1]) / diag[i];
        }
    }
    s.x_ = std::move(x);
    s.y_ = std::move(y);
    return s;
}

Spline::Value Spline::eval(double x) const {
    const std::size_t n = x_.size();
    if (n < 2) return {std::nan(""), std::nan("")};
    const std::size_t b = static_cast<std::size_t>(std::upper_bound(x_.begin(), x_.end(), x) - x_.begin());
    // Picks the piece that starts at the last knot not above x, clamped to the end pieces outside
    // the knots. With knots 1, 2, 3, x = 0.5 gives piece 0, while x = 2 and x = 3 both give piece
    // 1.
    const std::size_t j = b == 0 ? 0 : (b < n ? b - 1 : n - 2);
    const double h = x_[j + 1] - x_[j];
    const double a = (x_[j + 1] - x) / h;
    const double bb = (x - x_[j]) / h;
    const double value =
        a * y_[j] + bb * y_[j + 1] + ((a * a * a - a) * m_[j] + (bb * bb * bb - bb) * m_[j + 1]) * (h * h) / 6.0;
    const double derivative =
        (y_[j + 1] - y_[j]) / h + h / 6.0 * ((1.0 - 3.0 * a * a) * m_[j] + (3.0 * bb * bb - 1.0) * m_[j + 1]);
    return {value, derivative};
}

// ---------------------------------------------------------------- Table

error::Result<void> check_samples(std::string_view name, std::span<const double> w,
                                  std::span<const double> values) {
    if (w.size() < 2) return error::invalid("table", text::fmt("needs at least 2 points, got {}", w.size()));
    // The condition is written as a negated success so that NaN, which fails every ordered
    // comparison, is refused too.
    for (double x : w)
        if (!(x > 0.0 && std::isfinite(x))) return error::invalid("table", "wavelengths must be positive and finite");
    // Equal neighbours are refused because the spline divides by the knot spacing.
    for (std::size_t i = 0; i + 1 < w.size(); ++i)
        if (!(w[i] < w[i + 1])) return error::invalid("table", "wavelengths must be strictly increasing");
    if (values.size() != w.size())
        return error::invalid("table",
                              text::fmt("{} has {} values for {} wavelengths", name, values.size(), w.size()));
    for (double v : values)
        if (!std::isfinite(v)) return error::invalid("table", text::fmt("{} values must be finite", name));
    return {};
}

error::Result<Table> Table::make(std::vector<double> wavelengths, std::vector<double> n,
                                 std::optional<std::vector<double>> k) {
    TAV_TRY_VOID(check_samples("n", wavelengths, n));
    if (k)
        TAV_TRY_VOID(check_samples("k", wavelengths, *k));
    // Copies the wavelengths, since the κ spline may still need them; the next line is their last
    // use and can move them.
    Table t{Spline::natural(wavelengths, std::move(n)), std::nullopt};
    if (k) t.k = Spline::natural(std::move(wavelengths), std::move(*k));
    return t;
}

// ---------------------------------------------------------------- Model

Model::TabulatedLoss::TabulatedLoss(Spline k_, Model index_)
    : k(std::move(k_)), index(std::make_unique<Model>(std::move(index_))) {}
// Copies the inner model rather than the pointer, so o.index must not be null, as it is after a
// move.
Model::TabulatedLoss::TabulatedLoss(const TabulatedLoss& o)
    : k(o.k), index(std::make_unique<Model>(*o.index)) {}
Model::TabulatedLoss& Model::TabulatedLoss::operator=(const TabulatedLoss& o) {
    if (this != &o) {
        k = o.k;
        index = std::make_unique<Model>(*o.index);
    }
    return *this;
}
// Defined here because Model is still incomplete where the nested struct is declared, and
// unique_ptr needs the full type to delete it.
Model::TabulatedLoss::~TabulatedLoss() = default;
bool Model::TabulatedLoss::operator==(const TabulatedLoss& o) const { return k == o.k && *index == *o.index; }

std::complex<double> Model::permittivity(double wavelength_um) const {
    return std::visit(PermittivityOf{wavelength_um}, v_);
}

Index Model::index(double wavelength_um) const { return index_of(*this, wavelength_um); }

IndexSlope Model::index_and_slope(double l) const {
    if (const auto* t = as<Model::Table>()) {
        const auto n = t->n.eval(l);
        const auto k = t->k ? t->k->eval(l) : Spline::Value{0.0, 0.0};
        return {n.value, k.value, n.derivative, k.derivative};
    }
    if (const auto* t = as<Model::TabulatedLoss>()) {
        const auto inner = t->index->index_and_slope(l);
        const auto k = t->k.eval(l);
        return {inner.n, k.value, inner.dn, k.derivative};
    }
    // At λ = 1.55 the samples lie 0.000155 µm to each side. At the edge of a material's band one
    // of them falls just outside it, which works because this path makes no band check.
    const double h = 1e-4 * l;
    const auto s0 = root(permittivity(l));
    const auto sp = root(permittivity(l + h));
    const auto sm = root(permittivity(l - h));
    return {s0.real(), s0.imag(), (sp.real() - sm.real()) / (2.0 * h), (sp.imag() - sm.imag()) / (2.0 * h)};
}

// ---------------------------------------------------------------- Material

error::Result<Material> Material::make(std::string name, Model model, Provenance provenance, double shortest,
                                       double longest) {
    // Non-finite bounds would make the band test accept every wavelength (a
    // comparison with NaN is false), so they are refused first.
    if (!std::isfinite(shortest) || !std::isfinite(longest))
        return error::invalid("material", text::fmt("{}: the range {} to {} must have finite bounds", name,
                                                    units::Length{shortest}, units::Length{longest}));
    if (shortest > longest)
        return error::invalid("material", text::fmt("{}: the range {} to {} is empty", name, units::Length{shortest},
                                                    units::Length{longest}));
    // Points into model, so it must be used before model is moved into the result at the end.
    const std::vector<double>* knots = nullptr;
    if (const auto* t = model.as<Model::Table>()) knots = &t->n.x();
    if (const auto* t = model.as<Model::TabulatedLoss>()) knots = &t->k.x();
    if (knots && !knots->empty() && (shortest < knots->front() || longest > knots->back()))
        return error::invalid("material",
                              text::fmt("{}: the table covers {} to {} um, not {} to {}", name, knots->front(),
                                        knots->back(), units::Length{shortest}, units::Length{longest}));
    return Material(std::move(name), std::move(model), std::move(provenance), shortest, longest);
}

error::Result<std::complex<double>> Material::permittivity(double l) const {
    if (l < shortest_ || l > longest_) return error::fail(error::OutsideValidity{name_, l, shortest_, longest_});
    return model_.permittivity(l);
}

// Reaches the private constructor as a friend and tests nothing: a band wider than the table would
// make Spline::eval extrapolate without an error.
Material unchecked_material(std::string name, Model model, Provenance provenance, double shortest,
                            double longest) {
    return Material(std::move(name), std::move(model), std::move(provenance), shortest, longest);
}

}  // namespace material
