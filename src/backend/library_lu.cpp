// src/backend/library_lu.cpp — the backend over the library's sparse LU.
#include <chrono>
#include <new>

#include <umfpack.h>

#include "backend/direct.hpp"
#include "text/text.hpp"

namespace backend {

namespace {

using Long = SuiteSparse_long;

std::string status_text(Long status) {
    switch (status) {
        case UMFPACK_WARNING_singular_matrix: return "the matrix is singular";
        case UMFPACK_ERROR_out_of_memory: return "out of memory";
        case UMFPACK_ERROR_invalid_matrix: return "invalid matrix";
        case UMFPACK_ERROR_different_pattern: return "the pattern changed";
        case UMFPACK_ERROR_n_nonpositive: return "the order is not positive";
        case UMFPACK_ERROR_argument_missing: return "an argument is missing";
        case UMFPACK_ERROR_internal_error: return "internal error";
        default: return text::fmt("status {}", static_cast<long long>(status));
    }
}

// The library's numeric factors with the matrix they came from (the solves
// refine against it).
class LibraryLuFactors final : public Factorization {
public:
    ~LibraryLuFactors() override {
        if (numeric) umfpack_zl_free_numeric(&numeric);
    }
    error::Result<std::vector<Complex>> solve(std::span<const Complex> rhs) const override { return run(UMFPACK_A, rhs); }
    error::Result<std::vector<Complex>> solve_transpose(std::span<const Complex> rhs) const override {
        return run(UMFPACK_Aat, rhs);
    }
    Report report() const override {
        Report r;
        r.factorize_seconds = factorize_seconds;
        return r;
    }

    std::vector<Long> starts, rows;
    std::vector<Complex> values;
    void* numeric = nullptr;
    Index n = 0;
    double factorize_seconds = 0.0;

private:
    error::Result<std::vector<Complex>> run(int system, std::span<const Complex> rhs) const try {
        if (rhs.size() != n)
            return error::invalid("backend",
                                  text::fmt("a right-hand side of {} for a matrix of {} unknowns", rhs.size(), n));
        std::vector<Complex> x(n);
        if (n == 0) return x;
        double info[UMFPACK_INFO];
        const Long status = umfpack_zl_solve(system, starts.data(), rows.data(),
                                             reinterpret_cast<const double*>(values.data()), nullptr,
                                             reinterpret_cast<double*>(x.data()), nullptr,
                                             reinterpret_cast<const double*>(rhs.data()), nullptr, numeric, nullptr, info);
        if (status != UMFPACK_OK)
            return error::invalid("backend", text::fmt("umfpack's solve failed: {}", status_text(status)));
        return x;
    } catch (const std::bad_alloc&) {
        return error::invalid("backend", "umfpack's solve failed: out of memory");
    }
};

}  // namespace

Capabilities LibraryLu::capabilities() const {
    Capabilities c = Capabilities::make(
        "umfpack", text::fmt("{}.{}", UMFPACK_MAIN_VERSION, UMFPACK_SUB_VERSION), "GPL-2.0-or-later");
    c.threading = SharedPool{};
    c.flags = {true, false, true, false};
    return c;
}

error::Result<std::optional<std::shared_ptr<const Analysis>>> LibraryLu::analyse(const Matrix& matrix) const try {
    if (matrix.symmetric)
        return error::invalid("backend", "umfpack's sparse LU takes general matrices only, not one flagged symmetric");
    std::shared_ptr<const Analysis> a = std::make_shared<const LibraryLuAnalysis>(matrix.n);
    return std::optional<std::shared_ptr<const Analysis>>(std::move(a));
} catch (const std::bad_alloc&) {
    return error::invalid("backend", "umfpack's sparse LU failed: out of memory");
}

error::Result<std::unique_ptr<Factorization>> LibraryLuAnalysis::factorize(const Matrix& matrix) const {
    if (matrix.n != n)
        return error::invalid("backend", text::fmt("a matrix of {} unknowns, analysed for {}", matrix.n, n));
    const auto start = std::chrono::steady_clock::now();
    try {
        auto out = std::make_unique<LibraryLuFactors>();
        out->n = n;
        const Index nz = matrix.values.size();
        if (n == 0) return std::unique_ptr<Factorization>(std::move(out));
        // Triplets, column by column in stored order.
        std::vector<Long> ti(nz), tj(nz);
        for (Index j = 0; j < n; ++j)
            for (Index p = matrix.column_starts[j]; p < matrix.column_starts[j + 1]; ++p) {
                ti[p] = static_cast<Long>(matrix.row_indices[p]);
                tj[p] = static_cast<Long>(j);
            }
        out->starts.resize(n + 1);
        out->rows.resize(std::max<Index>(nz, 1));
        out->values.resize(std::max<Index>(nz, 1));
        const Long ln = static_cast<Long>(n);
        Long status = umfpack_zl_triplet_to_col(ln, ln, static_cast<Long>(nz), ti.data(), tj.data(),
                                                reinterpret_cast<const double*>(matrix.values.data()), nullptr,
                                                out->starts.data(), out->rows.data(),
                                                reinterpret_cast<double*>(out->values.data()), nullptr, nullptr);
        if (status != UMFPACK_OK)
            return error::invalid("backend", text::fmt("umfpack can't assemble the matrix: {}", status_text(status)));
        double control[UMFPACK_CONTROL], info[UMFPACK_INFO];
        umfpack_zl_defaults(control);
        void* symbolic = nullptr;
        status = umfpack_zl_symbolic(ln, ln, out->starts.data(), out->rows.data(),
                                     reinterpret_cast<const double*>(out->values.data()), nullptr, &symbolic, control,
                                     info);
        if (status != UMFPACK_OK) {
            if (symbolic) umfpack_zl_free_symbolic(&symbolic);
            return error::invalid("backend", text::fmt("umfpack's sparse LU failed: {}", status_text(status)));
        }
        status = umfpack_zl_numeric(out->starts.data(), out->rows.data(),
                                    reinterpret_cast<const double*>(out->values.data()), nullptr, symbolic,
                                    &out->numeric, control, info);
        umfpack_zl_free_symbolic(&symbolic);
        // The singular-matrix warning is a failure: its factors hold zero pivots.
        if (status != UMFPACK_OK)
            return error::invalid("backend", text::fmt("umfpack's sparse LU failed: {}", status_text(status)));
        out->factorize_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return std::unique_ptr<Factorization>(std::move(out));
    } catch (const std::bad_alloc&) {
        return error::invalid("backend", "umfpack's sparse LU failed: out of memory");
    }
}

}  // namespace backend
