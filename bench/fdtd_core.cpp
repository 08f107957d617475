// bench/fdtd_core.cpp — the FDTD row kernel on (a) a 2-D 2000 × 2000 grid and
// (b) a 3-D 200 × 200 × 200 grid, both with 10-cell CPMLs on every non-periodic
// side, against meep on the same grids in the same run, and against the
// machine's memory bandwidth.
//
//   bench_fdtd_core [steps] [2d|3d]      (default: 500 steps, both grids)
//
// For each grid: construction seconds, then cell updates per second (cells ×
// steps / seconds, the best of the repeats after a warm-up) on 1, 2, 4 and all
// threads. A STREAM-style triad a = b + s·c gives the bandwidth on the same
// thread counts. The curl update moves 192 bytes per cell update (H: read E
// and H, write H, 9 doubles; E: read H, E, masks and coefficients, write E,
// 15 doubles), 32 more on a 3-D grid, whose z neighbour rows lie a plane
// away (two more streams per half step); the CPML slabs add per cell of
// their boxes ψ read and written, the other field's value and the field read
// and written (48 bytes; 56 for E with its coefficient). Bandwidth / bytes
// per cell update is the bound. Finally the meep script beside this file
// runs the same grids serially (skipped when /usr/bin/python3 cannot import
// meep).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "fdtd/simulation.hpp"
#include "peer_row.hpp"
#include "pool/pool.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Bytes moved per cell update by the row kernel and the slab update.
double bytes_per_update(const fdtd::Simulation& sim) {
    double bytes = 192 + (sim.grid.nz > 1 ? 32 : 0);
    double slab = 0;
    for (const auto& s : sim.slabs)
        slab += static_cast<double>(s.box_cells(sim.grid)) * (s.field == fdtd::Field::E ? 56 : 48);
    return bytes + slab / static_cast<double>(sim.cells());
}

std::vector<int> thread_counts() {
    const int all = static_cast<int>(std::thread::hardware_concurrency());
    std::vector<int> t{1, 2, 4};
    if (all > 4) t.push_back(all);
    return t;
}

// Triad a = b + s·c over arrays far larger than the caches; GB/s counts the
// 24 bytes per element that STREAM counts.
double triad(int threads) {
    const std::size_t n = std::size_t{1} << 25;   // 3 × 256 MiB
    static std::vector<double> a(n, 1.0), b(n, 2.0), c(n, 3.0);
    double best = 1e30;
    oneapi::tbb::task_arena arena(threads);
    arena.execute([&] {
        for (int r = 0; r < 6; ++r) {
            const auto t = Clock::now();
            pool::for_chunks(n, 1 << 16, [&](std::size_t f, std::size_t e) {
                double* __restrict pa = a.data();
                const double* __restrict pb = b.data();
                const double* __restrict pc = c.data();
                for (std::size_t i = f; i < e; ++i) pa[i] = pb[i] + 0.5 * pc[i];
            });
            best = std::min(best, since(t));
        }
    });
    return 24.0 * static_cast<double>(n) / best / 1e9;
}

void run(const char* name, const fdfd::three::Grid3d& grid, const fdtd::Boundaries& b, int steps,
         const std::vector<double>& bandwidth) {
    auto t = Clock::now();
    auto built = fdtd::Simulation::new_parallel(grid, [](double, double, double) { return 1.0; }, b, 0.9);
    if (!built) {
        std::printf("%s: %s\n", name, built.error().to_text().c_str());
        return;
    }
    fdtd::Simulation sim = std::move(*built);
    sim.kernel = fdtd::KernelRows{};   // the row kernel, whatever the grid's size
    const double bytes = bytes_per_update(sim);
    std::printf("%s: %zu cells, %zu slabs, built in %.2f s, %.0f bytes per cell update\n", name, sim.cells(),
                sim.slabs.size(), since(t), bytes);
    sim.sources.push_back(fdtd::Source{fdtd::Waveform(fdtd::Gaussian{1.0, 1.0, 4.0}),
                                       {grid.nx / 2, grid.ny / 2, grid.nz / 2},
                                       fdtd::Field::E,
                                       fdfd::three::Axis::Z});
    const double cells = static_cast<double>(sim.cells());
    const auto counts = thread_counts();
    for (std::size_t i = 0; i < counts.size(); ++i) {
        oneapi::tbb::task_arena arena(counts[i]);
        double best = 1e30;
        arena.execute([&] {
            for (int w = 0; w < 10; ++w) sim.step();
            const int repeats = counts[i] == 1 ? 1 : 2;
            for (int r = 0; r < repeats; ++r) {
                const auto t0 = Clock::now();
                for (int s = 0; s < steps; ++s) sim.step();
                best = std::min(best, since(t0));
            }
        });
        const double rate = cells * steps / best;
        const double bound = bandwidth[i] * 1e9 / bytes;
        std::printf("  %2d threads: %8.3f s  %8.1f M cell updates/s  (%.0f%% of the bound %.1f M/s, %.1f GB/s)\n",
                    counts[i], best, rate / 1e6, 100 * rate / bound, bound / 1e6, rate * bytes / 1e9);
        if (counts[i] == 1) peer_row("fdtd_core", std::string(name) + ", 1 thread", "tavrinel", rate, "cell updates/s");
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int steps = argc > 1 ? std::atoi(argv[1]) : 500;
    const std::string only = argc > 2 ? argv[2] : "";
    std::vector<double> bandwidth;
    for (int t : thread_counts()) {
        bandwidth.push_back(triad(t));
        std::printf("triad, %2d threads: %.1f GB/s\n", t, bandwidth.back());
    }
    fdtd::Boundaries b2;
    b2.x = fdtd::Absorbing{10, 10};
    b2.y = fdtd::Absorbing{10, 10};
    b2.z = fdtd::Periodic{0};
    if (only.empty() || only == "2d")
        run("2-D 2000 x 2000 TE, CPML", fdfd::three::Grid3d{2000, 2000, 1, 0.05, 0.05, 0.05, 0, 0, 0}, b2, steps,
            bandwidth);
    fdtd::Boundaries b3;
    b3.x = b3.y = b3.z = fdtd::Absorbing{10, 10};
    if (only.empty() || only == "3d")
        run("3-D 200 x 200 x 200, CPML", fdfd::three::Grid3d{200, 200, 200, 0.05, 0.05, 0.05, 0, 0, 0}, b3, steps,
            bandwidth);
    const auto script = std::filesystem::path(TAV_BENCH_DIR) / "fdtd_core_meep.py";
    if (std::system("/usr/bin/python3 -c 'import meep' >/dev/null 2>&1") == 0) {
        const std::string cmd = "/usr/bin/python3 " + script.string() + " " + std::to_string(steps) + " " + only;
        std::fflush(stdout);
        if (std::system(cmd.c_str()) != 0) std::printf("the meep script failed\n");
    } else {
        std::printf("meep is not importable by /usr/bin/python3: no peer figures\n");
    }
    return 0;
}
