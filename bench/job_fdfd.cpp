// The fdfd job end to end, into a run folder:
//   BM_StraightGuide/points/threads: a 500 nm silicon wire through a 6 x 4 um
//     window at 50 nm (120 x 80 cells, PMLs of 15 cells), two ports, at 2 and
//     at 50 wavelengths (1.5 to 1.6 um);
//   BM_RingDevice/threads: a ring next to a bus in a 20 x 15 um window at
//     50 nm (400 x 300 cells), two ports, 21 wavelengths.
// threads: the arena the job runs in (0: every hardware thread).
// Counters: points per second, the chunk (wavelengths factorized at once),
// the memory the chunk rule budgets for them (5000 bytes per cell and
// point), the process's peak resident memory (a high-water mark: run one
// benchmark per process to read its own, e.g.
// --benchmark_filter='BM_RingDevice/0') and the size of events.jsonl.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include <oneapi/tbb/task_arena.h>

#include "job/dispatch.hpp"
#include "job/fdfd/run.hpp"
#include "pool/pool.hpp"
#include "run/job.hpp"
#include "run/run.hpp"

namespace {

namespace fs = std::filesystem;

std::string sweep(int points) {
    return "[task.sweep]\nparameter = \"wavelength\"\nfrom = 1.5\nto = 1.6\npoints = " + std::to_string(points) + "\n";
}

std::string straight(int points) {
    return "name = \"bench\"\n[task]\nkind = \"fdfd\"\nstack = \"soi_220\"\nwavelength_um = 1.55\nlayer = \"Si\"\n"
           "x_um = [-3, 3]\ny_um = [-2, 2]\nstep_nm = 50\npml_cells = 15\n"
           "[[task.rect]]\nlayer = \"Si\"\ncenter_um = [0, 0]\nsize_um = [8, 0.5]\n"
           "[[task.port]]\nx_um = -2\nside = \"left\"\n[[task.port]]\nx_um = 2\nside = \"right\"\n" +
           sweep(points);
}

std::string ring(int points) {
    return "name = \"bench\"\n[task]\nkind = \"fdfd\"\nstack = \"soi_220\"\nwavelength_um = 1.55\nlayer = \"Si\"\n"
           "x_um = [-10, 10]\ny_um = [-8, 7]\nstep_nm = 50\npml_cells = 20\n"
           "[[task.rect]]\nlayer = \"Si\"\ncenter_um = [0, -5.7]\nsize_um = [24, 0.5]\n"
           "[[task.ring]]\nlayer = \"Si\"\ncenter_um = [0, 0]\nradius_um = 5\nwidth_um = 0.5\n"
           "[[task.port]]\nx_um = -8.5\nside = \"left\"\ny_um = [-7, -4.5]\n"
           "[[task.port]]\nx_um = 8.5\nside = \"right\"\ny_um = [-7, -4.5]\n" +
           sweep(points);
}

double peak_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

struct Scratch {
    fs::path dir = fs::temp_directory_path() / ("tav-bench-fdfd-" + std::to_string(::getpid()));
    Scratch() { fs::create_directories(dir); }
    ~Scratch() { fs::remove_all(dir); }
};

void run_job(benchmark::State& state, const std::string& text, int points) {
    const int threads = state.range(0) == 0 ? oneapi::tbb::task_arena::automatic : static_cast<int>(state.range(0));
    oneapi::tbb::task_arena arena(threads);
    arena.execute([&] {
        auto job = run::Job::parse_as(text, run::Format::Toml);
        if (!job) {
            state.SkipWithError("job");
            return;
        }
        auto device = job::fdfd::Device::make(*job);
        if (!device) {
            state.SkipWithError(device.error().to_text().c_str());
            return;
        }
        Scratch scratch;
        std::uintmax_t log_bytes = 0;
        for (auto _ : state) {
            auto run = run::Run::create(scratch.dir, *job);
            if (!run) {
                state.SkipWithError("run");
                return;
            }
            auto r = job::execute(*job, *run, run::Stop::make());
            if (!r) {
                state.SkipWithError(r.error().to_text().c_str());
                return;
            }
            log_bytes = fs::file_size(run->dir() / "events.jsonl");
        }
        const std::size_t nx = device->grid.nx, ny = device->grid.ny;
        const std::size_t chunk = job::fdfd::chunk_of(nx, ny, pool::threads());
        state.counters["threads"] = static_cast<double>(pool::threads());
        state.counters["cells"] = static_cast<double>(nx * ny);
        state.counters["chunk"] = static_cast<double>(chunk);
        state.counters["budget_MB"] = static_cast<double>(chunk) * 5000.0 * static_cast<double>(nx * ny) / 1048576.0;
        state.counters["peak_MB"] = peak_mb();
        state.counters["log_MB"] = static_cast<double>(log_bytes) / 1048576.0;
        state.counters["points_per_s"] =
            benchmark::Counter(static_cast<double>(points) * static_cast<double>(state.iterations()),
                               benchmark::Counter::kIsRate);
    });
}

void BM_StraightGuide2(benchmark::State& state) { run_job(state, straight(2), 2); }
void BM_StraightGuide50(benchmark::State& state) { run_job(state, straight(50), 50); }
void BM_RingDevice21(benchmark::State& state) { run_job(state, ring(21), 21); }

BENCHMARK(BM_StraightGuide2)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StraightGuide50)->Arg(1)->Arg(2)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(1)->Repetitions(3);
BENCHMARK(BM_RingDevice21)->Arg(1)->Arg(2)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(1)->Repetitions(2);

}  // namespace

BENCHMARK_MAIN();
