// bench/fdtd_core.cpp — the FDTD kernels on (a) a 2-D 2000 × 2000 grid and
// (b) a 3-D 200 × 200 × 200 grid, both with 10-cell CPMLs on every non-periodic
// side and an Ez point source at the centre, against meep on the same grids in the same run, and against the
// machine's memory bandwidth.
//
//   bench_fdtd_core [steps] [2d|3d] [kernel [threads]]   (default: 500 steps, both grids)
//
// With a kernel name ("rows", "step" or "x4") only that kernel runs, on the
// given thread count (1 when not given), without the set-up, the triad and
// meep: the form for profilers. With "setup" only the set-ups run, ours and
// meep's `init_sim` on the same grid.
//
// For each grid: the set-up (construction seconds and microseconds per cell
// on 1 thread and on all threads, the best of 3: the vacuum grid with the
// box query a job gives, and a permittivity of a waveguide and a ring,
// sampled plainly and with the box query that spares cells inside one
// material), then cell updates per second (cells × steps / seconds, the best
// of the repeats after a warm-up) on 1 thread and on all threads, for the
// row kernel, the tiled kernel one step per call (`step`) and the tiled
// kernel in batches of 4 steps (`step_tiled`).
//
// The bound. A STREAM-style triad a = b + s·c on the same thread counts, over
// arrays of at least 4 times the last-level cache (so that every byte comes
// from memory), gives the bandwidth. The curl update moves 192 bytes per cell
// update (H: read E and H, write H, 9 doubles; E: read H, E, masks and
// coefficients, write E, 15 doubles), 32 more on a 3-D grid, whose z
// neighbour rows lie a plane away (two more streams per half step); a 2-D
// run steps only the set its source drives (Ez, Hx, Hy here, as meep's Ez
// source): 88 bytes (104 for Ex, Ey, Hz); rows of masks and coefficients
// read from a shared copy (vacuum: all of them) take 16 bytes per stepped E
// component off; the CPML
// slabs add per cell of their boxes ψ read and written, the other field's
// value and the field read and written (48 bytes; 56 for E with its
// coefficient). Bandwidth / bytes per cell update is the bound of a kernel
// that reads every byte from memory once per step: a grid whose lists fit
// partly in the last-level cache can pass it (the line says so), and the
// tiled batches, which reuse each byte for several steps, are meant to.
// Finally the meep script beside this file runs the same grids serially
// (skipped when /usr/bin/python3 cannot import meep).
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <optional>
#include <vector>

#include <unistd.h>

#include <oneapi/tbb/task_arena.h>

#include "fdtd/simulation.hpp"
#include "geometry/shape.hpp"
#include "peer_row.hpp"
#include "pool/pool.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Bytes moved per cell update by the row kernel and the slab update, for
// the components the simulation steps (in 2-D one set of three).
double bytes_per_update(fdtd::Simulation& sim) {
    const fdtd::kernel::Polarization set = sim.polarization();
    double bytes = 192 + (sim.grid.nz > 1 ? 32 : 0);
    if (set == fdtd::kernel::Polarization::InPlane) bytes = 104;     // H: Ex, Ey, Hz read, Hz written; E: 9
    if (set == fdtd::kernel::Polarization::OutOfPlane) bytes = 88;   // H: Hx, Hy, Ez read, Hx, Hy written; E: 6
    // The share of rows read from shared copies (the same for every component
    // here), 16 bytes per stepped E component.
    const double rows = static_cast<double>(sim.grid.ny * sim.grid.nz);
    const double shared = static_cast<double>(sim.shared_rows()->shared()) / (6 * rows);
    const double stepped = set == fdtd::kernel::Polarization::Both ? 3 : set == fdtd::kernel::Polarization::InPlane ? 2 : 1;
    bytes -= 16 * stepped * shared;
    double slab = 0;
    for (const auto& s : sim.slabs)
        if (fdtd::kernel::steps_component(set, s.field, fdfd::three::index(s.component)))
            slab += static_cast<double>(s.box_cells(sim.grid)) * (s.field == fdtd::Field::E ? 56 : 48);
    return bytes + slab / static_cast<double>(sim.cells());
}

std::vector<int> thread_counts() {
    const int all = static_cast<int>(std::thread::hardware_concurrency());
    std::vector<int> t{1};
    if (all > 1) t.push_back(all);
    return t;
}

// The last-level cache in bytes (32 MiB when the system can't say).
std::size_t last_level_cache() {
    const long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE);
    return l3 > 0 ? static_cast<std::size_t>(l3) : std::size_t{32} << 20;
}

// Triad a = b + s·c over arrays of at least 4 times the last-level cache in
// all (and 768 MiB); GB/s counts the 24 bytes per element that STREAM counts.
double triad(int threads) {
    const std::size_t n = std::max(std::size_t{1} << 25, 4 * last_level_cache() / 24);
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

// A waveguide 0.5 µm wide along x through the middle and a ring of radii
// 1.5 and 2 µm around a point of the grid: ε 12.1 inside, 2.1 outside (in
// 3-D a slab 0.22 µm thick in the middle of z).
struct Device {
    double xc, yc, zc;
    bool three_d;
    geometry::Shape ring() const { return geometry::Shape::ring(1.5, 2, {xc + 10, yc + 2.5}); }
    double at(double x, double y, double z) const {
        if (three_d && (z < zc - 0.11 || z > zc + 0.11)) return 2.1;
        const bool core = (y >= yc - 0.25 && y <= yc + 0.25) || ring().contains(x, y);
        return core ? 12.1 : 2.1;
    }
    // The box query: every point of the box in one material, or nothing.
    std::optional<double> over(const std::array<double, 3>& lo, const std::array<double, 3>& hi) const {
        if (three_d && (lo[2] > zc + 0.11 || hi[2] < zc - 0.11)) return 2.1;
        if (three_d && !(lo[2] >= zc - 0.11 && hi[2] <= zc + 0.11)) return std::nullopt;
        const bool guide_in = lo[1] >= yc - 0.25 && hi[1] <= yc + 0.25;
        const bool guide_out = hi[1] < yc - 0.25 || lo[1] > yc + 0.25;
        const auto r = ring().over({lo[0], lo[1], hi[0], hi[1]});
        if (!r) return std::nullopt;
        if (guide_in || *r) return 12.1;
        if (guide_out) return 2.1;
        return std::nullopt;
    }
};

void setup(const char* name, const fdfd::three::Grid3d& grid, const fdtd::Boundaries& b) {
    const Device d{grid.x0 + grid.dx * static_cast<double>(grid.nx) / 4, grid.y0 + grid.dy * static_cast<double>(grid.ny) / 2,
                   grid.z0 + grid.dz * static_cast<double>(grid.nz) / 2, grid.nz > 1};
    const fdtd::Permittivity eps = [d](double x, double y, double z) { return d.at(x, y, z); };
    fdtd::Sampling hint;
    hint.uniform = [d](const std::array<double, 3>& lo, const std::array<double, 3>& hi) { return d.over(lo, hi); };
    const fdtd::Permittivity vacuum = [](double, double, double) { return 1.0; };
    fdtd::Sampling empty;
    empty.uniform = [](const std::array<double, 3>&, const std::array<double, 3>&) { return std::optional<double>(1.0); };
    const double cells = static_cast<double>(grid.nx * grid.ny * grid.nz);
    const int all = static_cast<int>(std::thread::hardware_concurrency());
    struct Kind {
        const char* name;
        const fdtd::Permittivity* eps;
        const fdtd::Sampling* sampling;
        int repeats;
    };
    const fdtd::Sampling plain;
    const Kind kinds[] = {{"vacuum, box query", &vacuum, &empty, 3},
                          {"device, sampled  ", &eps, &plain, 1},
                          {"device, box query", &eps, &hint, 3}};
    for (const int threads : {1, all}) {
        oneapi::tbb::task_arena arena(threads);
        for (const Kind& k : kinds) {
            // The plain sampling of a large grid takes minutes: a band of
            // rows through the devices stands for it.
            fdfd::three::Grid3d g = grid;
            fdtd::Boundaries ends = b;
            if (k.sampling == &plain) {
                g.ny = std::max<std::size_t>(grid.ny / 20, 1);
                g.y0 = d.yc + 2.5 - g.dy * static_cast<double>(g.ny) / 2;
                ends.y = fdtd::Periodic{0};
            }
            double seconds = 1e30;
            arena.execute([&] {
                for (int r = 0; r < k.repeats; ++r) {
                    const auto t = Clock::now();
                    auto s = fdtd::Simulation::new_parallel_until(g, *k.eps, ends, 0.9, *k.sampling);
                    seconds = std::min(seconds, since(t));
                    if (!s) std::printf("the set-up failed\n");
                }
            });
            const double n = static_cast<double>(g.nx * g.ny * g.nz);
            std::printf("  set-up, %2d thread%s, %s: %.3f s for %.3g cells, %.3f us per cell (%.2f s for the grid)\n",
                        threads, threads == 1 ? " " : "s", k.name, seconds, n, 1e6 * seconds / n, seconds / n * cells);
            if (threads == 1 && k.eps == &vacuum)
                peer_row("fdtd_core", std::string(name) + ", set-up, 1 thread", "tavrinel", seconds, "s");
        }
    }
}

// Only one kernel on one thread count, for profilers (empty: everything).
struct Only {
    std::string kernel;
    int threads = 1;
};

void run(const char* name, const fdfd::three::Grid3d& grid, const fdtd::Boundaries& b, int steps,
         const std::vector<double>& bandwidth, const Only& only) {
    if (only.kernel == "setup") {
        std::printf("%s:\n", name);
        setup(name, grid, b);
        return;
    }
    auto t = Clock::now();
    auto built = fdtd::Simulation::new_parallel(grid, [](double, double, double) { return 1.0; }, b, 0.9);
    if (!built) {
        std::printf("%s: %s\n", name, built.error().to_text().c_str());
        return;
    }
    fdtd::Simulation sim = std::move(*built);
    sim.sources.push_back(fdtd::Source{fdtd::Waveform(fdtd::Gaussian{1.0, 1.0, 4.0}),
                                       {grid.nx / 2, grid.ny / 2, grid.nz / 2},
                                       fdtd::Field::E,
                                       fdfd::three::Axis::Z});
    const double bytes = bytes_per_update(sim);
    const double lists = static_cast<double>(sim.bytes());
    std::printf("%s: %zu cells, %zu slabs, built (vacuum) in %.2f s, %.0f bytes per cell update, lists %.0f MB = "
                "%.1f x the last-level cache%s\n",
                name, sim.cells(), sim.slabs.size(), since(t), bytes, lists / 1e6,
                lists / static_cast<double>(last_level_cache()),
                lists < 4.0 * static_cast<double>(last_level_cache()) ? " (partly cached: the bound may be passed)" : "");
    if (only.kernel.empty()) setup(name, grid, b);
    const double cells = static_cast<double>(sim.cells());
    const auto counts = only.kernel.empty() ? thread_counts() : std::vector<int>{only.threads};
    struct Kernel {
        const char* name;
        fdtd::KernelChoice choice;
        std::size_t batch;
    };
    const Kernel kernels[] = {{"rows", fdtd::KernelRows{}, 1}, {"tiled step", fdtd::KernelAuto{}, 1},
                              {"tiled x4", fdtd::KernelAuto{}, 4}};
    double best_one_thread = 0;
    for (const Kernel& k : kernels) {
        if (!only.kernel.empty() && !std::string_view(k.name).ends_with(only.kernel)) continue;
        sim.kernel = k.choice;
        auto plan = sim.tile_plan();
        if (k.batch > 1 || std::holds_alternative<fdtd::KernelAuto>(k.choice)) {
            if (!plan) {
                std::printf("  %s: no tiled plan for this grid\n", k.name);
                continue;
            }
            if (k.batch == 1) sim.kernel = fdtd::KernelTiled{plan->tile_rows, plan->staggered};
            plan->depth = k.batch;
        }
        for (std::size_t i = 0; i < counts.size(); ++i) {
            oneapi::tbb::task_arena arena(counts[i]);
            double best = 1e30;
            const int batches = steps / static_cast<int>(k.batch);
            arena.execute([&] {
                const auto advance = [&] {
                    if (k.batch == 1) sim.step();
                    else (void)sim.step_tiled(*plan, k.batch);
                };
                for (int w = 0; w < 3; ++w) advance();
                const int repeats = counts[i] == 1 ? 1 : 2;
                for (int r = 0; r < repeats; ++r) {
                    const auto t0 = Clock::now();
                    for (int s = 0; s < batches; ++s) advance();
                    best = std::min(best, since(t0));
                }
            });
            const double rate = cells * batches * static_cast<double>(k.batch) / best;
            const double bound = i < bandwidth.size() ? bandwidth[i] * 1e9 / bytes : std::nan("");
            std::printf("  %-10s %2d threads: %8.3f s  %8.1f M cell updates/s  (%.0f%% of the bound %.1f M/s, %.1f GB/s)\n",
                        k.name, counts[i], best, rate / 1e6, 100 * rate / bound, bound / 1e6, rate * bytes / 1e9);
            if (counts[i] == 1) best_one_thread = std::max(best_one_thread, rate);
        }
    }
    // Beside the peer: the fastest way of stepping on one thread (jobs take
    // tiled batches where the grid allows them).
    if (best_one_thread > 0 && only.kernel.empty()) peer_row("fdtd_core", std::string(name) + ", 1 thread", "tavrinel", best_one_thread, "cell updates/s");
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int steps = argc > 1 ? std::atoi(argv[1]) : 500;
    const std::string only = argc > 2 ? argv[2] : "";
    const Only kernel{argc > 3 ? argv[3] : "", argc > 4 ? std::max(std::atoi(argv[4]), 1) : 1};
    std::vector<double> bandwidth;
    const bool setups = kernel.kernel == "setup";
    for (int t : kernel.kernel.empty() ? thread_counts() : std::vector<int>{}) {
        bandwidth.push_back(triad(t));
        std::printf("triad, %2d threads: %.1f GB/s (arrays of %.0f MB, last-level cache %.0f MB)\n", t,
                    bandwidth.back(), 3.0 * static_cast<double>(std::max(std::size_t{1} << 25, 4 * last_level_cache() / 24)) * 8 / 1e6,
                    static_cast<double>(last_level_cache()) / 1e6);
    }
    fdtd::Boundaries b2;
    b2.x = fdtd::Absorbing{10, 10};
    b2.y = fdtd::Absorbing{10, 10};
    b2.z = fdtd::Periodic{0};
    if (only.empty() || only == "2d")
        run("2-D 2000 x 2000 TM (Ez), CPML", fdfd::three::Grid3d{2000, 2000, 1, 0.05, 0.05, 0.05, 0, 0, 0}, b2, steps,
            bandwidth, kernel);
    fdtd::Boundaries b3;
    b3.x = b3.y = b3.z = fdtd::Absorbing{10, 10};
    if (only.empty() || only == "3d")
        run("3-D 200 x 200 x 200, CPML", fdfd::three::Grid3d{200, 200, 200, 0.05, 0.05, 0.05, 0, 0, 0}, b3, steps,
            bandwidth, kernel);
    if (!kernel.kernel.empty() && !setups) return 0;
    const auto script = std::filesystem::path(TAV_BENCH_DIR) / "fdtd_core_meep.py";
    if (std::system("/usr/bin/python3 -c 'import meep' >/dev/null 2>&1") == 0) {
        // One thread, pinned to the last CPU when taskset is there.
        const int cpu = static_cast<int>(std::thread::hardware_concurrency()) - 1;
        const bool pin = std::system("command -v taskset >/dev/null 2>&1") == 0;
        const std::string cmd = std::string("OMP_NUM_THREADS=1 ") +
                                (pin ? "taskset -c " + std::to_string(std::max(cpu, 0)) + " " : std::string()) +
                                "/usr/bin/python3 " + script.string() + " " + std::to_string(steps) + " " + (only.empty() ? "both" : only) +
                                (setups ? " setup" : "");
        std::fflush(stdout);
        if (std::system(cmd.c_str()) != 0) std::printf("the meep script failed\n");
    } else {
        std::printf("meep is not importable by /usr/bin/python3: no peer figures\n");
    }
    return 0;
}
