// Monitors and harmonic inversion: the per-step cost of a plane DFT monitor
// with 41 and 401 frequencies against the bare step, of a whole-plane field
// map of one frequency on an 800 x 800 plane in tiled batches of 4, 8 and 16
// steps (the guide job's own figure is bench_job_fdtd's BM_GuideJob800,
// map:0 against map:1), and harmonic inversion of 4000
// samples of three damped modes with 1e-4 noise (accuracy, modes kept and
// time) on a narrow and a wide band, beside the `harminv` command on the same
// series and band when it is installed.
//
//   ./build/bench/bench/bench_fdtd_monitors            (Google Benchmark, then the comparison)
//   ./build/bench/bench/bench_fdtd_monitors --compare  (accuracy and harminv only)
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fdtd/harminv.hpp"
#include "fdtd/simulation.hpp"
#include "peer_row.hpp"

namespace {

using fdtd::harmonic::Complex;

struct Mode {
    Complex amplitude;
    double frequency;
    double decay;
};

const std::vector<Mode> modes = {
    {{1.0, 0.0}, 0.1512, 0.0012}, {{0.0, 0.7}, 0.1608, 0.0021}, {{0.5, -0.5}, 0.1755, 0.0008}};
constexpr double dt = 1.0, low = 0.14, high = 0.19;

std::vector<Complex> signal(std::size_t n, double noise) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> g(0, 1);
    std::vector<Complex> c(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) * dt;
        for (const Mode& m : modes)
            c[i] += m.amplitude * std::exp(Complex(-m.decay * t, -2 * std::numbers::pi * m.frequency * t));
        c[i] += Complex(noise * g(rng), noise * g(rng));
    }
    return c;
}

void BM_HarmonicInversion4000(benchmark::State& state) {
    const auto c = signal(4000, 1e-4);
    for (auto _ : state) {
        auto r = fdtd::harmonic::harmonic_inversion(c, dt, low, high);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_HarmonicInversion4000)->Unit(benchmark::kMillisecond);

fdtd::Simulation cube(std::size_t n) {
    fdtd::Boundaries b;
    b.x = fdtd::Absorbing{8, 8};
    b.y = fdtd::Absorbing{8, 8};
    b.z = fdtd::Absorbing{8, 8};
    // Vacuum everywhere: the box query answers every cell, nothing is sampled.
    const fdtd::Sampling vacuum{[](const std::array<double, 3>&, const std::array<double, 3>&) {
                                    return std::optional<double>(1.0);
                                },
                                [] { return false; }};
    auto s = fdtd::Simulation::new_parallel_until(fdfd::three::Grid3d{n, n, n, 0.05, 0.05, 0.05, 0, 0, 0},
                                                  [](double, double, double) { return 1.0; }, b, 0.99, vacuum);
    return std::move(*s);
}

// Per step: the bare step (range 1 = 0) and the step with a z-normal plane
// transform of the six components over the whole cross-section at 41 or 401
// frequencies (range 1), on the row kernel (range 0 = 0) or in batches of 8
// steps of the time-blocked kernel (range 0 = 1), whose monitors record from
// its captures. Compare items per second (steps).
void BM_StepWithPlaneDft(benchmark::State& state) {
    const std::size_t n = 96;
    fdtd::Simulation s = cube(n);
    s.kernel = fdtd::KernelRows{};
    const auto count = static_cast<std::size_t>(state.range(1));
    if (count > 0) {
        std::vector<units::Frequency> f;
        for (std::size_t k = 0; k < count; ++k)
            f.push_back(*units::Frequency::natural(0.5 + 1.0 * static_cast<double>(k) / static_cast<double>(count)));
        (void)s.add_dft({0, 0, n / 2}, {n - 1, n - 1, n / 2}, f);
    }
    const bool tiled = state.range(0) == 1;
    const fdtd::Blocking plan{8, 2, true};
    // An iteration is 32 steps, a whole cycle of the steps a transform
    // holds before it adds them to its sums (8 or 32): each iteration does
    // the same work. One cycle before the timing touches every buffer once.
    const auto cycle = [&] {
        for (std::size_t n = 0; n < fdtd::monitors::most_held_steps; n += tiled ? 8 : 1) {
            if (tiled)
                (void)s.step_tiled(plan, 8);
            else
                s.step();
        }
    };
    cycle();
    for (auto _ : state) cycle();
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(fdtd::monitors::most_held_steps));
}
BENCHMARK(BM_StepWithPlaneDft)
    ->ArgsProduct({{0, 1}, {0, 41, 401}})
    ->ArgNames({"tiled", "frequencies"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Per batch: a vacuum plane of range 2 x range 2 cells driven by an Ey
// dipole at its centre (the TE set steps), in tiled batches of range 1 steps
// (a job runs 4 to 8), bare (range 0 = 0) or with a whole-plane transform of
// Ex and Ey at one frequency (range 0 = 1), a field map's cost beside the
// stepping; the rate in cell-steps per second beside the steps per second.
void BM_StepWithPlaneMap2d(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(2));
    fdtd::Boundaries b;
    b.x = fdtd::Absorbing{10, 10};
    b.y = fdtd::Absorbing{10, 10};
    b.z = fdtd::Periodic{0};
    const fdtd::Sampling vacuum{[](const std::array<double, 3>&, const std::array<double, 3>&) {
                                    return std::optional<double>(1.0);
                                },
                                [] { return false; }};
    auto made = fdtd::Simulation::new_parallel_until(fdfd::three::Grid3d{n, n, 1, 0.02, 0.02, 0.02, 0, 0, 0},
                                                     [](double, double, double) { return 1.0; }, b, 0.99, vacuum);
    if (!made) return state.SkipWithError("simulation");
    fdtd::Simulation& s = *made;
    const auto f = *units::Frequency::natural(1 / 1.55);
    const double middle = 0.01 * static_cast<double>(n);   // µm: half the plane of 20 nm cells
    (void)s.add_dipole({fdtd::Field::E, fdfd::three::Axis::Y, {middle, middle, 0.0}, {1, 0},
                        fdtd::Waveform(fdtd::Gaussian{f.natural(), 0.1, 3.0})});
    if (state.range(0) == 1)
        (void)s.add_dft({0, 0, 0}, {n - 1, n - 1, 0}, {f},
                        {{fdtd::Field::E, fdfd::three::Axis::X}, {fdtd::Field::E, fdfd::three::Axis::Y}});
    const auto plan = s.tile_plan();
    if (!plan) return state.SkipWithError("no tile plan");
    fdtd::Blocking batch = *plan;
    const auto k = static_cast<std::size_t>(state.range(1));
    batch.depth = k;
    for (std::size_t i = 0; i < 160 / k; ++i) (void)s.step_tiled(batch, k);   // the field reaches the whole plane
    for (auto _ : state) (void)s.step_tiled(batch, k);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(k));
    state.counters["cell_steps_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations() * k * n * n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StepWithPlaneMap2d)->ArgsProduct({{0, 1}, {4, 8, 16}, {800, 400}})->ArgNames({"map", "batch", "n"})->Unit(benchmark::kMillisecond)->UseRealTime();

void report(const char* who, const char* band, const std::vector<std::array<double, 2>>& found, double ms) {
    std::printf("%-8s %-12s %9.2f ms  %3zu modes", who, band, ms, found.size());
    for (const Mode& m : modes) {
        double best_f = NAN, best_g = NAN;
        for (const auto& x : found)
            if (std::isnan(best_f) || std::abs(x[0] - m.frequency) < std::abs(best_f - m.frequency)) {
                best_f = x[0];
                best_g = x[1];
            }
        std::printf("  f err %.1e  decay rel err %.1e", std::abs(best_f - m.frequency) / m.frequency,
                    std::abs(best_g - m.decay) / m.decay);
    }
    std::printf("\n");
}

// Both engines on the same series and the same band, each keeping the modes
// its own filters accept. harminv prints six significant digits; its input
// is shifted down in frequency by `shift` (c_n·e^(+i·2π·shift·n)) so that its
// printed frequencies carry about nine, and the shift is added back.
int compare_band(const std::vector<Complex>& c, double lo, double hi, const char* band) {
    double best = 1e30;
    std::vector<std::array<double, 2>> ours;
    for (int rep = 0; rep < 5; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = fdtd::harmonic::harmonic_inversion(c, dt, lo, hi);
        if (!r) return 1;
        const auto kept = fdtd::harmonic::genuine(c, dt, lo, hi, *r, fdtd::harmonic::max_error);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, ms);
        ours.clear();
        for (const auto& x : kept) ours.push_back({x.frequency, x.decay});
    }
    report("ours", band, ours, best);
    peer_row("fdtd_monitors", std::string("harmonic inversion of 4000 samples, ") + band, "tavrinel", best / 1e3);
    const double shift = lo - 0.001;
    const std::string input = "tav_harminv_input.txt";
    {
        std::ofstream out(input);
        out.precision(17);
        for (std::size_t n = 0; n < c.size(); ++n) {
            const Complex z = c[n] * std::polar(1.0, 2 * std::numbers::pi * shift * static_cast<double>(n) * dt);
            out << z.real() << (z.imag() < 0 ? "" : "+") << z.imag() << "i\n";
        }
    }
    double hbest = 1e30;
    std::vector<std::array<double, 2>> theirs;
    for (int rep = 0; rep < 5; ++rep) {
        // harminv uses e^(−iωt): frequencies as given.
        const std::string cmd = "OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 harminv -t " + std::to_string(dt) + " " +
                                std::to_string(lo - shift) + "-" + std::to_string(hi - shift) + " < " + input +
                                " 2>/dev/null";
        const auto t0 = std::chrono::steady_clock::now();
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return 1;
        char line[512];
        theirs.clear();
        while (std::fgets(line, sizeof line, p)) {
            double f, g, q, a, ph, e;
            if (std::sscanf(line, "%lf, %lf, %lf, %lf, %lf, %lf", &f, &g, &q, &a, &ph, &e) == 6)
                theirs.push_back({f + shift, g});
        }
        const int rc = pclose(p);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (rc != 0) {
            std::printf("harminv not available\n");
            std::remove(input.c_str());
            return 0;
        }
        hbest = std::min(hbest, ms);
    }
    std::remove(input.c_str());
    report("harminv", band, theirs, hbest);
    peer_row("fdtd_monitors", std::string("harmonic inversion of 4000 samples, ") + band, "harminv (whole process)", hbest / 1e3);
    return 0;
}

int compare() {
    const auto c = signal(4000, 1e-4);
    if (compare_band(c, low, high, "narrow band") != 0) return 1;
    if (compare_band(c, 0.05, 0.45, "wide band") != 0) return 1;
    std::printf("(harminv's time is the whole process: start-up, parsing and its inversion; both on one thread;\n"
                " its six printed digits of the shifted frequency resolve f err down to about 3e-9; each engine's\n"
                " modes are those its own filters keep)\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--compare") == 0) return compare();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nharmonic inversion against harminv:\n");
    return compare();
}
