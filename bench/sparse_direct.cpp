// bench/sparse_direct.cpp — the own multifrontal solver (LU and LDLᵀ modes)
// against the library's sparse LU on complex 2D Helmholtz matrices with PML
// (5-point stencil, complex symmetric), on one thread and on all threads.
//
//   bench_sparse_direct [side ...]      (default: 512 1024 1500)
//
// Prints analysis, factorization and solve seconds, factor entries and the
// backward error of each run (the own backend's solves include its
// refinement). Freed memory is handed back between runs so that a large
// side fits next to the others.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <malloc.h>

#include <oneapi/tbb/task_arena.h>
#include <umfpack.h>

#include "../tests/sparse/problems.hpp"
#include "backend/direct.hpp"

extern "C" void openblas_set_num_threads(int) __attribute__((weak));

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Row {
    double analyse = 0, factorize = 0, solve = 0, error = 0;
    double entries = 0;
    bool ok = false;
};

Row own(const problems::Problem& p, bool symmetric) {
    Row row;
    const auto& a = p.matrix;
    auto m = backend::Matrix::make(a.cols, a.column_starts, a.row_indices, a.values, symmetric);
    if (!m || !m->set_positions(p.positions)) return row;
    const backend::Tavrinel solver;
    auto t = Clock::now();
    auto an = solver.analyse(*m);
    row.analyse = since(t);
    if (!an || !*an) return row;
    t = Clock::now();
    auto f = (**an)->factorize(*m);
    row.factorize = since(t);
    if (!f) {
        std::printf("  %s\n", f.error().to_text().c_str());
        return row;
    }
    const auto b = problems::random_vector(a.cols, 1);
    t = Clock::now();
    auto x = (*f)->solve(b);
    row.solve = since(t);
    row.entries = static_cast<double>(*(*f)->report().entries);
    row.error = problems::backward_error(a, *x, b);
    row.ok = true;
    return row;
}

Row library(const problems::Problem& p) {
    Row row;
    const auto& a = p.matrix;
    const auto n = static_cast<SuiteSparse_long>(a.cols);
    std::vector<SuiteSparse_long> ap(a.column_starts.begin(), a.column_starts.end());
    std::vector<SuiteSparse_long> ai(a.row_indices.begin(), a.row_indices.end());
    const auto* ax = reinterpret_cast<const double*>(a.values.data());
    double control[UMFPACK_CONTROL], info[UMFPACK_INFO];
    umfpack_zl_defaults(control);
    void *symbolic = nullptr, *numeric = nullptr;
    auto t = Clock::now();
    if (umfpack_zl_symbolic(n, n, ap.data(), ai.data(), ax, nullptr, &symbolic, control, info) != UMFPACK_OK)
        return row;
    row.analyse = since(t);
    t = Clock::now();
    const auto status = umfpack_zl_numeric(ap.data(), ai.data(), ax, nullptr, symbolic, &numeric, control, info);
    row.factorize = since(t);
    umfpack_zl_free_symbolic(&symbolic);
    if (status != UMFPACK_OK) return row;
    SuiteSparse_long lnz = 0, unz = 0, nr = 0, nc = 0, nzud = 0;
    umfpack_zl_get_lunz(&lnz, &unz, &nr, &nc, &nzud, numeric);
    row.entries = static_cast<double>(lnz + unz - n);  // the unit diagonal of L is not stored as such
    const auto b = problems::random_vector(a.cols, 1);
    std::vector<problems::Complex> x(a.cols);
    t = Clock::now();
    umfpack_zl_solve(UMFPACK_A, ap.data(), ai.data(), ax, nullptr, reinterpret_cast<double*>(x.data()), nullptr,
                     reinterpret_cast<const double*>(b.data()), nullptr, numeric, control, info);
    row.solve = since(t);
    umfpack_zl_free_numeric(&numeric);
    row.error = problems::backward_error(a, x, b);
    row.ok = true;
    return row;
}

void print(const char* name, int threads, const Row& r) {
    if (!r.ok) {
        std::printf("%-22s %7d  failed\n", name, threads);
        return;
    }
    std::printf("%-22s %7d %9.3f %9.3f %9.3f %11.1f %10.1e\n", name, threads, r.analyse, r.factorize, r.solve,
                r.entries / 1e6, r.error);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sides;
    for (int k = 1; k < argc; ++k) sides.push_back(std::atoi(argv[k]));
    if (sides.empty()) sides = {512, 1024, 1500};
    const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int side : sides) {
        const auto p = problems::helmholtz(static_cast<problems::Index>(side), static_cast<problems::Index>(side));
        std::printf("\n%d x %d grid, %zu unknowns, %zu stored entries\n", side, side, p.matrix.cols,
                    p.matrix.values.size());
        std::printf("%-22s %7s %9s %9s %9s %11s %10s\n", "solver", "threads", "analyse_s", "factor_s", "solve_s",
                    "entries_M", "backward");
        for (int threads : {1, all}) {
            oneapi::tbb::task_arena arena(threads);
            Row lu, ldlt;
            arena.execute([&] {
                lu = own(p, false);
                malloc_trim(0);
                ldlt = own(p, true);
                malloc_trim(0);
            });
            print("tavrinel LU", threads, lu);
            print("tavrinel LDLT", threads, ldlt);
            if (openblas_set_num_threads) openblas_set_num_threads(threads);
            print("umfpack", threads, library(p));
            malloc_trim(0);
            if (openblas_set_num_threads) openblas_set_num_threads(1);
        }
    }
    return 0;
}
