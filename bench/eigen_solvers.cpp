// Eigen-solver benchmark on a full-vector waveguide mode operator (two
// transverse field components on a square grid with an absorbing boundary
// layer, about 2·10^5 unknowns):
//   * the 4 and 8 eigenpairs nearest a shift by the own Krylov-Schur solver,
//     and (when built with it) by ARPACK's shift-invert mode on the very same
//     sparse LU — each reports its largest relative residual;
//   * every eigenvalue inside an ellipse of effective indices by the contour
//     solver, against repeated Krylov-Schur calls at several shifts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <vector>

#include "eigen/contour/filter.hpp"
#include "eigen/contour/quadrature.hpp"
#include "eigen/contour/solve.hpp"
#include "eigen/detail/sparse_lu.hpp"
#include "eigen/krylov_schur.hpp"
#include "eigen/rows.hpp"
#include "mode/region.hpp"

namespace {

using C = std::complex<double>;
using eigen::Triplet;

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

// The shared cost: row lists and the sparse LU of A − σI.
void BM_Factorize(benchmark::State& state) {
    const Waveguide& w = guide();
    for (auto _ : state) {
        auto shifted = eigen::Shifted::make(w.n(), w.triplets, kShift);
        if (!shifted) {
            state.SkipWithError(shifted.error().to_text().c_str());
            return;
        }
        benchmark::DoNotOptimize(shifted->n());
    }
}
BENCHMARK(BM_Factorize)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_KrylovSchur(benchmark::State& state) {
    const Waveguide& w = guide();
    const auto k = static_cast<std::size_t>(state.range(0));
    const std::optional<std::size_t> krylov =
        state.range(1) > 0 ? std::optional<std::size_t>(static_cast<std::size_t>(state.range(1))) : std::nullopt;
    const eigen::Rows rows = eigen::Rows::make(w.n(), w.triplets);
    double worst = 0;
    std::size_t solves = 0;
    for (auto _ : state) {
        auto r = eigen::krylov_schur(w.n(), w.triplets, k, krylov, kShift, 1e-9, [] { return false; });
        if (!r || !*r) {
            state.SkipWithError(r ? "stopped" : r.error().to_text().c_str());
            return;
        }
        worst = 0;
        for (const auto& p : (*r)->pairs) worst = std::max(worst, relative_residual(rows, p.value, p.vector));
        solves = (*r)->record.solves;
    }
    state.counters["n"] = static_cast<double>(w.n());
    state.counters["worst_residual"] = worst;
    state.counters["solves"] = static_cast<double>(solves);
}
BENCHMARK(BM_KrylovSchur)->Args({4, 0})->Args({8, 0})->Args({4, 20})->Args({8, 20})->Unit(benchmark::kMillisecond)->Iterations(1);

#ifdef TAV_HAVE_ARPACK
extern "C" {
void znaupd_(int* ido, const char* bmat, const int* n, const char* which, const int* nev, const double* tol, C* resid,
             const int* ncv, C* v, const int* ldv, int* iparam, int* ipntr, C* workd, C* workl, const int* lworkl,
             double* rwork, int* info, std::size_t, std::size_t);
void zneupd_(const int* rvec, const char* howmny, int* select, C* d, C* z, const int* ldz, const C* sigma, C* workev,
             const char* bmat, const int* n, const char* which, const int* nev, const double* tol, C* resid,
             const int* ncv, C* v, const int* ldv, int* iparam, int* ipntr, C* workd, C* workl, const int* lworkl,
             double* rwork, int* info, std::size_t, std::size_t, std::size_t);
}

// ARPACK's shift-invert mode (OP = (A − σI)⁻¹, largest magnitude) on the same
// sparse LU the own solver makes, with the common default Krylov size
// max(2k+1, 20) or a given one.
void BM_Arpack(benchmark::State& state) {
    const Waveguide& w = guide();
    const int nev = static_cast<int>(state.range(0));
    const int ncv = state.range(1) > 0 ? static_cast<int>(state.range(1)) : std::max(2 * nev + 1, 20);
    const int n = static_cast<int>(w.n());
    const eigen::Rows rows = eigen::Rows::make(w.n(), w.triplets);
    double worst = 0;
    int ops = 0;
    for (auto _ : state) {
        auto shifted = eigen::Shifted::make(w.n(), w.triplets, kShift);
        if (!shifted) {
            state.SkipWithError(shifted.error().to_text().c_str());
            return;
        }
        eigen::detail::Workspace work;
        int ido = 0, info = 0;
        const double tol = 1e-9;
        std::vector<C> resid(static_cast<std::size_t>(n)), v(static_cast<std::size_t>(n) * static_cast<std::size_t>(ncv)),
            workd(3 * static_cast<std::size_t>(n));
        const int lworkl = 3 * ncv * ncv + 5 * ncv;
        std::vector<C> workl(static_cast<std::size_t>(lworkl));
        std::vector<double> rwork(static_cast<std::size_t>(ncv));
        int iparam[11] = {1, 0, 3000, 1, 0, 0, 3, 0, 0, 0, 0};
        int ipntr[14] = {};
        ops = 0;
        for (;;) {
            znaupd_(&ido, "I", &n, "LM", &nev, &tol, resid.data(), &ncv, v.data(), &n, iparam, ipntr, workd.data(),
                    workl.data(), &lworkl, rwork.data(), &info, 1, 2);
            if (ido != -1 && ido != 1) break;
            C* x = workd.data() + (ipntr[0] - 1);
            C* y = workd.data() + (ipntr[1] - 1);
            shifted->solve_into(x, y, work);
            ++ops;
        }
        if (info < 0) {
            state.SkipWithError("znaupd failed");
            return;
        }
        const int rvec = 1;
        std::vector<int> select(static_cast<std::size_t>(ncv));
        std::vector<C> d(static_cast<std::size_t>(nev + 1)), z(static_cast<std::size_t>(n) * static_cast<std::size_t>(nev)),
            workev(2 * static_cast<std::size_t>(ncv));
        zneupd_(&rvec, "A", select.data(), d.data(), z.data(), &n, &kShift, workev.data(), "I", &n, "LM", &nev, &tol,
                resid.data(), &ncv, v.data(), &n, iparam, ipntr, workd.data(), workl.data(), &lworkl, rwork.data(),
                &info, 1, 1, 2);
        if (info != 0) {
            state.SkipWithError("zneupd failed");
            return;
        }
        worst = 0;
        for (int i = 0; i < nev; ++i) {
            std::vector<C> x(z.begin() + static_cast<long>(i) * n, z.begin() + static_cast<long>(i + 1) * n);
            worst = std::max(worst, relative_residual(rows, d[static_cast<std::size_t>(i)], x));
        }
    }
    state.counters["n"] = static_cast<double>(w.n());
    state.counters["ncv"] = ncv;
    state.counters["worst_residual"] = worst;
    state.counters["solves"] = ops;
}
BENCHMARK(BM_Arpack)->Args({4, 0})->Args({8, 0})->Args({4, 40})->Args({8, 40})->Unit(benchmark::kMillisecond)->Iterations(1);
#endif

// The ellipse of effective indices searched by the contour solver.
const mode::region::Region kRegion = *mode::region::Region::ellipse(C(2.9, 0), 0.45, 0.1);

void BM_ContourEllipse(benchmark::State& state) {
    const Waveguide& w = guide();
    auto q = eigen::contour::Quadrature::trapezoid(16, true, kRegion.quadrature(kK0));
    std::size_t found = 0, passes = 0;
    double worst = 0, estimate = 0;
    for (auto _ : state) {
        eigen::contour::Problem p{w.triplets, w.n(), std::nullopt, w.positions};
        auto r = eigen::contour::solve_until(p, *q, [](C l) { return kRegion.inside(kK0, l).first; },
                                             eigen::contour::Options{std::nullopt, 1e-10, 40}, [] { return false; });
        if (!r || !*r) {
            state.SkipWithError(r ? "stopped" : r.error().to_text().c_str());
            return;
        }
        found = (*r)->pairs.size();
        passes = (*r)->passes;
        estimate = (*r)->estimate;
        worst = 0;
        for (double x : (*r)->residuals) worst = std::max(worst, x);
    }
    state.counters["found"] = static_cast<double>(found);
    state.counters["estimate"] = estimate;
    state.counters["passes"] = static_cast<double>(passes);
    state.counters["worst_residual"] = worst;
}
BENCHMARK(BM_ContourEllipse)->Unit(benchmark::kMillisecond)->Iterations(1);

// One node of the contour solver: the shifted matrix factorized on the shared
// analysis of the own multifrontal solver (arg 1) or by the library's LU
// (arg 0), then 8 refined solves.
void BM_ContourNode(benchmark::State& state) {
    const Waveguide& w = guide();
    eigen::contour::Problem p{w.triplets, w.n(), std::nullopt, w.positions};
    auto ops = eigen::contour::Operators::make(p);
    eigen::contour::Shifts shifts(p, std::move(*ops));
    const C z = kK0 * kK0 * C(2.9 * 2.9, 0.3);
    if (state.range(0) == 1) {
        auto a = shifts.analysis(z);
        if (!a || !*a) {
            state.SkipWithError(a ? "simplicial" : a.error().to_text().c_str());
            return;
        }
        shifts.set_analysis(*a);
        state.counters["entries"] = static_cast<double>((*a)->entries);
    }
    const auto v = eigen::contour::rademacher(8, w.n());
    for (auto _ : state) {
        auto f = shifts.factor(z);
        if (!f) {
            state.SkipWithError(f.error().to_text().c_str());
            return;
        }
        for (const auto& x : v) benchmark::DoNotOptimize(shifts.solve(*f, x, z));
    }
}
BENCHMARK(BM_ContourNode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same eigenvalues by Krylov-Schur calls at shifts spread along the
// ellipse's real axis, 8 pairs each.
void BM_KrylovSchurSweep(benchmark::State& state) {
    const Waveguide& w = guide();
    const int shifts = static_cast<int>(state.range(0));
    std::vector<C> values;
    for (auto _ : state) {
        values.clear();
        for (int s = 0; s < shifts; ++s) {
            const double nn = kRegion.centre().real() - kRegion.semi_re() +
                              kRegion.semi_re() * (2.0 * s + 1) / static_cast<double>(shifts);
            auto r = eigen::krylov_schur(w.n(), w.triplets, 8, std::nullopt, kK0 * kK0 * nn * nn, 1e-10, [] { return false; });
            if (!r || !*r) {
                state.SkipWithError(r ? "stopped" : r.error().to_text().c_str());
                return;
            }
            for (const auto& p : (*r)->pairs)
                if (kRegion.inside(kK0, p.value).first &&
                    std::none_of(values.begin(), values.end(), [&](C v) { return std::abs(v - p.value) < 1e-6 * std::abs(v); }))
                    values.push_back(p.value);
        }
    }
    state.counters["found_inside"] = static_cast<double>(values.size());
}
BENCHMARK(BM_KrylovSchurSweep)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
