// The floating-point mode of stepping: values below the smallest normal
// double are read and written as zero on every path and thread count (the
// fields and the transforms' sums), the results do not depend on the
// caller's own mode, and the caller's register and the pool threads' are
// left as they were.
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <random>

#include "fdtd/kernel/flush.hpp"
#include "helpers.hpp"
#include "pool/pool.hpp"

using namespace fdtd_test;
using fdtd::Complex;

namespace {

// The control bits of MXCSR (the low six are sticky exception flags).
constexpr unsigned control = ~fdtd::kernel::FlushSubnormals::flags & 0xFFFFu;

// Sets the calling thread's MXCSR for a scope and puts it back.
struct Csr {
    unsigned saved = _mm_getcsr();
    explicit Csr(unsigned v) { _mm_setcsr(v); }
    ~Csr() { _mm_setcsr(saved); }
    Csr(const Csr&) = delete;
    Csr& operator=(const Csr&) = delete;
};

bool subnormal(double v) { return std::fpclassify(v) == FP_SUBNORMAL; }

std::size_t subnormals(const Simulation& s) {
    std::size_t n = 0;
    for (std::size_t c = 0; c < 3; ++c) {
        for (double v : s.e[c]) n += subnormal(v);
        for (double v : s.h[c]) n += subnormal(v);
    }
    for (const auto& slab : s.slabs)
        for (double v : slab.psi) n += subnormal(v);
    return n;
}

// A 3-D grid with CPML on every side (blockable: no wrapping y or z), its
// fields and ψ of the size of the smallest normal doubles, a tenth of them
// subnormal, with point sources and probes: its steps meet subnormal inputs
// and make subnormal results wherever they are not flushed. Large enough
// that the updates and the x and z slabs run in several pool chunks.
Simulation tiny_fields() {
    Simulation s = build(grid(10, 150, 12, 0.05, 0.04, 0.06), ends(Absorbing{3, 2}, Absorbing{3, 2}, Absorbing{3, 2}),
                         0.9, [](double x, double y, double) { return 1.0 + 2.0 * (x > 0.2) + (y > 4.0); });
    scramble(s, 5);
    std::mt19937_64 rng(5);
    const auto scale = [&](double& v) { v *= rng() % 10 == 0 ? 1e-310 : 1e-306; };
    for (std::size_t c = 0; c < 3; ++c) {
        for (double& v : s.e[c]) scale(v);
        for (double& v : s.h[c]) scale(v);
    }
    for (auto& slab : s.slabs)
        for (double& v : slab.psi) scale(v);
    // A source whose tail underflows: its values pass through subnormal.
    s.sources.push_back(fdtd::Source{fdtd::Waveform(fdtd::Gaussian{2.0, 0.01, 0.5}), {3, 70, 5}, fdtd::Field::E,
                                     fdfd::three::Axis::Z});
    s.probes.push_back(fdtd::Probe{{}, 3 + 10 * (70 + 150 * 5), fdtd::Field::E, fdfd::three::Axis::Z});
    s.probes.push_back(fdtd::Probe{{}, 100, fdtd::Field::H, fdfd::three::Axis::X});
    // A transform of two frequencies over most of the grid: its sums add
    // terms of the size of the fields times the phasors.
    std::vector<units::Frequency> f;
    for (const double v : {1.0, 2.5}) f.push_back(*units::Frequency::natural(v));
    EXPECT_TRUE(s.add_dft({0, 10, 0}, {9, 140, 11}, f).has_value());
    s.kernel = fdtd::KernelRows{};
    return s;
}

// The transforms' sums, with every held step added.
std::vector<Complex> sums(const Simulation& s) {
    Simulation t = s;
    t.monitors.fold();
    std::vector<Complex> all;
    for (const auto& dft : t.monitors.dfts)
        for (const auto& series : dft.series) all.insert(all.end(), series.values.begin(), series.values.end());
    return all;
}

bool any_subnormal(const std::vector<Complex>& v) {
    return std::ranges::any_of(v, [](Complex c) { return subnormal(c.real()) || subnormal(c.imag()); });
}

constexpr std::size_t steps = 4;

// The ways a simulation steps.
struct Path {
    const char* name;
    std::function<void(Simulation&)> run;
};

const Path paths[] = {
    {"row kernel", [](Simulation& s) { for (std::size_t k = 0; k < steps; ++k) s.step(); }},
    {"row kernel asking", [](Simulation& s) {
         for (std::size_t k = 0; k < steps; ++k) ASSERT_TRUE(s.step_until([] { return false; }, 30).done());
     }},
    {"tiled batch", [](Simulation& s) { ASSERT_TRUE(s.step_tiled(fdtd::Blocking{5, 2, true}, steps).has_value()); }},
    {"tiled steps", [](Simulation& s) {
         for (std::size_t k = 0; k < steps; ++k) ASSERT_TRUE(s.step_tiled(fdtd::Blocking{4, 1, false}, 1).has_value());
     }},
    {"reference", [](Simulation& s) {
         s.reference = true;
         for (std::size_t k = 0; k < steps; ++k) s.step();
         s.reference = false;
     }},
};

}  // namespace

TEST(Flush, SubnormalsBecomeZeroOnEveryPathAndThreadCount) {
    const Simulation start = tiny_fields();
    ASSERT_GT(subnormals(start), 100u);   // the inputs hold subnormal values
    Simulation first = start;
    on_threads(1, [&] { paths[0].run(first); });
    // Every value a step wrote is zero or normal: E, H and ψ are all written
    // on this grid (both sets are live).
    EXPECT_EQ(subnormals(first), 0u);
    EXPECT_FALSE(sums(first).empty());
    for (const Path& p : paths)
        for (const int threads : {1, all_threads()}) {
            Simulation s = start;
            on_threads(threads, [&] { p.run(s); });
            const std::string what = std::string(p.name) + " on " + std::to_string(threads) + " threads";
            EXPECT_EQ(subnormals(s), 0u) << what;
            expect_same_fields(first, s, what);
            const std::vector<Complex> got = sums(s);
            EXPECT_FALSE(any_subnormal(got)) << what;
            EXPECT_TRUE(got == sums(first)) << what;
        }
}

TEST(Flush, CallerModeIsKeptAndDoesNotMatter) {
    // The caller's modes: the default, flushing already, rounding toward zero
    // and upward, and underflow unmasked (the steps raise none).
    const unsigned modes[] = {0x1F80u, fdtd::kernel::FlushSubnormals::mode, 0x7F80u, 0x5F80u, 0x1780u};
    Simulation start = tiny_fields();
    // Values of every size, so that rounding matters.
    scramble(start, 8);
    for (const Path& p : paths) {
        Simulation plain = start;
        {
            const Csr csr(0x1F80u);
            on_threads(2, [&] { p.run(plain); });
        }
        for (const unsigned mode : modes) {
            Simulation s = start;
            unsigned after = 0;
            {
                const Csr csr(mode);
                on_threads(2, [&] {
                    p.run(s);
                    after = _mm_getcsr();
                });
            }
            const std::string what = std::string(p.name) + ", caller's MXCSR " + std::to_string(mode);
            EXPECT_EQ(after & control, mode & control) << what;
            expect_same_fields(plain, s, what);
        }
    }
}

TEST(Flush, PoolThreadsKeepTheirMode) {
    on_threads(all_threads(), [&] {
        Simulation s = tiny_fields();
        for (const Path& p : paths) p.run(s);
        // Plain arithmetic on the pool after the steps still makes subnormal
        // values, on whichever threads the chunks land.
        std::atomic<int> flushed = 0;
        pool::for_chunks(512, 1, [&](std::size_t, std::size_t) {
            volatile double x = 2.2250738585072014e-308;
            const double y = x / 4;
            if (!subnormal(y) || (_mm_getcsr() & 0x8040u) != 0) flushed.fetch_add(1);
        });
        EXPECT_EQ(flushed.load(), 0);
    });
}
