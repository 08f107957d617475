// Index evaluation throughput: the inner loop of every structure, mode and
// FDFD solve. Each benchmark evaluates 10^6 wavelengths spread over the
// model's band, on one core ("per core") and on the whole pool.
#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "material/catalogue/catalogue.hpp"
#include "material/catalogue/models.hpp"
#include "material/material.hpp"
#include "pool/pool.hpp"

namespace {

// Evaluations in one benchmark iteration. It sizes the input and output arrays and scales the item
// count, so the reported rates follow if it is changed.
constexpr std::size_t kCount = 1'000'000;

// Samples the midpoints of kCount equal cells, so neither band edge is evaluated: a band of 1 to 2
// um gives 1.0000005 first and 1.9999995 last.
std::vector<double> wavelengths(const material::Material& m) {
    std::vector<double> w(kCount);
    const double lo = m.shortest_um(), hi = m.longest_um();
    for (std::size_t i = 0; i < kCount; ++i) w[i] = lo + (hi - lo) * (static_cast<double>(i) + 0.5) / kCount;
    return w;
}

// Plain functions, because the benchmarks take their material maker as a function-pointer template
// argument.
material::Material sellmeier() { return material::silica(); }
material::Material spline() { return material::silicon(); }
material::Material temperature_dependent() { return *material::catalogue::models::jundt(350.0); }
material::Material energy_model() { return *material::catalogue::models::skauli(320.0); }

// Material, wavelengths and output buffer are made before the timed loop, so only evaluation is
// measured. Slope is resolved at compile time and adds no branch per wavelength.
template <material::Material (*Make)(), bool Slope>
void one_core(benchmark::State& state) {
    const auto m = Make();
    const auto w = wavelengths(m);
    std::vector<double> out(kCount);
    for (auto _ : state) {
        const auto& model = m.model();
        for (std::size_t i = 0; i < kCount; ++i) {
            // The group index is n − λ·dn/dλ, so the wavelength is needed again after index and
            // slope are known.
            if constexpr (Slope)
                out[i] = model.index_and_slope(w[i]).group_index(w[i]);
            else
                out[i] = model.index(w[i]).n;
        }
        // Nothing reads the results, so the escaped pointer and the memory clobber together keep
        // the compiler from dropping the writes.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Turns the time into evaluations per second: 10 ms per iteration reads as 100 M/s.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
}

template <material::Material (*Make)(), bool Slope>
void all_cores(benchmark::State& state) {
    const auto m = Make();
    const auto w = wavelengths(m);
    std::vector<double> out(kCount);
    for (auto _ : state) {
        const auto& model = m.model();
        // Each call writes only out[b] to out[e - 1] and shares just read-only data, so the chunks
        // need no locking.
        pool::for_chunks(kCount, 16384, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) {
                if constexpr (Slope)
                    out[i] = model.index_and_slope(w[i]).group_index(w[i]);
                else
                    out[i] = model.index(w[i]).n;
            }
        });
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
    // Dividing the all_cores rate by the one_core rate and by this count gives the parallel
    // efficiency.
    state.counters["threads"] = static_cast<double>(pool::threads());
}

// The facade rebuilds the whole catalogue on every lookup.
void catalogue_build(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(material::catalogue::entries::all());
}

}  // namespace

BENCHMARK(catalogue_build)->Name("catalogue/entries_all")->Unit(benchmark::kMicrosecond);
// Filters match anywhere in a name, so "index/" also selects the group_index runs; "^index/" does
// not.
BENCHMARK(one_core<sellmeier, false>)->Name("index/sellmeier/one_core")->Unit(benchmark::kMillisecond);
BENCHMARK(one_core<spline, false>)->Name("index/spline_table/one_core")->Unit(benchmark::kMillisecond);
BENCHMARK(one_core<temperature_dependent, false>)->Name("index/temperature_formula/one_core")->Unit(benchmark::kMillisecond);
BENCHMARK(one_core<energy_model, false>)->Name("index/step_absorption/one_core")->Unit(benchmark::kMillisecond);
BENCHMARK(one_core<sellmeier, true>)->Name("group_index/sellmeier/one_core")->Unit(benchmark::kMillisecond);
BENCHMARK(one_core<spline, true>)->Name("group_index/spline_table/one_core")->Unit(benchmark::kMillisecond);
BENCHMARK(one_core<temperature_dependent, true>)->Name("group_index/temperature_formula/one_core")->Unit(benchmark::kMillisecond);
// Wall time is used because the default CPU time covers the main thread only and would miss the
// work of pool threads.
BENCHMARK(all_cores<sellmeier, false>)->Name("index/sellmeier/all_cores")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(all_cores<spline, false>)->Name("index/spline_table/all_cores")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(all_cores<temperature_dependent, false>)->Name("index/temperature_formula/all_cores")->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
