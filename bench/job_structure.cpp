// A structure job whose top view is 4000 × 4000 cells: the whole job into a
// run folder (scene, top view, side view, events written and flushed), its
// parts on their own, and the facade's run that also reads the log back.
// Counters: the events log's size and the process's peak resident memory
// after the benchmark (a high-water mark: later benchmarks include earlier).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "facade/job.hpp"
#include "job/dispatch.hpp"
#include "job/event.hpp"
#include "run/job.hpp"
#include "run/run.hpp"
#include "stack/stack.hpp"

namespace {

namespace fs = std::filesystem;

// 400 µm × 400 µm at 100 nm: 4000 × 4000 cells, with a grid of 20 × 20
// rings and a bus waveguide on the silicon layer.
std::string job_text() {
    std::string t = "name = \"bench\"\n[task]\nkind = \"structure\"\nstack = \"soi_220\"\nwavelength_um = 1.55\n"
                    "layer = \"Si\"\nx_um = [0, 400]\ny_um = [0, 400]\nstep_nm = 100\n"
                    "[[task.rect]]\nlayer = \"Si\"\ncenter_um = [200, 5]\nsize_um = [400, 0.5]\n";
    for (int i = 0; i < 20; ++i)
        for (int j = 0; j < 20; ++j)
            t += "[[task.ring]]\nlayer = \"Si\"\ncenter_um = [" + std::to_string(10 + 20 * i) + ", " +
                 std::to_string(20 + 19 * j) + "]\nradius_um = 5\nwidth_um = 0.5\n";
    return t;
}

double peak_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

struct Scratch {
    fs::path dir = fs::temp_directory_path() / ("tav-bench-job-" + std::to_string(::getpid()));
    Scratch() { fs::create_directories(dir); }
    ~Scratch() { fs::remove_all(dir); }
};

void BM_TopViewOnly(benchmark::State& state) {
    auto job = run::Job::parse_as(job_text(), run::Format::Toml);
    stack::Structure s(stack::LayerStack::soi_220());
    (void)s.draw("Si", geometry::Shape::rect(400, 0.5, {200, 5}));
    for (int i = 0; i < 20; ++i)
        for (int j = 0; j < 20; ++j)
            (void)s.draw("Si", geometry::Shape::ring(4.75, 5.25, {10.0 + 20 * i, 20.0 + 19 * j}));
    for (auto _ : state) {
        auto r = s.top_view("Si", 0, 400, 0, 400, 0.1, 1.55);
        benchmark::DoNotOptimize(r);
    }
    state.counters["cells"] = 16e6;
    state.counters["peak_MB"] = peak_mb();
}

void BM_TopViewLine(benchmark::State& state) {
    raster::Raster r;
    r.nx = r.ny = 4000;
    r.x1 = r.y1 = 400;
    r.values.assign(16'000'000, 2.085f);
    for (std::size_t i = 0; i < r.values.size(); i += 7) r.values[i] = 12.08f;
    const job::Event e = job::Permittivity{"top view of layer Si", {"x", "y"}, 1.55, std::move(r)};
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string line;
        e.write_json(line);
        bytes = line.size();
        benchmark::DoNotOptimize(line);
    }
    state.counters["line_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["peak_MB"] = peak_mb();
}

void BM_StructureJob(benchmark::State& state) {
    Scratch scratch;
    auto job = run::Job::parse_as(job_text(), run::Format::Toml);
    std::uintmax_t log_bytes = 0;
    for (auto _ : state) {
        auto r = run::Run::create(scratch.dir, *job);
        auto done = job::execute(*job, *r, run::Stop::make());
        if (!done) state.SkipWithError(done.error().to_text().c_str());
        log_bytes = fs::file_size(r->dir() / "events.jsonl");
    }
    state.counters["events_MB"] = static_cast<double>(log_bytes) / 1e6;
    state.counters["peak_MB"] = peak_mb();
}

void BM_FacadeRunJob(benchmark::State& state) {
    Scratch scratch;
    const auto source = facade::JobSource::from_text(job_text(), "toml");
    for (auto _ : state) {
        auto r = facade::run_job(source, scratch.dir, run::Stop::make());
        if (!r) state.SkipWithError(r.error().to_text().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.counters["peak_MB"] = peak_mb();
}

BENCHMARK(BM_TopViewOnly)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TopViewLine)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StructureJob)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FacadeRunJob)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
