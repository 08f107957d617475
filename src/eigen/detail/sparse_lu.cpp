// src/eigen/detail/sparse_lu.cpp — the eigen-solvers' sparse LU of a shifted matrix and its plain solves.
#include "eigen/detail/sparse_lu.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <stdexcept>

#include <malloc.h>
#include <umfpack.h>

#include "backend/direct.hpp"
#include "checked/checked.hpp"
#include "checked/memory.hpp"
#include "halt/ask.hpp"
#include "reclaim/reclaim.hpp"
#include "sparse/kernels.hpp"
#include "text/text.hpp"

namespace eigen::detail {

namespace {

using sparse::Complex;
using sparse::Index;

std::string describe(long long status) {
    switch (status) {
        case UMFPACK_WARNING_singular_matrix: return "the LU factorization met a zero pivot";
        case UMFPACK_ERROR_out_of_memory: return "the LU factorization ran out of memory";
        case UMFPACK_ERROR_invalid_matrix: return "the LU factorization was given an invalid matrix";
        case UMFPACK_ERROR_ordering_failed: return "the fill-reducing ordering failed";
        case UMFPACK_ERROR_internal_error: return "the LU factorization failed internally";
        default: return text::fmt("the LU factorization failed with status {}", status);
    }
}

// The own LU of the matrix (in real arithmetic: a real one); null when it
// declines the matrix or would have to perturb pivots (then the library's
// LU, which pivots by threshold, takes it). Fails when a stop came, when
// the factors would pass the memory room, or when memory ran out. Which LU
// takes a matrix never depends on the memory left: the two differ in the
// last bits, and a call under an address-space limit must give the bits it
// gives without one (or fail).
template <class T>
halt::Outcome<std::unique_ptr<sparse::multifrontal::BasicMultifrontal<T>>, LuFailure> own_factors(
    const sparse::BasicCsc<T>& matrix, const halt::Ask& until) {
    using sparse::multifrontal::Analysis;
    using Own = sparse::multifrontal::BasicMultifrontal<T>;
    // Short of memory: a failure, never the library's LU (see above).
    const auto short_of_memory = [](const error::Error& e) -> halt::Outcome<std::unique_ptr<Own>, LuFailure> {
        if (sparse::multifrontal::out_of_memory(e))
            return std::unexpected(LuFailure{describe(UMFPACK_ERROR_out_of_memory), true});
        return nullptr;
    };
    const std::vector<T>& values = matrix.values;
    const sparse::BasicCscView<T> view = matrix.view();
    if (until()) return halt::stopped;
    halt::Meter meter(until, Analysis::kPollWork);
    // Shift-invert solves with these factors some 40 times.
    auto analysis = Analysis::make(view, std::nullopt, until ? &meter : nullptr, Analysis::Use::many_solves);
    if (analysis.stopped()) return halt::stopped;
    if (analysis.failed()) return short_of_memory(analysis.error());
    auto shared = std::make_shared<const Analysis>(std::move(*analysis));
    // The analysis counts what the numeric factorization will hold (in
    // complex values; real ones take half): refused before it is allocated
    // when that and the matrix beside it pass the machine's memory.
    constexpr double kValueShare = static_cast<double>(sizeof(T)) / sizeof(Complex);
    const double factors_bytes =
        static_cast<double>(backend::OwnAnalysis(shared, nullptr, 0).factor_bytes().value_or(0)) * kValueShare;
    const double need = factors_bytes + (sizeof(T) + 8.0) * static_cast<double>(values.size()) +
                        8.0 * static_cast<double>(matrix.cols);
    const checked::MemoryRoom room = checked::memory_room();
    if (!checked::room_for(checked::saturating_u64(need), room.bytes))
        return std::unexpected(LuFailure{
            text::fmt("the factorization of {} unknowns needs about {} (its factors {}), more than {}: "
                      "take a larger step or a smaller window",
                      matrix.cols, text::bytes(checked::saturating_u64(need)),
                      text::bytes(checked::saturating_u64(factors_bytes)),
                      checked::room_words(room, text::bytes(room.bytes))),
            true});
    auto factors = Own::until(std::move(shared), view, nullptr, until);
    halt::Outcome<std::unique_ptr<Own>, LuFailure> out = nullptr;
    if (factors.failed())
        out = short_of_memory(factors.error());
    else if (factors.stopped())
        out = halt::stopped;
    else if (factors->perturbed == 0)
        out = std::make_unique<Own>(std::move(*factors));
    else {
        // Perturbed pivots: these factors go now.
        [[maybe_unused]] const Own dropped = std::move(*factors);
    }
    // The fronts' working space (and the blocks of factors stopped or
    // dropped for perturbed pivots) freed on the pool's threads stays with
    // each thread's allocator arena and resident; handed back now (after the
    // answer, when the caller waits for a stop), it adds neither to the
    // Krylov basis allocated next nor to the process once the call has ended.
    release_free_memory_if_large();
    return out;
}

}  // namespace

void release_free_memory_if_large() {
    if (mallinfo2().fordblks >= kWorthReleasing) reclaim::release_free_memory();
}

std::string LuFailure::about_shifted_matrix(std::string_view at) const {
    return text::fmt("the shifted matrix{} {}: {}", at, out_of_memory ? "can't be factorized" : "is singular",
                     description);
}

halt::Outcome<SparseLu, LuFailure> factor(sparse::RealCsc matrix, const halt::Ask& until) {
    const LuFailure no_memory{describe(UMFPACK_ERROR_out_of_memory), true};
    sparse::Csc complex;
    try {
        if (matrix.cols > 0) {
            TAV_TRY(own, own_factors(matrix, until));
            SparseLu out;
            out.n_ = matrix.cols;
            out.own_ = std::move(*own);
            // Made once, read by every solve; factors too large for it go
            // to the library's LU.
            if (out.own_) {
                try {
                    out.plan_ = sparse::multifrontal::sweep_plan(*out.own_);
                } catch (const std::length_error&) {
                    out.own_.reset();
                }
            }
            if (out.own_) return out;
        }
        // The library's LU takes the values as complex ones.
        complex = sparse::Csc{matrix.rows, matrix.cols, std::move(matrix.column_starts),
                              std::move(matrix.row_indices),
                              std::vector<sparse::Complex>(matrix.values.begin(), matrix.values.end())};
        std::vector<double>().swap(matrix.values);
    } catch (const std::bad_alloc&) {
        return std::unexpected(no_memory);
    }
    return factor(std::move(complex), until, false);
}

halt::Outcome<SparseLu, LuFailure> factor(sparse::Csc matrix, const halt::Ask& until, bool own) {
    const LuFailure no_memory{describe(UMFPACK_ERROR_out_of_memory), true};
    bool real = true;
    for (const Complex& v : matrix.values) real = real && v.imag() == 0;
    if (own && matrix.cols > 0) {
        try {
            if (real) {
                // The real parts alone while the own LU runs; the library's
                // LU gets them back as complex values if it declines.
                sparse::RealCsc parts{matrix.rows, matrix.cols, std::move(matrix.column_starts),
                                      std::move(matrix.row_indices), std::vector<double>(matrix.values.size())};
                std::transform(matrix.values.begin(), matrix.values.end(), parts.values.begin(),
                               [](const Complex& v) { return v.real(); });
                std::vector<Complex>().swap(matrix.values);
                return factor(std::move(parts), until);
            }
            TAV_TRY(own, own_factors(matrix, until));
            if (*own) {
                SparseLu out;
                out.n_ = matrix.cols;
                out.own_complex_ = std::move(*own);
                return out;
            }
        } catch (const std::bad_alloc&) {
            return std::unexpected(no_memory);
        }
    }
    SparseLu out;
    out.n_ = matrix.cols;
    auto lu = backend::library::Lu::factor(std::move(matrix), false, real, until);
    if (lu) {
        out.library_ = std::make_shared<const backend::library::Lu>(std::move(*lu));
        return out;
    }
    if (lu.stopped()) return halt::stopped;
    const bool memory = lu.error().status == UMFPACK_ERROR_out_of_memory;
    if (lu.error().symbolic)
        return std::unexpected(LuFailure{"the symbolic analysis failed: " + describe(lu.error().status), memory});
    return std::unexpected(LuFailure{describe(lu.error().status), memory});
}

SparseLu::~SparseLu() {
    // A stopped call answers before the library's factors go (unless a solve
    // running apart still holds them).
    if (library_) reclaim::release_later([this]() noexcept { return std::move(library_); });
    if (!own_ && !own_complex_) return;
    // A stopped call answers before its factors go.
    if (own_) reclaim::release_later([this]() noexcept { return std::move(own_); });
    if (own_complex_) reclaim::release_later([this]() noexcept { return std::move(own_complex_); });
    own_.reset();
    own_complex_.reset();
    // The factorization's working space freed on the pool's threads (and
    // the solves') stays with the threads' allocator arenas, resident,
    // until trimmed: the caller's next allocations would not reuse it.
    release_free_memory_if_large();
}

long long SparseLu::solve_real(const double* b, double* x, bool transpose, Workspace& work) const {
    if (!own_) return library_->solve_real(b, x, transpose, work);
    const std::span<const double> rhs(b, n_);
    if (!transpose) {
        // The library's working space is free beside the own factors.
        sparse::multifrontal::solve_into(*own_, *plan_, rhs, x, work.w);
        return 0;
    }
    const std::vector<double> y = own_->solve_transpose(rhs);
    std::copy(y.begin(), y.end(), x);
    return 0;
}

long long SparseLu::solve(const Complex* b, Complex* x, bool transpose, Workspace& work) const {
    if (own_complex_) {
        const std::span<const Complex> rhs(b, n_);
        const std::vector<Complex> y = transpose ? own_complex_->solve_transpose(rhs) : own_complex_->solve(rhs);
        std::copy(y.begin(), y.end(), x);
        return 0;
    }
    if (!own_) return library_->solve(b, x, transpose, work);
    return backend::library::solve_by_parts(
        n_, b, x, work, [&](const double* part, double* out) { return solve_real(part, out, transpose, work); });
}

halt::Outcome<long long> SparseLu::solve_until(const Complex* b, Complex* x, bool transpose, Workspace& work,
                                               const halt::Ask& until) const {
    if (own_complex_ && until && !transpose) {
        // Asked every 2²² factor values read (64 MB, read at memory speed);
        // a solve reads all of them, gigabytes on a large section.
        halt::Meter meter(until, 4194304.0);
        const auto y = own_complex_->solve_until(std::span<const Complex>(b, n_), &meter);
        if (!y) return halt::stopped;
        std::copy(y->begin(), y->end(), x);
        return 0;
    }
    if (library_ && library_->large() && until)
        return backend::library::solve_apart(library_, b, x, transpose, work, until);
    return solve(b, x, transpose, work);
}

halt::Outcome<long long> SparseLu::solve_real_until(const double* b, double* x, bool transpose, Workspace& work,
                                                    const halt::Ask& until) const {
    if (library_ && library_->large() && until)
        return backend::library::solve_apart(library_, b, x, transpose, work, until);
    return solve_real(b, x, transpose, work);
}

void SparseLu::solve_in_place(Complex* x, Workspace& work) const {
    backend::library::solve_in_place_by(n_, x, work,
                                        [&](const Complex* b, Complex* out) { solve(b, out, false, work); });
}

}  // namespace eigen::detail
