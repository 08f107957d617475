// bench/fdtd_sources.cpp — the cost of FDTD launches:
//   (a) set-up of a mode source across a 200 × 200 plane (3-D grid
//       24 × 200 × 200; the mode's fields are a synthetic Gaussian, since the
//       set-up cost does not depend on them);
//   (b) set-up of a Gaussian beam across a 400 × 400 plane (3-D grid
//       12 × 400 × 400, no CPML across the plane, so the window is whole);
//   (c) the per-step overhead of a plane wave (oblique (1, 2)) and of a mode
//       source on a 2-D 1000 × 1000 grid, as a percentage of the bare step.
// Best of the repeats after a warm-up; the pool's default threads. Then the
// meep script beside this file times its eigenmode source on the same 2-D
// grid (skipped when /usr/bin/python3 cannot import meep).
//
//   bench_fdtd_sources [steps] [repeats]     (default 200 steps, 3 repeats)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <oneapi/tbb/task_arena.h>

#include "fdfd/three/lattice.hpp"
#include "fdtd/simulation.hpp"
#include "peer_row.hpp"
#include "pool/pool.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Relative permittivity 1 at every position; make passes it as the permittivity callback, so the
// grids of parts (a) to (c) hold no material.
double vacuum(double, double, double) { return 1.0; }

// Builds a vacuum grid with the same spacing d on the three axes and its origin at 0. A failed
// construction ends the process with status 1, so callers use the result without a check.
fdtd::Simulation make(std::size_t nx, std::size_t ny, std::size_t nz, fdtd::Boundaries b, double d = 0.05) {
    auto s = fdtd::Simulation::new_parallel(fdfd::three::Grid3d{nx, ny, nz, d, d, d, 0, 0, 0}, vacuum, b, 0.99);
    if (!s) {
        std::fprintf(stderr, "%s\n", s.error().to_text().c_str());
        std::exit(1);
    }
    return std::move(*s);
}

fdtd::Boundaries ends(fdtd::Ends x, fdtd::Ends y, fdtd::Ends z) {
    fdtd::Boundaries b;
    b.x = x;
    b.y = y;
    b.z = z;
    return b;
}

// A Gaussian port mode normal to x on the simulation's plane p.
fdfd::three::ports::PortMode3d synthetic_mode(const fdtd::Simulation& s, std::size_t p, double k) {
    fdfd::three::ports::PortMode3d m;
    m.normal = fdfd::three::Axis::X;
    m.plane = p;
    // u runs along y and v along z, so the cell (a, b) of the plane sits at a + nu * b, y fastest.
    m.nu = s.grid.ny;
    m.nv = s.grid.nz;
    m.step = s.grid.dx;
    m.k0 = k;
    m.beta = {1.5 * k, 0};
    m.power = 1;
    m.window = {0, m.nu, 0, m.nv};
    const std::size_t n = m.nu * m.nv;
    // Two transverse components lie back to back, n values each. The first half stays zero and the
    // loop fills the second, hence the offset n in its index.
    m.e_transverse.assign(2 * n, {0, 0});
    m.e_normal.assign(n, {0, 0});
    for (std::size_t b = 0; b < m.nv; ++b)
        for (std::size_t a = 0; a < m.nu; ++a) {
            // Distances from the centre in units of 20 cells: with nu = 200, a = 100 gives u = 0
            // and a = 120 gives u = 1, where the field has dropped to exp(-1), about 0.37. On a
            // 2-D grid nv is 1, so v is -0.025 and scales the profile by a factor close to 1.
            const double u = (static_cast<double>(a) - m.nu / 2.0) / 20, v = (static_cast<double>(b) - m.nv / 2.0) / 20;
            m.e_transverse[n + a + m.nu * b] = std::exp(-(u * u + v * v));
        }
    return m;
}

// Returns the shortest of the timed calls, since other load on the machine can only lengthen one.
// Whatever f changes carries over from one repeat to the next.
double best_of(int repeats, auto&& f) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const auto t = Clock::now();
        f();
        best = std::min(best, since(t));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int steps = argc > 1 ? std::atoi(argv[1]) : 200;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
    const fdtd::Waveform w(fdtd::Gaussian{1.0, 2.0, 8.0});
    std::printf("threads %zu\n", pool::threads());

    {
        fdtd::Simulation s = make(24, 200, 200, ends(fdtd::Absorbing{4, 4}, fdtd::Absorbing{8, 8}, fdtd::Absorbing{8, 8}));
        const double k = *s.carrier_wavenumber(w, "the mode", std::nullopt);
        // Plane 8 lies inside the 24 cells along x, clear of the 4 absorbing cells at either end.
        const auto mode = synthetic_mode(s, 8, k);
        double call = 1e300;
        for (int r = 0; r < repeats; ++r) {
            // Drops the source of the previous repeat, so that each call starts from an empty
            // list. It comes before the clock starts, which keeps the clean-up out of the figure
            // and is why best_of isn't used here.
            s.applied.clear();
            const auto t0 = Clock::now();
            if (!s.add_mode_source(mode, fdfd::ports::Direction::Forward, w)) return 1;
            call = std::min(call, since(t0));
        }
        // The term count reads the first two entries of applied, left by the last repeat, so it
        // relies on a mode source adding at least two.
        std::printf("mode source set-up 200x200 plane: %.4f s (%zu terms)\n", call,
                    s.applied[0].terms.size() + s.applied[1].terms.size());
    }
    {
        fdtd::Simulation s = make(12, 400, 400, ends(fdtd::Absorbing{2, 2}, fdtd::Periodic{0}, fdtd::Periodic{0}));
        fdtd::sources::GaussianBeam b;
        b.axis = fdfd::three::Axis::X;
        b.plane = 4;
        // The middle of the plane: 400 cells of 0.05 span 20 along y and z.
        b.centre = {10, 10};
        b.waist = 3;
        b.focus = 2;
        b.tilt = fdfd::three::Axis::Y;
        b.angle = 0.2;
        double call = 1e300;
        for (int r = 0; r < repeats; ++r) {
            s.applied.clear();
            const auto t0 = Clock::now();
            auto ok = s.add_beam(b, w);
            if (!ok) {
                std::fprintf(stderr, "%s\n", ok.error().to_text().c_str());
                return 1;
            }
            call = std::min(call, since(t0));
        }
        std::printf("gaussian beam set-up 400x400 plane: %.4f s\n", call);
    }
    {
        const std::size_t n = 1000;
        const auto b = ends(fdtd::Absorbing{10, 10}, fdtd::Absorbing{10, 10}, fdtd::Periodic{0});
        fdtd::Simulation bare = make(n, n, 1, b);
        // Copied before bare takes a step, as moded is below, so the three runs start from the
        // same state and differ only in their source.
        fdtd::Simulation plane = bare;
        fdtd::sources::PlaneWave pw;
        pw.waveform = w;
        // The box keeps 100 cells to each side of the grid in x and y, well clear of the 10-cell
        // absorbers, and covers the single z layer.
        pw.lo = {100, 100, 0};
        pw.hi = {900, 900, 1};
        pw.direction = {1, 2, 0};
        // Along z, perpendicular to the direction (1, 2, 0).
        pw.polarization = {0, 0, 1};
        if (!plane.add_plane_wave(pw)) return 1;
        fdtd::Simulation moded = bare;
        const double k = *moded.carrier_wavenumber(w, "the mode", std::nullopt);
        if (!moded.add_mode_source(synthetic_mode(moded, 100, k), fdfd::ports::Direction::Forward, w)) return 1;
        // Seconds per step: 20 untimed steps, then the best block of steps divided by its length.
        // The fields are not reset, so with the defaults one call advances its simulation by 20 +
        // 3 x 200 = 620 steps and the second report carries on from there.
        auto run = [&](fdtd::Simulation& s) {
            for (int i = 0; i < 20; ++i) s.step();
            return best_of(repeats, [&] {
                for (int i = 0; i < steps; ++i) s.step();
            }) / steps;
        };
        // Overheads are relative to the bare step of the same report: 1.1 ms against 1.0 ms prints
        // as +10.0%.
        auto report = [&](const char* label) {
            const double t_bare = run(bare);
            const double t_plane = run(plane);
            const double t_mode = run(moded);
            std::printf("2-D %zux%zu step, %s: bare %.3f ms, plane wave (1,2) %.3f ms (%+.1f%%, line of %zu nodes), "
                        "mode source %.3f ms (%+.1f%%)\n",
                        n, n, label, 1e3 * t_bare, 1e3 * t_plane, 100 * (t_plane / t_bare - 1),
                        plane.plane_waves[0].length(), 1e3 * t_mode, 100 * (t_mode / t_bare - 1));
            // The label doubles as the switch for the peer rows; changing its text at the call
            // would silently drop them.
            if (std::string_view(label) == "1 thread") {
                peer_row("fdtd_sources", "2-D 1000x1000 bare step, 1 thread", "tavrinel", t_bare);
                peer_row("fdtd_sources", "2-D 1000x1000 step with a mode source, 1 thread", "tavrinel", t_mode);
            }
        };
        report("all threads");
        // Parallel work started inside execute is held to the arena's single thread.
        oneapi::tbb::task_arena one(1);
        one.execute([&] { report("1 thread"); });
    }
    {
        // Like for like with meep's eigenmode source: a silicon strip on the
        // 2-D 1000 × 1000 grid, its mode solved on the 1000-cell line of the
        // Yee lattice and launched.
        const std::size_t n = 1000;
        // The strip's centre line, 0.05 x 1000 / 2 = 25. The test against 0.25 makes the strip 0.5
        // wide, or 10 cells.
        const double d = 0.05, yc = d * n / 2;
        auto sim = fdtd::Simulation::new_parallel(
            fdfd::three::Grid3d{n, n, 1, d, d, d, 0, 0, 0},
            [yc](double, double y, double) { return std::abs(y - yc) < 0.25 ? 12.1 : 2.085; },
            ends(fdtd::Absorbing{10, 10}, fdtd::Absorbing{10, 10}, fdtd::Periodic{0}), 0.99);
        if (!sim) return 1;
        const fdtd::Waveform wm(fdtd::Gaussian{1 / 1.55, 2.0, 8.0});
        const double k = *sim->carrier_wavenumber(wm, "the mode", std::nullopt);
        double solve = 1e300, add = 1e300;
        for (int r = 0; r < repeats; ++r) {
            // The solve time covers building the lattice and recovering the permittivity as well
            // as the mode solver.
            const auto t0 = Clock::now();
            const auto lattice = fdfd::three::Lattice::make(sim->grid, fdtd::lattice_boundaries(sim->boundaries), k);
            const std::size_t cells = sim->cells();
            std::vector<std::complex<double>> eps(3 * cells, {1, 0});
            // The simulation keeps dt / eps for each E component, so dividing dt by it gives eps
            // back: a coefficient of dt / 12.1 yields 12.1. Entries with a zero coefficient keep
            // the initial 1, which avoids a division by zero. The three components follow one
            // another, cells values each.
            for (std::size_t c = 0; c < 3; ++c)
                for (std::size_t m = 0; m < cells; ++m)
                    if (sim->e_coefficients[c][m] != 0) eps[c * cells + m] = sim->dt / sim->e_coefficients[c][m];
            auto modes = lattice.port_modes(eps, fdfd::three::Axis::X, 100, {0, n, 0, 1}, 1);
            // A solver error and an empty result both end the run; front() below needs at least
            // one mode.
            if (!modes || modes->empty()) return 1;
            solve = std::min(solve, since(t0));
            sim->applied.clear();
            const auto t1 = Clock::now();
            if (!sim->add_mode_source(modes->front(), fdfd::ports::Direction::Forward, wm)) return 1;
            add = std::min(add, since(t1));
        }
        std::printf("2-D strip mode source on a 1000-cell line: mode solve %.4f s, launch %.4f s\n", solve, add);
        // The two minima are taken separately, so their sum may combine different repeats.
        peer_row("fdtd_sources", "2-D 1000x1000 strip mode source set-up", "tavrinel", solve + add);
    }
#ifdef TAV_BENCH_DIR
    if (std::system("/usr/bin/python3 -c 'import meep' >/dev/null 2>&1") == 0) {
        const std::string cmd = std::string("/usr/bin/python3 ") + TAV_BENCH_DIR + "/fdtd_sources_meep.py " +
                                std::to_string(steps);
        // The script writes to the same output; without the flush its lines could appear ahead of
        // text still buffered here.
        std::fflush(stdout);
        // A failing script is only reported; the exit status stays 0.
        if (std::system(cmd.c_str()) != 0) std::printf("meep script failed\n");
    } else {
        std::printf("meep not importable by /usr/bin/python3: peer skipped\n");
    }
#endif
    return 0;
}
