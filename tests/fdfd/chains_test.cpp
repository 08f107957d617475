// The eigenpairs of matrices that fall into chains, against a dense solve of
// the same matrix; the matrices it must leave to the Krylov path; and the
// port modes of a line of cells against those of the same cross-section
// two cells thick, which the Krylov path solves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include <Eigen/Dense>

#include "fdfd/three/chains.hpp"
#include "fdfd/three/ports.hpp"

namespace {

using C = std::complex<double>;
using eigen::Triplet;
using fdfd::three::chain_pairs;

// Two chains of the form M·E (M symmetric tridiagonal, of positive and of
// negative off-diagonals; E a positive diagonal: the transverse-electric
// operator's shape), their nodes numbered
// in a shuffled order, the diagonal given in two parts and a link between
// the chains that sums to zero.
std::vector<Triplet> two_chains(std::size_t n1, std::size_t n2, std::vector<std::size_t>& place) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(0, 1);
    const std::size_t n = n1 + n2;
    place.resize(n);
    std::iota(place.begin(), place.end(), std::size_t{0});
    std::shuffle(place.begin(), place.end(), rng);
    std::vector<Triplet> t;
    for (const auto& [from, length] : {std::pair{std::size_t{0}, n1}, std::pair{n1, n2}}) {
        std::vector<double> e(length), m(length), d(length);
        for (std::size_t i = 0; i < length; ++i)
            e[i] = 1 + 11 * u(rng), m[i] = (from == 0 ? 1 : -1) * (0.5 + u(rng)), d[i] = -3 + 4 * u(rng);
        for (std::size_t i = 0; i < length; ++i) {
            const std::size_t r = place[from + i];
            t.push_back({r, r, C(0.25 * d[i] * e[i], 0)});
            t.push_back({r, r, C(0.75 * d[i] * e[i], 0)});
            if (i + 1 < length) {
                const std::size_t s = place[from + i + 1];
                t.push_back({r, s, C(m[i] * e[i + 1], 0)});
                t.push_back({s, r, C(m[i] * e[i], 0)});
            }
        }
    }
    t.push_back({place[0], place[n1], C(0.5, 0)});
    t.push_back({place[0], place[n1], C(-0.5, 0)});
    return t;
}

Eigen::MatrixXd dense_of(std::size_t n, const std::vector<Triplet>& t) {
    Eigen::MatrixXd a = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
    for (const Triplet& x : t) a(static_cast<Eigen::Index>(x.row), static_cast<Eigen::Index>(x.column)) += x.value.real();
    return a;
}

TEST(Chains, GiveTheNearestPairsOfADenseSolve) {
    std::vector<std::size_t> place;
    const std::size_t n1 = 60, n2 = 45, n = n1 + n2;
    const auto t = two_chains(n1, n2, place);
    const Eigen::MatrixXd a = dense_of(n, t);
    Eigen::EigenSolver<Eigen::MatrixXd> dense(a);
    std::vector<double> spectrum;
    for (Eigen::Index i = 0; i < dense.eigenvalues().size(); ++i) {
        ASSERT_LT(std::abs(dense.eigenvalues()[i].imag()), 1e-9);
        spectrum.push_back(dense.eigenvalues()[i].real());
    }
    const double top = *std::max_element(spectrum.begin(), spectrum.end());
    const double mid = std::accumulate(spectrum.begin(), spectrum.end(), 0.0) / static_cast<double>(n);
    // A shift above the spectrum (a port's) and one inside it; 4 and more
    // pairs than one chain holds near the shift.
    for (const auto& [sigma, count] : {std::pair{top + 0.5, std::size_t{4}}, {mid, std::size_t{7}}, {top + 1, n + 3}}) {
        auto pairs = chain_pairs(n, t, C(sigma, 0), count);
        ASSERT_TRUE(pairs) << sigma;
        std::vector<double> want = spectrum;
        std::stable_sort(want.begin(), want.end(),
                         [&](double x, double y) { return std::abs(x - sigma) < std::abs(y - sigma); });
        want.resize(std::min(count, n));
        ASSERT_EQ(pairs->size(), want.size());
        for (std::size_t k = 0; k < want.size(); ++k) {
            const auto& p = (*pairs)[k];
            EXPECT_NEAR(p.value.real(), want[k], 1e-11 * (1 + std::abs(want[k]))) << sigma << " " << k;
            EXPECT_EQ(p.value.imag(), 0);
            Eigen::VectorXd x(static_cast<Eigen::Index>(n));
            for (std::size_t i = 0; i < n; ++i) x[static_cast<Eigen::Index>(i)] = p.vector[i].real();
            EXPECT_NEAR(x.norm(), 1, 1e-13);
            EXPECT_LT((a * x - p.value.real() * x).norm(), 1e-11 * a.norm()) << sigma << " " << k;
        }
    }
}

// A chain too long to take whole: a nonsymmetric form of the second
// difference (b·c = 1, b varying), whose eigenvalues are 2 + 2·cos(kπ/(n+1)).
TEST(Chains, LongChainGivesTheKnownSpectrum) {
    const std::size_t n = 700;
    std::vector<Triplet> t;
    for (std::size_t i = 0; i < n; ++i) {
        t.push_back({i, i, C(2, 0)});
        if (i + 1 < n) {
            const double b = -(1 + 0.5 * std::sin(0.1 * static_cast<double>(i)));
            t.push_back({i, i + 1, C(b, 0)});
            t.push_back({i + 1, i, C(1 / b, 0)});
        }
    }
    std::vector<double> spectrum;
    for (std::size_t k = 1; k <= n; ++k)
        spectrum.push_back(2 + 2 * std::cos(static_cast<double>(k) * M_PI / static_cast<double>(n + 1)));
    for (const double sigma : {4.01, 1.3}) {
        auto pairs = chain_pairs(n, t, C(sigma, 0), 4);
        ASSERT_TRUE(pairs);
        std::vector<double> want = spectrum;
        std::stable_sort(want.begin(), want.end(),
                         [&](double x, double y) { return std::abs(x - sigma) < std::abs(y - sigma); });
        ASSERT_EQ(pairs->size(), 4u);
        for (std::size_t k = 0; k < 4; ++k) {
            const auto& p = (*pairs)[k];
            EXPECT_NEAR(p.value.real(), want[k], 1e-12) << sigma << " " << k;
            std::vector<double> ax(n, 0.0);
            for (const Triplet& x : t) ax[x.row] += x.value.real() * p.vector[x.column].real();
            double r = 0;
            for (std::size_t i = 0; i < n; ++i) r += std::pow(ax[i] - p.value.real() * p.vector[i].real(), 2);
            EXPECT_LT(std::sqrt(r), 1e-12) << sigma << " " << k;
        }
    }
}

TEST(Chains, LeaveOtherMatricesToTheKrylovPath) {
    const auto link = [](std::size_t r, std::size_t c, double v) { return Triplet{r, c, C(v, 0)}; };
    struct Case {
        const char* name;
        std::vector<Triplet> t;
        C sigma;
    };
    const std::vector<Case> cases = {
        {"a cycle", {link(0, 1, 1), link(1, 0, 1), link(1, 2, 1), link(2, 1, 1), link(2, 0, 1), link(0, 2, 1)}, C(3, 0)},
        {"three neighbours", {link(0, 1, 1), link(1, 0, 1), link(0, 2, 1), link(2, 0, 1), link(0, 3, 1), link(3, 0, 1)},
         C(3, 0)},
        {"a complex entry", {link(0, 1, 1), link(1, 0, 1), Triplet{2, 2, C(1, 0.1)}}, C(3, 0)},
        {"b·c < 0", {link(0, 1, 1), link(1, 0, -1), link(1, 2, 1), link(2, 1, 1)}, C(3, 0)},
        {"a one-sided link", {link(0, 1, 1), link(1, 2, 1), link(2, 1, 1)}, C(3, 0)},
        {"a complex shift", {link(0, 1, 1), link(1, 0, 1)}, C(3, 1)},
    };
    for (const Case& c : cases) EXPECT_FALSE(chain_pairs(4, c.t, c.sigma, 2)) << c.name;
}

// A silicon slab 0.3 µm wide along x in oxide, invariant along y, modes
// along z: one periodic cell along y (chains) and two (the Krylov path; the
// two-cell problem's modes that vary along y lie far below the shift) give
// the same two modes.
TEST(Chains, PortModesOfALineOfCellsMatchTheKrylovPath) {
    using namespace fdfd::three;
    const double h = 0.025, span = 2.4, k0 = 6.283185307179586 / 1.55;
    const std::size_t nx = 96;
    const auto modes = [&](std::size_t ny) {
        const Grid3d g{nx, ny, 5, h, h, h, -span / 2, 0, 0};
        const Lattice l = Lattice::make(g, {{Pml{0, 0}, Bloch{0}, Pml{0, 0}}, 1e-8, 3, 0}, k0);
        std::vector<C> eps(g.entries());
        for (std::size_t f = 0; f < eps.size(); ++f) {
            const auto [c, cell] = g.at(f);
            const double x = g.e_position(c, cell)[0];
            eps[f] = std::abs(x) < 0.15 ? 3.476 * 3.476 : 1.444 * 1.444;
        }
        auto m = l.port_modes(eps, Axis::Z, 2, {0, nx, 0, ny}, 2);
        EXPECT_TRUE(m);
        return m ? *m : std::vector<ports::PortMode3d>{};
    };
    const auto line = modes(1), thick = modes(2);
    ASSERT_EQ(line.size(), 2u);
    ASSERT_EQ(thick.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_NEAR(line[k].beta.real(), thick[k].beta.real(), 1e-9 * thick[k].beta.real()) << k;
        EXPECT_LT(std::abs(line[k].beta.imag()), 1e-12 * line[k].beta.real());
        EXPECT_NEAR(line[k].power, thick[k].power, 1e-6) << k;
        // The field along x (the thicker plane's norm spreads it over twice
        // the area), with the sign both fix the same way.
        for (std::size_t i = 0; i < 2 * nx; ++i) {
            const std::size_t at = i < nx ? i : i + nx;  // u then v on the first row of cells
            const C a = line[k].e_transverse[i], b = thick[k].e_transverse[at] * std::sqrt(2.0);
            EXPECT_LT(std::abs(a - b), 1e-6) << k << " " << i;
        }
    }
}

}  // namespace
