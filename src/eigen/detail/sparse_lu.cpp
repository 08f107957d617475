#include "eigen/detail/sparse_lu.hpp"

#include <umfpack.h>

#include "text/text.hpp"

namespace eigen::detail {

namespace {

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

}  // namespace

std::string LuFailure::about_shifted_matrix(std::string_view at) const {
    return text::fmt("the shifted matrix{} {}: {}", at, out_of_memory ? "can't be factorized" : "is singular",
                     description);
}

std::expected<SparseLu, LuFailure> factor(sparse::Csc matrix, const std::function<bool()>& stopped) {
    bool real = true;
    for (const sparse::Complex& v : matrix.values) real = real && v.imag() == 0;
    auto lu = SparseLu::factor(std::move(matrix), false, real, stopped);
    if (lu) return std::move(*lu);
    if (lu.error().stopped) return std::unexpected(LuFailure{"the factorization was stopped", false, true});
    const bool memory = lu.error().status == UMFPACK_ERROR_out_of_memory;
    if (lu.error().symbolic)
        return std::unexpected(LuFailure{"the symbolic analysis failed: " + describe(lu.error().status), memory});
    return std::unexpected(LuFailure{describe(lu.error().status), memory});
}

}  // namespace eigen::detail
