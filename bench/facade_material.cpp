// The facade's material functions: one wavelength (the cost of choosing the
// material, which builds the catalogue) and 10^6 wavelengths (evaluation).
#include <benchmark/benchmark.h>

#include <vector>

#include "facade/material.hpp"
#include "material/catalogue/catalogue.hpp"

namespace {

// Times the catalogue lookup alone, then the facade's index functions for the same material, so
// the lookup can be set against a one-wavelength call. Wavelength vectors are filled before the
// timing loops, which keeps their allocation out of the figures.
void BM_CatalogueLookup(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(material::catalogue::entry("sio2"));
}
BENCHMARK(BM_CatalogueLookup);

void BM_RefractiveIndexOne(benchmark::State& state) {
    const std::vector<double> w = {1.55};
    for (auto _ : state) benchmark::DoNotOptimize(facade::refractive_index("sio2", w, {}));
}
BENCHMARK(BM_RefractiveIndexOne);

std::vector<double> many(std::size_t n) {
    std::vector<double> w(n);
    // The quotient stays below 1, so values run from 0.5 up to but excluding 1.7: for n =
    // 1,000,000, index 500,000 gives 1.1.
    for (std::size_t i = 0; i < n; ++i) w[i] = 0.5 + 1.2 * static_cast<double>(i) / static_cast<double>(n);
    return w;
}

void BM_RefractiveIndexMillion(benchmark::State& state) {
    const std::vector<double> w = many(1'000'000);
    for (auto _ : state) benchmark::DoNotOptimize(facade::refractive_index("sio2", w, {}));
    state.SetItemsProcessed(state.iterations() * static_cast<long>(w.size()));
}
// Wall-clock time is used because the default, the calling thread's CPU time, would miss work done
// on other threads.
BENCHMARK(BM_RefractiveIndexMillion)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GroupIndexMillion(benchmark::State& state) {
    const std::vector<double> w = many(1'000'000);
    for (auto _ : state) benchmark::DoNotOptimize(facade::group_index("sio2", w, {}));
    state.SetItemsProcessed(state.iterations() * static_cast<long>(w.size()));
}
BENCHMARK(BM_GroupIndexMillion)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
