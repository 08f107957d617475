// The shifted LU's choice of factors by the address space left: the own LU
// while an address-space limit leaves it kOwnRoom or more, the library's
// below, each solving the system.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>
#include <sys/resource.h>

#include "checked/memory.hpp"
#include "eigen/detail/sparse_lu.hpp"

namespace {

using C = std::complex<double>;

// A real tridiagonal matrix of n unknowns, diagonally dominant.
[[maybe_unused]] sparse::RealCsc tridiagonal(std::size_t n) {
    sparse::RealCsc a{n, n, {0}, {}, {}};
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t i = j > 0 ? j - 1 : 0; i <= j + 1 && i < n; ++i) {
            a.row_indices.push_back(i);
            a.values.push_back(i == j ? 4.0 + 0.01 * static_cast<double>(j % 7) : -1.0);
        }
        a.column_starts.push_back(a.row_indices.size());
    }
    return a;
}

// ‖A x − b‖∞ / ‖b‖∞.
[[maybe_unused]] double relative_residual(const sparse::RealCsc& a, const std::vector<double>& x, const std::vector<double>& b) {
    std::vector<double> r = b;
    for (std::size_t j = 0; j < a.cols; ++j)
        for (std::size_t p = a.column_starts[j]; p < a.column_starts[j + 1]; ++p)
            r[a.row_indices[p]] -= a.values[p] * x[j];
    double rn = 0, bn = 0;
    for (std::size_t i = 0; i < r.size(); ++i) rn = std::max(rn, std::abs(r[i])), bn = std::max(bn, std::abs(b[i]));
    return rn / bn;
}

// The child's work: exits 0 when both factorizations are as expected.
[[maybe_unused]] void solve_both() {
    const std::size_t n = 2000;
    const sparse::RealCsc a = tridiagonal(n);
    std::vector<double> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::sin(0.1 * static_cast<double>(i)) + 0.5;
    std::vector<std::vector<double>> solutions;
    // 2: a limit could not be set; 3: the library's factors with room for
    // the own, 7: the own without; 4: a failed factorization or solve; 5: a
    // large residual; 6: solutions apart.
    for (const bool own : {true, false}) {
        const std::optional<std::uint64_t> mapped = checked::mapped_bytes();
        rlimit cap{};
        if (!mapped || getrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(2);
        const double room = own ? eigen::detail::kOwnRoom + 64.0 * 1048576.0 : eigen::detail::kOwnRoom - 64.0 * 1048576.0;
        cap.rlim_cur = static_cast<rlim_t>(static_cast<double>(*mapped) + room);
        if (setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(2);
        auto lu = eigen::detail::factor(sparse::RealCsc(a));
        if (!lu) std::_Exit(4);
        if (lu->own() != own) std::_Exit(own ? 3 : 7);
        std::vector<double> x(n);
        eigen::detail::Workspace work;
        if (lu->solve_real(b.data(), x.data(), false, work) != 0) std::_Exit(4);
        if (!(relative_residual(a, x, b) < 1e-14)) std::_Exit(5);
        solutions.push_back(std::move(x));
    }
    for (std::size_t i = 0; i < n; ++i)
        if (!(std::abs(solutions[0][i] - solutions[1][i]) <= 1e-14 * (1 + std::abs(solutions[0][i])))) std::_Exit(6);
    std::_Exit(0);
}

}  // namespace

// In a child whose address-space limit leaves a little more than kOwnRoom,
// then a little less, beside what it has mapped: the own LU, then the
// library's, each solving the system; their solutions agree to rounding.
// On one thread, and with one BLAS thread, so that no other thread maps
// memory of its own (an allocator arena) once the limit is set.
TEST(ShiftedLu, OwnFactorsOnlyWithRoomForThem) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer aborts when its allocator meets the address-space limit";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* blas = std::getenv("OPENBLAS_NUM_THREADS");
    const std::string saved = blas ? blas : "";
    ::setenv("OPENBLAS_NUM_THREADS", "1", 1);  // for the child, which starts afresh
    const auto child = [] { oneapi::tbb::task_arena(1).execute(solve_both); };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
    if (blas)
        ::setenv("OPENBLAS_NUM_THREADS", saved.c_str(), 1);
    else
        ::unsetenv("OPENBLAS_NUM_THREADS");
#endif
}
