// Point lookups of a structure (1, 9 and 10^4 shapes in a layer) from one
// thread and from all threads, and a 2000 × 2000 top view.
#include <benchmark/benchmark.h>

#include <oneapi/tbb/task_arena.h>
#include <sys/resource.h>

#include <random>

#include "pool/pool.hpp"
#include "stack/stack.hpp"

namespace {

stack::Structure structure_with(std::size_t n) {
    stack::Structure s(stack::LayerStack::soi_220());
    std::mt19937 rng(42);
    // shapes spread over a square whose area grows with their number, so the
    // fill factor stays about the same
    const double half = 2.0 * std::sqrt(double(n));
    // The square's side is 4·sqrt(n), so each shape has 16 units of area: n = 1 gives ±2, n =
    // 10000 gives ±200.
    std::uniform_real_distribution<double> pos(-half, half), size(0.2, 1.0);
    for (std::size_t i = 0; i < n; ++i) {
        const geometry::Point c{pos(rng), pos(rng)};
        auto sh = i % 2 ? geometry::Shape::circle(size(rng) / 2, c) : geometry::Shape::rect(size(rng), size(rng), c);
        (void)s.draw("Si", sh);
    }
    (void)s.indexes();
    return s;
}

constexpr std::size_t kPoints = 1 << 20;

std::vector<geometry::Point> points_for(std::size_t n) {
    std::mt19937 rng(7);
    // The extra 1 exceeds the 0.5 a shape can reach past its centre along either axis, so the
    // points cover the shapes and some empty border.
    const double half = 2.0 * std::sqrt(double(n)) + 1;
    std::uniform_real_distribution<double> pos(-half, half);
    std::vector<geometry::Point> p(kPoints);
    for (auto& q : p) q = {pos(rng), pos(rng)};
    return p;
}

void lookups(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    const auto s = structure_with(n);
    const auto pts = points_for(n);
    // An argument of 0 selects the automatic size; 1 keeps the work on the calling thread.
    oneapi::tbb::task_arena arena(threads > 0 ? threads : oneapi::tbb::task_arena::automatic);
    // Bytes, not vector<bool>: packed bits would make chunks on different threads write the same
    // word.
    std::vector<unsigned char> hit(kPoints);
    for (auto _ : state) {
        arena.execute([&] {
            pool::for_chunks(kPoints, 4096, [&](std::size_t b, std::size_t e) {
                // Compares addresses, so a hit means the layer's own core object, not an equal
                // material.
                for (std::size_t i = b; i < e; ++i)
                    hit[i] = &s.material_at(pts[i].x, pts[i].y, 2.1) == &s.stack().layers()[1].core;
            });
        });
        benchmark::DoNotOptimize(hit.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPoints));
    state.counters["threads"] = double(arena.max_concurrency());
}
// Real time, because the main thread's CPU time would miss work done by the other threads.
BENCHMARK(lookups)
    ->ArgsProduct({{1, 9, 10000}, {1, 0}})
    ->ArgNames({"shapes", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void top_view_2000(benchmark::State& state) {
    const auto s = structure_with(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // 200 / 0.1 gives 2000 steps per side; with 10000 shapes the window covers the middle
        // quarter of the ±200 square.
        auto r = s.top_view("Si", -100, 100, -100, 100, 0.1, 1.55);
        benchmark::DoNotOptimize(r->values.data());
    }
    // The peak covers the whole process, including benchmarks run earlier; Linux reports it in
    // KiB.
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    state.counters["peak_rss_MB"] = double(u.ru_maxrss) / 1024.0;
}
BENCHMARK(top_view_2000)->Arg(10000)->ArgName("shapes")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
