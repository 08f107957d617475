// Three-dimensional Yee lattice benchmark:
//   * assembly of the frequency-domain operator for about 10^6 unknowns
//     (70 × 70 × 68 cells, PMLs on every axis), on one thread and on the
//     whole pool, in rows per second;
//   * the port modes of a 150 × 150 plane (a silicon strip in oxide, PMLs
//     across, 4 modes), with the process's peak resident memory.
// Run one benchmark per process to read its own peak memory:
//   build/bench/bench/bench_fdfd_lattice3d --benchmark_filter=PortModes
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "fdfd/three/lattice.hpp"
#include "fdfd/three/ports.hpp"
#include "pool/pool.hpp"

namespace {

using namespace fdfd::three;
using C = std::complex<double>;

double peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

struct Box {
    Grid3d grid{70, 70, 68, 0.04, 0.04, 0.04, -1.4, -1.4, -1.36};
    Lattice lattice = Lattice::make(grid, {{Pml{8, 8}, Pml{8, 8}, Pml{8, 8}}, 1e-8, 3, 0}, 6.283185307179586 / 1.55);
    std::vector<C> eps;
    Box() {
        eps.resize(grid.entries());
        for (std::size_t f = 0; f < eps.size(); ++f) {
            const auto [c, cell] = grid.at(f);
            const auto p = grid.e_position(c, cell);
            eps[f] = std::abs(p[0]) < 0.25 && std::abs(p[1]) < 0.11 ? C(12.08, 0) : C(2.085, 0);
        }
    }
};

const Box& box() {
    static const Box b;
    return b;
}

void run_assembly(benchmark::State& state) {
    const Box& b = box();
    std::size_t entries = 0;
    for (auto _ : state) {
        auto t = b.lattice.assemble_with(b.eps, 0.0);
        entries = t.size();
        benchmark::DoNotOptimize(t.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * b.grid.entries()));
    state.counters["rows"] = static_cast<double>(b.grid.entries());
    state.counters["triplets"] = static_cast<double>(entries);
    state.counters["peak_rss_MB"] = peak_rss_mb();
}

void BM_Assembly_OneThread(benchmark::State& state) {
    oneapi::tbb::task_arena(1).execute([&] { run_assembly(state); });
}
BENCHMARK(BM_Assembly_OneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.5);

void BM_Assembly_AllThreads(benchmark::State& state) {
    state.counters["threads"] = static_cast<double>(pool::threads());
    run_assembly(state);
}
BENCHMARK(BM_Assembly_AllThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.5);

// The FDTD job's set-up of a port: a slab eight cells thick, plane 3.
void BM_PortModes_150x150(benchmark::State& state) {
    const double h = 0.02;
    const Grid3d g{150, 150, 8, h, h, h, -1.5, -1.5, 0};
    const Boundaries3d bounds{{Pml{12, 12}, Pml{12, 12}, Pml{0, 0}}, 1e-8, 3, 0};
    auto eps = [](double x, double y, double) { return std::abs(x) < 0.25 && std::abs(y) < 0.11 ? 12.08 : 2.085; };
    auto solver = Solver3d::setup(g, eps, bounds, 1.55);
    if (!solver) {
        state.SkipWithError(solver.error().to_text().c_str());
        return;
    }
    double neff = 0;
    std::size_t found = 0;
    for (auto _ : state) {
        auto modes = solver->lattice.port_modes(solver->eps, Axis::Z, 3, {0, 150, 0, 150}, 4);
        if (!modes) {
            state.SkipWithError(modes.error().to_text().c_str());
            return;
        }
        found = modes->size();
        neff = found ? (*modes)[0].beta.real() / solver->lattice.k0 : 0;
    }
    state.counters["unknowns"] = 2.0 * 150 * 150;
    state.counters["modes"] = static_cast<double>(found);
    state.counters["neff0"] = neff;
    state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_PortModes_150x150)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
