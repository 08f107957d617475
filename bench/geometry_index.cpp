// Point queries against many circles: through the spatial index and by a
// plain linear scan, on one thread and on all threads of the pool.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>

#include "geometry/index.hpp"
#include "geometry/shape.hpp"
#include "pool/pool.hpp"

namespace {

// Times point-in-circle tests on one fixed scene that the benchmarks share and only read. The
// three query benchmarks go through run, which takes the test as a callable, so tree and scan
// differ only in that callable and in nothing else that is timed. BM_IndexBuild times building the
// tree alone.
constexpr std::size_t shape_count = 10'000;
constexpr std::size_t query_count = 1'000'000;

struct Scene {
    std::vector<geometry::Shape> shapes;
    std::vector<geometry::Point> queries;       // random order
    std::vector<geometry::Point> grid_queries;  // a 1000 × 1000 grid, row by row
    geometry::index::Index index;
};

// Built once, on the first call; run and BM_IndexBuild call it before their timed loops, so its
// cost is never measured. The fixed seed keeps the scene the same from run to run.
const Scene& scene() {
    static const Scene s = [] {
        Scene s;
        std::mt19937_64 rng(2024);
        std::uniform_real_distribution<double> pos(0, 1000), rad(0.5, 5);
        s.shapes.reserve(shape_count);
        for (std::size_t i = 0; i < shape_count; ++i) {
            s.shapes.push_back(geometry::Shape::circle(rad(rng), {pos(rng), pos(rng)}));
        }
        s.queries.reserve(query_count);
        for (std::size_t i = 0; i < query_count; ++i) s.queries.push_back({pos(rng), pos(rng)});
        s.grid_queries.reserve(query_count);
        for (int j = 0; j < 1000; ++j) {
            for (int i = 0; i < 1000; ++i) s.grid_queries.push_back({i + 0.5, j + 0.5});
        }
        s.index = geometry::index::Index::of(s.shapes);
        return s;
    }();
    return s;
}

template <class Query>
void run(benchmark::State& state, Query&& query, bool grid = false) {
    const Scene& s = scene();
    const std::vector<geometry::Point>& queries = grid ? s.grid_queries : s.queries;
    const int threads = static_cast<int>(state.range(0));
    oneapi::tbb::task_arena arena(threads);
    // One byte per query, because chunks write neighbouring entries in parallel; the packed bits
    // of vector<bool> would race.
    std::vector<std::uint8_t> hit(queries.size());
    for (auto _ : state) {
        arena.execute([&] {
            pool::for_chunks(queries.size(), 4096, [&](std::size_t b, std::size_t e) {
                for (std::size_t i = b; i < e; ++i) hit[i] = query(s, queries[i]) ? 1 : 0;
            });
        });
        benchmark::DoNotOptimize(hit.data());
        benchmark::ClobberMemory();
    }
    // Counted outside the timed loop, from the last pass. The mean circle area is about 29, so
    // 10,000 circles on 1000 × 1000 should cover roughly a quarter of the points.
    std::size_t hits = 0;
    for (std::uint8_t h : hit) hits += h;
    state.counters["hit_fraction"] = static_cast<double>(hits) / static_cast<double>(hit.size());
    state.counters["queries_per_s"] =
        benchmark::Counter(static_cast<double>(queries.size()), benchmark::Counter::kIsIterationInvariantRate);
}

// The search box shrinks to the point p itself; ids are positions in shapes, so that vector must
// keep its order after the index is built.
bool index_query(const Scene& s, geometry::Point p) {
    return s.index.visit(p, p, [&](std::uint32_t id) { return s.shapes[id].contains(p.x, p.y); });
}

void BM_IndexQuery(benchmark::State& state) { run(state, index_query); }

// Sampling order of a permittivity grid: neighbouring queries walk the same
// branches of the tree.
void BM_IndexQueryGrid(benchmark::State& state) { run(state, index_query, true); }

// Stops at the first hit, but a miss tests all 10,000 circles.
void BM_LinearScan(benchmark::State& state) {
    run(state, [](const Scene& s, geometry::Point p) {
        for (const geometry::Shape& shape : s.shapes) {
            if (shape.contains(p.x, p.y)) return true;
        }
        return false;
    });
}

void BM_IndexBuild(benchmark::State& state) {
    const Scene& s = scene();
    for (auto _ : state) benchmark::DoNotOptimize(geometry::index::Index::of(s.shapes));
}

// On a single hardware thread the second argument would repeat the first, so it is left out.
void thread_counts(benchmark::internal::Benchmark* b) {
    b->Arg(1);
    const int all = oneapi::tbb::info::default_concurrency();
    if (all > 1) b->Arg(all);
}

}  // namespace

BENCHMARK(BM_IndexQuery)->Apply(thread_counts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IndexQueryGrid)->Apply(thread_counts)->Unit(benchmark::kMillisecond)->UseRealTime();
// Two fixed passes, since one may need up to 10^10 circle tests.
BENCHMARK(BM_LinearScan)->Apply(thread_counts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_IndexBuild)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
