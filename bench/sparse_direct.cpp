// bench/sparse_direct.cpp — the own multifrontal solver (LU and LDLᵀ modes)
// against the library's sparse LU on complex 2D Helmholtz matrices with PML
// (5-point stencil, complex symmetric: (s_y/s_x)∂x + (s_x/s_y)∂y + k²ε s_x s_y),
// on one thread and on all threads.
//
//   bench_sparse_direct [--repeat N] [side ...]      (default: 3; 512 1024 1500)
//
// Every figure is the minimum of N runs after one warm-up run. Rows:
//   tavrinel LU / LDLT     the own backend (solve includes its refinement)
//   umfpack metis          the library LU with its METIS ordering
//   umfpack own-order      the library LU given the own nested-dissection order
// Columns: analysis, factorization and solve seconds, factor entries (M),
// flops of the factorization (G; the own count is 8 real flops per complex
// multiply-add of the fronts' dense work, the library's as it reports it),
// backward error. After each own row: the solve without refinement and the
// memory the refinement keeps (a copy of the matrix per factorization).
// Freed memory is handed back between runs so that a large side fits.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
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
    double entries = 0, flops = 0;
    double raw_solve = 0, kept_bytes = 0;  // own backend: solve without refinement, matrix copy
    bool ok = false;
};

// The minimum of `repeat` runs after a warm-up, field by field.
Row best(int repeat, const std::function<Row()>& run) {
    Row b = run();
    malloc_trim(0);
    if (!b.ok) return b;
    for (int r = 0; r < repeat; ++r) {
        const Row x = run();
        malloc_trim(0);
        if (!x.ok) return x;
        if (r == 0) {
            b = x;
            continue;
        }
        b.analyse = std::min(b.analyse, x.analyse);
        b.factorize = std::min(b.factorize, x.factorize);
        b.solve = std::min(b.solve, x.solve);
        b.raw_solve = std::min(b.raw_solve, x.raw_solve);
    }
    return b;
}

// 8 real flops per complex multiply-add of the dense front work.
double own_flops(const sparse::multifrontal::Analysis& a) {
    double madds = 0;
    for (const auto& f : a.fronts) {
        const double w = static_cast<double>(f.end - f.begin), m = w + static_cast<double>(f.pattern.size());
        for (double k = 0; k < w; k += 1) {
            const double rest = m - k - 1;
            madds += a.symmetric ? rest * (rest + 1) / 2 : rest * rest;
        }
    }
    return 8 * madds;
}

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
    if (const auto* o = dynamic_cast<const backend::OwnAnalysis*>((*an)->get())) row.flops = own_flops(*o->analysis);
    if (const auto* o = dynamic_cast<const backend::OwnFactors*>(f->get())) {
        t = Clock::now();
        const auto raw = o->factors.solve(b);
        row.raw_solve = since(t);
        row.kept_bytes = static_cast<double>(a.values.size()) * (sizeof(problems::Complex) + sizeof(problems::Index)) +
                         static_cast<double>(a.cols + 1) * sizeof(problems::Index);
    }
    row.ok = true;
    return row;
}

// The library LU with its METIS ordering, or given `order` (the column
// eliminated k-th at position k).
Row library(const problems::Problem& p, const std::vector<problems::Index>* order) {
    Row row;
    const auto& a = p.matrix;
    const auto n = static_cast<SuiteSparse_long>(a.cols);
    std::vector<SuiteSparse_long> ap(a.column_starts.begin(), a.column_starts.end());
    std::vector<SuiteSparse_long> ai(a.row_indices.begin(), a.row_indices.end());
    const auto* ax = reinterpret_cast<const double*>(a.values.data());
    double control[UMFPACK_CONTROL], info[UMFPACK_INFO];
    umfpack_zl_defaults(control);
    control[UMFPACK_ORDERING] = order ? UMFPACK_ORDERING_GIVEN : UMFPACK_ORDERING_METIS;
    control[UMFPACK_STRATEGY] = UMFPACK_STRATEGY_SYMMETRIC;  // the pattern is symmetric: diagonal pivots first
    std::vector<SuiteSparse_long> q;
    if (order) q.assign(order->begin(), order->end());
    void *symbolic = nullptr, *numeric = nullptr;
    auto t = Clock::now();
    if (umfpack_zl_qsymbolic(n, n, ap.data(), ai.data(), ax, nullptr, order ? q.data() : nullptr, &symbolic, control,
                             info) != UMFPACK_OK)
        return row;
    row.analyse = since(t);
    t = Clock::now();
    const auto status = umfpack_zl_numeric(ap.data(), ai.data(), ax, nullptr, symbolic, &numeric, control, info);
    row.factorize = since(t);
    umfpack_zl_free_symbolic(&symbolic);
    if (status != UMFPACK_OK) return row;
    SuiteSparse_long lnz = 0, unz = 0, nr = 0, nc = 0, nzud = 0;
    umfpack_zl_get_lunz(&lnz, &unz, &nr, &nc, &nzud, numeric);
    row.flops = info[UMFPACK_FLOPS];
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
    std::printf("%-22s %7d %9.3f %9.3f %9.3f %10.2f %9.1f %10.1e\n", name, threads, r.analyse, r.factorize, r.solve,
                r.entries / 1e6, r.flops / 1e9, r.error);
    if (r.kept_bytes > 0)
        std::printf("%-22s %7s   solve without refinement %.3f s; refinement keeps %.1f MB\n", "", "", r.raw_solve,
                    r.kept_bytes / 1e6);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sides;
    int repeat = 3;
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--repeat") == 0 && k + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++k]));
            continue;
        }
        sides.push_back(std::atoi(argv[k]));
    }
    if (sides.empty()) sides = {512, 1024, 1500};
    const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int side : sides) {
        const auto p = problems::helmholtz(static_cast<problems::Index>(side), static_cast<problems::Index>(side));
        std::printf("\n%d x %d grid, %zu unknowns, %zu stored entries; min of %d runs after a warm-up\n", side, side,
                    p.matrix.cols, p.matrix.values.size(), repeat);
        std::printf("%-22s %7s %9s %9s %9s %10s %9s %10s\n", "solver", "threads", "analyse_s", "factor_s", "solve_s",
                    "entries_M", "Gflop", "backward");
        std::vector<problems::Index> own_order;
        {
            auto an = sparse::multifrontal::Analysis::make(p.matrix.view(),
                                                           std::span<const sparse::Point>(p.positions));
            if (an) own_order = an->order;
        }
        for (int threads : {1, all}) {
            oneapi::tbb::task_arena arena(threads);
            Row lu, ldlt;
            arena.execute([&] {
                lu = best(repeat, [&] { return own(p, false); });
                ldlt = best(repeat, [&] { return own(p, true); });
            });
            print("tavrinel LU", threads, lu);
            print("tavrinel LDLT", threads, ldlt);
            if (openblas_set_num_threads) openblas_set_num_threads(threads);
            print("umfpack metis", threads, best(repeat, [&] { return library(p, nullptr); }));
            if (!own_order.empty())
                print("umfpack own-order", threads, best(repeat, [&] { return library(p, &own_order); }));
            if (openblas_set_num_threads) openblas_set_num_threads(1);
        }
    }
    return 0;
}
