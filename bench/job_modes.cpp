// The modes job on the soi_220 strip (500 nm x 220 nm silicon, 3 um x 1.8 um
// window): the nominal solve of two modes at steps of 20 nm and 10 nm, and a
// 16-point wavelength sweep (1.50 to 1.60 um, step 20 nm) on one thread and
// on every thread of the pool. Each runs the whole job into a run folder.
// Counters: unknowns of the cross-section and the process's peak resident
// memory (a high-water mark: run one benchmark per process to read its own,
// e.g. --benchmark_filter=BM_StripModes/10).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include <oneapi/tbb/task_arena.h>

#include "job/dispatch.hpp"
#include "job/modes.hpp"
#include "pool/pool.hpp"
#include "run/job.hpp"
#include "run/run.hpp"

namespace {

namespace fs = std::filesystem;

std::string strip(int step_nm, const std::string& extra) {
    return "name = \"bench\"\n[task]\nkind = \"modes\"\nstack = \"soi_220\"\nwavelength_um = 1.55\nlayer = \"Si\"\n"
           "x_um = [-1.5, 1.5]\nz_um = [1.2, 3.0]\nstep_nm = " +
           std::to_string(step_nm) + "\nmodes = 2\n" + extra +
           "[[task.rect]]\nlayer = \"Si\"\ncenter_um = [0, 0]\nsize_um = [0.5, 20]\n";
}

const std::string sweep16 = "[task.sweep]\nparameter = \"wavelength\"\nfrom = 1.5\nto = 1.6\npoints = 16\n";

double peak_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

struct Scratch {
    fs::path dir = fs::temp_directory_path() / ("tav-bench-modes-" + std::to_string(::getpid()));
    Scratch() { fs::create_directories(dir); }
    ~Scratch() { fs::remove_all(dir); }
};

std::size_t unknowns(const run::Job& job) {
    auto s = job::modes_setup(job, [] { return false; });
    if (!s) return 0;
    const job::ModesSetup& m = *s;
    auto c = job::cross_section(m.frame_structure, m.frame.rect, m.frame.circle, m.frame.ring, m.frame.plane_y,
                                m.across[0], m.across[1], m.z[0], m.z[1], m.step, m.wavelength);
    return c ? c->unknowns() : 0;
}

void run_job(benchmark::State& state, const std::string& text) {
    auto job = run::Job::parse_as(text, run::Format::Toml);
    if (!job) {
        state.SkipWithError("job");
        return;
    }
    Scratch scratch;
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
    }
    state.counters["unknowns"] = static_cast<double>(unknowns(*job));
    state.counters["peak_MB"] = peak_mb();
}

void BM_StripModes(benchmark::State& state) { run_job(state, strip(static_cast<int>(state.range(0)), "")); }
BENCHMARK(BM_StripModes)->Arg(20)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// Argument: the threads of the arena the job runs in (0: every hardware thread).
void BM_WavelengthSweep16(benchmark::State& state) {
    const int threads = state.range(0) == 0 ? oneapi::tbb::task_arena::automatic : static_cast<int>(state.range(0));
    oneapi::tbb::task_arena arena(threads);
    arena.execute([&] {
        run_job(state, strip(20, sweep16));
        state.counters["threads"] = static_cast<double>(pool::threads());
    });
}
BENCHMARK(BM_WavelengthSweep16)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)
    ->Repetitions(3)->ReportAggregatesOnly(false);

}  // namespace

BENCHMARK_MAIN();
