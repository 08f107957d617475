#include "eigen/detail/sparse_lu.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <utility>

#include <umfpack.h>

static_assert(sizeof(SuiteSparse_long) == sizeof(std::size_t), "UMFPACK indices alias the pattern's");

#include "checked/checked.hpp"
#include "text/text.hpp"

namespace eigen::detail {

namespace {

std::string describe(SuiteSparse_long status) {
    switch (status) {
        case UMFPACK_WARNING_singular_matrix: return "the LU factorization met a zero pivot";
        case UMFPACK_ERROR_out_of_memory: return "the LU factorization ran out of memory";
        case UMFPACK_ERROR_invalid_matrix: return "the LU factorization was given an invalid matrix";
        case UMFPACK_ERROR_ordering_failed: return "the fill-reducing ordering failed";
        case UMFPACK_ERROR_internal_error: return "the LU factorization failed internally";
        default: return text::fmt("the LU factorization failed with status {}", static_cast<long long>(status));
    }
}

}  // namespace

std::expected<Assembly, std::string> Assembly::make(std::size_t n, std::span<const std::size_t> rows,
                                                     std::span<const std::size_t> columns) {
    const std::size_t count = rows.size();
    for (std::size_t t = 0; t < count; ++t) {
        if (rows[t] >= n || columns[t] >= n)
            return std::unexpected(text::fmt("entry {} at row {} and column {} lies outside the {} x {} matrix",
                                             t, rows[t], columns[t], n, n));
    }
    if (!checked::add<std::size_t>(n, 1) || count > (std::size_t{1} << 58) || n > (std::size_t{1} << 58))
        return std::unexpected(text::fmt("a matrix of {} unknowns and {} entries is too large", n, count));
    try {
        // Bucket the entries by column, then by row inside each column with a
        // stable counting sort (entries of one position stay in entry order).
        std::vector<std::int64_t> by_row_start(n + 1, 0);
        for (std::size_t t = 0; t < count; ++t) ++by_row_start[rows[t] + 1];
        for (std::size_t i = 0; i < n; ++i) by_row_start[i + 1] += by_row_start[i];
        std::vector<std::int64_t> by_row(count);
        {
            std::vector<std::int64_t> next(by_row_start.begin(), by_row_start.end() - 1);
            for (std::size_t t = 0; t < count; ++t) by_row[next[rows[t]]++] = static_cast<std::int64_t>(t);
        }
        std::vector<std::int64_t> col_start(n + 1, 0);
        for (std::size_t t = 0; t < count; ++t) ++col_start[columns[t] + 1];
        for (std::size_t j = 0; j < n; ++j) col_start[j + 1] += col_start[j];
        std::vector<std::int64_t> sorted(count);  // entries by column, rows ascending
        {
            std::vector<std::int64_t> next(col_start.begin(), col_start.end() - 1);
            for (std::size_t s = 0; s < count; ++s) {
                const auto t = static_cast<std::size_t>(by_row[s]);
                sorted[next[columns[t]]++] = by_row[s];
            }
        }
        auto pattern = std::make_shared<Pattern>();
        pattern->n = n;
        pattern->starts.assign(n + 1, 0);
        pattern->rows.reserve(count);
        Assembly a;
        a.position_.assign(count, 0);
        for (std::size_t j = 0; j < n; ++j) {
            bool any = false;
            std::size_t last = 0;
            for (std::int64_t s = col_start[j]; s < col_start[j + 1]; ++s) {
                const auto t = static_cast<std::size_t>(sorted[s]);
                const std::size_t r = rows[t];
                if (!any || r != last) {
                    pattern->rows.push_back(r);
                    last = r;
                    any = true;
                }
                a.position_[t] = pattern->rows.size() - 1;
            }
            pattern->starts[j + 1] = pattern->rows.size();
        }
        pattern->rows.shrink_to_fit();
        a.pattern_ = std::move(pattern);
        return a;
    } catch (const std::bad_alloc&) {
        return std::unexpected(text::fmt("a matrix of {} unknowns and {} entries does not fit in memory", n, count));
    } catch (const std::length_error&) {
        return std::unexpected(text::fmt("a matrix of {} unknowns and {} entries does not fit in memory", n, count));
    }
}

std::expected<Csc, std::string> Assembly::fill(std::span<const Complex> values) const {
    try {
        Csc m{pattern_, std::vector<Complex>(pattern_->rows.size(), Complex(0, 0))};
        const std::size_t count = std::min(values.size(), position_.size());
        for (std::size_t t = 0; t < count; ++t) m.values[position_[t]] += values[t];
        return m;
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("the matrix does not fit in memory"));
    }
}

SparseLu::SparseLu(SparseLu&& o) noexcept : matrix_(std::move(o.matrix_)), numeric_(std::exchange(o.numeric_, nullptr)) {}
SparseLu& SparseLu::operator=(SparseLu&& o) noexcept {
    if (this != &o) {
        if (numeric_) umfpack_zl_free_numeric(&numeric_);
        matrix_ = std::move(o.matrix_);
        numeric_ = std::exchange(o.numeric_, nullptr);
    }
    return *this;
}
SparseLu::~SparseLu() {
    if (numeric_) umfpack_zl_free_numeric(&numeric_);
}

std::expected<SparseLu, std::string> SparseLu::factor(Csc matrix) {
    const Pattern& p = *matrix.pattern;
    if (p.n == 0) {
        SparseLu lu;
        lu.matrix_ = std::move(matrix);
        return lu;
    }
    double control[UMFPACK_CONTROL];
    double info[UMFPACK_INFO];
    umfpack_zl_defaults(control);
    control[UMFPACK_IRSTEP] = 0;
    const auto n = static_cast<SuiteSparse_long>(p.n);
    const auto* ap = reinterpret_cast<const SuiteSparse_long*>(p.starts.data());
    const auto* ai = reinterpret_cast<const SuiteSparse_long*>(p.rows.data());
    const auto* ax = reinterpret_cast<const double*>(matrix.values.data());
    void* symbolic = nullptr;
    SuiteSparse_long status = umfpack_zl_symbolic(n, n, ap, ai, ax, nullptr, &symbolic, control, info);
    if (status != UMFPACK_OK) {
        if (symbolic) umfpack_zl_free_symbolic(&symbolic);
        return std::unexpected("the symbolic analysis failed: " + describe(status));
    }
    SparseLu lu;
    status = umfpack_zl_numeric(ap, ai, ax, nullptr, symbolic, &lu.numeric_, control, info);
    umfpack_zl_free_symbolic(&symbolic);
    if (status != UMFPACK_OK) return std::unexpected(describe(status));
    lu.matrix_ = std::move(matrix);
    return lu;
}

void SparseLu::solve(const Complex* b, Complex* x, Workspace& work) const {
    const std::size_t n = this->n();
    if (n == 0) return;
    if (work.wi.size() < n) work.wi.resize(n);
    if (work.w.size() < 4 * n) work.w.resize(4 * n);
    double control[UMFPACK_CONTROL];
    double info[UMFPACK_INFO];
    umfpack_zl_defaults(control);
    control[UMFPACK_IRSTEP] = 0;
    const Pattern& p = *matrix_.pattern;
    umfpack_zl_wsolve(UMFPACK_A, reinterpret_cast<const SuiteSparse_long*>(p.starts.data()),
                      reinterpret_cast<const SuiteSparse_long*>(p.rows.data()),
                      reinterpret_cast<const double*>(matrix_.values.data()), nullptr, reinterpret_cast<double*>(x),
                      nullptr, reinterpret_cast<const double*>(b), nullptr, numeric_, control, info, work.wi.data(),
                      work.w.data());
}

void SparseLu::solve_in_place(Complex* x, Workspace& work) const {
    const std::size_t n = this->n();
    if (n == 0) return;
    if (work.x.size() < n) work.x.resize(n);
    solve(x, work.x.data(), work);
    std::copy(work.x.begin(), work.x.begin() + static_cast<std::ptrdiff_t>(n), x);
}

}  // namespace eigen::detail
