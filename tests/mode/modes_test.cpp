// Full-vector modes against independent truth: the slab limit with its
// order of convergence, the exact modes of a step-index fibre, the symmetry
// of a square guide, polarization by TE fraction, residuals, the contour
// search against Krylov-Schur, and thread independence.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <tuple>

#include <oneapi/tbb/task_arena.h>

#include "checked/memory.hpp"
#include "eigen/detail/sparse_lu.hpp"
#include "helpers.hpp"
#include "mode/slab.hpp"
#include "mode/vector/memory.hpp"
#include "mode/vector/modes.hpp"
#include "mode/vector/operator.hpp"
#include "pool/pool.hpp"
#include "reclaim/reclaim.hpp"

namespace {

using namespace mode::vector;
using mode_test::what_reason;
using C = std::complex<double>;

const auto never = [] { return false; };

std::vector<double> nodes(double a, double b, double h) {
    const auto n = static_cast<std::size_t>(std::llround((b - a) / h));
    std::vector<double> v(n + 1);
    for (std::size_t i = 0; i <= n; ++i) v[i] = a + (b - a) * static_cast<double>(i) / static_cast<double>(n);
    return v;
}

// A section over the nodes whose cell permittivity is eps(centre x, centre y).
template <class F>
CrossSection sampled(const std::vector<double>& x, const std::vector<double>& y, F eps) {
    std::vector<Permittivity> cells;
    for (std::size_t i = 0; i + 1 < x.size(); ++i)
        for (std::size_t j = 0; j + 1 < y.size(); ++j)
            cells.push_back(Permittivity::isotropic(eps(0.5 * (x[i] + x[i + 1]), 0.5 * (y[j] + y[j + 1]))));
    return *CrossSection::make(x, y, std::move(cells));
}

// A slab across y (core 0 ≤ y ≤ d) uniform along x, between mirror walls on
// the west and east edges that keep x-uniform modes of one polarization.
CrossSection slab_section(double h, double d, mode::Polarization p) {
    const auto y = nodes(-2.0, d + 2.0, h);
    CrossSection s = sampled({0, 0.1, 0.2}, y, [&](double, double yc) { return yc > 0 && yc < d ? 3.48 * 3.48 : 1.44 * 1.44; });
    const Wall w = p == mode::Polarization::Te ? Wall::Electric : Wall::Magnetic;
    return *CrossSection::with_boundaries(std::move(s), {w, w, Wall::Zero, Wall::Zero});
}

TEST(VectorModes, SlabLimitConvergesAtSecondOrder) {
    for (auto p : {mode::Polarization::Te, mode::Polarization::Tm}) {
        const double d = 0.22, lambda = 1.55;
        const double exact = mode::slab::Slab::make(1.44, 3.48, 1.44, d)->modes(p, lambda)[0].effective_index;
        std::vector<double> err;
        for (double h : {0.02, 0.01, 0.005}) {
            const CrossSection s = slab_section(h, d, p);
            auto m = modes_until(s, 1, exact, never, lambda);
            ASSERT_FALSE(m.failed()) << m.error().to_text();
            ASSERT_EQ(m->size(), 1u);
            const VectorMode& v = (*m)[0];
            err.push_back(std::abs(v.effective_index() - exact));
            EXPECT_NEAR(v.te_fraction(), p == mode::Polarization::Te ? 1.0 : 0.0, 1e-9);
            EXPECT_LT(*v.residual(s), 1e-8);
        }
        EXPECT_LT(err.back(), 2e-4) << mode::debug(p);
        for (std::size_t k = 0; k + 1 < err.size(); ++k) {
            const double ratio = err[k] / err[k + 1];
            EXPECT_GT(ratio, 3.5) << mode::debug(p) << " " << err[k] << " " << err[k + 1];
            EXPECT_LT(ratio, 4.5) << mode::debug(p) << " " << err[k] << " " << err[k + 1];
        }
    }
}

// The HE11 mode of a step-index fibre (core index n1, radius a, cladding n2)
// from the exact characteristic equation of the hybrid modes of order 1,
// (J + K)(J + (n2/n1)²·K) = (1/u² + 1/w²)(1/u² + (n2/n1)²/w²) with
// J = J1'(u)/(u·J1(u)), K = K1'(w)/(w·K1(w)), by bisection from the top.
double he11(double n1, double n2, double a, double lambda) {
    const double k0 = 2 * std::numbers::pi / lambda, D = n2 * n2 / (n1 * n1);
    auto G = [&](double n) {
        const double u = a * k0 * std::sqrt(n1 * n1 - n * n), w = a * k0 * std::sqrt(n * n - n2 * n2);
        const double J = 0.5 * (std::cyl_bessel_j(0.0, u) - std::cyl_bessel_j(2.0, u)) / (u * std::cyl_bessel_j(1.0, u));
        const double K = -0.5 * (std::cyl_bessel_k(0.0, w) + std::cyl_bessel_k(2.0, w)) / (w * std::cyl_bessel_k(1.0, w));
        return (J + K) * (J + D * K) - (1 / (u * u) + 1 / (w * w)) * (1 / (u * u) + D / (w * w));
    };
    const int steps = 20000;
    double hi = n1 - 1e-9, ghi = G(hi);
    for (int s = 1; s < steps; ++s) {
        double lo = n1 - 1e-9 - (n1 - n2 - 2e-9) * s / steps;
        const double glo = G(lo);
        if ((glo > 0) != (ghi > 0)) {
            for (int it = 0; it < 200; ++it) {
                const double m = 0.5 * (lo + hi);
                if ((G(m) > 0) == (ghi > 0)) hi = m;
                else lo = m;
            }
            return 0.5 * (lo + hi);
        }
        hi = lo;
        ghi = glo;
    }
    return NAN;
}

// A quarter of a fibre cross-section (x, y ≥ 0) with the symmetry walls of
// the x-polarized HE11 mode; cells carry their area-averaged permittivity.
CrossSection fibre_quarter(double n1, double n2, double a, double extent, double h) {
    const auto x = nodes(0, extent, h);
    std::vector<Permittivity> cells;
    const int sub = 16;
    for (std::size_t i = 0; i + 1 < x.size(); ++i)
        for (std::size_t j = 0; j + 1 < x.size(); ++j) {
            int in = 0;
            for (int p = 0; p < sub; ++p)
                for (int q = 0; q < sub; ++q) {
                    const double px = x[i] + (x[i + 1] - x[i]) * (p + 0.5) / sub;
                    const double py = x[j] + (x[j + 1] - x[j]) * (q + 0.5) / sub;
                    in += px * px + py * py < a * a;
                }
            const double f = static_cast<double>(in) / (sub * sub);
            cells.push_back(Permittivity::isotropic(n2 * n2 + f * (n1 * n1 - n2 * n2)));
        }
    return *CrossSection::with_boundaries(*CrossSection::make(x, x, std::move(cells)),
                                          {Wall::Electric, Wall::Zero, Wall::Magnetic, Wall::Zero});
}

TEST(VectorModes, FibreByRichardsonExtrapolation) {
    // Moderate contrast, where the cells' averaged permittivity at the
    // curved interface leaves the error second order.
    const double n1 = 1.5, n2 = 1.45, a = 1.5, lambda = 1.55;
    const double exact = he11(n1, n2, a, lambda);
    ASSERT_NEAR(exact, 1.47549145, 1e-8);
    std::vector<double> n;
    for (double h : {0.125, 0.0625}) {
        const CrossSection s = fibre_quarter(n1, n2, a, 5.0, h);
        auto m = modes_until(s, 1, exact, never, lambda);
        ASSERT_FALSE(m.failed()) << m.error().to_text();
        n.push_back((*m)[0].effective_index().real());
        EXPECT_GT((*m)[0].te_fraction(), 0.99);
    }
    const double richardson = (4 * n[1] - n[0]) / 3;
    EXPECT_LT(std::fabs(n[1] - exact), 5e-5);
    EXPECT_LT(std::fabs(richardson - exact), 5e-6);
    EXPECT_LT(std::fabs(richardson - exact), std::fabs(n[1] - exact) / 4);
}

// A silicon strip (width × 0.22 µm) in silica on a 3 × 2.2 µm window, with
// nodes on the strip's faces.
CrossSection strip(double width, double h) {
    const double hy = 0.11 / std::max(1.0, std::round(0.11 / h));
    return sampled(nodes(-1.5, 1.5, h), nodes(-1.1, 1.1, hy), [&](double x, double y) {
        return std::fabs(x) < width / 2 && std::fabs(y) < 0.11 ? 3.476 * 3.476 : 1.444 * 1.444;
    });
}

TEST(VectorModes, SquareGuideIsDegenerateAndConvergesAtSecondOrder) {
    // A quarter of a square guide under the symmetry walls of one
    // polarization and then of the other: turned by 90° the two problems are
    // one, so their indices agree. The index converges at second order or a
    // little faster before the corners' share settles.
    std::vector<double> n;
    const double W = 1.6;
    for (double h : {0.08, 0.04, 0.02}) {
        const CrossSection s = sampled(nodes(0, W, h), nodes(0, W, h), [](double x, double y) {
            return x < 0.4 && y < 0.4 ? 2.0 * 2.0 : 1.45 * 1.45;
        });
        std::vector<C> found;
        for (auto walls : {std::array{Wall::Electric, Wall::Zero, Wall::Magnetic, Wall::Zero},
                           std::array{Wall::Magnetic, Wall::Zero, Wall::Electric, Wall::Zero}}) {
            auto m = modes_until(*CrossSection::with_boundaries(s, walls), 1, std::nullopt, never, 1.55);
            ASSERT_FALSE(m.failed()) << m.error().to_text();
            found.push_back((*m)[0].effective_index());
            EXPECT_NEAR((*m)[0].te_fraction(), walls[0] == Wall::Electric ? 1.0 : 0.0, 0.05);
        }
        EXPECT_LT(std::abs(found[0] - found[1]), 1e-10);
        n.push_back(found[0].real());
    }
    const double order = std::log2((n[0] - n[1]) / (n[1] - n[2]));
    EXPECT_GT(order, 1.8);
    EXPECT_LT(order, 3.0);
}

TEST(VectorModes, WideStripPolarizationsByTeFraction) {
    const CrossSection s = strip(1.0, 0.05);
    auto m = modes_until(s, 4, std::nullopt, never, 1.55);
    ASSERT_FALSE(m.failed()) << m.error().to_text();
    ASSERT_EQ(m->size(), 4u);
    // Nearest the highest index first: the quasi-TE ground mode.
    const VectorMode& te = (*m)[0];
    EXPECT_GT(te.te_fraction(), 0.95);
    const double slab_te = mode::slab::Slab::make(1.444, 3.476, 1.444, 0.22)->modes(mode::Polarization::Te, 1.55)[0].effective_index;
    const double slab_tm = mode::slab::Slab::make(1.444, 3.476, 1.444, 0.22)->modes(mode::Polarization::Tm, 1.55)[0].effective_index;
    EXPECT_LT(te.effective_index().real(), slab_te);
    EXPECT_GT(te.effective_index().real(), slab_te - 0.3);
    bool tm_found = false;
    for (const VectorMode& v : *m) {
        EXPECT_LT(*v.residual(s), 1e-8);
        if (v.te_fraction() < 0.05) {
            tm_found = true;
            EXPECT_LT(v.effective_index().real(), slab_tm);
            EXPECT_GT(v.effective_index().real(), 1.444);
        }
        EXPECT_LT(std::fabs(v.effective_index().imag()), 1e-12);
    }
    EXPECT_TRUE(tm_found);
}

TEST(VectorModes, ContourSearchFindsWhatKrylovSchurFinds) {
    const CrossSection s = strip(0.8, 0.1);
    const double threshold = 1.6;
    auto above = modes_above_until(s, ContourOptions{}, never, 1.55, threshold);
    ASSERT_FALSE(above.failed()) << above.error().to_text();
    ASSERT_TRUE(above.done());
    const auto& found = above->modes;
    ASSERT_GE(found.size(), 2u);
    ASSERT_EQ(above->residuals.size(), found.size());
    for (std::size_t k = 0; k < found.size(); ++k) {
        EXPECT_GT(found[k].effective_index().real(), threshold);
        EXPECT_LE(above->residuals[k], 1e-10);
        if (k > 0) {
            EXPECT_GT(found[k - 1].effective_index().real(), found[k].effective_index().real());
        }
    }
    // Krylov-Schur one by one: the same indices above the threshold, none
    // missing and none doubled.
    auto ks = modes_until(s, found.size() + 3, std::nullopt, never, 1.55);
    ASSERT_FALSE(ks.failed()) << ks.error().to_text();
    std::vector<double> want;
    for (const VectorMode& v : *ks)
        if (v.effective_index().real() > threshold) want.push_back(v.effective_index().real());
    std::sort(want.rbegin(), want.rend());
    ASSERT_EQ(want.size(), found.size());
    for (std::size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(found[k].effective_index().real(), want[k], 1e-9);
}

TEST(VectorModes, ResultsDoNotDependOnTheThreadCount) {
    const CrossSection s = strip(0.8, 0.1);
    auto run = [&](int threads) {
        oneapi::tbb::task_arena arena(threads);
        return arena.execute([&] {
            auto a = modes_until(s, 2, std::nullopt, never, 1.55);
            auto b = modes_above_until(s, ContourOptions{}, never, 1.55, 1.6);
            auto f = (*a).at(1).fields(s);
            return std::tuple{std::move(*a), std::move(b->modes), std::move(*f)};
        });
    };
    const auto one = run(1), many = run(4);
    EXPECT_EQ(std::get<2>(one).e, std::get<2>(many).e);
    EXPECT_EQ(std::get<2>(one).h, std::get<2>(many).h);
    for (const auto* pair : {&std::get<0>(one), &std::get<1>(one)}) ASSERT_FALSE(pair->empty());
    auto same = [](const std::vector<VectorMode>& p, const std::vector<VectorMode>& q) {
        ASSERT_EQ(p.size(), q.size());
        for (std::size_t k = 0; k < p.size(); ++k) {
            EXPECT_EQ(p[k].beta_squared, q[k].beta_squared);
            EXPECT_EQ(p[k].hx, q[k].hx);
            EXPECT_EQ(p[k].hy, q[k].hy);
        }
    };
    same(std::get<0>(one), std::get<0>(many));
    same(std::get<1>(one), std::get<1>(many));
    // With PML the operator is complex and so is its own LU, whose fronts
    // large enough run on the pool's threads.
    const CrossSection pml = *CrossSection::with_pml(strip(0.8, 0.025), 0.4, 0.4, 0.33, 0.33, 3.0);
    auto pml_run = [&](int threads) {
        oneapi::tbb::task_arena arena(threads);
        return arena.execute([&] { return std::move(*modes_until(pml, 2, std::nullopt, never, 1.55)); });
    };
    const auto pml_one = pml_run(1);
    ASSERT_FALSE(pml_one.empty());
    same(pml_one, pml_run(4));
}

TEST(VectorModes, PmlLeavesAGuidedModeAlone) {
    // Absorbing layers far from the core change a guided mode's index only a
    // little: its field reaches them evanescent, so they shift its phase
    // rather than absorb it.
    const CrossSection open = strip(0.8, 0.1);
    const CrossSection pml = *CrossSection::with_pml(open, 0.4, 0.4, 0.33, 0.33, 3.0);
    const C plain = (*modes_until(open, 1, std::nullopt, never, 1.55))[0].effective_index();
    const auto m = modes_until(pml, 1, std::nullopt, never, 1.55);
    ASSERT_FALSE(m.failed()) << m.error().to_text();
    const C absorbed = (*m)[0].effective_index();
    EXPECT_LT(std::abs(absorbed.real() - plain.real()), 1e-3);
    EXPECT_LT(std::fabs(absorbed.imag()), 1e-5);
    EXPECT_NE(absorbed.imag(), 0);
    EXPECT_LT(*(*m)[0].residual(pml), 1e-8);
}

TEST(VectorModes, AStopAnsweredAtAnyQuestionEndsTheSolveAsAStop) {
    // A stop first answered at the q-th question, wherever that lands (the
    // assembly, between the shifted matrix's passes, its factorization, the
    // iteration), ends the call as a stop, never as a failure, and the
    // call asks on only a few times after it: for a real operator and for a
    // complex one (with PML), whose factorization asks inside its work too.
    const CrossSection open = strip(0.8, 0.05);
    for (const CrossSection& s : {open, *CrossSection::with_pml(open, 0.4, 0.4, 0.33, 0.33, 3.0)}) {
        // Counted atomically: the factorization asks from the pool's threads.
        std::atomic<int> total = 0;
        ASSERT_TRUE(modes_until(s, 1, std::nullopt, [&] { return ++total, false; }, 1.55).done());
        // The shifted matrix asks between its passes and inside its factorization too.
        ASSERT_GE(total, 6);
        for (int q = 1; q <= total; q += std::max(1, total.load() / 12)) {
            std::atomic<int> asked = 0;
            auto m = modes_until(s, 1, std::nullopt, [&] { return ++asked >= q; }, 1.55);
            ASSERT_FALSE(m.failed()) << q << ": " << m.error().to_text();
            // The factorization asks by amount of work from whichever of the
            // pool's threads took it, so a call may ask a few times fewer than
            // the one counted above; one whose stop never answered true ends with
            // its modes.
            if (asked < q) {
                EXPECT_TRUE(m.done()) << q;
                continue;
            }
            EXPECT_TRUE(m.stopped()) << q;
            EXPECT_LE(asked.load() - q, 3) << q;
        }
    }
}

// The shifted matrix A − σ of a section's operator at k0 = 2π / 1.55 µm,
// σ = (k0 · 2.3)², with `extra` entries beside it (their rows and columns
// after the operator's).
sparse::Csc shifted_matrix(const CrossSection& s, const std::vector<eigen::Triplet>& extra, std::size_t& n) {
    const double k0 = 2 * std::numbers::pi / 1.55;
    std::vector<eigen::Triplet> t = *assemble(s, k0 * k0);
    n = 0;
    for (const auto& e : t) n = std::max({n, e.row + 1, e.column + 1});
    for (std::size_t i = 0; i < n; ++i) t.push_back({i, i, C(-k0 * k0 * 2.3 * 2.3, 0)});
    for (const auto& e : extra) t.push_back({n + e.row, n + e.column, e.value});
    n += extra.empty() ? 0 : 2;
    return *sparse::assemble(n, n, t, "test");
}

TEST(VectorModes, TheShiftedLuOfAPmlSectionIsTheOwnOneAndStopsInsideIt) {
    const CrossSection pml = *CrossSection::with_pml(strip(0.8, 0.025), 0.4, 0.4, 0.33, 0.33, 3.0);
    std::size_t n = 0;
    const sparse::Csc a = shifted_matrix(pml, {}, n);
    // A block [[1, 1], [1, 1 + 1e-10]] beside the operator: the own LU would
    // have to perturb its second pivot, so the library's LU takes the matrix.
    std::size_t n2 = 0;
    const sparse::Csc near_singular =
        shifted_matrix(pml, {{0, 0, C(1, 0)}, {0, 1, C(1, 0)}, {1, 0, C(1, 0)}, {1, 1, C(1 + 1e-10, 0)}}, n2);
    struct Case {
        const sparse::Csc* matrix;
        bool own;
    };
    // The questions of the own factorization of `a`.
    std::atomic<int> total = 0;
    for (const Case& c : {Case{&a, true}, Case{&near_singular, false}}) {
        const std::size_t size = c.matrix->cols;
        std::atomic<int> asked = 0;
        auto lu = eigen::detail::factor(*c.matrix, [&] { return ++asked, false; }, true);
        if (c.own) total = asked.load();
        ASSERT_TRUE(lu.done()) << (lu.failed() ? lu.error().description : "stopped");
        EXPECT_EQ(lu->own(), c.own);
        EXPECT_FALSE(lu->real());
        // A x = b, checked by the product with the matrix.
        std::vector<C> b(size), x(size), ax(size, C(0, 0));
        for (std::size_t i = 0; i < size; ++i) b[i] = C(1.0 + 0.001 * static_cast<double>(i % 97), 0.5);
        eigen::detail::Workspace work;
        lu->solve(b.data(), x.data(), false, work);
        for (std::size_t j = 0; j < size; ++j)
            for (std::size_t p = c.matrix->column_starts[j]; p < c.matrix->column_starts[j + 1]; ++p)
                ax[c.matrix->row_indices[p]] += c.matrix->values[p] * x[j];
        double r = 0, nb = 0;
        for (std::size_t i = 0; i < size; ++i) r = std::max(r, std::abs(ax[i] - b[i])), nb = std::max(nb, std::abs(b[i]));
        EXPECT_LT(r, 1e-9 * nb) << c.own;
    }
    // The own factorization asked `total` times; a stop first answered at
    // any of those questions ends it as a stop within a few more questions
    // (one per thread of the pool that was between two of its own), each
    // question after a bounded amount of work, and nothing of it is left
    // running: a step that cannot be asked, run apart, leaves its thread to
    // the caller's releases (bound, not deferring, they keep nothing else).
    ASSERT_GE(total, 20);
    for (int q = 1; q <= total; q += std::max(1, total.load() / 16)) {
        reclaim::Releases releases;
        const reclaim::Releases::Bind bind(releases);
        std::atomic<int> asked = 0;
        auto lu = eigen::detail::factor(a, [&] { return ++asked >= q; }, true);
        EXPECT_TRUE(lu.stopped()) << q;
        EXPECT_LE(asked.load() - q, static_cast<int>(pool::threads())) << q;
        EXPECT_EQ(releases.kept(), 0u) << q;
    }
}

TEST(VectorModes, StopAndRefusals) {
    const CrossSection s = strip(0.8, 0.1);
    const auto stop = [] { return true; };
    auto a = modes_until(s, 1, std::nullopt, stop, 1.55);
    ASSERT_FALSE(a.failed());
    EXPECT_TRUE(a.stopped());
    auto b = modes_above_until(s, ContourOptions{}, stop, 1.55, 1.6);
    ASSERT_FALSE(b.failed());
    EXPECT_TRUE(b.stopped());

    EXPECT_EQ(what_reason(modes_until(s, 0, std::nullopt, never, 1.55).error()), "mode count|must be at least 1");
    // A count that would build an enormous Krylov space is refused at once.
    EXPECT_EQ(what_reason(modes_until(s, 1000000000, std::nullopt, never, 1.55).error()),
              "mode count|must be at most 1000, got 1000000000");
    EXPECT_EQ(what_reason(modes_until(s, 1, INFINITY, never, 1.55).error()),
              "mode search|the effective index to look near must be finite, got inf");
    EXPECT_EQ(what_reason(modes_until(s, 1, NAN, never, 1.55).error()),
              "mode search|the effective index to look near must be finite, got NaN");
    EXPECT_EQ(what_reason(modes_above_until(s, ContourOptions{}, never, 1.55, 3.476).error()),
              "region|no guided mode lies above 3.476: the threshold must be positive and below the highest index, 3.476");
    ContourOptions odd;
    odd.points = 1;
    EXPECT_EQ(what_reason(modes_above_until(s, odd, never, 1.55, 1.6).error()),
              "contour eigensolver|the quadrature takes at least 2 points, an even number on a curve symmetric about the "
              "real axis; got 1");
    // More modes than values: at most as many as there are.
    const CrossSection tiny = sampled({0, 1, 2}, {0, 1, 2}, [](double, double) { return 2.0; });
    auto all = modes_until(tiny, 50, std::nullopt, never, 1.55);
    ASSERT_FALSE(all.failed()) << all.error().to_text();
    EXPECT_EQ(all->size(), 18u);
}

TEST(VectorModes, HighestIndexOverTheCells) {
    const CrossSection air = sampled({0, 1, 2}, {0, 1, 2}, [](double, double) { return 1.0; });
    EXPECT_EQ(highest_index(air), 1.0);
    std::vector<Permittivity> cells(4, Permittivity::isotropic(2.1));
    cells[2].xx = 12.1;
    cells[3] = Permittivity::isotropic(-20.0);  // a metal: skipped
    EXPECT_EQ(highest_index(*CrossSection::make({0, 1, 2}, {0, 1, 2}, cells)), std::sqrt(12.1));
    const CrossSection metal = *CrossSection::make({0, 1, 2}, {0, 1, 2}, std::vector<Permittivity>(4, Permittivity::isotropic(-4.0)));
    EXPECT_EQ(highest_index(metal), 1.0);
}

TEST(VectorMode, ScalingFractionResidualAndFields) {
    const CrossSection s = sampled({0, 1, 2}, {0, 1, 2}, [](double, double) { return 2.0; });
    const auto list = unknowns(s);
    ASSERT_EQ(list.size(), 18u);
    std::vector<C> v(18, C(0.1, 0.2));
    v[3] = C(0, -2);
    v[12] = C(2, 0);  // equal modulus, later: the peak
    const VectorMode m = VectorMode::from_unknowns(s, list, v, 3.0, C(9, 0));
    EXPECT_EQ(m.hy[12 - 9], C(1, 0));
    EXPECT_EQ(m.hx[3], C(0, -1));
    for (const C& z : m.hx) EXPECT_LE(std::abs(z), 1.0);
    EXPECT_EQ(m.to_unknowns(list)[12], C(1, 0));
    // Over ten thousand values, searched in pieces: of two equal peaks far
    // apart the later is still the one.
    const CrossSection big = sampled(nodes(0, 7, 0.1), nodes(0, 7, 0.1), [](double, double) { return 2.0; });
    const auto big_list = unknowns(big);
    ASSERT_GT(big_list.size(), 9000u);
    std::vector<C> w(big_list.size(), C(0.1, 0));
    w[1] = C(0, 2);
    w[w.size() - 2] = C(-2, 0);
    const std::vector<C> scaled = VectorMode::from_unknowns(big, big_list, w, 3.0, C(9, 0)).to_unknowns(big_list);
    EXPECT_EQ(scaled[w.size() - 2], C(1, 0));
    EXPECT_EQ(scaled[1], C(0, 2) / C(-2, 0));
    // Values filling one piece exactly, and one more: the later peak in the
    // same piece or in the next.
    for (const std::size_t size : {kFieldPiece, kFieldPiece + 1}) {
        ASSERT_GT(big_list.size(), size);
        std::vector<C> u(size, C(0.1, 0));
        u[1] = C(0, 2);
        u[size - 1] = C(-2, 0);
        const std::vector<C> peaked =
            VectorMode::from_unknowns(big, big_list, u, 3.0, C(9, 0)).to_unknowns(big_list);
        EXPECT_EQ(peaked[size - 1], C(1, 0)) << size;
        EXPECT_EQ(peaked[1], C(0, 2) / C(-2, 0)) << size;
        EXPECT_EQ(peaked[size], C(0, 0)) << size;
    }
    EXPECT_EQ(m.k0, 3.0);
    EXPECT_EQ(m.effective_index(), C(1, 0));
    EXPECT_EQ(m.x, s.x());

    std::vector<C> only_hy(18, C(0, 0));
    for (std::size_t k = 9; k < 18; ++k) only_hy[k] = C(static_cast<double>(k), 1);
    EXPECT_EQ(VectorMode::from_unknowns(s, list, only_hy, 3.0, C(9, 0)).te_fraction(), 1.0);
    std::vector<C> only_hx(18, C(0, 0));
    only_hx[4] = C(0, 3);
    EXPECT_EQ(VectorMode::from_unknowns(s, list, only_hx, 3.0, C(9, 0)).te_fraction(), 0.0);
    // A negative real β² with a zero imaginary part: the root follows the sign of that zero.
    VectorMode evanescent = m;
    evanescent.beta_squared = C(-9, -0.0);
    EXPECT_EQ(evanescent.effective_index(), C(0, -1));

    // Residual: the same nodes with other permittivities give a larger one;
    // moved nodes are refused.
    const CrossSection g = strip(0.8, 0.1);
    const VectorMode mode = (*modes_until(g, 1, std::nullopt, never, 1.55))[0];
    const double r = *mode.residual(g);
    EXPECT_LT(r, 1e-9);
    std::vector<Permittivity> other = g.cells();
    for (auto& c : other) c = Permittivity::isotropic(c.xx * 1.01);
    EXPECT_GT(*mode.residual(*CrossSection::make(g.x(), g.y(), other)), 100 * r);
    std::vector<double> moved = g.x();
    moved[5] += 1e-9;
    EXPECT_EQ(what_reason(mode.residual(*CrossSection::make(moved, g.y(), g.cells())).error()),
              "cross-section|must be the one the mode was solved on");
    EXPECT_EQ(what_reason(mode.fields(*CrossSection::make(moved, g.y(), g.cells())).error()),
              "fields|the mode was found on another grid");

    // Fields on a 3 × 3 section: 4 cells with their centres and areas.
    const CrossSection q = *CrossSection::make({0, 1, 3}, {0, 0.5, 2}, std::vector<Permittivity>(4, Permittivity::isotropic(2.0)));
    const auto f = *VectorMode::from_unknowns(q, list, v, 3.0, C(9, 1)).fields(q);
    EXPECT_EQ(f.x, (std::vector<double>{0.5, 2}));
    EXPECT_EQ(f.y, (std::vector<double>{0.25, 1.25}));
    EXPECT_EQ(f.area, (std::vector<double>{0.5, 1.5, 1, 3}));
    ASSERT_EQ(f.e.size(), 4u);
    // Two cell columns: ∂Ez/∂x is the one-sided difference between them.
    const C beta = std::sqrt(C(9, 1));
    const C dez = (f.e[2][2] - f.e[0][2]) / 1.5;
    EXPECT_LT(std::abs(f.e[0][0] - (-(C(0, 1) / beta) * dez + (3.0 / beta) * f.h[0][1])), 1e-12);
}

TEST(VectorMode, FieldsOfTheSlabModeAgreeWithTheClosedForm) {
    // The x-uniform TE mode: E along x only, Ex = (k0/β)·Hy, Hz = (i/β)·∂Hy/∂y.
    const CrossSection s = slab_section(0.01, 0.22, mode::Polarization::Te);
    const double k0 = 2 * std::numbers::pi / 1.55;
    const VectorMode m = (*modes_until(s, 1, 2.85, never, 1.55))[0];
    const auto f = *m.fields(s);
    const C beta = std::sqrt(m.beta_squared);
    double peak = 0;
    for (const auto& h : f.h) peak = std::max(peak, std::abs(h[1]));
    for (std::size_t c = 0; c < f.e.size(); ++c) {
        EXPECT_LT(std::abs(f.e[c][2]), 1e-9 * peak);
        EXPECT_LT(std::abs(f.e[c][1]), 1e-9 * peak);
        EXPECT_LT(std::abs(f.e[c][0] - (k0 / beta) * f.h[c][1]), 1e-9 * peak);
    }
}

}  // namespace

TEST(VectorModes, MemoryEstimateRefusesWhatNoMachineHolds) {
    using mode::vector::solve_memory;
    // The nearest-mode estimate grows with the Krylov space and halves the
    // factor of a real operator; the contour search holds more factors.
    const auto two = solve_memory(60501, 121002, 2, true, 1);
    const auto many = solve_memory(60501, 121002, 400, true, 1);
    const auto complex = solve_memory(60501, 121002, 2, false, 1);
    EXPECT_GT(many.vector_bytes, 10 * two.vector_bytes);
    EXPECT_EQ(complex.factor_bytes, 2 * two.factor_bytes);
    EXPECT_GT(solve_memory(60501, 121002, std::nullopt, true, 1).peak, two.peak);
    // The sweep plan of a real operator's factors, its packed patterns
    // included, as measured on the strip at 20, 10 and 5 nm: covered, within
    // a factor of 1.5; a complex operator has none.
    struct Plan {
        std::size_t nodes, unknowns;
        double bytes;
    };
    for (const Plan p : {Plan{15251, 30502, 1220568}, Plan{60501, 121002, 4863728}, Plan{241001, 482002, 19469624}}) {
        const double plan = solve_memory(p.nodes, p.unknowns, 2, true, 1).plan_bytes;
        EXPECT_GE(plan, p.bytes) << p.unknowns;
        EXPECT_LE(plan, 1.5 * p.bytes) << p.unknowns;
    }
    EXPECT_EQ(complex.plan_bytes, 0.0);
    // The search's factors: all 8 nodes' when they stay within 2^27 entries
    // (10 nm strip), else as many nodes' as 2^27 entries hold (5 nm: two),
    // however many threads there are.
    for (std::size_t threads : {8u, 64u, 1024u}) {
        const auto kept = solve_memory(60501, 121002, std::nullopt, true, threads);
        const auto batched = solve_memory(241001, 482002, std::nullopt, true, threads);
        EXPECT_EQ(kept.factor_bytes, solve_memory(60501, 121002, std::nullopt, true, 1).factor_bytes);
        EXPECT_EQ(batched.factor_bytes, 2 * solve_memory(241001, 482002, std::nullopt, true, 1).factor_bytes);
        EXPECT_EQ(batched.peak, solve_memory(241001, 482002, std::nullopt, true, 2).peak);
    }
    // 4 × 10^10 unknowns: refused with both amounts, before anything exists.
    EXPECT_TRUE(mode::vector::check_solve_memory(4, 5, 40, 2, true).has_value());
    auto r = mode::vector::check_solve_memory(200000, 100000, 40000000000, 2, true);
    ASSERT_FALSE(r.has_value());
    const std::string text = what_reason(r.error());
    EXPECT_TRUE(text.starts_with("cross-section|solving 2 modes on 200000 × 100000 nodes (40000000000 unknowns) needs "
                                 "about "))
        << text;
    EXPECT_NE(text.find(", more than this machine's "), std::string::npos) << text;
}
