// src/sparse/csc.cpp — structure checks, triplet assembly and refillable
// assembly.
#include "sparse/csc.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "checked/checked.hpp"
#include "sparse/kernels.hpp"
#include "text/text.hpp"

namespace sparse {

// Checks compressed-column matrices and builds them from unordered entries, with entries at one
// position summed. One route turns triplets into a matrix in a single call, for complex or real
// values, and can be halted by a meter. The other splits the work: the pattern and each entry's
// place in it are computed once, and each later fill only adds values into those places. Both
// routes bucket entries by column through prefix sums and add duplicates in input order, so
// rounding is repeatable. Positions whose values cancel to zero stay in the pattern.
template <class T>
error::Result<void> check_structure(const BasicCscView<T>& m, std::string_view what) {
    const Index entries = m.values.size();
    // The length test comes first because the later operands index the first and last column
    // starts. The number of values is the reference the other arrays are held to.
    if (m.column_starts.size() != m.cols + 1 || m.column_starts[0] != 0 || m.row_indices.size() != entries ||
        m.column_starts[m.cols] != entries)
        return error::invalid(what, text::fmt("a matrix of {} columns needs {} column starts from 0 to its {} entries",
                                              m.cols, m.cols + 1, entries));
    for (Index j = 0; j < m.cols; ++j) {
        const Index start = m.column_starts[j];
        const Index end = m.column_starts[j + 1];
        // The upper bound is tested before any row is read. With 4 entries and starts 0, 9, 4,
        // column 0 would otherwise be read up to position 9 before the descent at column 1 was
        // noticed.
        if (end < start || end > entries)
            return error::invalid(what, text::fmt("column {}'s entries run from {} to {}", j, start, end));
        for (Index p = start; p < end; ++p) {
            const Index i = m.row_indices[p];
            // The first entry of a column is not compared with its predecessor, which belongs to
            // the previous column and may have a larger row.
            if (i >= m.rows || (p > start && i <= m.row_indices[p - 1]))
                return error::invalid(what,
                                      text::fmt("column {}'s rows must be below {}, ascending and distinct", j, m.rows));
        }
    }
    return {};
}

template error::Result<void> check_structure(const CscView&, std::string_view);
template error::Result<void> check_structure(const RealCscView&, std::string_view);

namespace {

// A triplet's value, or its real part.
template <class T>
T value_of(const Triplet& t) {
    // The imaginary part is dropped without a check. The branch is resolved at compile time
    // because a complex value does not convert to double.
    if constexpr (std::is_same_v<T, double>)
        return t.value.real();
    else
        return t.value;
}

// A counted loop that returns false ends the assembly with a default-constructed matrix as a
// success value, not an error, so a caller that passes a meter has to ask it whether the result is
// complete.
template <class T>
error::Result<BasicCsc<T>> assemble_as(Index rows, Index cols, std::span<const Triplet> triplets, std::string_view what,
                                       halt::Meter* meter) {
    using Csc = BasicCsc<T>;
    const Index size = triplets.size();
    std::optional<Index> outside;
    if (!kernels::in_pieces(size, 1.0, meter, [&](Index b, Index e) {
            for (Index k = b; k < e && !outside; ++k)
                if (triplets[k].row >= rows || triplets[k].column >= cols) outside = k;
        }))
        return Csc{};
    if (outside)
        return error::invalid(what, text::fmt("a triplet at ({}, {}) lies outside a {} × {} matrix",
                                              triplets[*outside].row, triplets[*outside].column, rows, cols));
    try {
        Csc out;
        out.rows = rows;
        out.cols = cols;
        // Bucket the triplets by column (stable), then sort each column's
        // rows, keeping triplet order among duplicates so sums are fixed.
        std::vector<Index> count(cols + 1, 0);
        // This starts true and is cleared at the first descent. The test below compares with the
        // triplet before even where a new piece begins, so a descent across two pieces is seen
        // too.
        bool by_row = true;  // rows ascending in triplet order
        if (!kernels::in_pieces(size, 1.0, meter, [&](Index b, Index e) {
                for (Index k = b; k < e; ++k) {
                    // Counting one place to the right makes the running sum yield starts: columns
                    // 0, 2, 2 of three give 0, 1, 0, 2 and then 0, 1, 1, 3.
                    ++count[triplets[k].column + 1];
                    by_row = by_row && (k == 0 || triplets[k - 1].row <= triplets[k].row);
                }
            }))
            return Csc{};
        for (Index j = 0; j < cols; ++j) count[j + 1] += count[j];
        if (by_row) {
            // Bucketed by column in triplet order, a column's rows already
            // ascend with duplicates in triplet order: placed straight into
            // the columns, then duplicates summed in place, in that order.
            out.row_indices.resize(size);
            out.values.resize(size);
            {
                // The cursors are a copy because the starts in count are needed again as the
                // column bounds when duplicates are summed.
                std::vector<Index> next(count.begin(), count.end() - 1);
                if (!kernels::in_pieces(size, 1.0, meter, [&](Index b, Index e) {
                        for (Index k = b; k < e; ++k) {
                            const Index at = next[triplets[k].column]++;
                            out.row_indices[at] = triplets[k].row;
                            out.values[at] = value_of<T>(triplets[k]);
                        }
                    }))
                    return Csc{};
            }
            out.column_starts.assign(cols + 1, 0);
            Index kept = 0;
            // Compacts in place, which needs the columns in ascending order: kept never passes p,
            // so no unread entry is overwritten. A first column with rows 0, 2, 2, 5 and values 1,
            // 3, 4, 6 becomes rows 0, 2, 5 with values 1, 7, 6, and the next column starts at 3.
            if (!kernels::by_columns(cols, count, 1.0, meter, [&](Index j) {
                    for (Index p = count[j]; p < count[j + 1]; ++p) {
                        // The test against the column's first position keeps an entry from being
                        // merged into the previous column's last one when their rows agree, and
                        // ensures that kept - 1 exists.
                        if (p != count[j] && out.row_indices[p] == out.row_indices[kept - 1]) {
                            out.values[kept - 1] += out.values[p];
                        } else {
                            out.row_indices[kept] = out.row_indices[p];
                            out.values[kept] = out.values[p];
                            ++kept;
                        }
                    }
                    out.column_starts[j + 1] = kept;
                    return true;
                }))
                return Csc{};
            out.row_indices.resize(kept);
            out.values.resize(kept);
            return out;
        }
        std::vector<std::pair<Index, Index>> slot(size);  // (row, triplet index)
        {
            std::vector<Index> next(count.begin(), count.end() - 1);
            if (!kernels::in_pieces(size, 1.0, meter, [&](Index b, Index e) {
                    for (Index k = b; k < e; ++k) slot[next[triplets[k].column]++] = {triplets[k].row, k};
                }))
                return Csc{};
        }
        out.column_starts.assign(cols + 1, 0);
        // The triplet count bounds the result, so the appends below never reallocate.
        out.row_indices.reserve(size);
        out.values.reserve(size);
        // The columns in order, counted by their triplets.
        if (!kernels::by_columns(cols, count, 4.0, meter, [&](Index j) {
                auto b = slot.begin() + static_cast<std::ptrdiff_t>(count[j]);
                auto e = slot.begin() + static_cast<std::ptrdiff_t>(count[j + 1]);
                // The sort is not stable, but triplet indices are distinct, so the order is fully
                // determined: rows 4, 1, 4 of triplets 0, 1, 2 become (1, 1), (4, 0), (4, 2).
                std::sort(b, e);  // by row, then by triplet index
                for (auto it = b; it != e; ++it) {
                    if (it != b && it->first == (it - 1)->first) {
                        out.values.back() += value_of<T>(triplets[it->second]);
                    } else {
                        out.row_indices.push_back(it->first);
                        out.values.push_back(value_of<T>(triplets[it->second]));
                    }
                }
                out.column_starts[j + 1] = out.row_indices.size();
                return true;
            }))
            return Csc{};
        return out;
    } catch (const std::bad_alloc&) {
        return error::invalid(what, text::fmt("{} triplets need more memory than is free", triplets.size()));
    }
}

}  // namespace

error::Result<Csc> assemble(Index rows, Index cols, std::span<const Triplet> triplets, std::string_view what,
                            halt::Meter* meter) {
    return assemble_as<Complex>(rows, cols, triplets, what, meter);
}

error::Result<RealCsc> assemble_real(Index rows, Index cols, std::span<const Triplet> triplets, std::string_view what,
                                     halt::Meter* meter) {
    return assemble_as<double>(rows, cols, triplets, what, meter);
}

// Sorts by row and then stably by column, in time linear in n plus the entries. Entries (1,0),
// (0,1), (1,0), (0,0) are ordered 1, 3, 0, 2 by row and 3, 0, 2, 1 by column, giving rows 0, 1, 0,
// starts 0, 2, 3 and positions 1, 2, 1, 0. The columns span must be at least as long as rows,
// whose length sets the count.
std::expected<Assembly, std::string> Assembly::make(Index n, std::span<const Index> rows,
                                                     std::span<const Index> columns) {
    const Index count = rows.size();
    for (Index t = 0; t < count; ++t) {
        if (rows[t] >= n || columns[t] >= n)
            return std::unexpected(text::fmt("entry {} at row {} and column {} lies outside the {} x {} matrix",
                                             t, rows[t], columns[t], n, n));
    }
    // The sum n + 1 must not wrap, since it sizes the start arrays, and the bound of 2^58 keeps
    // counts within the signed 64-bit integers used below.
    if (!checked::add<Index>(n, 1) || count > (Index{1} << 58) || n > (Index{1} << 58))
        return std::unexpected(text::fmt("a matrix of {} unknowns and {} entries is too large", n, count));
    try {
        // Bucket the entries by column, then by row inside each column with a
        // stable counting sort (entries of one position stay in entry order).
        std::vector<std::int64_t> by_row_start(n + 1, 0);
        for (Index t = 0; t < count; ++t) ++by_row_start[rows[t] + 1];
        for (Index i = 0; i < n; ++i) by_row_start[i + 1] += by_row_start[i];
        std::vector<std::int64_t> by_row(count);
        {
            std::vector<std::int64_t> next(by_row_start.begin(), by_row_start.end() - 1);
            for (Index t = 0; t < count; ++t) by_row[next[rows[t]]++] = static_cast<std::int64_t>(t);
        }
        std::vector<std::int64_t> col_start(n + 1, 0);
        for (Index t = 0; t < count; ++t) ++col_start[columns[t] + 1];
        for (Index j = 0; j < n; ++j) col_start[j + 1] += col_start[j];
        std::vector<std::int64_t> sorted(count);  // entries by column, rows ascending
        {
            std::vector<std::int64_t> next(col_start.begin(), col_start.end() - 1);
            // Walking the entries in row order, not input order, is what leaves the rows ascending
            // inside each column.
            for (Index s = 0; s < count; ++s) {
                const auto t = static_cast<Index>(by_row[s]);
                sorted[next[columns[t]]++] = by_row[s];
            }
        }
        Assembly a;
        a.n_ = n;
        a.starts_.assign(n + 1, 0);
        a.rows_.reserve(count);
        a.position_.assign(count, 0);
        for (Index j = 0; j < n; ++j) {
            // A flag marks the start of a column because 0, the initial value of last, is itself a
            // valid row.
            bool any = false;
            Index last = 0;
            for (std::int64_t s = col_start[j]; s < col_start[j + 1]; ++s) {
                const auto t = static_cast<Index>(sorted[s]);
                const Index r = rows[t];
                if (!any || r != last) {
                    a.rows_.push_back(r);
                    last = r;
                    any = true;
                }
                // A duplicate gets the position of the row already appended, so several entries
                // can share one place.
                a.position_[t] = a.rows_.size() - 1;
            }
            a.starts_[j + 1] = a.rows_.size();
        }
        // The reservation was for every entry, duplicates included; the excess would be held as
        // long as the object lives.
        a.rows_.shrink_to_fit();
        return a;
    } catch (const std::bad_alloc&) {
        return std::unexpected(text::fmt("a matrix of {} unknowns and {} entries does not fit in memory", n, count));
    } catch (const std::length_error&) {
        return std::unexpected(text::fmt("a matrix of {} unknowns and {} entries does not fit in memory", n, count));
    }
}

// Each call copies the pattern into a new matrix, leaving the object unchanged for further fills.
// With positions 1, 2, 1, 0, the values 1, 2, 3, 4 give 4, 4, 2.
std::expected<Csc, std::string> Assembly::fill(std::span<const Complex> values) const {
    try {
        Csc m{n_, n_, starts_, rows_, std::vector<Complex>(rows_.size(), Complex(0, 0))};
        // Values beyond the known entries are ignored, and entries without a value add nothing,
        // leaving zero where no other entry contributes.
        const Index count = std::min(values.size(), position_.size());
        for (Index t = 0; t < count; ++t) m.values[position_[t]] += values[t];
        return m;
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("the matrix does not fit in memory"));
    }
}

}  // namespace sparse
