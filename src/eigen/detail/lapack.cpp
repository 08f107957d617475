#include "eigen/detail/lapack.hpp"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <new>

#include "sparse/blas.hpp"
#include "sparse/kernels.hpp"
#include "text/text.hpp"


namespace eigen::detail {

namespace {

std::string too_large(Eigen::Index n) {
    return text::fmt("a {} x {} dense eigenproblem is too large", static_cast<long long>(n), static_cast<long long>(n));
}

}  // namespace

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
        const int one = 1;
        int info = 0;
        std::complex<double> query;
        int lwork = -1;
        std::vector<double> rwork(2 * static_cast<std::size_t>(n));
        zgeev_("N", "V", &n, a.data(), &n, out.values.data(), nullptr, &one, out.vectors.data(), &n, &query, &lwork,
               rwork.data(), &info, 1, 1);
        lwork = std::max(2 * n, static_cast<int>(query.real()));
        std::vector<std::complex<double>> work(static_cast<std::size_t>(lwork));
        zgeev_("N", "V", &n, a.data(), &n, out.values.data(), nullptr, &one, out.vectors.data(), &n, work.data(),
               &lwork, rwork.data(), &info, 1, 1);
        if (info < 0) return std::unexpected(text::fmt("argument {} of the QR algorithm was refused", -info));
        if (info > 0)
            return std::unexpected(text::fmt("the QR algorithm failed to compute {} of {} eigenvalues", info, n));
        return out;
    } catch (const std::bad_alloc&) {
        return std::unexpected(too_large(n));
    }
}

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
        if (info > n) return std::unexpected(text::fmt("the QZ algorithm failed (code {})", info - n));
        return out;
    } catch (const std::bad_alloc&) {
        return std::unexpected(too_large(n));
    }
}

}  // namespace eigen::detail
