// Peak memory and time of the mode searches on the benchmark strip (silicon
// 500 nm × 220 nm, n 3.476, in silica, n 1.444, at λ = 1.55 µm on a 3 × 2 µm
// window, bench/strip_section.hpp, the cells of bench/py_vector_modes.py):
// the two modes nearest the highest index (Krylov-Schur) and every mode above
// n_eff 1.5 (the contour search, as the modes job asks it: 16 points,
// tolerance 1e-10, 40 passes). Each search runs once in a process of its own,
// so that the peak resident memory (ru_maxrss) is that search's, beside the
// section's; the memory estimate of the search is printed with it.
//
//   bench_mode_search_memory [nm ...]          (default 20 10 5)
//
// One JSON line per grid and search: seconds, peak_mib, section_mib (the
// process before the search), estimate_mib, the effective indices found.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mode/vector/memory.hpp"
#include "mode/vector/modes.hpp"
#include "pool/pool.hpp"
#include "strip_section.hpp"

namespace {

using namespace mode::vector;

double peak_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

int run_case(int nm, bool above) {
    const CrossSection s = strip_section(nm);
    const double section = peak_mib();
    const auto start = std::chrono::steady_clock::now();
    std::vector<double> n;
    if (above) {
        auto m = modes_above_until(s, ContourOptions{}, [] { return false; }, 1.55, 1.5);
        if (!m) return std::fprintf(stderr, "%s\n", m.stopped() ? "stopped" : m.error().to_text().c_str()), 1;
        for (const auto& v : m->modes) n.push_back(v.effective_index().real());
    } else {
        auto m = modes_until(s, 2, std::nullopt, [] { return false; }, 1.55);
        if (!m) return std::fprintf(stderr, "%s\n", m.stopped() ? "stopped" : m.error().to_text().c_str()), 1;
        for (const auto& v : *m) n.push_back(v.effective_index().real());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto estimate = solve_memory(s.nx() * s.ny(), s.unknowns(), above ? std::nullopt : std::optional<std::size_t>(2),
                                       real_operator(s), pool::threads());
    std::string indices;
    for (double v : n) indices += (indices.empty() ? "" : ", ") + std::to_string(v);
    std::printf("{\"nm\": %d, \"search\": \"%s\", \"threads\": %zu, \"seconds\": %.3f, \"peak_mib\": %.0f, "
                "\"section_mib\": %.0f, \"estimate_mib\": %.0f, \"n\": [%s]}\n",
                nm, above ? "above 1.5" : "2 modes", pool::threads(), seconds, peak_mib(), section,
                estimate.peak / 1048576.0, indices.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--case") == 0) return run_case(std::atoi(argv[2]), std::strcmp(argv[3], "above") == 0);
    std::vector<int> grids;
    for (int k = 1; k < argc; ++k) grids.push_back(std::atoi(argv[k]));
    if (grids.empty()) grids = {20, 10, 5};
    int failed = 0;
    for (int nm : grids)
        for (const char* search : {"two", "above"}) {
            std::fflush(stdout);
            const pid_t child = fork();
            if (child == 0) {
                const std::string g = std::to_string(nm);
                execl("/proc/self/exe", argv[0], "--case", g.c_str(), search, static_cast<char*>(nullptr));
                _exit(127);
            }
            int status = 0;
            if (child < 0 || waitpid(child, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = 1;
        }
    return failed;
}
