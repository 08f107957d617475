// bench/arpack.hpp — ARPACK's shift-invert mode (znaupd/zneupd, OP = (A − σI)⁻¹,
// largest magnitude) on an own shifted operator, for the benchmarks that set
// it beside the own Krylov-Schur. Only built where ARPACK is linked
// (TAV_HAVE_ARPACK).
#pragma once

#ifdef TAV_HAVE_ARPACK

#include <chrono>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "eigen/krylov_schur.hpp"

extern "C" {
void znaupd_(int* ido, const char* bmat, const int* n, const char* which, const int* nev, const double* tol,
             std::complex<double>* resid, const int* ncv, std::complex<double>* v, const int* ldv, int* iparam,
             int* ipntr, std::complex<double>* workd, std::complex<double>* workl, const int* lworkl, double* rwork,
             int* info, std::size_t, std::size_t);
void zneupd_(const int* rvec, const char* howmny, int* select, std::complex<double>* d, std::complex<double>* z,
             const int* ldz, const std::complex<double>* sigma, std::complex<double>* workev, const char* bmat,
             const int* n, const char* which, const int* nev, const double* tol, std::complex<double>* resid,
             const int* ncv, std::complex<double>* v, const int* ldv, int* iparam, int* ipntr,
             std::complex<double>* workd, std::complex<double>* workl, const int* lworkl, double* rwork, int* info,
             std::size_t, std::size_t, std::size_t);
}

// One ARPACK run: its operator applications (shifted solves), its passes
// (iparam(3): restarts + 1), the eigenvalues of A and their vectors (k of n
// entries each, one after another), the seconds of its loop and extraction,
// and why it failed (empty when it did not).
struct ArpackRun {
    std::string failure;
    std::size_t ops = 0;
    std::size_t passes = 0;
    std::vector<std::complex<double>> values;
    std::vector<std::complex<double>> vectors;
    double seconds = 0;
};

// ARPACK's default Krylov size for k pairs.
inline std::size_t arpack_ncv(std::size_t k) { return std::max<std::size_t>(2 * k + 1, 20); }

// The k eigenpairs of A nearest the operator's shift with `ncv` Krylov
// vectors and tolerance `tol`, from the own solver's start vector. Its work
// arrays are made before the clock starts.
inline ArpackRun arpack_shift_invert(const eigen::Shifted& shifted, std::size_t k, std::size_t ncv, double tol) {
    using C = std::complex<double>;
    using Clock = std::chrono::steady_clock;
    ArpackRun run;
    const int n = static_cast<int>(shifted.n());
    const int nev = static_cast<int>(k);
    const int icv = static_cast<int>(ncv);
    const auto N = static_cast<std::size_t>(n), M = ncv;
    std::vector<C> resid(N), v(N * M), workd(3 * N);
    const int lworkl = 3 * icv * icv + 5 * icv;
    std::vector<C> workl(static_cast<std::size_t>(lworkl)), d(k + 1), z(N * k), workev(2 * M);
    std::vector<double> rwork(M);
    std::vector<int> select(M);
    eigen::detail::Workspace work;
    double nr = 0;
    for (std::size_t t = 0; t < N; ++t) {
        const double td = static_cast<double>(t);
        resid[t] = C(1 + 0.5 * std::sin(0.7 * td), 0.25 * std::cos(1.3 * td));
        nr += std::norm(resid[t]);
    }
    for (auto& e : resid) e /= std::sqrt(nr);
    int iparam[11] = {1, 0, 3000, 1, 0, 0, 3, 0, 0, 0, 0};
    int ipntr[14] = {};
    int ido = 0, info = 1;  // 1: start from resid

    const auto start = Clock::now();
    for (;;) {
        znaupd_(&ido, "I", &n, "LM", &nev, &tol, resid.data(), &icv, v.data(), &n, iparam, ipntr, workd.data(),
                workl.data(), &lworkl, rwork.data(), &info, 1, 2);
        if (ido != -1 && ido != 1) break;
        shifted.solve_into(workd.data() + (ipntr[0] - 1), workd.data() + (ipntr[1] - 1), work);
        ++run.ops;
    }
    if (info != 0) {
        run.failure = "znaupd info " + std::to_string(info);
        return run;
    }
    const int rvec = 1;
    const C sigma = shifted.sigma();
    zneupd_(&rvec, "A", select.data(), d.data(), z.data(), &n, &sigma, workev.data(), "I", &n, "LM", &nev, &tol,
            resid.data(), &icv, v.data(), &n, iparam, ipntr, workd.data(), workl.data(), &lworkl, rwork.data(), &info,
            1, 1, 2);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (info != 0 || iparam[4] < nev) {
        run.failure = "zneupd info " + std::to_string(info) + ", " + std::to_string(iparam[4]) + " converged";
        return run;
    }
    run.passes = static_cast<std::size_t>(std::max(iparam[2], 0));
    d.resize(k);
    run.values = std::move(d);
    run.vectors = std::move(z);
    return run;
}

#endif
