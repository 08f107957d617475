#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <mutex>
#include <memory>
#include <condition_variable>

#include <oneapi/tbb/task_arena.h>

#include <gtest/gtest.h>

#include "backend/library_lu.hpp"

#include "checked/memory.hpp"
#include "circuit/adjoint/adjoint.hpp"
#include "circuit/spectrum.hpp"
#include "pool/pool.hpp"
#include "reclaim/reclaim.hpp"
#include "text/text.hpp"
#include "support.hpp"

namespace {

using namespace circuit_test;
using circuit::Complex;
using circuit::netlist::Netlist;
using circuit::solve::Circuit;
constexpr double pi = std::numbers::pi;

// Two couplers joined by guides of lengths la (o4 → o1) and lb (o3 → o2).
Netlist mzi(double la, double lb, double coupling = 0.5, double loss = 0) {
    Netlist n;
    ok(n.add("c1", cp()));
    ok(n.add("a", wg(loss)));
    ok(n.add("b", wg(loss)));
    ok(n.add("c2", cp()));
    ok(n.set("a", "length", la));
    ok(n.set("b", "length", lb));
    ok(n.set("c1", "coupling", coupling));
    ok(n.set("c2", "coupling", coupling));
    ok(n.connect("c1.o4", "a.o1"));
    ok(n.connect("a.o2", "c2.o1"));
    ok(n.connect("c1.o3", "b.o1"));
    ok(n.connect("b.o2", "c2.o2"));
    ok(n.expose("in1", "c1.o1"));
    ok(n.expose("in2", "c1.o2"));
    ok(n.expose("out1", "c2.o4"));
    ok(n.expose("out2", "c2.o3"));
    return n;
}

// An all-pass ring made of a coupler whose across ports close over a guide.
Netlist loop(double length, double coupling, double loss = 0) {
    Netlist n;
    ok(n.add("c", cp()));
    ok(n.add("r", wg(loss)));
    ok(n.set("c", "coupling", coupling));
    ok(n.set("r", "length", length));
    ok(n.connect("c.o3", "r.o1"));
    ok(n.connect("r.o2", "c.o2"));
    ok(n.expose("in", "c.o1"));
    ok(n.expose("through", "c.o4"));
    return n;
}

// A chain of `count` lossy guides of lengths 3, 4, … µm: loop-free.
Netlist guide_chain(int count) {
    Netlist chain;
    for (int i = 0; i < count; ++i) {
        const std::string name = "g" + std::to_string(i);
        ok(chain.add(name, wg(0.5)));
        ok(chain.set(name, "length", 3 + i));
        if (i) ok(chain.connect("g" + std::to_string(i - 1) + ".o2", name + ".o1"));
    }
    ok(chain.expose("in", "g0.o1"));
    ok(chain.expose("out", "g" + std::to_string(count - 1) + ".o2"));
    return chain;
}

// Two guides in a row, the first lossy: two ports.
Netlist guide_pair() {
    Netlist pair;
    ok(pair.add("g1", wg(0.5)));
    ok(pair.add("g2", wg(0)));
    ok(pair.connect("g1.o2", "g2.o1"));
    ok(pair.expose("in", "g1.o1"));
    ok(pair.expose("out", "g2.o2"));
    return pair;
}

double max_deviation_from_unitary(const circuit::SMatrix& s) {
    double worst = 0;
    for (std::size_t i = 0; i < s.n; ++i)
        for (std::size_t j = 0; j < s.n; ++j) {
            Complex sum = 0;
            for (std::size_t k = 0; k < s.n; ++k) sum += std::conj(s(k, i)) * s(k, j);
            worst = std::max(worst, std::abs(sum - (i == j ? 1.0 : 0.0)));
        }
    return worst;
}

TEST(Circuit, MachZehnderClosedFormFreeSpectralRangeAndExtinction) {
    const double la = 150, lb = 50;
    const Circuit c = ok(mzi(la, lb).compile());
    const auto g = guide();
    for (double w : {1.5, 1.53, 1.55, 1.5712}) {
        const auto s = ok(c.solve(c.values(), wl(w)));
        const Complex ea = std::exp(Complex(0, 2 * pi * g.index_at(w) / w * la));
        const Complex eb = std::exp(Complex(0, 2 * pi * g.index_at(w) / w * lb));
        EXPECT_NEAR(std::abs(s(2, 0) - 0.5 * (ea - eb)), 0, 1e-12);
        EXPECT_NEAR(std::abs(s(3, 0) - Complex(0, 0.5) * (ea + eb)), 0, 1e-12);
        EXPECT_LT(max_deviation_from_unitary(s), 1e-13);
        EXPECT_LT(s.reciprocity_error(), 1e-13);
    }
    // Two neighbouring nulls of out1 near 1.55 µm are one free spectral range
    // apart: λ²/(n_g ΔL), to first order in the range over the wavelength.
    const auto power = [&](double w) { return std::norm(ok(c.solve(c.values(), wl(w)))(2, 0)); };
    const auto null_near = [&](double w) {
        double lo = w - 0.002, hi = w + 0.002;  // golden-section search on |S|²
        const double r = (std::sqrt(5.0) - 1) / 2;
        for (int i = 0; i < 80; ++i) {
            const double m1 = hi - r * (hi - lo), m2 = lo + r * (hi - lo);
            (power(m1) < power(m2) ? hi : lo) = power(m1) < power(m2) ? m2 : m1;
        }
        return 0.5 * (lo + hi);
    };
    // The phase difference 2π n(λ) ΔL/λ is a multiple of 2π at a null.
    const double dl = la - lb;
    double m = std::round(g.index_at(1.55) * dl / 1.55);
    const auto at_order = [&](double order) {
        double w = 1.55;
        for (int i = 0; i < 60; ++i) {
            const double phi = g.index_at(w) * dl / w;
            const double slope = ((2.4 - 4.2) / 1.55 * w - g.index_at(w)) * dl / (w * w);
            w -= (phi - order) / slope;
        }
        return w;
    };
    const double w1 = null_near(at_order(m)), w2 = null_near(at_order(m - 1));
    const double mid = 0.5 * (w1 + w2);
    EXPECT_NEAR(w2 - w1, mid * mid / (4.2 * dl), 2e-3 * (w2 - w1));
    EXPECT_LT(power(w1), 1e-20);
    // Unequal couplers: the extinction of out1 is 1/(1 − 2κ²)².
    const Circuit u = ok(mzi(la, lb, 0.4).compile());
    double lo = 1, hi = 0;
    for (int i = 0; i <= 4000; ++i) {
        const double p = std::norm(ok(u.solve(u.values(), wl(1.55 + 0.012 * i / 4000)))(2, 0));
        lo = std::min(lo, p);
        hi = std::max(hi, p);
    }
    EXPECT_NEAR(hi / lo, 1 / ((1 - 0.8) * (1 - 0.8)), 0.01 * hi / lo);
}

TEST(Circuit, SeriesChainIsOneGuideOfSummedLength) {
    Netlist n;
    double total = 0;
    const int count = 25;
    for (int i = 0; i < count; ++i) {
        const std::string name = "g" + std::to_string(i);
        ok(n.add(name, wg(2)));
        ok(n.set(name, "length", 3.0 + i));
        total += 3.0 + i;
        if (i) ok(n.connect("g" + std::to_string(i - 1) + ".o2", name + ".o1"));
    }
    ok(n.expose("in", "g0.o1"));
    ok(n.expose("out", "g" + std::to_string(count - 1) + ".o2"));
    const Circuit c = ok(n.compile());
    const auto one = waveguide::Waveguide::make(guide(2.4, 4.2, 2));
    for (double w : {1.31, 1.55, 1.6}) {
        const auto s = ok(c.solve(c.values(), wl(w)));
        const auto r = ok(one.s_matrix(std::vector<double>{total, 2}, wl(w)));
        EXPECT_NEAR(std::abs(s(1, 0) - r(1, 0)), 0, 1e-12);
        EXPECT_NEAR(std::abs(s(0, 0)), 0, 1e-15);
    }
}

TEST(Circuit, RingLoopMatchesClosedFormIncludingCriticalCoupling) {
    const auto ring = ok(ring::AllPassRing::make(guide(2.4, 4.2, 3)));
    const Circuit c = ok(loop(80, 0.3, 3).compile());
    for (double w : {1.54, 1.55, 1.5537}) {
        const auto s = ok(c.solve(c.values(), wl(w)));
        const auto r = ok(ring.s_matrix(std::vector<double>{80, 0.3}, wl(w)));
        EXPECT_NEAR(std::abs(s(1, 0) - r(1, 0)), 0, 1e-12);
        const double a = std::exp(-waveguide::db_per_cm_to_field_per_um * 3 * 80);
        const Complex e = a * std::exp(Complex(0, 2 * pi * guide().index_at(w) / w * 80));
        const double tau = std::sqrt(0.7);
        EXPECT_NEAR(std::abs(s(1, 0) - (tau - e) / (1.0 - tau * e)), 0, 1e-12);
    }
    // Critical coupling: τ = a at a resonance of a dispersion-free ring.
    const double length = 100, loss = 20;
    const double a = std::exp(-waveguide::db_per_cm_to_field_per_um * loss * length);
    Netlist n;
    ok(n.add("c", cp()));
    ok(n.add("r", share(waveguide::Waveguide::make(guide(2.4, 2.4)))));
    ok(n.set("c", "coupling", 1 - a * a));
    ok(n.set("r", "length", length));
    ok(n.set("r", "loss", loss));
    ok(n.connect("c.o3", "r.o1"));
    ok(n.connect("r.o2", "c.o2"));
    ok(n.expose("in", "c.o1"));
    ok(n.expose("through", "c.o4"));
    const Circuit crit = ok(n.compile());
    EXPECT_LT(std::abs(ok(crit.solve(crit.values(), wl(2.4 * length / 155)))(1, 0)), 1e-12);
    // Lossless: unitary at every wavelength.
    const Circuit lossless = ok(loop(80, 0.3).compile());
    for (int i = 0; i < 50; ++i)
        EXPECT_LT(max_deviation_from_unitary(ok(lossless.solve(lossless.values(), wl(1.55 + 0.0001 * i)))), 1e-12);
}

TEST(Circuit, CompiledStructure) {
    // One instance, every port exposed: S reordered to the exposure order.
    Netlist n;
    ok(n.add("c", cp()));
    ok(n.set("c", "coupling", 0.3));
    for (const char* p : {"o3", "o1", "o4", "o2"}) ok(n.expose(std::string("x") + p, std::string("c.") + p));
    const Circuit c = ok(n.compile());
    for (const auto& e : c.entries()) EXPECT_EQ(e.row, e.column);
    const auto s = ok(c.solve(c.values(), wl(1.55)));
    const auto direct = ok(coupler::Coupler::make().s_matrix(std::vector<double>{0.3}, wl(1.55)));
    const std::size_t order[] = {2, 0, 3, 1};
    for (std::size_t f = 0; f < 4; ++f)
        for (std::size_t e = 0; e < 4; ++e) EXPECT_EQ(s(f, e), direct(order[f], order[e]));
    EXPECT_EQ(c.parameters()[0].name, "c.coupling");
    EXPECT_EQ(c.defaults(), std::vector<double>{0.3});
    EXPECT_TRUE(c.reciprocal());
    EXPECT_EQ(c.provenance().source, "a circuit of 1 instances, solved as one sparse system");
    // Two ports of one instance joined: block entries on the diagonal, no separate One.
    Netlist self;
    ok(self.add("c", cp()));
    ok(self.connect("c.o2", "c.o3"));
    ok(self.expose("in", "c.o1"));
    ok(self.expose("out", "c.o4"));
    const Circuit l = ok(self.compile());
    std::size_t diagonal_blocks = 0;
    for (const auto& e : l.entries())
        if (e.entry.kind == circuit::solve::Entry::Kind::Block && e.entry.diagonal) ++diagonal_blocks;
    EXPECT_EQ(diagonal_blocks, 2u);
    // Wrong value count, dangling port.
    EXPECT_EQ(message(c.solve(std::vector<double>{}, wl(1.55)).error()), "circuit: has 1 parameters, got 0 values");
    Netlist open;
    ok(open.add("w", wg()));
    ok(open.expose("in", "w.o1"));
    EXPECT_EQ(open.compile().error().to_text(), "invalid netlist: w.o2 is neither connected nor exposed");
}

TEST(Circuit, EmptyAndPortlessCircuits) {
    // No instances: nothing to factorize, a 0 × 0 S-matrix.
    const Circuit empty = ok(Netlist().compile());
    EXPECT_EQ(ok(empty.solve({}, wl(1.55))).n, 0u);
    EXPECT_TRUE(ok(empty.jacobian({}, wl(1.55))).second.empty());
    // Ports all joined, none exposed: 0 × 0, but the count and the
    // components are still checked.
    Netlist n;
    ok(n.add("a", wg()));
    ok(n.add("b", wg()));
    ok(n.connect("a.o2", "b.o1"));
    ok(n.connect("b.o2", "a.o1"));
    const Circuit c = ok(n.compile());
    EXPECT_EQ(ok(c.solve(c.values(), wl(1.55))).n, 0u);
    EXPECT_FALSE(c.solve(std::vector<double>{1}, wl(1.55)).has_value());
    const auto j = ok(c.jacobian(std::vector<double>{}, wl(1.55)));
    EXPECT_EQ(j.second.size(), 4u);
}

TEST(Circuit, LosslessResonanceIsAnError) {
    // Coupling 0 and a loop of length 0: the loop's equation is b = b.
    const Circuit c = ok(loop(0, 0).compile());
    auto s = c.solve(c.values(), wl(1.55));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(message(s.error()), "circuit: its system is singular at 1.55 um: a lossless resonance");
    EXPECT_FALSE(c.jacobian(c.values(), wl(1.55)).has_value());
    // Other wavelengths of a usable circuit still solve afterwards.
    const Circuit r = ok(loop(10, 0.1).compile());
    EXPECT_TRUE(r.solve(r.values(), wl(1.55)).has_value());
}

// A component whose S-matrix has the wrong size.
class Wrong final : public circuit::Component {
public:
    std::string debug() const override { return "Wrong"; }
    std::string_view kind() const override { return "wrong"; }
    std::span<const circuit::Port> ports() const override { return ports_; }
    std::span<const circuit::Parameter> parameters() const override { return params_; }
    error::Result<circuit::SMatrix> s_matrix(std::span<const double> v, units::Wavelength) const override {
        return circuit::SMatrix::zeros(3 + 0 * v.size());
    }
    circuit::Provenance provenance() const override { return {}; }
    error::Result<std::optional<std::vector<circuit::SMatrix>>> derivatives(std::span<const double>,
                                                                            units::Wavelength) const override {
        return std::optional<std::vector<circuit::SMatrix>>(std::vector<circuit::SMatrix>{});
    }
    std::vector<circuit::Port> ports_ = circuit::ports({"o1", "o2"});
    std::vector<circuit::Parameter> params_ = {{"x", "", 0, 0, 1}};
};

TEST(Circuit, WrongSizesAreReported) {
    Netlist n;
    ok(n.add("w", std::make_shared<const Wrong>()));
    ok(n.expose("a", "w.o1"));
    ok(n.expose("b", "w.o2"));
    const Circuit c = ok(n.compile());
    EXPECT_EQ(c.solve(c.values(), wl(1.55)).error().to_text(),
              "invalid netlist: w has 2 ports but returned a 3 x 3 S-matrix");
    const Wrong w;
    EXPECT_EQ(message(circuit::adjoint::derivatives(w, std::vector<double>{0.5}, wl(1.55), "w").error()),
              "circuit gradient: instance w gives 0 derivatives for 1 parameters, each must be 2 × 2");
}

// Another component's S-matrix without derivatives of its own.
class Opaque final : public circuit::Component {
public:
    explicit Opaque(ComponentPtr c) : c_(std::move(c)) {}
    std::string debug() const override { return "Opaque"; }
    std::string_view kind() const override { return c_->kind(); }
    std::span<const circuit::Port> ports() const override { return c_->ports(); }
    std::span<const circuit::Parameter> parameters() const override { return c_->parameters(); }
    error::Result<circuit::SMatrix> s_matrix(std::span<const double> v, units::Wavelength w) const override {
        return c_->s_matrix(v, w);
    }
    circuit::Provenance provenance() const override { return c_->provenance(); }

private:
    ComponentPtr c_;
};

// The circuit derivatives against central differences of the whole circuit.
// An MZI feeding an add-drop ring, a phase shifter and a Y-branch: seven
// external ports and a loop.
Netlist mixed() {
    Netlist m;
    ok(m.add("c1", cp()));
    ok(m.add("a", wg(2)));
    ok(m.add("b", wg(2)));
    ok(m.add("c2", std::make_shared<const Opaque>(cp())));  // finite differences
    ok(m.add("ring", share(ok(ring::AddDropRing::make(guide(2.4, 4.2, 5))))));
    ok(m.add("ps", share(waveguide::PhaseShifter::make())));
    ok(m.add("y", share(splitter::YBranch::make())));
    ok(m.set("a", "length", 120));
    ok(m.set("b", "length", 40));
    ok(m.set("c1", "coupling", 0.45));
    ok(m.set("c2", "coupling", 0.6));
    ok(m.set("ring", "coupling", 0.3));
    ok(m.set("ps", "phase", 0.7));
    ok(m.set("y", "excess_loss", 0));  // at its bound: one-sided differences here
    ok(m.connect("c1.o4", "a.o1"));
    ok(m.connect("a.o2", "c2.o1"));
    ok(m.connect("c1.o3", "b.o1"));
    ok(m.connect("b.o2", "c2.o2"));
    ok(m.connect("c2.o4", "ring.in"));
    ok(m.connect("ring.through", "ps.o1"));
    ok(m.connect("ps.o2", "y.o2"));
    ok(m.expose("in1", "c1.o1"));
    ok(m.expose("in2", "c1.o2"));
    ok(m.expose("o3", "c2.o3"));
    ok(m.expose("add", "ring.add"));
    ok(m.expose("drop", "ring.drop"));
    ok(m.expose("stem", "y.o1"));
    ok(m.expose("arm", "y.o3"));
    return m;
}

TEST(Adjoint, MatchesDifferencesOfTheCircuit) {
    const Circuit c = ok(mixed().compile());
    const auto x = c.values();
    const auto w = wl(1.5507);
    const auto j = ok(c.jacobian(x, w));
    const auto own = ok(c.derivatives(x, w));
    ASSERT_TRUE(own.has_value());
    ASSERT_EQ(j.second.size(), c.parameters().size());
    for (std::size_t k = 0; k < x.size(); ++k) {
        const auto& p = c.parameters()[k];
        const double h = 1e-6 * std::max(1.0, std::abs(x[k]));
        auto up = x, down = x;
        up[k] = std::min(x[k] + h, p.max);
        down[k] = std::max(x[k] - h, p.min);
        const auto su = ok(c.solve(up, w)), sd = ok(c.solve(down, w));
        double scale = 0, err = 0;
        for (std::size_t i = 0; i < su.values.size(); ++i) {
            const Complex fd = (su.values[i] - sd.values[i]) / (up[k] - down[k]);
            scale = std::max(scale, std::abs(fd));
            err = std::max(err, std::abs(fd - j.second[k].values[i]));
        }
        // One-sided differences at a bound are first order: a looser test.
        const double tol = (up[k] - down[k] < 1.5 * h) ? 1e-4 : 1e-6;
        EXPECT_LE(err, tol * std::max(scale, 1e-3)) << p.name;
        EXPECT_EQ((*own)[k], j.second[k]);
    }
}

TEST(Adjoint, PivotedFactorsSolveEveryColumnLikeTheCompiledOnes) {
    // The library's pivoting LU takes every right-hand side of a wavelength
    // in one call, forwards for S and transposed for the derivatives.
    const Circuit compiled = ok(mixed().compile());
    const Circuit pivoted = ok(Circuit::compile(mixed(), Circuit::Factorizer::Pivoted));
    const auto w = wl(1.5507);
    const auto a = ok(compiled.jacobian(compiled.values(), w));
    const auto b = ok(pivoted.jacobian(pivoted.values(), w));
    ASSERT_EQ(a.first.n, 7u);
    for (std::size_t i = 0; i < a.first.values.size(); ++i)
        ASSERT_LT(std::abs(a.first.values[i] - b.first.values[i]), 1e-13) << i;
    for (std::size_t k = 0; k < a.second.size(); ++k)
        for (std::size_t i = 0; i < a.second[k].values.size(); ++i)
            ASSERT_LT(std::abs(a.second[k].values[i] - b.second[k].values[i]),
                      1e-11 * std::max(1.0, std::abs(a.second[k].values[i])))
                << k << " " << i;
}

// A circuit without loops makes its analyses when a solve first needs them:
// derivatives asked on every thread at once of one fresh circuit equal those
// of a copy asked one at a time.
TEST(Adjoint, LoopFreeCircuitsAnalyseOnFirstNeedOnEveryThread) {
    Netlist chain;
    for (int i = 0; i < 30; ++i) {
        const std::string name = "g" + std::to_string(i);
        ok(chain.add(name, wg(0.5)));
        ok(chain.set(name, "length", 3 + 0.7 * i));
        if (i) ok(chain.connect("g" + std::to_string(i - 1) + ".o2", name + ".o1"));
    }
    ok(chain.expose("in", "g0.o1"));
    ok(chain.expose("out", "g29.o2"));
    std::vector<units::Wavelength> ws;
    for (int i = 0; i < 16; ++i) ws.push_back(wl(1.5 + 0.003 * i));
    const Circuit serial = ok(chain.compile());
    const Circuit shared = ok(chain.compile());
    using Jacobian = std::pair<circuit::SMatrix, std::vector<circuit::SMatrix>>;
    std::vector<std::optional<Jacobian>> at_once(ws.size());
    oneapi::tbb::task_arena arena(4);
    arena.execute([&] {
        pool::for_each_index(ws.size(),
                             [&](std::size_t k) { at_once[k] = ok(shared.jacobian(shared.values(), ws[k])); });
    });
    for (std::size_t k = 0; k < ws.size(); ++k) {
        const Jacobian one = ok(serial.jacobian(serial.values(), ws[k]));
        ASSERT_TRUE(at_once[k].has_value());
        EXPECT_EQ(at_once[k]->first, one.first) << k;
        ASSERT_EQ(at_once[k]->second.size(), 60u);  // length and loss of each guide
        for (std::size_t p = 0; p < one.second.size(); ++p) EXPECT_EQ(at_once[k]->second[p], one.second[p]) << k;
        // The elimination's S agrees with the feed-forward one.
        const auto s = ok(serial.solve(serial.values(), ws[k]));
        for (std::size_t i = 0; i < s.values.size(); ++i)
            EXPECT_LT(std::abs(s.values[i] - one.first.values[i]), 1e-13) << k;
    }
}

TEST(Adjoint, FiniteDifferenceStencilsAndSteps) {
    // The coupler's own derivative is absent at 0 and 1: forward and backward
    // stencils; central inside.
    const auto c = coupler::Coupler::make();
    for (double x : {0.0, 1.0, 0.5}) {
        const auto d = ok(circuit::adjoint::finite_difference(c, std::vector<double>{x}, 0, wl(1.55)));
        if (x == 0.5) {
            EXPECT_NEAR(std::abs(d(3, 0) - Complex(-1 / (2 * std::sqrt(0.5)), 0)), 0, 1e-9);
        }
        EXPECT_TRUE(std::isfinite(std::abs(d(3, 0))));
    }
    // Near 1 the through derivative −1/(2√(1−x)) diverges; at x = 1 the
    // backward stencil gives a large negative finite value.
    EXPECT_LT(ok(circuit::adjoint::finite_difference(c, std::vector<double>{1.0}, 0, wl(1.55)))(3, 0).real(), -10);
    // A degenerate range, and a range below one ulp of x: zero derivative.
    Wrong w;
    w.params_ = {{"x", "", 0.5, 0.5, 0.5}};
    EXPECT_EQ(ok(circuit::adjoint::finite_difference(w, std::vector<double>{0.5}, 0, wl(1.55))),
              circuit::SMatrix::zeros(2));
    const double big = 1e20;
    w.params_ = {{"x", "", big, big, std::nextafter(big, 2 * big)}};
    EXPECT_EQ(ok(circuit::adjoint::finite_difference(w, std::vector<double>{big}, 0, wl(1.55))),
              circuit::SMatrix::zeros(2));
}

// Fails from 1.6 µm on.
class Band final : public circuit::Component {
public:
    std::string debug() const override { return "Band"; }
    std::string_view kind() const override { return "band"; }
    std::span<const circuit::Port> ports() const override { return ports_; }
    std::span<const circuit::Parameter> parameters() const override { return {}; }
    error::Result<circuit::SMatrix> s_matrix(std::span<const double>, units::Wavelength w) const override {
        if (w.um() >= 1.6) return error::invalid("band", text::fmt("not at {}", w.um()));
        return circuit::SMatrix::from_rows({{0, 0.6}, {0.6, 0}});
    }
    circuit::Provenance provenance() const override { return {}; }
    std::vector<circuit::Port> ports_ = circuit::ports({"o1", "o2"});
};

// Wavelengths solved together give exactly what each solved alone gives, and
// the first failing wavelength's error.
TEST(Spectrum, BatchedSolvesEqualSingleOnes) {
    Netlist n = mzi(150, 50, 0.4, 1);
    ok(n.add("band", std::make_shared<const Band>()));
    ok(n.add("r", wg(1)));
    ok(n.add("rc", cp()));
    ok(n.set("rc", "coupling", 0.2));
    ok(n.connect("rc.o3", "r.o1"));
    ok(n.connect("r.o2", "rc.o2"));
    ok(n.expose("bi", "rc.o1"));
    ok(n.expose("bo", "band.o2"));
    ok(n.connect("rc.o4", "band.o1"));
    const Circuit c = ok(n.compile());
    std::vector<units::Wavelength> ws;
    for (int i = 0; i < 203; ++i) ws.push_back(wl(1.5 + 0.0004 * i));
    const auto s = ok(circuit::Spectrum::of(c, ws, c.values()));
    for (std::size_t k = 0; k < ws.size(); ++k) ASSERT_EQ(s.matrices()[k], ok(c.solve(c.values(), ws[k]))) << k;
    ws.push_back(wl(1.7));
    ws.push_back(wl(1.65));
    ws[150] = wl(1.61);
    EXPECT_EQ(message(circuit::Spectrum::of(c, ws, c.values()).error()), "band: not at 1.61 (instance \"band\")");
    // A lossless resonance among other wavelengths: that wavelength's error.
    const Circuit r = ok(loop(0, 0).compile());
    EXPECT_EQ(message(circuit::Spectrum::of(r, std::vector<units::Wavelength>{wl(1.5), wl(1.6)}, r.values()).error()),
              "circuit: its system is singular at 1.5 um: a lossless resonance");
}

// A partial mirror that reflects only from 1.55 µm on: below, a circuit of
// two of them has no loop; above, the waves run between them.
class Mirror final : public circuit::Component {
public:
    std::string debug() const override { return "Mirror"; }
    std::string_view kind() const override { return "mirror"; }
    std::span<const circuit::Port> ports() const override { return ports_; }
    std::span<const circuit::Parameter> parameters() const override { return {}; }
    error::Result<circuit::SMatrix> s_matrix(std::span<const double>, units::Wavelength w) const override {
        const Complex r = w.um() < 1.55 ? Complex(0, 0) : Complex(0, 0.3), t = std::sqrt(1 - std::norm(r));
        return circuit::SMatrix::from_rows({{r, t}, {t, r}});
    }
    circuit::Provenance provenance() const override { return {}; }
    std::vector<circuit::Port> ports_ = circuit::ports({"o1", "o2"});
};

// Loop-free circuits are evaluated in one pass in order, circuits with loops
// by the elimination; both agree with the elimination of `solved`, and a
// wavelength gives the same bits in a batch and alone, whichever path serves
// it and whatever its neighbours take.
TEST(Spectrum, FeedForwardAgreesWithTheElimination) {
    Netlist cavity;
    ok(cavity.add("m1", std::make_shared<const Mirror>()));
    ok(cavity.add("g", wg(1)));
    ok(cavity.add("m2", std::make_shared<const Mirror>()));
    ok(cavity.set("g", "length", 20));
    ok(cavity.connect("m1.o2", "g.o1"));
    ok(cavity.connect("g.o2", "m2.o1"));
    ok(cavity.expose("in", "m1.o1"));
    ok(cavity.expose("out", "m2.o2"));
    Netlist chain = guide_chain(12);
    // The cavity behind a coupler, whose lanes (it ignores the wavelength)
    // are kept from block to block while their width stays.
    Netlist fronted;
    ok(fronted.add("c", cp()));
    ok(fronted.add("m1", std::make_shared<const Mirror>()));
    ok(fronted.add("g", wg(1)));
    ok(fronted.add("m2", std::make_shared<const Mirror>()));
    ok(fronted.set("c", "coupling", 0.3));
    ok(fronted.set("g", "length", 20));
    ok(fronted.connect("c.o4", "m1.o1"));
    ok(fronted.connect("m1.o2", "g.o1"));
    ok(fronted.connect("g.o2", "m2.o1"));
    for (const char* p : {"o1", "o2", "o3"}) ok(fronted.expose(p, std::string("c.") + p));
    ok(fronted.expose("out", "m2.o2"));
    std::vector<units::Wavelength> ws;
    for (int i = 0; i < 45; ++i) ws.push_back(wl(1.5 + 0.0027 * i));
    for (const Netlist* n : {&cavity, &fronted, &chain}) {
        const Circuit mzi_like = ok(n->compile());
        const auto batch = ok(circuit::Spectrum::of(mzi_like, ws, mzi_like.values()));
        for (std::size_t k = 0; k < ws.size(); ++k) {
            const auto alone = ok(mzi_like.solve(mzi_like.values(), ws[k]));
            ASSERT_EQ(batch.matrices()[k], alone) << k;
            const auto solved = ok(mzi_like.solved(mzi_like.values(), ws[k]));
            for (std::size_t i = 0; i < alone.values.size(); ++i)
                EXPECT_LT(std::abs(alone.values[i] - solved.s.values[i]), 1e-13) << k;
        }
    }
    // A first block without loops, then blocks whose first wavelength has
    // one: wide blocks of the loop-free schedule hand those to the
    // elimination.
    std::vector<units::Wavelength> split;
    for (int i = 0; i < 8; ++i) split.push_back(wl(1.5 + 0.001 * i));
    for (int i = 0; i < 40; ++i) split.push_back(wl(i % 3 == 1 ? 1.52 + 0.001 * i : 1.56 + 0.001 * i));
    for (const Netlist* n : {&cavity, &fronted}) {
        const Circuit c = ok(n->compile());
        const auto batch = ok(circuit::Spectrum::of(c, split, c.values()));
        for (std::size_t k = 0; k < split.size(); ++k)
            ASSERT_EQ(batch.matrices()[k], ok(c.solve(c.values(), split[k]))) << k;
    }
    const Circuit m = ok(mzi(150, 50, 0.4, 1).compile());
    for (const auto& w : ws) {
        const auto a = ok(m.solve(m.values(), w)), b = ok(m.solved(m.values(), w)).s;
        for (std::size_t i = 0; i < a.values.size(); ++i) EXPECT_LT(std::abs(a.values[i] - b.values[i]), 1e-13);
    }
}

// A side × side mesh of couplers joined to their four neighbours, every
// other one turned over so that waves run round the cells; the border ports
// exposed.
Netlist coupler_mesh(std::size_t side) {
    Netlist mesh;
    const auto cell = [](std::size_t i, std::size_t j) { return "c" + std::to_string(i) + "_" + std::to_string(j); };
    const auto north = [&](std::size_t i, std::size_t j) { return cell(i, j) + ((i + j) % 2 ? ".o3" : ".o2"); };
    const auto south = [&](std::size_t i, std::size_t j) { return cell(i, j) + ((i + j) % 2 ? ".o2" : ".o3"); };
    for (std::size_t i = 0; i < side; ++i)
        for (std::size_t j = 0; j < side; ++j) ok(mesh.add(cell(i, j), cp()));
    for (std::size_t i = 0; i < side; ++i)
        for (std::size_t j = 0; j < side; ++j) {
            if (j + 1 < side) ok(mesh.connect(cell(i, j) + ".o4", cell(i, j + 1) + ".o1"));
            else ok(mesh.expose("e" + std::to_string(i), cell(i, j) + ".o4"));
            if (i + 1 < side) ok(mesh.connect(south(i, j), north(i + 1, j)));
            else ok(mesh.expose("s" + std::to_string(j), south(i, j)));
            if (j == 0) ok(mesh.expose("w" + std::to_string(i), cell(i, j) + ".o1"));
            if (i == 0) ok(mesh.expose("n" + std::to_string(j), north(i, j)));
        }
    return mesh;
}

// Circuits of 512 ports or more whose elimination fills try a nested
// dissection order too: meshes of 484 and 576 ports, on either side, solve
// as the pivoting factorization does.
TEST(Spectrum, MeshesEitherSideOfTheDissectionSolveAsThePivotedFactors) {
    for (const std::size_t side : {11, 12}) {
        const Netlist mesh = coupler_mesh(side);
        const Circuit compiled = ok(mesh.compile()), pivoted = ok(Circuit::compile(mesh, Circuit::Factorizer::Pivoted));
        ASSERT_EQ(compiled.ports().size(), 4 * side);
        for (const double w : {1.5, 1.55}) {
            const auto a = ok(compiled.solve(compiled.values(), wl(w))), b = ok(pivoted.solve(pivoted.values(), wl(w)));
            for (std::size_t i = 0; i < a.values.size(); ++i)
                ASSERT_LT(std::abs(a.values[i] - b.values[i]), 1e-12) << side << " " << i;
        }
    }
}

// Blocks of 32 lanes while more than 8 wavelengths are left, else of 8: a
// loop-free chain and a circuit with a loop give each wavelength the bits it
// has alone, on either side of each block's width and of the switch.
TEST(Spectrum, BlockWidthsGiveEachWavelengthItsOwnBits) {
    const Circuit forward = ok(guide_chain(5).compile()), ring = ok(loop(30, 0.3, 2).compile());
    for (const Circuit* c : {&forward, &ring})
        for (const std::size_t count : {7, 8, 9, 31, 32, 33, 40, 41}) {
            std::vector<units::Wavelength> ws;
            for (std::size_t i = 0; i < count; ++i) ws.push_back(wl(1.5 + 0.0013 * static_cast<double>(i)));
            const auto batch = ok(circuit::Spectrum::of(*c, ws, c->values()));
            for (std::size_t k = 0; k < count; ++k)
                ASSERT_EQ(batch.matrices()[k], ok(c->solve(c->values(), ws[k]))) << count << " " << k;
        }
}

// A two-port that passes waves one way or the other with the gain `g` and
// reflects nothing, declaring so: chains of it run feed-forward, and long
// ones overflow.
class Amplifier final : public circuit::Component {
public:
    explicit Amplifier(double g) : g_(g) {}
    std::string debug() const override { return "Amplifier"; }
    std::string_view kind() const override { return "amplifier"; }
    std::span<const circuit::Port> ports() const override { return ports_; }
    std::span<const circuit::Parameter> parameters() const override { return {}; }
    error::Result<circuit::SMatrix> s_matrix(std::span<const double>, units::Wavelength) const override {
        circuit::SMatrix s = circuit::SMatrix::zeros(2);
        s.values[1] = s.values[2] = g_;
        return s;
    }
    std::span<const std::uint32_t> zero_in_every_lane() const override { return reflections_; }
    circuit::Provenance provenance() const override {
        return circuit::Provenance{circuit::Fidelity::Analytic, "a test amplifier", std::nullopt, std::nullopt};
    }
    std::vector<double> defaults() const override { return {}; }

private:
    double g_;
    std::vector<circuit::Port> ports_ = circuit::ports({"o1", "o2"});
    static constexpr std::uint32_t reflections_[] = {0, 3};
};

// Every (row, column) of a size × size matrix.
std::vector<std::pair<std::size_t, std::size_t>> dense_pattern(std::size_t size) {
    std::vector<std::pair<std::size_t, std::size_t>> pattern;
    for (std::size_t i = 0; i < size; ++i)
        for (std::size_t j = 0; j < size; ++j) pattern.emplace_back(i, j);
    return pattern;
}

// A spectrum asks its stop as it works, and a stop ends it stopped; a
// factorization asks once per `units_per_question` of its update work.
TEST(Spectrum, StopsWhenAskedByAmountOfWork) {
    // A row of rings, each closed over its own coupler: loops everywhere.
    Netlist n;
    const std::size_t rings = 40;
    for (std::size_t i = 0; i < rings; ++i) {
        const std::string c = "c" + std::to_string(i), r = "r" + std::to_string(i);
        ok(n.add(c, cp()));
        ok(n.add(r, wg(1)));
        ok(n.set(c, "coupling", 0.2));
        ok(n.connect(c + ".o3", r + ".o1"));
        ok(n.connect(r + ".o2", c + ".o2"));
        if (i) ok(n.connect("c" + std::to_string(i - 1) + ".o4", c + ".o1"));
    }
    ok(n.expose("in", "c0.o1"));
    ok(n.expose("out", "c" + std::to_string(rings - 1) + ".o4"));
    const Circuit c = ok(n.compile());
    std::vector<units::Wavelength> ws;
    for (int i = 0; i < 64; ++i) ws.push_back(wl(1.5 + 0.001 * i));
    std::atomic<std::size_t> asked{0};
    const halt::Ask never([&] { return ++asked, false; });
    const auto whole = ok(circuit::Spectrum::of_until(c, ws, c.values(), never));
    EXPECT_GE(asked.load(), ws.size() / circuit::solve::Elimination::lanes);
    const auto plain = ok(circuit::Spectrum::of(c, ws, c.values()));
    EXPECT_EQ(whole.matrices(), plain.matrices());
    std::atomic<std::size_t> questions{0};
    const halt::Ask third([&] { return ++questions >= 3; });
    const auto r = circuit::Spectrum::of_until(c, ws, c.values(), third);
    EXPECT_TRUE(r.stopped());

    // A mesh of couplers: one wavelength is work enough to be asked many
    // times within its solve, and its 576 ports are ordered by nested
    // dissection.
    const Netlist mesh = coupler_mesh(12);
    const Circuit big = ok(mesh.compile());
    const std::vector<units::Wavelength> one{wl(1.55)};
    asked = 0;
    const auto mesh_whole = ok(circuit::Spectrum::of_until(big, one, big.values(), never));
    EXPECT_GE(asked.load(), 10u);
    EXPECT_EQ(mesh_whole.matrices()[0], ok(big.solve(big.values(), one[0])));
    // The same against the library's pivoting factorization.
    const Circuit pivoted = ok(Circuit::compile(mesh, Circuit::Factorizer::Pivoted));
    const auto reference = ok(pivoted.solve(pivoted.values(), one[0]));
    for (std::size_t i = 0; i < reference.values.size(); ++i)
        ASSERT_LT(std::abs(mesh_whole.matrices()[0].values[i] - reference.values[i]), 1e-12) << i;
    questions = 0;
    const auto mesh_stopped = circuit::Spectrum::of_until(big, one, big.values(), third);
    EXPECT_TRUE(mesh_stopped.stopped());

    // A dense pattern of 128 unknowns, diagonally dominant.
    const std::size_t size = 128;
    const auto pattern = dense_pattern(size);
    const auto el = circuit::solve::Elimination::analyse(size, pattern, std::size_t{1} << 22);
    ASSERT_TRUE(el.has_value());
    std::vector<Complex> f(el->slots());
    const auto fill = [&] {
        for (std::size_t e = 0; e < pattern.size(); ++e)
            f[el->entry_slot(e)] = pattern[e].first == pattern[e].second ? Complex(2.0 * size, 1) : Complex(0.5, -0.25);
    };
    fill();
    asked = 0;
    halt::LocalMeter counting(never, circuit::units_per_question);
    ASSERT_TRUE(el->factorize(f, &counting));
    EXPECT_GE(asked.load(), el->updates() / circuit::units_per_question);
    EXPECT_GE(asked.load(), 5u);
    fill();
    questions = 0;
    halt::LocalMeter stopping(third, circuit::units_per_question);
    EXPECT_FALSE(el->factorize(f, &stopping));
    EXPECT_TRUE(stopping.stopped());
    EXPECT_EQ(questions.load(), 3u);
    // The meter itself: one question per `units_per_question` units.
    halt::LocalMeter t(never, circuit::units_per_question);
    asked = 0;
    for (std::size_t i = 0; i < 10 * circuit::units_per_question; i += 100) t.add(100);
    EXPECT_EQ(asked.load(), 10u);
}

// The symbolic analyses ask their stop by the work of the orderings: at
// compile time for a circuit with loops, on first use for a loop-free one.
TEST(Spectrum, AnalysesAskTheirPollByAmountOfWork) {
    std::atomic<std::size_t> asked{0}, questions{0};
    const halt::Ask never([&] { return ++asked, false; });
    const halt::Ask third([&] { return ++questions >= 3; });
    // A dense pattern: its minimum-degree order merges cliques of every size.
    const std::size_t size = 96;
    const auto dense = dense_pattern(size);
    const auto plain = circuit::solve::Elimination::analyse(size, dense, std::size_t{1} << 22);
    ASSERT_TRUE(plain.has_value());
    halt::LocalMeter counting(never, circuit::units_per_question);
    const auto counted = circuit::solve::Elimination::analyse(size, dense, std::size_t{1} << 22, {}, &counting);
    ASSERT_TRUE(counted.has_value());
    EXPECT_GE(asked.load(), 5u);
    EXPECT_TRUE(std::ranges::equal(counted->order(), plain->order()));
    EXPECT_EQ(counted->slots(), plain->slots());
    EXPECT_EQ(counted->updates(), plain->updates());
    halt::LocalMeter stopping(third, circuit::units_per_question);
    EXPECT_FALSE(circuit::solve::Elimination::analyse(size, dense, std::size_t{1} << 22, {}, &stopping).has_value());
    EXPECT_TRUE(stopping.stopped());
    EXPECT_EQ(questions.load(), 3u);

    // A circuit with loops is analysed as it compiles.
    const Netlist mesh = coupler_mesh(12);
    asked = 0;
    const Circuit asking = ok(Circuit::compile_until(Netlist(mesh), Circuit::Factorizer::Compiled, never));
    EXPECT_GE(asked.load(), 5u);
    const units::Wavelength at = wl(1.55);
    EXPECT_EQ(ok(asking.solve(asking.values(), at)), ok(ok(mesh.compile()).solve(asking.values(), at)));
    questions = 0;
    const auto cut = Circuit::compile_until(Netlist(mesh), Circuit::Factorizer::Compiled, third);
    EXPECT_TRUE(cut.stopped());
    EXPECT_EQ(questions.load(), 3u);

    // A loop-free chain whose waves overflow needs the elimination, whose
    // analysis its first solve makes: that solve asks more questions than
    // the same solve once the analysis exists, and a stop ends it.
    Netlist chain;
    const std::size_t stages = 3000;
    for (std::size_t i = 0; i < stages; ++i) {
        ok(chain.add("a" + std::to_string(i), std::make_shared<const Amplifier>(1e30)));
        if (i) ok(chain.connect("a" + std::to_string(i - 1) + ".o2", "a" + std::to_string(i) + ".o1"));
    }
    ok(chain.expose("in", "a0.o1"));
    ok(chain.expose("out", "a" + std::to_string(stages - 1) + ".o2"));
    const std::vector<units::Wavelength> one{at};
    const Circuit fresh = ok(chain.compile());
    const auto count = [&](const Circuit& c) {
        asked = 0;
        const auto r = circuit::Spectrum::of_until(c, one, c.values(), never);
        EXPECT_TRUE(r.failed());  // the overflow: a singular system
        return asked.load();
    };
    const std::size_t first = count(fresh), again = count(fresh);
    EXPECT_GE(first, again + 6);
    for (std::size_t k = again + 1; k < first; ++k) {
        const Circuit unmade = ok(chain.compile());
        questions = 0;
        const halt::Ask at_k([&] { return ++questions >= k; });
        const auto r = circuit::Spectrum::of_until(unmade, one, unmade.values(), at_k);
        ASSERT_TRUE(r.stopped()) << k;
        // The first of these stops falls within the analysis (it asks more
        // questions than the few after it), which is then not kept: the
        // next solve makes it whole.
        if (k == again + 1) {
            EXPECT_EQ(count(unmade), first);
        }
    }
}

namespace {

// Holds the nested dissections' threads until the test opens it.
struct DissectionGate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
} dissection_gate;

void wait_at_dissection_gate() {
    std::unique_lock<std::mutex> lock(dissection_gate.mutex);
    dissection_gate.cv.wait(lock, [] { return dissection_gate.open; });
}

}  // namespace

// The graph library's nested dissection (large circuits that fill) runs on
// a thread of its own while the analysis asks its stop: a stop asked while
// it runs (held there by the test) ends the compile at once, the thread left
// to the caller's releases; the next compile gives the order an unasked one
// gives.
TEST(Spectrum, AStopEndsTheNestedDissection) {
    const Netlist mesh = coupler_mesh(16);
    {
        std::lock_guard<std::mutex> lock(dissection_gate.mutex);
        dissection_gate.open = false;
    }
    circuit::solve::set_dissection_hook(&wait_at_dissection_gate);
    reclaim::Releases releases;
    auto bind = std::make_unique<reclaim::Releases::Bind>(releases);
    std::atomic<std::size_t> during{0};
    const halt::Ask at_dissection([&] {
        const bool running = circuit::solve::dissections_running() > 0;
        during += running;
        return running;
    });
    const auto cut = Circuit::compile_until(Netlist(mesh), Circuit::Factorizer::Compiled, at_dissection);
    EXPECT_TRUE(cut.stopped());
    EXPECT_EQ(during.load(), 1u);
    // The answer came while the dissection was still held.
    EXPECT_EQ(circuit::solve::dissections_running(), 1u);
    EXPECT_EQ(releases.kept(), 1u);
    {
        std::lock_guard<std::mutex> lock(dissection_gate.mutex);
        dissection_gate.open = true;
    }
    dissection_gate.cv.notify_all();
    bind.reset();
    releases.release();
    EXPECT_EQ(circuit::solve::dissections_running(), 0u);
    circuit::solve::set_dissection_hook(nullptr);
    std::atomic<std::size_t> asked{0};
    const halt::Ask never([&] { return ++asked, false; });
    const Circuit asking = ok(Circuit::compile_until(Netlist(mesh), Circuit::Factorizer::Compiled, never));
    EXPECT_GE(asked.load(), 5u);
    const units::Wavelength at = wl(1.55);
    EXPECT_EQ(ok(asking.solve(asking.values(), at)), ok(ok(mesh.compile()).solve(asking.values(), at)));
}

TEST(Spectrum, MemoryCountsTheFactorsFromTheAnalysisOrABound) {
    // Ten MZIs in a row: no loop, but cycles in the pattern that fill.
    Netlist cascade;
    for (int i = 0; i < 10; ++i) {
        const std::string k = std::to_string(i);
        ok(cascade.add("c" + k, cp()));
        ok(cascade.add("a" + k, wg()));
        ok(cascade.add("b" + k, wg()));
        ok(cascade.set("a" + k, "length", 10 + i));
        ok(cascade.connect("c" + k + ".o4", "a" + k + ".o1"));
        ok(cascade.connect("c" + k + ".o3", "b" + k + ".o1"));
        if (i) {
            const std::string j = std::to_string(i - 1);
            ok(cascade.connect("a" + j + ".o2", "c" + k + ".o1"));
            ok(cascade.connect("b" + j + ".o2", "c" + k + ".o2"));
        }
    }
    ok(cascade.expose("in1", "c0.o1"));
    ok(cascade.expose("in2", "c0.o2"));
    ok(cascade.expose("out1", "a9.o2"));
    ok(cascade.expose("out2", "b9.o2"));
    const Netlist mesh = coupler_mesh(6);
    for (const Netlist* n : std::array<const Netlist*, 2>{&cascade, &mesh}) {
        const Circuit c = ok(n->compile());
        std::vector<std::pair<std::size_t, std::size_t>> pattern;
        for (const auto& e : c.entries()) pattern.emplace_back(e.row, e.column);
        const auto el = circuit::solve::Elimination::analyse(c.port_count(), pattern, std::size_t{1} << 25);
        ASSERT_TRUE(el.has_value());
        // More factor slots than entries: the fill a count by entries misses.
        EXPECT_GT(el->slots(), pattern.size()) << (n == &cascade ? "cascade" : "mesh");
        const std::size_t before = c.task_bytes(), analysis = c.analysis_bytes();
        EXPECT_GE(before, 16 * el->slots());
        if (n == &cascade) EXPECT_GE(analysis, 4 * el->updates() + 16 * el->slots());
        else EXPECT_EQ(analysis, 0u);  // made at compile time
        ok(c.analyse_now({}));
        EXPECT_EQ(c.analysis_bytes(), 0u);
        EXPECT_GE(c.task_bytes(), 16 * el->slots());
        EXPECT_LE(c.task_bytes(), before);
    }
}

// The pivoting factorization is counted before it is made: the library's
// estimate holds at least a dense pattern's n² factor values; a circuit with
// loops counts it for the memory check, a loop-free one checks each
// factorization as it is made; one that cannot fit is refused in the
// memory message's words.
TEST(Spectrum, PivotingFactorizationsAreCountedBeforeTheyAreMade) {
    const std::size_t size = 48;
    const auto dense = dense_pattern(size);
    std::vector<backend::Index> starts(size + 1, 0), rows;
    std::vector<std::vector<backend::Index>> columns(size);
    for (const auto& [r, c] : dense) columns[c].push_back(r);
    for (std::size_t j = 0; j < size; ++j) {
        std::sort(columns[j].begin(), columns[j].end());
        columns[j].erase(std::unique(columns[j].begin(), columns[j].end()), columns[j].end());
        rows.insert(rows.end(), columns[j].begin(), columns[j].end());
        starts[j + 1] = rows.size();
    }
    const auto estimate = backend::library::Lu::peak_bytes(size, starts, rows, true);
    ASSERT_TRUE(estimate.has_value());
    EXPECT_GE(*estimate, 16u * size * size);

    const Circuit loops = ok(coupler_mesh(6).compile());
    const std::size_t bytes = loops.pivoted_bytes();
    EXPECT_GE(bytes, 16u * loops.entries().size());
    const Circuit plain = ok(mzi(150, 50, 0.4, 1).compile());
    EXPECT_EQ(plain.pivoted_bytes(), 0u);
    struct Case {
        std::optional<std::uint64_t> bytes;
        std::uint64_t machine;
        std::string message;  // empty: fits
    };
    const std::vector<Case> cases = {
        {bytes, bytes, ""},
        {std::uint64_t{3} << 20, 0, ""},  // a machine that cannot be asked
        {std::nullopt, 1, ""},
        {(std::uint64_t{5} << 20) + 1, std::uint64_t{5} << 20,
         "circuit: needs about 5 MB to factorize its system of 96 ports with pivoting, more than the machine's 5 MB"},
    };
    for (const auto& c : cases) {
        const auto r = circuit::solve::pivoting_fits(c.bytes, 96, c.machine);
        EXPECT_EQ(r ? std::string() : message(r.error()), c.message);
    }
}

// A result of `bypass_cache_bytes` or more is stored past the caches where
// it starts a cache line, a smaller one plainly: one wavelength short of
// that size and at it, a loop-free circuit and one with a loop write every
// value of the result (none is left as it was), the same aligned and one
// value off a line, and each wavelength's matrix is the one it has alone.
TEST(Spectrum, ResultsEitherSideOfTheCacheBypassWriteEveryValue) {
    const Netlist pair = guide_pair();
    const Circuit four = ok(mzi(150, 50, 0.4, 1).compile()), two = ok(pair.compile()),
                  ring = ok(loop(30, 0.3, 2).compile());
    const Complex unset(-7, -7);
    for (const Circuit* c : {&four, &two, &ring}) {
        const std::size_t mm = c->ports().size() * c->ports().size();
        const std::size_t at = circuit::Spectrum::bypass_cache_bytes / (mm * sizeof(Complex));
        for (const std::size_t count : {at - 1, at}) {
            SCOPED_TRACE(testing::Message() << mm << " values a matrix, " << count << " wavelengths");
            std::vector<units::Wavelength> ws;
            for (std::size_t i = 0; i < count; ++i) ws.push_back(wl(1.5 + 0.1 / static_cast<double>(count) * i));
            std::vector<Complex> held(count * mm + 8);
            std::vector<std::vector<Complex>> results;
            for (const std::size_t off : {0, 1}) {
                const std::size_t a = circuit::Spectrum::out_alignment;
                const auto line = (a - reinterpret_cast<std::uintptr_t>(held.data()) % a) % a / sizeof(Complex);
                const std::span<Complex> flat(held.data() + line + off, count * mm);
                std::fill(held.begin(), held.end(), unset);
                ok(circuit::Spectrum::values_of(*c, ws, c->values(), flat));
                EXPECT_EQ(std::count(flat.begin(), flat.end(), unset), 0) << off;
                results.emplace_back(flat.begin(), flat.end());
            }
            EXPECT_TRUE(results[0] == results[1]);
            std::vector<std::size_t> picked;
            for (std::size_t k = 0; k < count; k += 4999) picked.push_back(k);
            for (std::size_t k = count - 40; k < count; ++k) picked.push_back(k);
            for (const std::size_t k : picked) {
                const auto alone = ok(c->solve(c->values(), ws[k]));
                ASSERT_TRUE(std::equal(alone.values.begin(), alone.values.end(), results[0].begin() + k * mm)) << k;
            }
        }
    }
}

TEST(Spectrum, CircuitResultsDoNotDependOnTheThreadCount) {
    const Circuit c = ok(mzi(150, 50, 0.4, 1).compile());
    std::vector<units::Wavelength> ws;
    for (int i = 0; i < 3000; ++i) ws.push_back(wl(1.5 + 1e-5 * i));
    const auto run = [&](int threads) {
        oneapi::tbb::task_arena arena(threads);
        std::optional<circuit::Spectrum> out;
        arena.execute([&] { out.emplace(ok(circuit::Spectrum::of(c, ws, c.values()))); });
        return *out;
    };
    const auto one = run(1), four = run(4);
    ASSERT_EQ(one.matrices().size(), ws.size());
    for (std::size_t k = 0; k < ws.size(); ++k) ASSERT_EQ(one.matrices()[k], four.matrices()[k]);
    EXPECT_EQ(one.ports(), (std::vector<std::string>{"in1", "in2", "out1", "out2"}));
    // A result larger than the caches is stored past them, whole lines at a
    // time when it starts a line and each matrix fills lines (4 and 2
    // ports), plainly otherwise (a result one value off a line, 3 ports):
    // the same values, and those of each wavelength alone.
    Netlist split;
    ok(split.add("y", share(splitter::YBranch::make())));
    ok(split.add("g", wg(0.5)));
    ok(split.connect("y.o2", "g.o1"));
    ok(split.expose("a", "y.o1"));
    ok(split.expose("b", "g.o2"));
    ok(split.expose("c", "y.o3"));
    const Netlist pair = guide_pair();
    const Circuit three = ok(split.compile()), two = ok(pair.compile());
    // Wavelength counts beyond 8 MB of results, none a multiple of the lanes.
    for (const auto& [each, count] : {std::pair(&c, 33003), std::pair(&three, 58255), std::pair(&two, 131075)}) {
        const std::size_t mm = each->ports().size() * each->ports().size();
        std::vector<units::Wavelength> many;
        for (int i = 0; i < count; ++i) many.push_back(wl(1.5 + 1e-1 / count * i));
        std::vector<Complex> held(many.size() * mm + 8);
        std::vector<std::vector<Complex>> results;
        for (const std::size_t off : {0, 1}) {
            const std::size_t a = circuit::Spectrum::out_alignment;
            const auto line = (a - reinterpret_cast<std::uintptr_t>(held.data()) % a) % a / sizeof(Complex);
            const std::span<Complex> flat(held.data() + line + off, many.size() * mm);
            std::fill(held.begin(), held.end(), Complex(-7, -7));
            ok(circuit::Spectrum::values_of(*each, many, each->values(), flat));
            std::vector<std::size_t> picked;
            for (std::size_t k = 0; k < many.size(); k += 997) picked.push_back(k);
            picked.push_back(many.size() - 1);
            for (const std::size_t k : picked) {
                const auto alone = ok(each->solve(each->values(), many[k]));
                ASSERT_TRUE(std::equal(alone.values.begin(), alone.values.end(), flat.begin() + k * mm))
                    << mm << " " << off << " " << k;
            }
            results.emplace_back(flat.begin(), flat.end());
        }
        EXPECT_TRUE(results[0] == results[1]) << mm;
    }
}

}  // namespace
