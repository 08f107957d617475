// The fdtd job against the engine's bare stepping: a 2-D job of 2000 x 2000
// cells and a 3-D job of 200 x 200 x 100 cells, each a dipole with a flux
// box and a resonance probe, stepped for a fixed time just past the pulse
// (its spectrum, 1.2 to 3.7 um, makes a pulse over by 6 um/c), on 2 threads and on
// every thread of the pool. Counters: the job's own figure (the last
// "fdtd_progress" event's cell_updates_per_second), the bare engine's rate
// on the same grid and permittivity, and their ratio (the job layer's
// overhead: monitors, frames, progress, spectra); a straight guide of 800 x 800
// cells with mode monitors, with and without a field map; and the wall time
// of the final spectra of 1000 wavelengths on the 2-D job; and that guide's
// set-up, and a 3-D guide's, phase by phase against the time of 100 of its
// steps.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <oneapi/tbb/task_arena.h>

#include "job/fdtd/items.hpp"
#include "job/fdtd/results.hpp"
#include "job/fdtd/run.hpp"
#include "json/read.hpp"
#include "run/job.hpp"
#include "run/run.hpp"
#include "run/stop.hpp"

namespace {

namespace fs = std::filesystem;

struct Scratch {
    fs::path dir = fs::temp_directory_path() / ("tav-bench-fdtd-" + std::to_string(::getpid()));
    Scratch() { fs::create_directories(dir); }
    ~Scratch() { fs::remove_all(dir); }
};

std::string job_text(bool three_d, double time_um, int points) {
    std::string s = "name = \"bench\"\n[task]\nkind = \"fdtd\"\nstack = \"soi_220\"\nwavelength_um = 1.55\nlayer = \"Si\"\n";
    if (three_d)
        s += "dimensions = 3\nx_um = [0, 10]\ny_um = [0, 10]\nz_um = [0, 5]\nstep_nm = 50\n";
    else
        s += "x_um = [0, 40]\ny_um = [0, 40]\nstep_nm = 20\n";
    s += "[task.spectrum]\nfrom_um = 1.2\nto_um = 3.7\npoints = " + std::to_string(points) + "\n";
    s += "[task.stop]\nuntil = \"time\"\ntime_um = " + std::to_string(time_um) + "\n";
    s += "[[task.rect]]\nlayer = \"Si\"\ncenter_um = [5, 5]\nsize_um = [20, 0.5]\n";
    s += three_d ? "[[task.source]]\ntype = \"dipole\"\nposition_um = [5, 5, 2.1]\ncomponent = \"Ey\"\n"
                 : "[[task.source]]\ntype = \"dipole\"\nposition_um = [20, 20]\ncomponent = \"Hz\"\n";
    s += three_d ? "[[task.monitor]]\ntype = \"flux_box\"\nx_um = [4, 6]\ny_um = [4, 6]\nz_um = [1.5, 2.8]\n"
                 : "[[task.monitor]]\ntype = \"flux_box\"\nx_um = [15, 25]\ny_um = [15, 25]\n";
    s += three_d ? "[[task.monitor]]\ntype = \"resonance\"\nposition_um = [5, 5, 2.1]\n"
                 : "[[task.monitor]]\ntype = \"resonance\"\nposition_um = [20, 20]\n";
    return s;
}

void BM_FdtdJob(benchmark::State& state) {
    const bool three_d = state.range(0) == 3;
    const int threads = state.range(1) == 0 ? oneapi::tbb::info::default_concurrency() : static_cast<int>(state.range(1));
    const double time_um = 6.0;
    auto job = run::Job::parse_as(job_text(three_d, time_um, 5), run::Format::Toml);
    if (!job) return state.SkipWithError("job");
    Scratch scratch;
    oneapi::tbb::task_arena arena(threads);
    double job_rate = 0, bare_rate = 0;
    for (auto _ : state) {
        arena.execute([&] {
            auto r = run::Run::create(scratch.dir, *job);
            if (!r) return;
            if (!job::fdtd::run(*job, *r, run::Stop::make())) return;
            auto events = run::replay(r->dir());
            if (!events) return;
            for (const auto& e : *events)
                if (*e.find("type")->if_string() == "fdtd_progress") job_rate = *e.find("cell_updates_per_second")->number();
            // The bare engine on the same grid and permittivity, same steps.
            auto setup = job::fdtd::Setup::make(*job);
            auto eps = job::fdtd::permittivity(*setup, 1.55);
            auto sim = fdtd::Simulation::new_parallel(setup->grid, *eps, setup->boundaries, setup->courant);
            const std::uint64_t steps = static_cast<std::uint64_t>(std::ceil(time_um / sim->dt));
            const auto t0 = std::chrono::steady_clock::now();
            for (std::uint64_t n = 0; n < steps; ++n) sim->step();
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            bare_rate = static_cast<double>(steps) * static_cast<double>(sim->cells()) / s;
        });
    }
    state.counters["threads"] = threads;
    state.counters["job_cell_updates_per_second"] = job_rate;
    state.counters["bare_cell_updates_per_second"] = bare_rate;
    state.counters["job_over_bare"] = bare_rate > 0 ? job_rate / bare_rate : 0;
}
BENCHMARK(BM_FdtdJob)->Args({2, 2})->Args({2, 0})->Args({3, 2})->Args({3, 0})->Unit(benchmark::kSecond)->Iterations(1);

// A straight guide of 800 x 800 cells (20 nm) with a mode source and a mode
// monitor of 11 wavelengths from 1.3 to 1.8 um (a pulse over by 18.2 um/c),
// run for 20 um/c, with (range 0 = 1) or without a field map of
// one wavelength, on every thread of the pool (range 1 = 0) or on that many:
// the job's stepping rate, the bare engine's on the same grid (`step`, and
// tiled batches of 4 steps as the job runs them, without and with the job's
// sources and monitors), and their ratios; the map's cost is the ratio of
// the two rows' job rates.
std::string guide_text(bool map, double time_um) {
    std::string s = "name = \"guide\"\n[task]\nkind = \"fdtd\"\nstack = \"soi_220\"\nwavelength_um = 1.55\n"
                    "layer = \"Si\"\nx_um = [0, 16]\ny_um = [-8, 8]\nstep_nm = 20\n";
    s += "[task.spectrum]\nfrom_um = 1.3\nto_um = 1.8\npoints = 11\n";
    s += "[task.stop]\nuntil = \"time\"\ntime_um = " + std::to_string(time_um) + "\n";
    s += "[[task.rect]]\nlayer = \"Si\"\ncenter_um = [8, 0]\nsize_um = [20, 0.5]\n";
    s += "[[task.source]]\ntype = \"mode\"\nnormal = \"x\"\nat_um = 2\ny_um = [-1, 1]\n";
    s += "[[task.monitor]]\ntype = \"mode\"\nname = \"out\"\nnormal = \"x\"\nat_um = 14\ny_um = [-1, 1]\n";
    if (map) s += "[[task.monitor]]\ntype = \"field\"\nwavelengths_um = [1.55]\n";
    return s;
}

// The 3-D analogue: a strip of 200 x 100 x 60 cells (40 nm) with a mode
// source and a mode monitor of 11 wavelengths.
std::string guide_3d_text(double time_um) {
    std::string s = "name = \"guide3d\"\n[task]\nkind = \"fdtd\"\ndimensions = 3\nstack = \"soi_220\"\n"
                    "wavelength_um = 1.55\nlayer = \"Si\"\nx_um = [0, 8]\ny_um = [-2, 2]\nz_um = [0.9, 3.3]\n"
                    "step_nm = 40\n";
    s += "[task.spectrum]\nfrom_um = 1.5\nto_um = 1.6\npoints = 11\n";
    s += "[task.stop]\nuntil = \"time\"\ntime_um = " + std::to_string(time_um) + "\n";
    s += "[[task.rect]]\nlayer = \"Si\"\ncenter_um = [4, 0]\nsize_um = [10, 0.5]\n";
    s += "[[task.source]]\ntype = \"mode\"\nnormal = \"x\"\nat_um = 1.5\ny_um = [-1, 1]\nz_um = [1.4, 2.8]\n";
    s += "[[task.monitor]]\ntype = \"mode\"\nname = \"out\"\nnormal = \"x\"\nat_um = 6.5\ny_um = [-1, 1]\n"
         "z_um = [1.4, 2.8]\n";
    return s;
}

void BM_GuideJob800(benchmark::State& state) {
    const bool map = state.range(0) == 1;
    const int threads = state.range(1) == 0 ? oneapi::tbb::info::default_concurrency() : static_cast<int>(state.range(1));
    const double time_um = 20.0;
    auto job = run::Job::parse_as(guide_text(map, time_um), run::Format::Toml);
    if (!job) return state.SkipWithError("job");
    Scratch scratch;
    oneapi::tbb::task_arena arena(threads);
    double job_rate = 0, bare_rate = 0, batches_rate = 0, items_rate = 0, wall = 0, stepping = 0;
    for (auto _ : state) {
        arena.execute([&] {
            auto r = run::Run::create(scratch.dir, *job);
            if (!r) return;
            const auto t0 = std::chrono::steady_clock::now();
            if (!job::fdtd::run(*job, *r, run::Stop::make())) return;
            wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            auto events = run::replay(r->dir());
            if (!events) return;
            for (const auto& e : *events)
                if (*e.find("type")->if_string() == "fdtd_progress") {
                    job_rate = *e.find("cell_updates_per_second")->number();
                    stepping = *e.find("steps_seconds")->number();
                }
            // Built as the job builds it (with the medium's box query).
            auto setup = job::fdtd::Setup::make(*job);
            if (!setup) return;
            auto medium = halt::unstopped(job::fdtd::medium_until(*setup, 1.55, {}));
            if (!medium) return;
            auto made = fdtd::Simulation::new_parallel_until(setup->grid, medium->at, setup->boundaries, setup->courant,
                                                             fdtd::Sampling{medium->uniform, [] { return false; }, medium->planar});
            if (!made) return;
            fdtd::Simulation& bare = *made;
            const std::uint64_t steps = static_cast<std::uint64_t>(std::ceil(time_um / bare.dt));
            fdtd::Simulation batched = bare;
            fdtd::Simulation items = bare;
            const auto t1 = std::chrono::steady_clock::now();
            for (std::uint64_t n = 0; n < steps; ++n) bare.step();
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
            bare_rate = static_cast<double>(steps) * static_cast<double>(bare.cells()) / s;
            // The job's own path: tiled batches of 4 steps, when the grid takes them.
            if (const auto plan = batched.tile_plan()) {
                fdtd::Blocking b = *plan;
                b.depth = 4;
                const auto t2 = std::chrono::steady_clock::now();
                for (std::uint64_t n = 0; n < steps; n += 4) (void)batched.step_tiled(b, 4);
                const double s2 = std::chrono::duration<double>(std::chrono::steady_clock::now() - t2).count();
                batches_rate = static_cast<double>(batched.steps) * static_cast<double>(batched.cells()) / s2;
                // The same batches with the job's sources and monitors: their
                // fields and records without the job's loop.
                auto added = job::fdtd::add_items(items, *setup, medium->at,
                                                  fdtd::Sampling{medium->uniform, [] { return false; }, medium->planar},
                                                  setup->waveform());
                if (!added) return;
                const auto t3 = std::chrono::steady_clock::now();
                for (std::uint64_t n = 0; n < steps; n += 4) (void)items.step_tiled(b, 4);
                const double s3 = std::chrono::duration<double>(std::chrono::steady_clock::now() - t3).count();
                items_rate = static_cast<double>(items.steps) * static_cast<double>(items.cells()) / s3;
            }
        });
    }
    state.counters["threads"] = threads;
    state.counters["job_cell_updates_per_second"] = job_rate;
    state.counters["bare_cell_updates_per_second"] = bare_rate;
    state.counters["bare_batches_cell_updates_per_second"] = batches_rate;
    state.counters["job_over_bare"] = bare_rate > 0 ? job_rate / bare_rate : 0;
    state.counters["job_over_bare_batches"] = batches_rate > 0 ? job_rate / batches_rate : 0;
    state.counters["items_batches_cell_updates_per_second"] = items_rate;
    state.counters["job_over_items_batches"] = items_rate > 0 ? job_rate / items_rate : 0;
    state.counters["job_seconds"] = wall;
    state.counters["outside_stepping_seconds"] = wall - stepping;
}
BENCHMARK(BM_GuideJob800)
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->ArgNames({"map", "threads"})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// The set-up of the same guide job, phase by phase (seconds, the best of
// the repeats): the simulation's construction with the medium's box query,
// the sources and monitors (slab sampling and port-mode solves), and the
// whole job stopped after its first turn of steps, by a request (scene,
// set-up, results and the run folder); beside them the time of 100 steps in
// tiled batches of 4 on the
// built grid (plain steps where it takes no batches), and the job's
// overhead in such steps. The same for the 3-D guide.
void guide_setup(benchmark::State& state, const std::string& text) {
    const int threads = state.range(0) == 0 ? oneapi::tbb::info::default_concurrency() : static_cast<int>(state.range(0));
    auto job = run::Job::parse_as(text, run::Format::Toml);
    if (!job) return state.SkipWithError("job");
    Scratch scratch;
    oneapi::tbb::task_arena arena(threads);
    const auto since = [](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    };
    double build = 1e30, items = 1e30, whole = 1e30, steps100 = 1e30;
    for (auto _ : state) {
        arena.execute([&] {
            auto setup = job::fdtd::Setup::make(*job);
            if (!setup) return;
            auto medium = halt::unstopped(job::fdtd::medium_until(*setup, 1.55, {}));
            if (!medium) return;
            const fdtd::Sampling sampling{medium->uniform, [] { return false; }, medium->planar};
            auto t = std::chrono::steady_clock::now();
            auto made = fdtd::Simulation::new_parallel_until(setup->grid, medium->at, setup->boundaries, setup->courant,
                                                             sampling);
            build = std::min(build, since(t));
            if (!made) return;
            fdtd::Simulation& sim = *made;
            fdtd::Simulation bare = sim;
            t = std::chrono::steady_clock::now();
            auto added = job::fdtd::add_items(sim, *setup, medium->at, sampling, setup->waveform());
            items = std::min(items, since(t));
            if (!added) return;
            auto r = run::Run::create(scratch.dir, *job);
            if (!r) return;
            const run::Stop stop = run::Stop::make();
            t = std::chrono::steady_clock::now();
            if (!job::fdtd::run(*job, *r, stop, job::fdtd::steady_seconds, fdtd::KernelAuto{},
                                job::fdtd::batch_work_per_thread, [&](std::uint64_t n) {
                                    if (n > 0) stop.request();
                                }))
                return;
            whole = std::min(whole, since(t));
            t = std::chrono::steady_clock::now();
            if (const auto plan = bare.tile_plan()) {
                fdtd::Blocking b = *plan;
                b.depth = 4;
                for (int n = 0; n < 100; n += 4) (void)bare.step_tiled(b, 4);
            } else {
                for (int n = 0; n < 100; ++n) bare.step();
            }
            steps100 = std::min(steps100, since(t));
        });
    }
    state.counters["threads"] = threads;
    state.counters["construction_seconds"] = build;
    state.counters["items_seconds"] = items;
    state.counters["job_one_step_seconds"] = whole;
    state.counters["steps_100_seconds"] = steps100;
    state.counters["job_in_steps"] = whole / steps100 * 100;
}
void BM_GuideSetup800(benchmark::State& state) { guide_setup(state, guide_text(false, 20)); }
BENCHMARK(BM_GuideSetup800)->Arg(1)->Arg(0)->ArgNames({"threads"})->Unit(benchmark::kSecond)->Iterations(5);
void BM_GuideSetup3d(benchmark::State& state) { guide_setup(state, guide_3d_text(110)); }
BENCHMARK(BM_GuideSetup3d)->Arg(1)->Arg(0)->ArgNames({"threads"})->Unit(benchmark::kSecond)->Iterations(3);

// The final spectra of a flux box at 1000 wavelengths after 200 steps.
void BM_FdtdSpectra1000(benchmark::State& state) {
    auto job = run::Job::parse_as(job_text(false, 6.0, 1000), run::Format::Toml);
    if (!job) return state.SkipWithError("job");
    auto setup = job::fdtd::Setup::make(*job);
    if (!setup) return state.SkipWithError("setup");
    auto eps = job::fdtd::permittivity(*setup, 1.55);
    auto sim = fdtd::Simulation::new_parallel(setup->grid, *eps, setup->boundaries, setup->courant);
    auto added = job::fdtd::add_items(*sim, *setup, *eps, fdtd::Sampling{}, setup->waveform());
    if (!added) return state.SkipWithError("monitors");
    for (int n = 0; n < 200; ++n) sim->step();
    for (auto _ : state) benchmark::DoNotOptimize(job::fdtd::spectra(*sim, *setup, *added, true));
}
BENCHMARK(BM_FdtdSpectra1000)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
