// bench/eigen_solvers.cpp — the eigen-solvers on a full-vector waveguide mode
// operator (the two transverse field components of a silicon rib in silica on
// a 316 × 316 grid with an absorbing layer, about 2·10^5 unknowns).
//
//   bench_eigen_solvers [--repeat N] [--threads T] [--no-contour]   (default: 3, 1)
//
// BLAS runs on one thread for the whole program and everything runs in a
// oneTBB arena of T threads (ARPACK is serial, so T = 1 compares like with
// like). Every time is the minimum of N runs after one warm-up run. Sections:
//   1. the shared cost: row lists and sparse LU of A − σI (eigen::Shifted::make);
//   2. the own Krylov-Schur for the k = 4 and 8 eigenpairs nearest σ, its LU
//      and set-up timed apart from its iteration (the solver polls its stop
//      callback at entry and before every shifted solve: the first interval
//      is LU + set-up, the time from the second poll to the return is the
//      iteration);
//   3. ARPACK's shift-invert mode (znaupd/zneupd, OP = (A − σI)⁻¹, largest
//      magnitude) on one such LU made outside the timed region, from the own
//      solver's start vector; its time is the znaupd loop and zneupd;
//   4. both over a ladder of tolerances, then matched at equal achieved true
//      residual: the two tolerances mean different things (the own solver's
//      is a checked true relative residual, ARPACK's bounds its Ritz
//      estimate), so each run's worst ‖Ax − λx‖ / (‖x‖ max(|λ|, 1)) is
//      recomputed from A and the runs are compared at equal achieved values;
//   5. the contour solver over an ellipse of effective indices, one of its
//      quadrature nodes, and the same search by Krylov-Schur sweeps (left
//      out by --no-contour; its ellipse search takes minutes on one thread).
// Sections 3 and 4's ARPACK rows are skipped when built without ARPACK.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "arpack.hpp"
#include "best_of.hpp"
#include "peer_row.hpp"
#include "eigen/contour/filter.hpp"
#include "eigen/contour/quadrature.hpp"
#include "eigen/contour/solve.hpp"
#include "eigen/detail/sparse_lu.hpp"
#include "eigen/krylov_schur.hpp"
#include "eigen/rows.hpp"
#include "mode/region.hpp"

extern "C" void openblas_set_num_threads(int) __attribute__((weak));

namespace {

using C = std::complex<double>;
using Clock = std::chrono::steady_clock;
using eigen::Triplet;

double seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

constexpr double kWavelength = 1.55;
const double kK0 = 2 * std::numbers::pi / kWavelength;

// The operator of the transverse electric field (Ex, Ey) of a silicon rib in
// silica: A = [∂x ε⁻¹∂x ε + ∂y² + k0²ε, ∂x ε⁻¹∂y ε − ∂x∂y; ∂y ε⁻¹∂x ε − ∂y∂x,
// ∂x² + ∂y ε⁻¹∂y ε + k0²ε], with stretched coordinates 1/s in the outer
// cells. Eigenvalues are β² = k0² n_eff².
struct Waveguide {
    std::size_t cells;
    std::vector<Triplet> triplets;
    std::vector<eigen::contour::Point> positions;
    std::size_t n() const { return 2 * cells * cells; }

    explicit Waveguide(std::size_t g) : cells(g) {
        const double width = 5.0;
        const double h = width / static_cast<double>(g);
        const std::size_t pml = 12;
        auto eps = [&](long i, long j) -> C {
            const double x = (static_cast<double>(i) + 0.5) * h - width / 2, y = (static_cast<double>(j) + 0.5) * h - width / 2;
            const bool core = std::fabs(x) < 1.1 && std::fabs(y) < 0.45;
            return core ? C(3.48 * 3.48, 0) : C(1.444 * 1.444, 0);
        };
        auto stretch = [&](double pos) -> C {  // pos in cell units
            const double edge = static_cast<double>(pml);
            const double far = static_cast<double>(g) - edge;
            double d = 0;
            if (pos < edge) d = (edge - pos) / edge;
            if (pos > far) d = (pos - far) / edge;
            return C(1, -4.0 * d * d);
        };
        const auto G = static_cast<long>(g);
        auto clampi = [&](long i) { return std::clamp(i, 0L, G - 1); };
        auto at = [&](int comp, long i, long j) {
            return static_cast<std::size_t>(comp) * g * g + static_cast<std::size_t>(j) * g + static_cast<std::size_t>(i);
        };
        const double k2 = kK0 * kK0, h2 = h * h;
        triplets.reserve(n() * 9);
        for (long j = 0; j < G; ++j)
            for (long i = 0; i < G; ++i) {
                const C sx = stretch(static_cast<double>(i) + 0.5), sy = stretch(static_cast<double>(j) + 0.5);
                const C sxp = stretch(static_cast<double>(i) + 1.0), sxm = stretch(static_cast<double>(i));
                const C syp = stretch(static_cast<double>(j) + 1.0), sym = stretch(static_cast<double>(j));
                const C e = eps(i, j);
                for (int comp = 0; comp < 2; ++comp) {
                    const std::size_t row = at(comp, i, j);
                    C diag = k2 * e;
                    // The ε-weighted second derivative along the component's own axis, the plain one across.
                    for (int axis = 0; axis < 2; ++axis) {
                        const bool weighted = axis == comp;
                        const C s = axis == 0 ? sx : sy, sp = axis == 0 ? sxp : syp, sm = axis == 0 ? sxm : sym;
                        const long ip = axis == 0 ? i + 1 : i, jp = axis == 0 ? j : j + 1;
                        const long im = axis == 0 ? i - 1 : i, jm = axis == 0 ? j : j - 1;
                        const bool has_p = axis == 0 ? i + 1 < G : j + 1 < G;
                        const bool has_m = axis == 0 ? i > 0 : j > 0;
                        const C ep = has_p ? eps(ip, jp) : e, em = has_m ? eps(im, jm) : e;
                        const C wp = weighted ? 2.0 / (e + ep) : C(1, 0), wm = weighted ? 2.0 / (e + em) : C(1, 0);
                        const C cp = 1.0 / (s * sp * h2), cm = 1.0 / (s * sm * h2);
                        diag -= cp * wp * (weighted ? e : C(1, 0)) + cm * wm * (weighted ? e : C(1, 0));
                        if (has_p) triplets.push_back({row, at(comp, ip, jp), cp * wp * (weighted ? ep : C(1, 0))});
                        if (has_m) triplets.push_back({row, at(comp, im, jm), cm * wm * (weighted ? em : C(1, 0))});
                    }
                    triplets.push_back({row, row, diag});
                    // Coupling to the other component: ∂a ε⁻¹ ∂b ε − ∂a∂b with central differences.
                    const int other = 1 - comp;
                    const C scale = 1.0 / (4 * h2 * sx * sy);
                    for (int da : {-1, 1})
                        for (int db : {-1, 1}) {
                            const long ii = comp == 0 ? i + da : i + db, jj = comp == 0 ? j + db : j + da;
                            if (ii < 0 || jj < 0 || ii >= G || jj >= G) continue;
                            const long ai = comp == 0 ? clampi(i + da) : i, aj = comp == 0 ? j : clampi(j + da);
                            const C v = static_cast<double>(da * db) * scale * (eps(ii, jj) / eps(ai, aj) - 1.0);
                            if (v != C(0, 0)) triplets.push_back({row, at(other, ii, jj), v});
                        }
                }
            }
        positions.resize(n());
        for (int comp = 0; comp < 2; ++comp)
            for (long j = 0; j < G; ++j)
                for (long i = 0; i < G; ++i)
                    positions[at(comp, i, j)] = {static_cast<double>(i) * h, static_cast<double>(j) * h, 0};
    }
};

const Waveguide& guide() {
    static const Waveguide w(316);
    return w;
}

const C kShift = kK0 * kK0 * 3.1 * 3.1;

double relative_residual(const eigen::Rows& a, C lambda, const std::vector<C>& x) {
    std::vector<C> ax = a.apply(x);
    double r = 0, nx = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        r += std::norm(ax[i] - lambda * x[i]);
        nx += std::norm(x[i]);
    }
    return std::sqrt(r / nx) / std::max(std::abs(lambda), 1.0);
}

int g_repeat = 3;
bool g_contour = true;  // section 5

// One timed run; `setup` and `iteration` are seconds.
struct Case {
    bool ok = false;
    std::string failure;
    double setup = 0;      // the own solver: LU and set-up before its first solve
    double iteration = 0;  // the iteration alone
    double worst = 0;      // largest true relative residual of the pairs returned
    std::size_t solves = 0, restarts = 0;
};

// The minimum times of `g_repeat` runs after a warm-up; the largest residual
// met in any of them (the runs are deterministic, so they agree).
Case best(const std::function<Case()>& run) {
    return best_of<Case>(g_repeat, run, [](Case& b, const Case& x) {
        b.setup = std::min(b.setup, x.setup);
        b.iteration = std::min(b.iteration, x.iteration);
        b.worst = std::max(b.worst, x.worst);
    });
}

// The minimum of `g_repeat` timings of `run` after a warm-up.
double best_time(const std::function<void()>& run) {
    run();
    double b = 0;
    for (int r = 0; r < g_repeat; ++r) {
        const auto t = Clock::now();
        run();
        const double s = seconds(t, Clock::now());
        b = r == 0 ? s : std::min(b, s);
    }
    return b;
}

// The Krylov size the own solver uses (its default: max(2k + 20, 40)).
std::size_t own_ncv(std::size_t k, std::optional<std::size_t> krylov) {
    return krylov ? std::max(*krylov, k + 1) : std::max(2 * k + 20, std::size_t{40});
}

Case own_case(std::size_t k, std::optional<std::size_t> krylov, double tol, const eigen::Rows& rows) {
    const Waveguide& w = guide();
    Case c;
    int polls = 0;
    Clock::time_point entry, first_solve;
    const auto stop = [&] {
        const auto now = Clock::now();
        if (polls == 0) entry = now;
        if (polls == 1) first_solve = now;
        ++polls;
        return false;
    };
    auto r = eigen::krylov_schur(w.n(), w.triplets, k, krylov, kShift, tol, stop);
    const auto end = Clock::now();
    if (r.failed()) {
        c.failure = r.error().to_text();
        return c;
    }
    if (r.stopped() || polls < 2) {
        c.failure = "stopped";
        return c;
    }
    c.setup = seconds(entry, first_solve);
    c.iteration = seconds(first_solve, end);
    c.solves = r->record.solves;
    c.restarts = r->record.restarts;
    for (const auto& p : r->pairs) c.worst = std::max(c.worst, relative_residual(rows, p.value, p.vector));
    c.ok = r->pairs.size() == k;
    if (!c.ok) c.failure = "fewer pairs than asked";
    return c;
}

#ifdef TAV_HAVE_ARPACK
// ARPACK's Krylov size for k pairs: the given one or its default.
std::size_t arpack_ncv(std::size_t k, std::optional<std::size_t> krylov) { return krylov ? *krylov : ::arpack_ncv(k); }

// ARPACK's shift-invert mode on the given LU, from the own solver's start
// vector; its time is the znaupd loop and zneupd.
Case arpack_case(const eigen::Shifted& shifted, std::size_t k, std::optional<std::size_t> krylov, double tol) {
    Case c;
    const ArpackRun run = arpack_shift_invert(shifted, k, arpack_ncv(k, krylov), tol);
    if (!run.failure.empty()) {
        c.failure = run.failure;
        return c;
    }
    c.iteration = run.seconds;
    c.solves = run.ops;
    c.restarts = run.passes > 0 ? run.passes - 1 : 0;
    const std::size_t N = shifted.n();
    for (std::size_t i = 0; i < k; ++i) {
        const std::vector<C> x(run.vectors.begin() + static_cast<std::ptrdiff_t>(i * N),
                               run.vectors.begin() + static_cast<std::ptrdiff_t>((i + 1) * N));
        c.worst = std::max(c.worst, relative_residual(shifted.rows(), run.values[i], x));
    }
    c.ok = true;
    return c;
}
#endif

// One row of sections 2–4.
struct Entry {
    bool own;
    std::size_t k, ncv;
    std::optional<std::size_t> krylov;  // absent: the solver's default size
    double tol;
    Case c;
};

constexpr double kDefaultTol = 1e-9;
// The ladder of tolerances of section 4; ARPACK's reaches looser, since its
// tolerance bounds an estimate and may give a tighter true residual.
const std::vector<double> kOwnTols = {1e-6, 1e-8, 1e-9, 1e-10, 1e-12};
const std::vector<double> kArpackTols = {1e-4, 1e-5, 1e-6, 1e-8, 1e-9, 1e-10, 1e-12};
const std::size_t kPairs[] = {4, 8};
// The Krylov sizes of sections 2 and 3: each solver's default and the
// other's (the own default is 40, ARPACK's 20 for these k).
const std::optional<std::size_t> kSizes[] = {std::nullopt, 20};
#ifdef TAV_HAVE_ARPACK
const std::optional<std::size_t> kArpackSizes[] = {std::nullopt, 40};
#endif
// Section 4 adds a small space, 2k + 2 vectors, where the pairs need
// restarts and the tolerance decides the work.
std::vector<std::optional<std::size_t>> ladder_sizes(std::size_t k, std::span<const std::optional<std::size_t>> sizes) {
    std::vector<std::optional<std::size_t>> all(sizes.begin(), sizes.end());
    all.push_back(2 * k + 2);
    return all;
}

void print_header() {
    std::printf("%-9s %3s %4s %7s %8s %8s %7s %8s %10s\n", "solver", "k", "ncv", "tol", "LU_s", "iter_s", "solves",
                "restarts", "worst_res");
}

void print_entry(const Entry& e) {
    const char* name = e.own ? "own" : "arpack";
    if (!e.c.ok) {
        std::printf("%-9s %3zu %4zu %7.0e  failed: %s\n", name, e.k, e.ncv, e.tol, e.c.failure.c_str());
    } else if (e.own) {
        std::printf("%-9s %3zu %4zu %7.0e %8.3f %8.3f %7zu %8zu %10.2e\n", name, e.k, e.ncv, e.tol, e.c.setup,
                    e.c.iteration, e.c.solves, e.c.restarts, e.c.worst);
    } else {
        std::printf("%-9s %3zu %4zu %7.0e %8s %8.3f %7zu %8zu %10.2e\n", name, e.k, e.ncv, e.tol, "shared",
                    e.c.iteration, e.c.solves, e.c.restarts, e.c.worst);
    }
    std::fflush(stdout);
}

// The entry of `list` with these parameters (run on first use).
// A deque: references stay valid as entries are added.
const Entry& find(std::deque<Entry>& list, bool own, std::size_t k, std::optional<std::size_t> krylov, std::size_t ncv,
                  double tol, const std::function<Case()>& run) {
    for (const auto& e : list)
        if (e.own == own && e.k == k && e.krylov == krylov && e.tol == tol) return e;
    list.push_back(Entry{own, k, ncv, krylov, tol, best(run)});
    return list.back();
}

void contour_rows() {
    const Waveguide& w = guide();
    const mode::region::Region region = *mode::region::Region::ellipse(C(2.9, 0), 0.45, 0.1);
    std::printf("\n5. Contour solver: every eigenvalue with n_eff inside the ellipse centre 2.9, semi-axes 0.45 "
                "(real) and 0.1 (imaginary), a 16-node trapezoid rule, tol 1e-10; "
                "times in s, min of %d runs\n",
                g_repeat);

    // The ellipse search.
    {
        auto q = eigen::contour::Quadrature::trapezoid(16, true, region.quadrature(kK0));
        if (!q) {
            std::printf("quadrature failed: %s\n", q.error().to_text().c_str());
            return;
        }
        const eigen::contour::Problem p{w.triplets, w.n(), std::nullopt, w.positions};
        std::size_t found = 0, passes = 0;
        double worst = 0, estimate = 0;
        std::string failure;
        const double s = best_time([&] {
            auto r = eigen::contour::solve_until(p, *q, [&](C l) { return region.inside(kK0, l).first; },
                                                 eigen::contour::Options{std::nullopt, 1e-10, 40}, [] { return false; });
            if (!r) {
                failure = r.stopped() ? "stopped" : r.error().to_text();
                return;
            }
            found = r->pairs.size();
            passes = r->passes;
            estimate = r->estimate;
            worst = 0;
            for (double x : r->residuals) worst = std::max(worst, x);
        });
        std::printf("%-34s %6s %9s %7s %10s %8s\n", "contour ellipse search", "found", "estimate", "passes",
                    "worst_res", "time_s");
        if (!failure.empty())
            std::printf("%-34s failed: %s\n", "", failure.c_str());
        else
            std::printf("%-34s %6zu %9.1f %7zu %10.2e %8.3f\n", "", found, estimate, passes, worst, s);
        std::fflush(stdout);
    }

    // One quadrature node: the shifted matrix factorized, then 8 refined solves.
    std::printf("\n%-34s %10s %9s %12s\n", "one contour node z (8 solves)", "entries_M", "factor_s", "8_solves_s");
    for (const bool own : {true, false}) {
        const char* name = own ? "own multifrontal (shared analysis)" : "library LU";
        const eigen::contour::Problem p{w.triplets, w.n(), std::nullopt, w.positions};
        auto ops = eigen::contour::Operators::make(p);
        if (!ops) {
            std::printf("%-34s failed: %s\n", name, ops.error().to_text().c_str());
            continue;
        }
        eigen::contour::Shifts shifts(p, std::move(*ops));
        const C z = kK0 * kK0 * C(2.9 * 2.9, 0.3);
        double entries = 0;
        if (own) {
            auto a = shifts.analysis(z);
            if (!a || !*a) {
                std::printf("%-34s failed: %s\n", name, a ? "simplicial" : a.error().to_text().c_str());
                continue;
            }
            shifts.set_analysis(*a);
            entries = static_cast<double>((*a)->entries);
        }
        const auto v = eigen::contour::rademacher(8, w.n());
        std::optional<eigen::contour::Factors> f;
        std::string failure;
        const double factor_s = best_time([&] {
            f.reset();
            auto g = shifts.factor(z);
            if (g) f.emplace(std::move(*g));
            else failure = g.error().to_text();
        });
        if (!f) {
            std::printf("%-34s failed: %s\n", name, failure.c_str());
            continue;
        }
        double sink = 0;
        const double solve_s = best_time([&] {
            for (const auto& x : v) sink += std::abs(shifts.solve(*f, x, z)[0]);
        });
        if (own)
            std::printf("%-34s %10.1f %9.3f %12.3f\n", name, entries / 1e6, factor_s, solve_s);
        else
            std::printf("%-34s %10s %9.3f %12.3f\n", name, "-", factor_s, solve_s);
        if (!std::isfinite(sink)) std::printf("%-34s (a solve gave a non-finite entry)\n", "");
        std::fflush(stdout);
    }

    // The same eigenvalues by Krylov-Schur calls (8 pairs, tol 1e-10) at
    // shifts spread along the ellipse's real axis.
    std::printf("\n%-34s %6s %12s %7s %8s\n", "Krylov-Schur sweep, 8 pairs/shift", "shifts", "found_inside", "solves",
                "time_s");
    for (const int count : {3, 4}) {
        std::vector<C> values;
        std::size_t solves = 0;
        std::string failure;
        const double s = best_time([&] {
            values.clear();
            solves = 0;
            for (int i = 0; i < count; ++i) {
                const double nn = region.centre().real() - region.semi_re() +
                                  region.semi_re() * (2.0 * i + 1) / static_cast<double>(count);
                auto r = eigen::krylov_schur(w.n(), w.triplets, 8, std::nullopt, kK0 * kK0 * nn * nn, 1e-10,
                                             [] { return false; });
                if (!r) {
                    failure = r.stopped() ? "stopped" : r.error().to_text();
                    return;
                }
                solves += r->record.solves;
                for (const auto& pair : r->pairs)
                    if (region.inside(kK0, pair.value).first &&
                        std::none_of(values.begin(), values.end(),
                                     [&](C x) { return std::abs(x - pair.value) < 1e-6 * std::abs(x); }))
                        values.push_back(pair.value);
            }
        });
        if (!failure.empty())
            std::printf("%-34s %6d failed: %s\n", "", count, failure.c_str());
        else
            std::printf("%-34s %6d %12zu %7zu %8.3f\n", "", count, values.size(), solves, s);
        std::fflush(stdout);
    }
}

void run_all() {
    const Waveguide& w = guide();
    const eigen::Rows rows = eigen::Rows::make(w.n(), w.triplets);

    // 1. The shared LU.
    std::optional<eigen::Shifted> shared;
    std::string failure;
    const double lu_s = best_time([&] {
        shared.reset();
        auto s = eigen::Shifted::make(w.n(), w.triplets, kShift);
        if (s) shared.emplace(std::move(*s));
        else failure = s.error().to_text();
    });
    std::printf("\n1. Shared LU: eigen::Shifted::make (row lists, assembly and sparse LU of A - sigma I), min of %d runs\n",
                g_repeat);
    if (!shared) {
        std::printf("failed: %s\n", failure.c_str());
        return;
    }
    std::printf("LU_s %.3f\n", lu_s);
    std::fflush(stdout);

    std::deque<Entry> runs;
    const auto own_run = [&](std::size_t k, std::optional<std::size_t> krylov, double tol) -> const Entry& {
        return find(runs, true, k, krylov, own_ncv(k, krylov), tol, [&] { return own_case(k, krylov, tol, rows); });
    };

    // 2. The own solver, its LU apart from its iteration.
    std::printf("\n2. Own Krylov-Schur at tol %.0e: LU_s = its own LU and set-up (entry to first solve), iter_s = first "
                "solve to return; solves = solves with A - sigma I; restarts = passes - 1; worst_res = largest true "
                "relative residual of the k pairs, recomputed from A\n",
                kDefaultTol);
    print_header();
    for (const std::size_t k : kPairs)
        for (const auto& krylov : kSizes) print_entry(own_run(k, krylov, kDefaultTol));

#ifdef TAV_HAVE_ARPACK
    const auto arpack_run = [&](std::size_t k, std::optional<std::size_t> krylov, double tol) -> const Entry& {
        return find(runs, false, k, krylov, arpack_ncv(k, krylov), tol,
                    [&] { return arpack_case(*shared, k, krylov, tol); });
    };
    std::printf("\n3. ARPACK shift-invert (znaupd loop + zneupd) on the shared LU of section 1 at tol %.0e; solves = "
                "OP applications; restarts = Arnoldi passes - 1 (iparam(3) - 1); worst_res as above\n",
                kDefaultTol);
    print_header();
    for (const std::size_t k : kPairs)
        for (const auto& krylov : kArpackSizes) print_entry(arpack_run(k, krylov, kDefaultTol));

    // 4. The ladder, then the matches.
    std::printf("\n4. Tolerance ladder (same columns; own LU_s is its LU + set-up, not part of iter_s)\n");
    print_header();
    for (const std::size_t k : kPairs) {
        for (const auto& krylov : ladder_sizes(k, kSizes))
            for (const double tol : kOwnTols) print_entry(own_run(k, krylov, tol));
        for (const auto& krylov : ladder_sizes(k, kArpackSizes))
            for (const double tol : kArpackTols) print_entry(arpack_run(k, krylov, tol));
    }

    // Residuals at the rounding floor are equal: below four times the
    // smallest any run of that k reaches, the differences are rounding (the
    // same Krylov space gives 8e-13 to one solver and 3e-12 to the other).
    std::printf("\n4b. Matched at equal achieved residual. For each own run: 'same ncv' is the ARPACK run of the same k "
                "and Krylov size with the loosest tol whose achieved worst_res is <= the own run's (* = ARPACK's loosest "
                "rung, a looser one might also do); 'fastest' is the quickest ARPACK run of that k, any Krylov size, "
                "any tol, whose worst_res is <= the own run's. Residuals below the rounding floor (four times the smallest "
                "worst_res any run of that k reaches, either solver) count as equal: '~' marks a match made through "
                "it. ratio = own iter_s / ARPACK iter_s (> 1: ARPACK is faster). Iteration times only, the LU "
                "excluded on both sides.\n");
    std::printf("%3s %4s %7s %10s %8s | %8s %10s %8s %6s | %4s %7s %10s %8s %6s\n", "k", "ncv", "own_tol", "own_res",
                "own_s", "ar_tol", "ar_res", "ar_s", "ratio", "ncv", "ar_tol", "ar_res", "ar_s", "ratio");
    for (const std::size_t k : kPairs) {
        double floor = 0;
        for (const auto& e : runs)
            if (e.k == k && e.c.ok && (floor == 0 || e.c.worst < floor)) floor = e.c.worst;
        floor *= 4;
        const auto reaches = [&](const Entry& a, const Entry& o) {
            return a.c.ok && a.c.worst <= std::max(o.c.worst, floor);
        };
        const auto mark = [&](const Entry& a, const Entry& o) { return a.c.worst > o.c.worst ? "~" : " "; };
        for (const auto& krylov : ladder_sizes(k, kSizes))
            for (const double tol : kOwnTols) {
                const Entry& o = own_run(k, krylov, tol);
                if (!o.c.ok) continue;
                std::printf("%3zu %4zu %7.0e %10.2e %8.3f |", k, o.ncv, tol, o.c.worst, o.c.iteration);
                const Entry* match = nullptr;
                for (const auto& size : ladder_sizes(k, kArpackSizes)) {
                    if (arpack_ncv(k, size) != o.ncv) continue;
                    for (const double t : kArpackTols) {
                        const Entry& a = arpack_run(k, size, t);
                        if (reaches(a, o)) {
                            match = &a;
                            break;
                        }
                    }
                }
                if (match)
                    std::printf(" %6.0e%s%s %10.2e %8.3f %6.2f |", match->tol,
                                match->tol == kArpackTols.front() ? "*" : " ", mark(*match, o), match->c.worst,
                                match->c.iteration, o.c.iteration / match->c.iteration);
                else
                    std::printf(" %-36s |", "none reaches it");
                const Entry* fastest = nullptr;
                for (const auto& size : ladder_sizes(k, kArpackSizes))
                    for (const double t : kArpackTols) {
                        const Entry& a = arpack_run(k, size, t);
                        if (reaches(a, o) && (!fastest || a.c.iteration < fastest->c.iteration)) fastest = &a;
                    }
                if (fastest)
                    std::printf(" %4zu %6.0e%s %10.2e %8.3f %6.2f\n", fastest->ncv, fastest->tol, mark(*fastest, o),
                                fastest->c.worst, fastest->c.iteration, o.c.iteration / fastest->c.iteration);
                else
                    std::printf(" none reaches it\n");
                char kase[96];
                std::snprintf(kase, sizeof kase, "k %zu ncv %zu tol %.0e: iteration to residual %.1e", k, o.ncv, tol,
                              o.c.worst);
                peer_row("eigen_solvers", kase, "tavrinel", o.c.iteration);
                if (fastest) peer_row("eigen_solvers", kase, "arpack (fastest to it)", fastest->c.iteration);
            }
        std::printf("    (k = %zu: rounding floor %.2e)\n", k, floor);
    }
    std::fflush(stdout);
#else
    std::printf("\n3-4. ARPACK rows skipped: built without ARPACK\n");
    std::printf("\n4. Tolerance ladder of the own solver\n");
    print_header();
    for (const std::size_t k : kPairs)
        for (const auto& krylov : ladder_sizes(k, kSizes))
            for (const double tol : kOwnTols) print_entry(own_run(k, krylov, tol));
#endif
    shared.reset();
    if (g_contour) contour_rows();
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 1;
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--repeat") == 0 && k + 1 < argc) {
            g_repeat = std::max(1, std::atoi(argv[++k]));
        } else if (std::strcmp(argv[k], "--threads") == 0 && k + 1 < argc) {
            threads = std::max(1, std::atoi(argv[++k]));
        } else if (std::strcmp(argv[k], "--no-contour") == 0) {
            g_contour = false;
        } else {
            std::fprintf(stderr, "usage: %s [--repeat N] [--threads T] [--no-contour]\n", argv[0]);
            return 2;
        }
    }
    if (openblas_set_num_threads) openblas_set_num_threads(1);
    const Waveguide& w = guide();
    std::printf("Eigen-solvers on a waveguide mode operator: %zu unknowns, %zu entries, shift sigma = (%.4g, %.4g) "
                "(n_eff 3.1)\n",
                w.n(), w.triplets.size(), kShift.real(), kShift.imag());
    std::printf("BLAS threads: %s; oneTBB arena: %d thread(s); every time the minimum of %d runs after one warm-up\n",
                openblas_set_num_threads ? "1 (openblas_set_num_threads)" : "the BLAS's own setting (not OpenBLAS)",
                threads, g_repeat);
    oneapi::tbb::task_arena arena(threads);
    arena.execute([] { run_all(); });
    return 0;
}
