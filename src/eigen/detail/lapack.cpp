// src/eigen/detail/lapack.cpp — the dense complex eigen-decompositions taken from LAPACK.
#include "eigen/detail/lapack.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <new>

#include "sparse/blas.hpp"
#include "sparse/kernels.hpp"
#include "text/text.hpp"


extern "C" {
// The two trailing size_t arguments, which have no names here, are the string lengths Fortran
// compilers append for jobvs and sort. They go by value after all the others, so each call ends in
// 1, 1.
void dgees_(const char* jobvs, const char* sort, int (*select)(const double*, const double*), const int* n, double* a,
            const int* lda, int* sdim, double* wr, double* wi, double* vs, const int* ldvs, double* work,
            const int* lwork, int* bwork, int* info, std::size_t, std::size_t);
void dtrsen_(const char* job, const char* compq, const int* select, const int* n, double* t, const int* ldt, double* q,
             const int* ldq, double* wr, double* wi, int* m, double* s, double* sep, double* work, const int* lwork,
             int* iwork, const int* liwork, int* info, std::size_t, std::size_t);
}

namespace eigen::detail {

namespace {

// Serves both the size limit and a failed allocation, so callers see one message for either.
std::string too_large(Eigen::Index n) {
    return text::fmt("a {} x {} dense eigenproblem is too large", static_cast<long long>(n), static_cast<long long>(n));
}

}  // namespace

// Takes h by value because LAPACK overwrites it with T. The form is computed unordered first and
// reordered afterwards: a selection callback sees one eigenvalue at a time and can't tell whether
// it ranks among the `keep` largest.
std::expected<RealSchur, std::string> real_schur_leading(Eigen::MatrixXd h, std::size_t keep) {
    if (h.rows() != h.cols()) return std::unexpected(std::string("the matrix is not square"));
    // At the limit n² is 2,116,000,000, still below the largest 32-bit int, so the narrowing to
    // int and products such as 3 * n can't overflow.
    if (h.rows() > 46000) return std::unexpected(too_large(h.rows()));
    const int n = static_cast<int>(h.rows());
    RealSchur out;
    if (n == 0) return out;
    const auto un = static_cast<std::size_t>(n);
    // The selection loop below indexes `order` up to `keep`, so a larger request must be cut to n.
    keep = std::min(keep, un);
    // Named so that it lives until the function returns, across all the LAPACK calls; an unnamed
    // temporary would be gone at the end of this statement.
    const sparse::kernels::CallingThreadBlas on_this_thread;
    try {
        out.q.resize(n, n);
        std::vector<double> wr(un), wi(un);
        int sdim = 0, info = 0;
        // A length of −1 makes the first call a size query: it writes the best workspace length to
        // `query` and leaves h alone.
        int lwork = -1;
        double query = 0;
        dgees_("V", "N", nullptr, &n, h.data(), &n, &sdim, wr.data(), wi.data(), out.q.data(), &n, &query, &lwork,
               nullptr, &info, 1, 1);
        // 3n is the least dgees_ accepts, so the length stays valid even if the query left 0: n =
        // 10 then gives 30.
        lwork = std::max(3 * n, static_cast<int>(query));
        std::vector<double> work(static_cast<std::size_t>(lwork));
        dgees_("V", "N", nullptr, &n, h.data(), &n, &sdim, wr.data(), wi.data(), out.q.data(), &n, work.data(), &lwork,
               nullptr, &info, 1, 1);
        if (info < 0) return std::unexpected(text::fmt("argument {} of the real QR algorithm was refused", -info));
        if (info > 0)
            return std::unexpected(text::fmt("the real QR algorithm failed to compute {} of {} eigenvalues", info, n));
        // The `keep` largest moduli (the first of equal ones), then both
        // halves of every pair one of whose halves is in.
        std::vector<std::size_t> order(un);
        for (std::size_t i = 0; i < un; ++i) order[i] = i;
        // Both halves of a complex pair have the same modulus; the stable sort leaves such ties in
        // the order of the Schur form.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return std::hypot(wr[a], wi[a]) > std::hypot(wr[b], wi[b]);
        });
        std::vector<int> select(un, 0);
        for (std::size_t i = 0; i < keep; ++i) select[order[i]] = 1;
        for (std::size_t i = 0; i + 1 < un; ++i)
            if (wi[i] != 0 && wi[i] == -wi[i + 1]) {
                // A 2 × 2 block can't be split, so one chosen half brings in the other. With
                // moduli 5, √5, √5 and keep = 2, the flags 1, 1, 0 become 1, 1, 1 and three values
                // are kept.
                const int either = select[i] | select[i + 1];
                select[i] = select[i + 1] = either;
                // Steps past the second half. With imaginary parts 2, −2, 2, −2 the middle two
                // would otherwise look like a pair and spread the selection to the next block.
                ++i;
            }
        int m = 0;
        double s = 0, sep = 0;
        int liwork = 1;
        lwork = std::max(1, n);
        work.assign(static_cast<std::size_t>(lwork), 0.0);
        std::vector<int> iwork(1);
        // Moves the selected blocks to the front of h and applies the same rotations to q, so the
        // product Q·T·Qᵀ is unchanged. With job "N" no condition numbers are computed, and s and
        // sep stay unused.
        dtrsen_("N", "V", select.data(), &n, h.data(), &n, out.q.data(), &n, wr.data(), wi.data(), &m, &s, &sep,
                work.data(), &lwork, iwork.data(), &liwork, &info, 1, 1);
        if (info < 0) return std::unexpected(text::fmt("argument {} of the Schur reordering was refused", -info));
        if (info > 0) return std::unexpected(std::string("the Schur reordering failed: eigenvalues too close"));
        out.t = std::move(h);
        // m counts the selected values after pairs were completed, so it can be keep + 1.
        out.kept = static_cast<std::size_t>(m);
        return out;
    } catch (const std::bad_alloc&) {
        return std::unexpected(too_large(n));
    }
}

// Column i of `vectors` belongs to values[i]. The matrix is a copy because zgeev_ destroys it.
std::expected<Eigensystem, std::string> eigensystem(Eigen::MatrixXcd a) {
    if (a.rows() != a.cols()) return std::unexpected(std::string("the matrix is not square"));
    if (a.rows() > 46000) return std::unexpected(too_large(a.rows()));
    const int n = static_cast<int>(a.rows());
    Eigensystem out;
    if (n == 0) return out;
    const sparse::kernels::CallingThreadBlas on_this_thread;
    try {
        out.values.resize(static_cast<std::size_t>(n));
        out.vectors.resize(n, n);
        // No left vectors are requested, yet their leading dimension must still be at least 1.
        const int one = 1;
        int info = 0;
        std::complex<double> query;
        int lwork = -1;
        std::vector<double> rwork(2 * static_cast<std::size_t>(n));
        zgeev_("N", "V", &n, a.data(), &n, out.values.data(), nullptr, &one, out.vectors.data(), &n, &query, &lwork,
               rwork.data(), &info, 1, 1);
        // The complex query carries the length in its real part; 2n is the least zgeev_ accepts.
        lwork = std::max(2 * n, static_cast<int>(query.real()));
        std::vector<std::complex<double>> work(static_cast<std::size_t>(lwork));
        zgeev_("N", "V", &n, a.data(), &n, out.values.data(), nullptr, &one, out.vectors.data(), &n, work.data(),
               &lwork, rwork.data(), &info, 1, 1);
        if (info < 0) return std::unexpected(text::fmt("argument {} of the QR algorithm was refused", -info));
        // Values that did converge are dropped too, since no eigenvectors exist in this case.
        if (info > 0)
            return std::unexpected(text::fmt("the QR algorithm failed to compute {} of {} eigenvalues", info, n));
        return out;
    } catch (const std::bad_alloc&) {
        return std::unexpected(too_large(n));
    }
}

// alpha and beta are returned undivided because beta can be zero when b is singular, which stands
// for an infinite eigenvalue; a caller must check before dividing. Both matrices are overwritten
// copies.
std::expected<GeneralizedEigensystem, std::string> generalized_eigensystem(Eigen::MatrixXcd a, Eigen::MatrixXcd b) {
    if (a.rows() != a.cols() || b.rows() != a.rows() || b.cols() != a.cols())
        return std::unexpected(std::string("the matrices are not square of one size"));
    if (a.rows() > 46000) return std::unexpected(too_large(a.rows()));
    const int n = static_cast<int>(a.rows());
    GeneralizedEigensystem out;
    if (n == 0) return out;
    const sparse::kernels::CallingThreadBlas on_this_thread;
    try {
        out.alpha.resize(static_cast<std::size_t>(n));
        out.beta.resize(static_cast<std::size_t>(n));
        out.vectors.resize(n, n);
        const int one = 1;
        int info = 0;
        std::complex<double> query;
        int lwork = -1;
        std::vector<double> rwork(8 * static_cast<std::size_t>(n));
        zggev_("N", "V", &n, a.data(), &n, b.data(), &n, out.alpha.data(), out.beta.data(), nullptr, &one,
               out.vectors.data(), &n, &query, &lwork, rwork.data(), &info, 1, 1);
        lwork = std::max(2 * n, static_cast<int>(query.real()));
        std::vector<std::complex<double>> work(static_cast<std::size_t>(lwork));
        zggev_("N", "V", &n, a.data(), &n, b.data(), &n, out.alpha.data(), out.beta.data(), nullptr, &one,
               out.vectors.data(), &n, work.data(), &lwork, rwork.data(), &info, 1, 1);
        if (info < 0) return std::unexpected(text::fmt("argument {} of the QZ algorithm was refused", -info));
        if (info > 0 && info <= n)
            return std::unexpected(text::fmt("the QZ iteration failed after {} of {} eigenvalues", info - 1, n));
        // Codes above n are failures outside the plain QZ iteration, reported relative to n: with
        // n = 5, info = 7 gives code 2.
        if (info > n) return std::unexpected(text::fmt("the QZ algorithm failed (code {})", info - n));
        return out;
    } catch (const std::bad_alloc&) {
        return std::unexpected(too_large(n));
    }
}

}  // namespace eigen::detail
