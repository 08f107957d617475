// Small fixtures of the FDTD tests: grids, boundary records, simulations with
// filled-in states, and running a body on a given number of threads.
#pragma once

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>

#include "fdtd/bloch.hpp"
#include "fdtd/simulation.hpp"

namespace fdtd_test {

using fdfd::three::Grid3d;
using fdtd::Absorbing;
using fdtd::Boundaries;
using fdtd::Periodic;
using fdtd::Simulation;

inline Grid3d grid(std::size_t nx, std::size_t ny, std::size_t nz, double dx = 0.05, double dy = 0.05,
                   double dz = 0.05) {
    return Grid3d{nx, ny, nz, dx, dy, dz, 0.0, 0.0, 0.0};
}

inline Boundaries ends(fdtd::Ends x, fdtd::Ends y, fdtd::Ends z) {
    Boundaries b;
    b.x = x;
    b.y = y;
    b.z = z;
    return b;
}

inline double vacuum(double, double, double) { return 1.0; }

inline Simulation build(const Grid3d& g, const Boundaries& b, double courant = 0.99,
                        const fdtd::Permittivity& eps = vacuum) {
    auto s = Simulation::new_parallel(g, eps, b, courant);
    if (!s) ADD_FAILURE() << s.error().to_text();
    return std::move(*s);
}

// Fills the fields and every ψ with reproducible random values (zero where E
// is held at zero), and sets the same state in the twin.
inline void scramble(Simulation& s, std::uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    auto fill = [&](Simulation& t) {
        for (std::size_t c = 0; c < 3; ++c) {
            for (std::size_t m = 0; m < t.e[c].size(); ++m) t.e[c][m] = t.masks[c][m] * u(rng);
            for (double& v : t.h[c]) v = u(rng);
        }
        for (auto& slab : t.slabs)
            for (double& v : slab.psi) v = 0.01 * u(rng);
    };
    fill(s);
    if (s.bloch) fill(s.bloch->twin);
}

inline void set_reference(Simulation& s, bool on) {
    s.reference = on;
    if (s.bloch) s.bloch->twin.reference = on;
}

// The fields, every ψ, the probes' series and the step counts of two runs, bit
// for bit.
inline void expect_same_fields(const Simulation& a, const Simulation& b, const std::string& what) {
    for (std::size_t c = 0; c < 3; ++c) {
        ASSERT_EQ(a.e[c], b.e[c]) << what << " E" << c;
        ASSERT_EQ(a.h[c], b.h[c]) << what << " H" << c;
    }
    for (std::size_t i = 0; i < a.slabs.size(); ++i) ASSERT_EQ(a.slabs[i].psi, b.slabs[i].psi) << what << " slab " << i;
    for (std::size_t i = 0; i < a.probes.size(); ++i) ASSERT_EQ(a.probes[i].values, b.probes[i].values) << what;
    ASSERT_EQ(a.steps, b.steps) << what;
}

// A smoothing record on a grid: D random, diagonal `diag`, nothing coupled.
inline fdtd::smoothing::Anisotropic smoothing_record(const Simulation& s, double diag) {
    fdtd::smoothing::Anisotropic a;
    const std::size_t n = s.cells();
    a.grid = s.grid;
    for (std::size_t c = 0; c < 3; ++c) {
        a.displacement[c].assign(n, 0.0);
        a.multipliers[c] = s.e_coefficients[c];
        a.diagonal[c].assign(n, diag);
        a.coupled[c].assign(n, 0);
    }
    a.first = s.offsets(true);
    a.second = s.offsets(false);
    a.off_diagonal = fdtd::smoothing::PerPair{};
    for (auto& v : std::get<fdtd::smoothing::PerPair>(a.off_diagonal).pairs) v.assign(n, 0.0);
    return a;
}

// Runs f inside an arena of the given number of threads.
template <class F>
void on_threads(int threads, F&& f) {
    oneapi::tbb::task_arena arena(threads);
    arena.execute(f);
}

inline int all_threads() { return std::max(2, static_cast<int>(std::thread::hardware_concurrency())); }

}  // namespace fdtd_test
