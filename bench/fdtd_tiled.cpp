// bench/fdtd_tiled.cpp — the time-blocked tiled kernel against the row
// kernel on the grids of the core benchmark (2-D 2000 × 2000, 3-D 200³, with
// 10-cell CPMLs on every non-periodic side) and on a 3-D grid of about 2 GB,
// then a scan of grid sizes around the automatic choice's threshold.
//
//   bench_fdtd_tiled [steps] [2d|3d|big|scan|sizes] [depth] [tile rows]
//   (default: 40 steps, every part, depth 4, tile rows as the automatic rule)
//
// Per grid and thread count (1, 2, 4, all): cell updates per second, the best
// of the repeats after a warm-up, for
//   rows   — the row kernel (`step` with the row choice);
//   tiled  — `step` with the tiled choice: one step per call, depth 1, the
//            automatic rule's tile height (what `step` runs on large grids);
//   batch  — `step_tiled` with `depth` steps per block over the whole run.
// The scan steps cubes and squares on all threads with the row kernel and the
// tiled kernel at one step per call and prints which one the automatic rule
// takes and which one was faster. `sizes` (only when named) runs batches on
// one thread over 2-D grids of 100² to 1600² cells, TM and TE.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "fdtd/simulation.hpp"
#include "pool/pool.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::vector<int> thread_counts() {
    const int all = static_cast<int>(std::thread::hardware_concurrency());
    std::vector<int> t{1, 2, 4};
    if (all > 4) t.push_back(all);
    return t;
}

// The automatic rule's tile height on `threads` threads (at least 1).
std::size_t rule_rows(std::size_t ny, int threads) {
    const std::size_t p = std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), 16);
    return std::max<std::size_t>(1, std::min<std::size_t>(ny / p, 16));
}

enum class Mode { Rows, Tiled, Batch };

// Best seconds of `repeats` runs of `steps` steps after a warm-up.
double measure(fdtd::Simulation& sim, Mode mode, int threads, int steps, std::size_t depth, std::size_t rows,
               int repeats) {
    const std::size_t tile_rows = rows ? rows : rule_rows(sim.grid.ny, threads);
    if (mode == Mode::Rows) sim.kernel = fdtd::KernelRows{};
    else sim.kernel = fdtd::KernelTiled{tile_rows, true};
    double best = 1e30;
    oneapi::tbb::task_arena arena(threads);
    arena.execute([&] {
        auto go = [&](int n) {
            if (mode == Mode::Batch) {
                if (!sim.step_tiled({tile_rows, depth, true}, static_cast<std::size_t>(n))) std::abort();
            } else {
                for (int s = 0; s < n; ++s) sim.step();
            }
        };
        go(std::max(2, steps / 5));
        for (int r = 0; r < repeats; ++r) {
            const auto t0 = Clock::now();
            go(steps);
            best = std::min(best, since(t0));
        }
    });
    return best;
}

std::string load() {
    double l[3] = {0, 0, 0};
    if (getloadavg(l, 3) < 1) return "?";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f %.1f %.1f", l[0], l[1], l[2]);
    return buf;
}

std::optional<fdtd::Simulation> make(const fdfd::three::Grid3d& grid, const fdtd::Boundaries& b,
                                     fdfd::three::Axis source = fdfd::three::Axis::Z) {
    auto built = fdtd::Simulation::new_parallel(grid, [](double, double, double) { return 1.0; }, b, 0.9);
    if (!built) {
        std::printf("%s\n", built.error().to_text().c_str());
        return std::nullopt;
    }
    fdtd::Simulation sim = std::move(*built);
    sim.sources.push_back(fdtd::Source{fdtd::Waveform(fdtd::Gaussian{1.0, 1.0, 4.0}),
                                       {grid.nx / 2, grid.ny / 2, grid.nz / 2},
                                       fdtd::Field::E,
                                       source});
    return sim;
}

void run(const char* name, const fdfd::three::Grid3d& grid, const fdtd::Boundaries& b, int steps, std::size_t depth,
         std::size_t rows) {
    auto sim = make(grid, b);
    if (!sim) return;
    const double cells = static_cast<double>(sim->cells());
    std::printf("%s: %zu cells (%.2f GB of fields and factors), %d steps, batch depth %zu\n", name, sim->cells(),
                cells * 96 / 1e9, steps, depth);
    for (const int t : thread_counts()) {
        const int repeats = t == 1 ? 1 : 3;
        const double r = measure(*sim, Mode::Rows, t, steps, depth, rows, repeats);
        const double k = measure(*sim, Mode::Tiled, t, steps, depth, rows, repeats);
        const double q = measure(*sim, Mode::Batch, t, steps, depth, rows, repeats);
        const double m = cells * steps / 1e6;
        std::printf("  %2d threads (tile rows %zu): rows %7.1f  tiled %7.1f (x%.2f)  batch %7.1f (x%.2f) M cell "
                    "updates/s   load %s\n",
                    t, rows ? rows : rule_rows(grid.ny, t), m / r, m / k, r / k, m / q, r / q, load().c_str());
    }
}

void scan(int steps) {
    const int all = static_cast<int>(std::thread::hardware_concurrency());
    std::printf("scan on %d threads: rows vs tiled (one step per call), automatic rule\n", all);
    fdtd::Boundaries b3;
    b3.x = b3.y = b3.z = fdtd::Absorbing{10, 10};
    fdtd::Boundaries b2;
    b2.x = b2.y = fdtd::Absorbing{10, 10};
    b2.z = fdtd::Periodic{0};
    std::vector<fdfd::three::Grid3d> grids;
    for (std::size_t n : {40, 60, 80, 88, 89, 100, 130, 160, 200, 250})
        grids.push_back({n, n, n, 0.05, 0.05, 0.05, 0, 0, 0});
    for (std::size_t n : {300, 600, 835, 836, 1000, 1400, 2000, 3000})
        grids.push_back({n, n, 1, 0.05, 0.05, 0.05, 0, 0, 0});
    for (const auto& g : grids) {
        auto sim = make(g, g.nz == 1 ? b2 : b3);
        if (!sim) continue;
        sim->kernel = fdtd::KernelAuto{};
        std::optional<fdtd::Blocking> rule;
        oneapi::tbb::task_arena arena(all);
        arena.execute([&] { rule = sim->tile_plan(); });
        const double cells = static_cast<double>(sim->cells());
        // About a second per measurement whatever the size.
        const int n = std::max(steps, static_cast<int>(1e8 / cells));
        const double r = measure(*sim, Mode::Rows, all, n, 1, 0, 3);
        const double k = measure(*sim, Mode::Tiled, all, n, 1, 0, 3);
        const bool tiled_faster = k < r;
        std::printf("  %5zu x %5zu x %4zu: rows %7.1f  tiled %7.1f M/s  rule: %-5s faster: %-5s%s  load %s\n", g.nx,
                    g.ny, g.nz, cells * n / r / 1e6, cells * n / k / 1e6, rule ? "tiled" : "rows",
                    tiled_faster ? "tiled" : "rows", (rule.has_value() != tiled_faster) ? "  <- slower pick" : "",
                    load().c_str());
    }
}

// One thread, batches of `depth`: 2-D grids of several sizes with an Ez
// (TM) and an Ey (TE) source, so that the rate shows where the working set
// of a batch leaves each cache level.
void sizes(int steps, std::size_t depth, std::size_t rows) {
    fdtd::Boundaries b2;
    b2.x = b2.y = fdtd::Absorbing{10, 10};
    b2.z = fdtd::Periodic{0};
    std::printf("2-D grids on 1 thread, batches of %zu: M cell updates/s, best of 3\n", depth);
    for (std::size_t n : {100, 200, 400, 800, 1600}) {
        std::printf("  %5zu x %5zu:", n, n);
        for (const auto axis : {fdfd::three::Axis::Z, fdfd::three::Axis::Y}) {
            auto sim = make({n, n, 1, 0.05, 0.05, 0.05, 0, 0, 0}, b2, axis);
            if (!sim) return;
            const double cells = static_cast<double>(sim->cells());
            const int count = std::max(steps, static_cast<int>(2e8 / cells) / 4 * 4);
            const double q = measure(*sim, Mode::Batch, 1, count, depth, rows, 3);
            std::printf("  %s %7.1f", axis == fdfd::three::Axis::Z ? "TM" : "TE", cells * count / q / 1e6);
        }
        std::printf("   load %s\n", load().c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int steps = argc > 1 ? std::atoi(argv[1]) : 40;
    const std::string only = argc > 2 ? argv[2] : "";
    const std::size_t depth = argc > 3 ? static_cast<std::size_t>(std::atoi(argv[3])) : 4;
    const std::size_t rows = argc > 4 ? static_cast<std::size_t>(std::atoi(argv[4])) : 0;
    fdtd::Boundaries b2;
    b2.x = fdtd::Absorbing{10, 10};
    b2.y = fdtd::Absorbing{10, 10};
    b2.z = fdtd::Periodic{0};
    fdtd::Boundaries b3;
    b3.x = b3.y = b3.z = fdtd::Absorbing{10, 10};
    if (only.empty() || only == "2d")
        run("2-D 2000 x 2000 TE, CPML", {2000, 2000, 1, 0.05, 0.05, 0.05, 0, 0, 0}, b2, steps, depth, rows);
    if (only.empty() || only == "3d")
        run("3-D 200 x 200 x 200, CPML", {200, 200, 200, 0.05, 0.05, 0.05, 0, 0, 0}, b3, steps, depth, rows);
    if (only.empty() || only == "big")
        run("3-D 282 x 282 x 282, CPML", {282, 282, 282, 0.05, 0.05, 0.05, 0, 0, 0}, b3, steps, depth, rows);
    if (only.empty() || only == "scan") scan(steps);
    if (only == "sizes") sizes(steps, depth, rows);
    return 0;
}
