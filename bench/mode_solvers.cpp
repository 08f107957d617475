// Mode-solver benchmark on a silicon strip, 500 nm × 220 nm (n 3.476), in
// silica (n 1.444) at λ = 1.55 µm, on a 3 × 2 µm window with uniform grids
// of 20, 10 and 5 nm:
//   * assembling the operator;
//   * the two and the four modes nearest the highest index (Krylov-Schur);
//   * every mode above n = 1.5 by the contour search, against Krylov-Schur
//     at several shifts covering the same range;
//   * the parts of a nearest-mode solve (the LU, the iteration) and of a
//     contour node (the own complex LU on a nested-dissection or a
//     minimum-degree order: its entries, factorization and solves);
//   * the Krylov-Schur iteration for 2 and 4 modes beside ARPACK's
//     shift-invert mode on the same shifted operator (one LU made before
//     either runs) and Krylov sizes: shifted solves and restarts of each,
//     and for Krylov-Schur the time of its solves made alone.
// Run with one BLAS thread (OPENBLAS_NUM_THREADS=1) to compare with peers.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <map>
#include <numbers>

#include "arpack.hpp"
#include "eigen/contour/shifts.hpp"
#include "eigen/krylov_schur.hpp"
#include "mode/vector/memory.hpp"
#include "mode/vector/modes.hpp"
#include "pool/pool.hpp"
#include "strip_section.hpp"

namespace {

using C = std::complex<double>;
using namespace mode::vector;

constexpr double kLambda = 1.55;

const CrossSection& strip(int nm) {
    static std::map<int, CrossSection> cache;
    auto it = cache.find(nm);
    if (it != cache.end()) return it->second;
    return cache.emplace(nm, strip_section(nm)).first->second;
}

void BM_Assemble(benchmark::State& state) {
    const CrossSection& s = strip(static_cast<int>(state.range(0)));
    const double k0 = 2 * std::numbers::pi / kLambda;
    std::size_t n = 0;
    for (auto _ : state) {
        auto a = assemble(s, k0 * k0);
        n = a->size();
        benchmark::DoNotOptimize(a->data());
    }
    state.counters["triplets"] = static_cast<double>(n);
    state.counters["unknowns"] = static_cast<double>(s.unknowns());
}
BENCHMARK(BM_Assemble)->Arg(20)->Arg(10)->Arg(5)->Unit(benchmark::kMillisecond);

// The `count` modes nearest the highest index, the whole call: their
// indices, the unknowns and the solver's memory estimate (to set beside the
// process's peak).
void nearest_modes(benchmark::State& state, std::size_t count) {
    const CrossSection& s = strip(static_cast<int>(state.range(0)));
    std::vector<C> n;
    for (auto _ : state) {
        auto m = modes_until(s, count, std::nullopt, [] { return false; }, kLambda);
        if (!m) {
            state.SkipWithError(m.stopped() ? "stopped" : m.error().to_text().c_str());
            return;
        }
        n.clear();
        for (const auto& v : *m) n.push_back(v.effective_index());
    }
    state.counters["unknowns"] = static_cast<double>(s.unknowns());
    state.counters["estimate_MB"] =
        solve_memory(s.nx() * s.ny(), s.unknowns(), count, real_operator(s), pool::threads()).peak / 1e6;
    for (std::size_t k = 0; k < n.size(); ++k) state.counters["n" + std::to_string(k)] = n[k].real();
}

void BM_TwoModes(benchmark::State& state) { nearest_modes(state, 2); }
BENCHMARK(BM_TwoModes)->Arg(20)->Arg(10)->Arg(5)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.1)->Repetitions(3)
    ->ReportAggregatesOnly(false);

void BM_FourModes(benchmark::State& state) { nearest_modes(state, 4); }
BENCHMARK(BM_FourModes)->Arg(20)->Arg(10)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.1)->Repetitions(3)
    ->ReportAggregatesOnly(false);

void BM_AllAbove(benchmark::State& state) {
    const CrossSection& s = strip(static_cast<int>(state.range(0)));
    std::size_t found = 0, passes = 0;
    for (auto _ : state) {
        auto m = modes_above_until(s, ContourOptions{}, [] { return false; }, kLambda, 1.5);
        if (!m) {
            state.SkipWithError(m.stopped() ? "stopped" : m.error().to_text().c_str());
            return;
        }
        found = m->modes.size();
        passes = m->passes;
        for (std::size_t k = 0; k < found; ++k)
            state.counters["n" + std::to_string(k)] = m->modes[k].effective_index().real();
    }
    state.counters["found"] = static_cast<double>(found);
    state.counters["passes"] = static_cast<double>(passes);
    state.counters["estimate_MB"] =
        solve_memory(s.nx() * s.ny(), s.unknowns(), std::nullopt, real_operator(s), pool::threads()).peak / 1e6;
}
BENCHMARK(BM_AllAbove)->Arg(20)->Arg(10)->Arg(5)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same modes by nearest-mode solves at shifts spread over 1.5 … 3.476,
// four modes each.
void BM_ShiftSweep(benchmark::State& state) {
    const CrossSection& s = strip(static_cast<int>(state.range(0)));
    const int shifts = static_cast<int>(state.range(1));
    std::vector<double> found;
    for (auto _ : state) {
        found.clear();
        for (int k = 0; k < shifts; ++k) {
            const double near = 1.5 + (3.476 - 1.5) * (k + 0.5) / shifts;
            auto m = modes_until(s, 4, near, [] { return false; }, kLambda);
            if (!m) {
                state.SkipWithError(m.stopped() ? "stopped" : m.error().to_text().c_str());
                return;
            }
            for (const auto& v : *m) {
                const double n = v.effective_index().real();
                bool seen = n <= 1.5;
                for (double f : found) seen = seen || std::fabs(f - n) < 1e-7;
                if (!seen) found.push_back(n);
            }
        }
    }
    state.counters["found_above"] = static_cast<double>(found.size());
}
BENCHMARK(BM_ShiftSweep)->Args({20, 3})->Args({10, 3})->Unit(benchmark::kMillisecond)->Iterations(1);

// The parts of one nearest-mode solve: the sparse LU of A − σI alone, and
// the whole Krylov-Schur call with its count of shifted solves.
void BM_Parts(benchmark::State& state) {
    const CrossSection& s = strip(static_cast<int>(state.range(0)));
    const double k0 = 2 * std::numbers::pi / kLambda;
    const auto a = *assemble(s, k0 * k0);
    const C sigma(k0 * k0 * highest_index(s) * highest_index(s), 0);
    const std::size_t n = s.unknowns();
    if (state.range(1) == 0) {
        for (auto _ : state) benchmark::DoNotOptimize(eigen::Shifted::make(n, a, sigma).done());
    } else if (state.range(1) >= 2) {
        // The own multifrontal solver, complex, as the contour search's nodes
        // use it: analysis, factorization and 40 solves, on a nested-dissection
        // order from the node positions (2) or on a minimum-degree order (3).
        const auto list = unknowns(s);
        std::vector<eigen::contour::Point> pos;
        for (const auto& u : list) pos.push_back({s.x()[u.node / s.ny()], s.y()[u.node % s.ny()], 0.0});
        eigen::contour::Problem p{a, n, std::nullopt, pos};
        if (state.range(1) == 3) p.positions = std::nullopt;
        for (auto _ : state) {
            eigen::contour::Shifts shifts(p, *eigen::contour::Operators::make(p));
            auto an = shifts.analysis(sigma);
            shifts.set_analysis(*an);
            auto f = shifts.factor(sigma);
            std::vector<C> x(n, C(1, 0));
            for (int k = 0; k < 40; ++k) x = f->solve(x);
            benchmark::DoNotOptimize(x.data());
            state.counters["entries"] = static_cast<double>((*an)->entries);
        }
    } else {
        std::size_t solves = 0, restarts = 0;
        for (auto _ : state) {
            auto f = eigen::krylov_schur(n, a, 2, std::nullopt, sigma, 1e-9, [] { return false; });
            solves = f->record.solves;
            restarts = f->record.restarts;
        }
        state.counters["solves"] = static_cast<double>(solves);
        state.counters["restarts"] = static_cast<double>(restarts);
    }
}
BENCHMARK(BM_Parts)
    ->ArgsProduct({{20, 10}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The shifted operator of the strip at the highest index, made once per grid.
const eigen::Shifted& strip_shifted(int nm) {
    static std::map<int, eigen::Shifted> cache;
    auto it = cache.find(nm);
    if (it != cache.end()) return it->second;
    const CrossSection& s = strip(nm);
    const double k0 = 2 * std::numbers::pi / kLambda;
    const C sigma(k0 * k0 * highest_index(s) * highest_index(s), 0);
    return cache.emplace(nm, *eigen::Shifted::make(s.unknowns(), *assemble(s, k0 * k0), sigma)).first->second;
}

// The wall time (ms) of `count` real shifted solves, each on the normalized
// result of the one before, as the Krylov iteration chains them.
double solves_alone(const eigen::Shifted& shifted, std::size_t count) {
    const std::size_t n = shifted.n();
    std::vector<double> x(n), y(n);
    for (std::size_t t = 0; t < n; ++t) x[t] = 1 + 0.5 * std::sin(0.7 * static_cast<double>(t));
    eigen::detail::Workspace work;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < count; ++k) {
        shifted.solve_into(x.data(), y.data(), work);
        double s = 0;
        for (double v : y) s += v * v;
        const double r = 1 / std::sqrt(s);
        for (std::size_t t = 0; t < n; ++t) x[t] = y[t] * r;
    }
    benchmark::DoNotOptimize(x.data());
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Krylov-Schur (solver 0) or ARPACK (solver 1) for k modes on the strip's
// shifted operator with a Krylov space of the given size (0: the solver's
// default, 40 and 20 for these k), tolerance 1e-9: the iteration alone, its
// shifted solves and restarts.
void BM_Restarts(benchmark::State& state) {
    const int nm = static_cast<int>(state.range(0));
    const auto k = static_cast<std::size_t>(state.range(1));
    const std::optional<std::size_t> krylov =
        state.range(2) == 0 ? std::nullopt : std::optional<std::size_t>(static_cast<std::size_t>(state.range(2)));
    const eigen::Shifted& shifted = strip_shifted(nm);
    std::size_t solves = 0, restarts = 0, size = 0;
    if (state.range(3) == 0) {
        size = eigen::krylov_size(shifted.n(), k, krylov);
        for (auto _ : state) {
            auto f = eigen::krylov_schur(shifted, k, krylov, 1e-9, [] { return false; });
            if (!f) {
                state.SkipWithError(f.stopped() ? "stopped" : f.error().to_text().c_str());
                return;
            }
            solves = f->record.solves;
            restarts = f->record.restarts;
        }
        // The same number of shifted solves alone: the rest of the iteration
        // is orthogonalization, restarts and checks.
        state.counters["solves_alone_ms"] = solves_alone(shifted, solves);
    } else {
#ifdef TAV_HAVE_ARPACK
        size = krylov ? *krylov : arpack_ncv(k);
        for (auto _ : state) {
            const ArpackRun run = arpack_shift_invert(shifted, k, size, 1e-9);
            if (!run.failure.empty()) {
                state.SkipWithError(run.failure.c_str());
                return;
            }
            solves = run.ops;
            restarts = run.passes > 0 ? run.passes - 1 : 0;
        }
#else
        state.SkipWithError("built without ARPACK");
        return;
#endif
    }
    state.SetLabel(state.range(3) == 0 ? "krylov-schur" : "arpack");
    state.counters["krylov"] = static_cast<double>(size);
    state.counters["solves"] = static_cast<double>(solves);
    state.counters["restarts"] = static_cast<double>(restarts);
}
BENCHMARK(BM_Restarts)
    ->ArgsProduct({{20, 10}, {2, 4}, {0, 20, 40, 60, 80}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
