// src/sparse/matching.hpp — maximum-product matching of rows to columns and
// the power-of-two row and column scalings from its dual values.
#pragma once

#include <utility>
#include <vector>

#include "error/error.hpp"
#include "halt/outcome.hpp"
#include "sparse/csc.hpp"
#include "sparse/kernels.hpp"

namespace sparse::matching {

// The stored entries of a matrix per column, in stored order:
// column j's pairs are entries[starts[j]] .. entries[starts[j+1]-1].
struct Columns {
    std::vector<Index> starts;
    std::vector<std::pair<Index, Complex>> entries;

    Index size() const { return starts.empty() ? 0 : starts.size() - 1; }
    std::span<const std::pair<Index, Complex>> column(Index j) const {
        return {entries.data() + starts[j], entries.data() + starts[j + 1]};
    }
};

// The per-column lists of a square or rectangular view; a real view's
// values become complex ones with zero imaginary parts. The entries copied
// are counted by `meter` when given; once it has halted the lists are
// partial.
Columns columns_of(const CscView& m, halt::Meter* meter = nullptr);
Columns columns_of(const RealCscView& m, halt::Meter* meter = nullptr);

struct Matching {
    // Position j holds the row matched to column j.
    std::vector<Index> row_permutation;
    // Scale of each input row / column, each a power of two.
    std::vector<double> row_scaling;
    std::vector<double> column_scaling;
};

// Matches rows to columns so that the product of the matched moduli is as
// large as possible, and scales rows and columns by powers of two so that
// every matched entry has modulus near 1 and no entry much more. Fails with
// area "the matching" when a column has no finite nonzero, a row has no
// nonzero, or the pattern is structurally singular. Rows must be below n.
// The work (entries scanned) is counted by `meter` when given: stopped when
// the meter has stopped, whether before the call or during it.
halt::Outcome<Matching> matching(Index n, const Columns& columns, halt::Meter* meter = nullptr);
// The same of a square real matrix's columns as they are, without their
// lists: bit for bit the matching of its columns_of lists, counted by
// `meter` as the lists' copy and the matching together.
halt::Outcome<Matching> matching(const RealCscView& m, halt::Meter* meter = nullptr);

// 2^round(x / ln 2) for a natural-log exponent x, rounding halves away from
// zero, the exponent clamped to the range of finite doubles (NaN gives 1).
double power_of_two_from_log(double x);

// The one scaling that stands for a row scaling r and a column scaling c of
// the same index: 2^k with k = round(log2(√(r · c))), halves away from zero,
// the exponent clamped to the range of finite doubles; 1 when the logarithm
// is undefined (a scaling that is not positive and finite).
double symmetric_scale(double r, double c);

}  // namespace sparse::matching
