// A layer's top view on a 2000 × 2000 grid: one rectangle, one polygon of
// 10⁵ vertices (a guide whose two sides ripple), and a layout of 2500
// polygons of 40 vertices each (10⁵ vertices in all); and the check of a
// 10⁵-vertex outline as a job draws it (the self-crossing test included).
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "geometry/polygon.hpp"
#include "geometry/shape.hpp"
#include "job/scene.hpp"
#include "job/task.hpp"
#include "stack/stack.hpp"

namespace {

constexpr double half = 10;           // the window is [-10, 10]² µm
constexpr double step = 2 * half / 2000;
constexpr std::size_t vertices = 100'000;

// A guide along x whose sides ripple: n/2 points on each side.
std::vector<geometry::Point> rippled(std::size_t n) {
    std::vector<geometry::Point> v;
    const std::size_t side = n / 2;
    for (std::size_t i = 0; i < side; ++i) {
        const double x = -half + 2 * half * static_cast<double>(i) / static_cast<double>(side - 1);
        v.push_back({x, -2 - 0.3 * std::sin(7 * x)});
    }
    for (std::size_t i = 0; i < side; ++i) {
        const double x = half - 2 * half * static_cast<double>(i) / static_cast<double>(side - 1);
        v.push_back({x, 2 + 0.3 * std::cos(5 * x)});
    }
    return v;
}

// A 50 × 50 array of 0.3 µm squares where `dots` puts its 40-gons: the
// cost of finding the shapes, without their vertices.
std::vector<geometry::Shape> squares() {
    std::vector<geometry::Shape> out;
    for (int j = 0; j < 50; ++j)
        for (int i = 0; i < 50; ++i)
            out.push_back(geometry::Shape::rect(0.3, 0.3, {-half + 0.4 * (i + 0.5), -half + 0.4 * (j + 0.5)}));
    return out;
}

// A 50 × 50 array of 40-gons (radius 0.15 µm) over the window.
std::vector<geometry::Shape> dots() {
    std::vector<geometry::Shape> out;
    for (int j = 0; j < 50; ++j)
        for (int i = 0; i < 50; ++i) {
            const double cx = -half + 0.4 * (i + 0.5), cy = -half + 0.4 * (j + 0.5);
            std::vector<geometry::Point> v;
            for (int k = 0; k < 40; ++k) {
                const double t = 2 * std::numbers::pi * k / 40;
                v.push_back({cx + 0.15 * std::cos(t), cy + 0.15 * std::sin(t)});
            }
            out.emplace_back(geometry::Polygon::make(std::move(v))->with_edges());
        }
    return out;
}

stack::Structure layer_of(const std::vector<geometry::Shape>& shapes) {
    stack::Structure s(stack::LayerStack::soi_220());
    for (const geometry::Shape& shape : shapes) (void)s.draw("Si", shape);
    s.indexes();
    return s;
}

void sample(benchmark::State& state, const stack::Structure& s) {
    for (auto _ : state) {
        auto view = s.top_view("Si", -half, half, -half, half, step, 1.55);
        benchmark::DoNotOptimize(view->values.data());
    }
    state.counters["cells_per_s"] =
        benchmark::Counter(2000.0 * 2000.0, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_TopViewRectangle(benchmark::State& state) {
    static const stack::Structure s = layer_of({geometry::Shape::rect(2 * half, 4, {0, 0})});
    sample(state, s);
}

void BM_TopViewPolygon1e5(benchmark::State& state) {
    static const stack::Structure s = layer_of({geometry::Polygon::make(rippled(vertices))->with_edges()});
    sample(state, s);
}

void BM_TopViewSquares2500(benchmark::State& state) {
    static const stack::Structure s = layer_of(squares());
    sample(state, s);
}

void BM_TopViewLayout2500x40(benchmark::State& state) {
    static const stack::Structure s = layer_of(dots());
    sample(state, s);
}

// The job's check and drawing of one outline of 10⁵ points.
void BM_CheckOutline1e5(benchmark::State& state) {
    job::PolygonSpec spec{"Si", {}};
    for (const geometry::Point& p : rippled(vertices)) spec.points_um.push_back({p.x, p.y});
    for (auto _ : state) benchmark::DoNotOptimize(job::polygon_of(spec, 1));
}

}  // namespace

BENCHMARK(BM_TopViewRectangle)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TopViewPolygon1e5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TopViewSquares2500)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TopViewLayout2500x40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CheckOutline1e5)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
