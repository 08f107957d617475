// Two-dimensional FDFD benchmark: a straight silicon waveguide (ε 12.11,
// 0.5 µm wide, in air, λ 1.55 µm, PMLs of 1 µm on every side) on grids of
// 0.05 µm and 0.02 µm over 8 × 7.5 µm, and optionally 1024 × 1024 cells of
// 0.02 µm. Per wavelength: the build (averaging, assembly, backend choice,
// analysis and factorization) and one solve of a mode source; the S-matrix
// of two ports; and a sweep of 50 wavelengths in 1.50 … 1.60 µm whose
// points after the first reuse the first point's analysis.
//
//   bench_fdfd2d [--threads N] [--repeats R] [--big] [--no-sweep] [--parallel]
//
// Figures are the minimum over the repeats after one warm-up run. The peer
// script fdfd2d_ceviche.py measures the same device and grids.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "fdfd/fdfd.hpp"
#include "halt/outcome.hpp"
#include "pool/pool.hpp"
#include "peer_row.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using C = std::complex<double>;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct Case {
    const char* name;
    std::size_t nx, ny, pml;
    double step;
};

fdfd::Grid2d grid_of(const Case& c) {
    return fdfd::Grid2d{c.nx, c.ny, c.step, c.step, 0.0, -0.5 * static_cast<double>(c.ny) * c.step};
}

double guide(double, double y) { return std::fabs(y) < 0.25 ? 12.11 : 1.0; }

fdfd::Boundaries2d bounds_of(const Case& c) {
    return fdfd::Boundaries2d{fdfd::Pml{c.pml, c.pml}, fdfd::Pml{c.pml, c.pml}, {1e-8, 3.0, std::nullopt}};
}

// Dies with the error's message: a benchmark has no use for a failed run.
template <class T>
T must(error::Result<T> r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "%s failed: %s\n", what, r.error().to_text().c_str());
        std::exit(1);
    }
    return std::move(*r);
}
template <class T>
T must(halt::Outcome<T> r, const char* what) {
    return must(halt::unstopped(std::move(r)), what);
}

struct Figures {
    double build = 1e300, solve = 1e300, smatrix = 1e300, sweep = 1e300, sweep_s = 1e300;
    double s21 = 0;
    std::string note;
    bool symmetric = false;
};

void run_case(const Case& c, int repeats, Figures& f) {
    const fdfd::Grid2d g = grid_of(c);
    const fdfd::Boundaries2d b = bounds_of(c);
    const std::size_t port_a = c.pml + 5, port_b = c.nx - c.pml - 6;
    for (int r = 0; r <= repeats; ++r) {
        const bool warm = r == 0;
        auto t0 = Clock::now();
        fdfd::Solver2d s = must(fdfd::Solver2d::new_on(g, false, guide, b, backend::Choice::automatic(), 1.55), "build");
        auto t1 = Clock::now();
        const auto modes = must(s.port_modes_within(port_a, 0, c.ny, 1), "port modes");
        const auto source = s.mode_source(modes[0], fdfd::ports::Direction::Forward);
        auto t2 = Clock::now();
        auto field = must(s.solve_system(source), "solve");
        auto t3 = Clock::now();
        const auto modes_b = must(s.port_modes_within(port_b, 0, c.ny, 1), "port modes");
        std::vector<fdfd::ports::Port> ports = {{modes[0], fdfd::ports::Direction::Forward},
                                                {modes_b[0], fdfd::ports::Direction::Backward}};
        auto t4 = Clock::now();
        const auto sm = must(s.s_matrix(ports), "S-matrix");
        auto t5 = Clock::now();
        (void)field;
        if (warm) {
            f.note = s.factorization().note().value_or("");
            f.symmetric = s.factorization().symmetric();
            f.s21 = std::abs(sm[1][0]);
            continue;
        }
        f.build = std::min(f.build, seconds(t0, t1));
        f.solve = std::min(f.solve, seconds(t2, t3));
        f.smatrix = std::min(f.smatrix, seconds(t4, t5) + seconds(t3, t4));
    }
}

// 50 wavelengths: build and one solve per point (like the peer), and build
// with port modes and the S-matrix per point.
void run_sweep(const Case& c, int repeats, bool parallel, Figures& f) {
    const fdfd::Grid2d g = grid_of(c);
    const fdfd::Boundaries2d b = bounds_of(c);
    const std::size_t port_a = c.pml + 5, port_b = c.nx - c.pml - 6;
    for (int with_s = 0; with_s < 2; ++with_s)
        for (int r = 0; r <= std::min(repeats, 2); ++r) {
            auto t0 = Clock::now();
            std::optional<fdfd::direct::Plan> plan;
            auto point = [&](int k) {
                const double wl = 1.50 + 0.1 * k / 49.0;
                fdfd::Solver2d s = plan ? must(fdfd::Solver2d::build(g, false, guide, b, *plan, wl), "build")
                                        : must(fdfd::Solver2d::new_on(g, false, guide, b, backend::Choice::automatic(), wl), "build");
                if (!plan) plan = s.plan();
                const auto ma = must(s.port_modes_within(port_a, 0, c.ny, 1), "port modes");
                if (with_s) {
                    const auto mb = must(s.port_modes_within(port_b, 0, c.ny, 1), "port modes");
                    std::vector<fdfd::ports::Port> ports = {{ma[0], fdfd::ports::Direction::Forward},
                                                            {mb[0], fdfd::ports::Direction::Backward}};
                    (void)must(s.s_matrix(ports), "S-matrix");
                } else {
                    (void)must(s.solve_system(s.mode_source(ma[0], fdfd::ports::Direction::Forward)), "solve");
                }
            };
            point(0);
            // The other points share the first point's plan; with --parallel
            // they run at once on the pool, as a job's sweep does.
            if (parallel) pool::for_each_index(49, [&](std::size_t k) { point(static_cast<int>(k) + 1); });
            else
                for (int k = 1; k < 50; ++k) point(k);
            const double t = seconds(t0, Clock::now());
            if (r == 0) continue;
            (with_s ? f.sweep_s : f.sweep) = std::min(with_s ? f.sweep_s : f.sweep, t);
        }
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 1, repeats = 3;
    bool big = false, sweep = true, parallel = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) threads = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--repeats") && i + 1 < argc) repeats = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--big")) big = true;
        else if (!std::strcmp(argv[i], "--no-sweep")) sweep = false;
        else if (!std::strcmp(argv[i], "--parallel")) parallel = true;
    }
    std::vector<Case> cases = {{"0.05 um", 160, 150, 20, 0.05}, {"0.02 um", 400, 375, 50, 0.02}};
    if (big) cases.push_back({"1024x1024", 1024, 1024, 50, 0.02});
    oneapi::tbb::task_arena arena(threads);
    std::printf("threads %d, repeats %d (minimum after one warm-up), sweep points %s\n", threads, repeats,
                parallel ? "in parallel" : "in turn");
    std::printf("%-10s %9s %9s %9s %9s %10s %10s %11s %8s  %s\n", "grid", "unknowns", "build_s", "solve_s", "smat_s",
                "sweep50_s", "per_pt_s", "sweep50S_s", "|S21|", "path");
    for (const Case& c : cases) {
        Figures f;
        arena.execute([&] {
            run_case(c, c.nx >= 1024 ? 1 : repeats, f);
            if (sweep && c.nx < 1024) run_sweep(c, repeats, parallel, f);
        });
        std::printf("%-10s %9zu %9.3f %9.3f %9.3f %10.2f %10.3f %11.2f %8.5f  %s (%s)\n", c.name, c.nx * c.ny, f.build,
                    f.solve, f.smatrix, sweep && c.nx < 1024 ? f.sweep : 0.0,
                    sweep && c.nx < 1024 ? f.sweep / 50 : 0.0, sweep && c.nx < 1024 ? f.sweep_s : 0.0, f.s21,
                    f.symmetric ? "LDLT" : "LU", f.note.c_str());
        std::fflush(stdout);
        peer_row("fdfd2d", std::string(c.name) + " build + one solve", "tavrinel", f.build + f.solve);
        if (sweep && c.nx < 1024) peer_row("fdfd2d", std::string(c.name) + " sweep of 50", "tavrinel", f.sweep);
    }
}
