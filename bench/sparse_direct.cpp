// bench/sparse_direct.cpp — the own multifrontal solver (LU and LDLᵀ modes)
// against the library's sparse LU and a multifrontal peer, on one thread and
// on all threads (threaded BLAS), on two kinds of matrix:
//   * complex 2D Helmholtz matrices with PML (5-point stencil, complex
//     symmetric: (s_y/s_x)∂x + (s_x/s_y)∂y + k²ε s_x s_y), side N;
//   * the shifted full-vector mode operator A − σI the mode solvers factorize
//     (Hx and Hy at the nodes, 9-point stencils, PML on every side) of a
//     silicon strip on a 3 × 2 µm window with a grid of N nm ("vN"); it is
//     not symmetric, so the LDLᵀ rows decline it;
//   * the real shifted operator of the same strip without PML ("sN"), as the
//     mode solver factorizes it for a lossless section (σ = (k0 · 3.476)²):
//     the own real LU (nested dissection on the node positions, or minimum
//     degree; "solves": minimum degree with the fronts merged as for many
//     solves, which is what the mode solver uses) against the library's
//     real LU as the mode solver calls it,
//     each factorizing once and solving 40 real right-hand sides (a 2-mode
//     solve's count); the memory column is the peak resident memory the
//     row added (analysis, factors, working space).
//
//   bench_sparse_direct [--repeat N] [side | vNM | sNM ...]   (default: 3; 512 1024 1500 v10 v5)
//
// Every figure is the minimum of N runs after one warm-up run. Rows:
//   tavrinel LU / LDLT     the own backend (solve includes its refinement)
//   umfpack metis          the library LU with its METIS ordering
//   umfpack own-order      the library LU given the own nested-dissection order
//   mumps sym pord/metis   the peer's complex-symmetric LDLᵀ with its PORD
//                          ordering, or given METIS's order of the pattern (its
//                          Debian build has no METIS of its own); the METIS
//                          call counts in its analysis, as in umfpack metis
//   mumps lu pord/metis    the peer's unsymmetric LU, the same two orderings
// Columns: analysis, factorization and solve seconds, factor entries (M; the
// peer's INFOG(29), the entries it computes, not the storage it reserves),
// flops of the factorization (G; the own count is 8 real flops per complex
// multiply-add of the fronts' dense work, the library LU's as it reports it,
// the multifrontal peer's complex operations × 4),
// backward error. After each own row: the solve without refinement and the
// memory the refinement keeps (a copy of the matrix per factorization).
// Freed memory is handed back between runs so that a large side fits.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numbers>
#include <string>
#include <thread>

#include <malloc.h>

#include <fstream>

#include <oneapi/tbb/task_arena.h>
#include <umfpack.h>

#include "../tests/sparse/problems.hpp"
#include "best_of.hpp"
#include "peer_row.hpp"
#include "strip_section.hpp"
#include "backend/direct.hpp"
#include "backend/library_lu.hpp"
#include "mode/vector/operator.hpp"
#include "text/text.hpp"

#ifdef TAV_HAVE_MUMPS
#include <zmumps_c.h>
#endif

extern "C" void openblas_set_num_threads(int) __attribute__((weak));

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Row {
    double analyse = 0, factorize = 0, solve = 0, error = 0;
    double entries = 0, flops = 0;
    double raw_solve = 0, kept_bytes = 0;  // own backend: solve without refinement, matrix copy
    double peak = 0;                       // real rows: resident memory the row added at its peak
    bool ok = false;
};

// The minimum of `repeat` runs after a warm-up, field by field; freed memory
// goes back to the system between runs.
Row best(int repeat, const std::function<Row()>& run) {
    return best_of<Row>(
        repeat, run,
        [](Row& b, const Row& x) {
            b.analyse = std::min(b.analyse, x.analyse);
            b.factorize = std::min(b.factorize, x.factorize);
            b.solve = std::min(b.solve, x.solve);
            b.raw_solve = std::min(b.raw_solve, x.raw_solve);
            b.peak = std::min(b.peak, x.peak);
        },
        [] { malloc_trim(0); });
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

// The shifted full-vector mode operator of a 500 × 220 nm silicon strip in
// silica at λ = 1.55 µm on a 3 × 2 µm window with a grid of `nm` nm and a
// 0.3 µm PML on every side, shifted by σ = (2.5 k0)², with the unknowns'
// node positions.
problems::Problem vector_operator(int nm) {
    auto section = mode::vector::CrossSection::with_pml(strip_section(nm), 0.3, 0.3, 0.3, 0.3, 3.0);
    const double k0 = 2 * std::numbers::pi / 1.55;
    auto triplets = *mode::vector::assemble(*section, k0 * k0);
    const auto list = mode::vector::unknowns(*section);
    const problems::Complex sigma = k0 * k0 * 2.5 * 2.5;
    for (std::size_t i = 0; i < list.size(); ++i) triplets.push_back({i, i, -sigma});
    problems::Problem p;
    p.matrix = *sparse::assemble(list.size(), list.size(), triplets, "bench");
    const std::size_t nodes_y = section->ny();
    p.positions.reserve(list.size());
    for (const auto& u : list) p.positions.push_back({section->x()[u.node / nodes_y], section->y()[u.node % nodes_y], 0.0});
    return p;
}

// The real shifted operator of the lossless strip: A − σI with σ = (k0 n)²,
// n the core's index, as the mode solver factorizes it at its default shift.
struct RealProblem {
    sparse::Csc complex;  // the same values, as the library LU's wrapper takes them
    sparse::RealCsc matrix;
    std::vector<sparse::Point> positions;
};

RealProblem real_operator(int nm) {
    const auto section = strip_section(nm);
    const double k0 = 2 * std::numbers::pi / 1.55;
    auto triplets = *mode::vector::assemble(section, k0 * k0);
    const auto list = mode::vector::unknowns(section);
    const double sigma = k0 * k0 * 3.476 * 3.476;
    for (std::size_t i = 0; i < list.size(); ++i) triplets.push_back({i, i, -sigma});
    RealProblem p;
    p.complex = *sparse::assemble(list.size(), list.size(), triplets, "bench");
    p.matrix = problems::real_parts(p.complex);
    const std::size_t nodes_y = section.ny();
    p.positions.reserve(list.size());
    for (const auto& u : list) p.positions.push_back({section.x()[u.node / nodes_y], section.y()[u.node % nodes_y], 0.0});
    return p;
}

constexpr int kRealSolves = 40;

// Resident memory now and at its peak since the last reset, in bytes.
std::pair<double, double> resident() {
    std::ifstream status("/proc/self/status");
    std::string line;
    double now = 0, peak = 0;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) now = 1024.0 * std::atof(line.c_str() + 6);
        if (line.rfind("VmHWM:", 0) == 0) peak = 1024.0 * std::atof(line.c_str() + 6);
    }
    return {now, peak};
}

// Resets the peak to the resident memory now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The own real LU: analysis (with the node positions, or minimum degree),
// factorization, kRealSolves solves.
Row own_real(const RealProblem& p, bool geometric,
             sparse::multifrontal::Analysis::Use use = sparse::multifrontal::Analysis::Use::factorization) {
    Row row;
    reset_peak();
    const double before = resident().first;
    auto t = Clock::now();
    auto an = geometric ? sparse::multifrontal::Analysis::make(
                              p.matrix.view(), std::span<const sparse::Point>(p.positions), nullptr, use)
                        : sparse::multifrontal::Analysis::make(p.matrix.view(), std::nullopt, nullptr, use);
    row.analyse = since(t);
    if (!an) {
        std::printf("  %s\n", an.error().to_text().c_str());
        return row;
    }
    auto shared = std::make_shared<const sparse::multifrontal::Analysis>(std::move(*an));
    t = Clock::now();
    auto f = sparse::multifrontal::RealMultifrontal::with_kernels(shared, p.matrix.view(), nullptr);
    row.factorize = since(t);
    if (!f) {
        std::printf("  %s\n", f.error().to_text().c_str());
        return row;
    }
    const auto b = problems::random_real_vector(p.matrix.cols, 1);
    std::vector<double> x;
    t = Clock::now();
    for (int k = 0; k < kRealSolves; ++k) x = f->solve(b);
    row.solve = since(t);
    row.entries = static_cast<double>(shared->entries);
    row.flops = own_flops(*shared) / 4;  // 2 real flops per real multiply-add
    row.error = problems::backward_error(p.matrix, x, b);
    row.peak = resident().second - before;
    row.ok = true;
    return row;
}

// The library's real LU as the mode solver calls it (its default controls,
// no refinement), with kRealSolves real solves.
Row library_real(const RealProblem& p) {
    Row row;
    sparse::Csc copy = p.complex;
    malloc_trim(0);
    reset_peak();
    const double before = resident().first;
    auto t = Clock::now();
    auto lu = backend::library::Lu::factor(std::move(copy), false, true);
    row.factorize = since(t);  // its analysis and factorization are one call here
    if (!lu) return row;
    const auto b = problems::random_real_vector(p.matrix.cols, 1);
    std::vector<double> x(p.matrix.cols);
    backend::library::Workspace work;
    t = Clock::now();
    for (int k = 0; k < kRealSolves; ++k) lu->solve_real(b.data(), x.data(), false, work);
    row.solve = since(t);
    row.error = problems::backward_error(p.matrix, x, b);
    row.peak = resident().second - before;
    row.ok = true;
    return row;
}

#ifdef TAV_HAVE_MUMPS
// The peer's multifrontal factorization: complex-symmetric LDLᵀ (given the
// lower triangle) or unsymmetric LU, with its PORD ordering or given METIS's
// order of the pattern, whose computation counts in the analysis time (as
// the library LU's METIS call does in its own); no iterative refinement (its
// default).
Row mumps(const problems::Problem& p, bool symmetric, bool metis) {
    Row row;
    const auto& a = p.matrix;
    const auto metis_start = Clock::now();
    std::vector<problems::Index> metis_order;
    if (metis) {
        metis_order = problems::metis_order(problems::adjacency_of(a));
        if (metis_order.size() != a.cols) return row;
    }
    const double ordering = since(metis_start);
    const std::vector<problems::Index>* order = metis ? &metis_order : nullptr;
    std::vector<MUMPS_INT> irn, jcn;
    std::vector<ZMUMPS_COMPLEX> values;
    for (problems::Index c = 0; c < a.cols; ++c)
        for (problems::Index k = a.column_starts[c]; k < a.column_starts[c + 1]; ++k) {
            const problems::Index r = a.row_indices[k];
            if (symmetric && r < c) continue;
            irn.push_back(static_cast<MUMPS_INT>(r + 1));
            jcn.push_back(static_cast<MUMPS_INT>(c + 1));
            values.push_back({a.values[k].real(), a.values[k].imag()});
        }
    std::vector<MUMPS_INT> perm_in;
    if (order) {
        perm_in.resize(a.cols);
        for (problems::Index k = 0; k < a.cols; ++k) perm_in[(*order)[k]] = static_cast<MUMPS_INT>(k + 1);
    }
    ZMUMPS_STRUC_C id{};
    id.comm_fortran = -987654;  // the sequential library's stand-in communicator
    id.par = 1;
    id.sym = symmetric ? 2 : 0;
    id.job = -1;
    zmumps_c(&id);
    if (id.infog[0] < 0) return row;
    struct End {
        ZMUMPS_STRUC_C& id;
        ~End() {
            id.job = -2;
            zmumps_c(&id);
        }
    } end{id};
    id.icntl[0] = -1;
    id.icntl[1] = -1;
    id.icntl[2] = -1;
    id.icntl[3] = 0;
    id.icntl[6] = order ? 1 : 4;  // ICNTL(7): given order, or PORD
    id.n = static_cast<MUMPS_INT>(a.cols);
    id.nnz = static_cast<MUMPS_INT8>(values.size());
    id.irn = irn.data();
    id.jcn = jcn.data();
    id.a = values.data();
    if (order) id.perm_in = perm_in.data();
    // Runs one phase, timing it; false (with the peer's codes printed) when it fails.
    auto phase = [&](int job, const char* name, double& seconds) {
        const auto t = Clock::now();
        id.job = job;
        zmumps_c(&id);
        seconds = since(t);
        if (id.infog[0] >= 0) return true;
        std::printf("  %s failed: INFOG(1) = %d, INFOG(2) = %d\n", name, id.infog[0], id.infog[1]);
        return false;
    };
    if (!phase(1, "analysis", row.analyse) || !phase(2, "factorization", row.factorize)) return row;
    row.analyse += ordering;
    // INFOG(29): the entries of the factors computed, in millions when
    // negative (INFOG(9) is the space reserved for them, several % more).
    row.entries = id.infog[28] < 0 ? -1e6 * id.infog[28] : static_cast<double>(id.infog[28]);
    row.flops = 4 * id.rinfog[2];  // it counts complex operations: 2 per multiply-add
    const auto b = problems::random_vector(a.cols, 1);
    std::vector<ZMUMPS_COMPLEX> rhs(a.cols);
    for (problems::Index i = 0; i < a.cols; ++i) rhs[i] = {b[i].real(), b[i].imag()};
    id.rhs = rhs.data();
    id.nrhs = 1;
    id.lrhs = static_cast<MUMPS_INT>(a.cols);
    if (!phase(3, "solve", row.solve)) return row;
    std::vector<problems::Complex> x(a.cols);
    for (problems::Index i = 0; i < a.cols; ++i) x[i] = {rhs[i].r, rhs[i].i};
    row.error = problems::backward_error(a, x, b);
    row.ok = true;
    return row;
}
#endif

// The row in the table, and in the common form its time (analysis, factor
// and solve) and factor entries, under the case `title, threads, kind`.
void print(const std::string& title, const char* kind, const char* name, int threads, const Row& r) {
    if (!r.ok) {
        std::printf("%-22s %7d  failed\n", name, threads);
        return;
    }
    const std::string engine = std::strncmp(name, "tavrinel", 8) == 0 ? "tavrinel" : name;
    const std::string kase = text::fmt("{}, {} thread{}, {}", title, threads, threads == 1 ? "" : "s", kind);
    peer_row("sparse_direct", kase + " analyse+factor+solve", engine, r.analyse + r.factorize + r.solve);
    peer_row("sparse_direct", kase + " factor entries", engine, r.entries, "entries");
    std::printf("%-22s %7d %9.3f %9.3f %9.3f %10.2f %9.1f %10.1e\n", name, threads, r.analyse, r.factorize, r.solve,
                r.entries / 1e6, r.flops / 1e9, r.error);
    if (r.peak > 0)
        std::printf("%-22s %7s   peak memory added %.1f MB\n", "", "", r.peak / 1e6);
    if (r.kept_bytes > 0)
        std::printf("%-22s %7s   solve without refinement %.3f s; refinement keeps %.1f MB\n", "", "", r.raw_solve,
                    r.kept_bytes / 1e6);
    std::fflush(stdout);
}

// One matrix of the table.
struct Case {
    std::string title;
    problems::Problem problem;
    bool symmetric = false;
};

Case make_case(const char* arg) {
    Case c;
    if (arg[0] == 'v') {
        const int nm = std::max(1, std::atoi(arg + 1));
        c.problem = vector_operator(nm);
        c.title = text::fmt("full-vector mode operator, {} nm grid", nm);
        c.symmetric = false;
    } else {
        const auto side = static_cast<problems::Index>(std::max(8, std::atoi(arg)));
        c.problem = problems::helmholtz(side, side);
        c.title = text::fmt("{} x {} Helmholtz grid", side, side);
        c.symmetric = true;
    }
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<const char*> args;
    int repeat = 3;
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--repeat") == 0 && k + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++k]));
            continue;
        }
        args.push_back(argv[k]);
    }
    if (args.empty()) args = {"512", "1024", "1500", "v10", "v5"};
    const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (const char* arg : args) {
        if (arg[0] == 's') {
            const int nm = std::max(1, std::atoi(arg + 1));
            const RealProblem p = real_operator(nm);
            const std::string t = text::fmt("real mode operator of the lossless strip, {} nm grid", nm);
            std::printf("\n%s: %zu unknowns, %zu stored entries; factor + %d solves; min of %d runs after a "
                        "warm-up\n",
                        t.c_str(), p.matrix.cols, p.matrix.values.size(), kRealSolves, repeat);
            std::printf("%-22s %7s %9s %9s %9s %10s %9s %10s\n", "solver", "threads", "analyse_s", "factor_s",
                        "solves_s", "entries_M", "Gflop", "backward");
            for (int threads : {1, all}) {
                oneapi::tbb::task_arena arena(threads);
                Row nd, md, solves;
                arena.execute([&] {
                    nd = best(repeat, [&] { return own_real(p, true); });
                    md = best(repeat, [&] { return own_real(p, false); });
                    solves = best(repeat, [&] {
                        return own_real(p, false, sparse::multifrontal::Analysis::Use::many_solves);
                    });
                });
                print(t, "real LU", "tavrinel real nd", threads, nd);
                print(t, "real LU", "tavrinel real amd", threads, md);
                print(t, "real LU", "tavrinel real amd, solves", threads, solves);
                if (openblas_set_num_threads) openblas_set_num_threads(threads);
                print(t, "real LU", "umfpack real", threads, best(repeat, [&] { return library_real(p); }));
                if (openblas_set_num_threads) openblas_set_num_threads(1);
            }
            continue;
        }
        const Case c = make_case(arg);
        const auto& p = c.problem;
        std::printf("\n%s: %zu unknowns, %zu stored entries; min of %d runs after a warm-up\n", c.title.c_str(),
                    p.matrix.cols, p.matrix.values.size(), repeat);
        std::printf("%-22s %7s %9s %9s %9s %10s %9s %10s\n", "solver", "threads", "analyse_s", "factor_s", "solve_s",
                    "entries_M", "Gflop", "backward");
        std::vector<problems::Index> own_order;
        {
            auto an = sparse::multifrontal::Analysis::make(p.matrix.view(),
                                                           std::span<const sparse::Point>(p.positions));
            if (an) own_order = an->order;
        }
        [[maybe_unused]] const bool has_metis =
            problems::metis_order(problems::adjacency_of(p.matrix)).size() == p.matrix.cols;
        for (int threads : {1, all}) {
            oneapi::tbb::task_arena arena(threads);
            Row lu, ldlt;
            arena.execute([&] {
                lu = best(repeat, [&] { return own(p, false); });
                if (c.symmetric) ldlt = best(repeat, [&] { return own(p, true); });
            });
            const auto& t = c.title;
            print(t, "LU", "tavrinel LU", threads, lu);
            if (c.symmetric) print(t, "LDLT", "tavrinel LDLT", threads, ldlt);
            if (openblas_set_num_threads) openblas_set_num_threads(threads);
            print(t, "LU", "umfpack metis", threads, best(repeat, [&] { return library(p, nullptr); }));
            if (!own_order.empty())
                print(t, "LU", "umfpack own-order", threads, best(repeat, [&] { return library(p, &own_order); }));
#ifdef TAV_HAVE_MUMPS
            if (c.symmetric) {
                print(t, "LDLT", "mumps sym pord", threads, best(repeat, [&] { return mumps(p, true, false); }));
                if (has_metis)
                    print(t, "LDLT", "mumps sym metis", threads, best(repeat, [&] { return mumps(p, true, true); }));
            }
            print(t, "LU", "mumps lu pord", threads, best(repeat, [&] { return mumps(p, false, false); }));
            if (has_metis) print(t, "LU", "mumps lu metis", threads, best(repeat, [&] { return mumps(p, false, true); }));
#endif
            if (openblas_set_num_threads) openblas_set_num_threads(1);
        }
    }
    return 0;
}
