// src/sparse/csc.cpp — structure checks and triplet assembly.
#include "sparse/csc.hpp"

#include <algorithm>
#include <new>

#include "text/text.hpp"

namespace sparse {

error::Result<void> check_structure(const CscView& m, std::string_view what) {
    const Index entries = m.values.size();
    if (m.column_starts.size() != m.cols + 1 || m.column_starts[0] != 0 || m.row_indices.size() != entries ||
        m.column_starts[m.cols] != entries)
        return error::invalid(what, text::fmt("a matrix of {} columns needs {} column starts from 0 to its {} entries",
                                              m.cols, m.cols + 1, entries));
    for (Index j = 0; j < m.cols; ++j) {
        const Index start = m.column_starts[j];
        const Index end = m.column_starts[j + 1];
        if (end < start || end > entries)
            return error::invalid(what, text::fmt("column {}'s entries run from {} to {}", j, start, end));
        for (Index p = start; p < end; ++p) {
            const Index i = m.row_indices[p];
            if (i >= m.rows || (p > start && i <= m.row_indices[p - 1]))
                return error::invalid(what,
                                      text::fmt("column {}'s rows must be below {}, ascending and distinct", j, m.rows));
        }
    }
    return {};
}

error::Result<Csc> assemble(Index rows, Index cols, std::span<const Triplet> triplets, std::string_view what) {
    for (const Triplet& t : triplets)
        if (t.row >= rows || t.column >= cols)
            return error::invalid(what, text::fmt("a triplet at ({}, {}) lies outside a {} × {} matrix", t.row,
                                                  t.column, rows, cols));
    try {
        Csc out;
        out.rows = rows;
        out.cols = cols;
        // Bucket the triplets by column (stable), then sort each column's
        // rows, keeping triplet order among duplicates so sums are fixed.
        std::vector<Index> count(cols + 1, 0);
        for (const Triplet& t : triplets) ++count[t.column + 1];
        for (Index j = 0; j < cols; ++j) count[j + 1] += count[j];
        std::vector<std::pair<Index, Index>> slot(triplets.size());  // (row, triplet index)
        {
            std::vector<Index> next(count.begin(), count.end() - 1);
            for (Index k = 0; k < triplets.size(); ++k) slot[next[triplets[k].column]++] = {triplets[k].row, k};
        }
        out.column_starts.assign(cols + 1, 0);
        out.row_indices.reserve(triplets.size());
        out.values.reserve(triplets.size());
        for (Index j = 0; j < cols; ++j) {
            auto b = slot.begin() + static_cast<std::ptrdiff_t>(count[j]);
            auto e = slot.begin() + static_cast<std::ptrdiff_t>(count[j + 1]);
            std::sort(b, e);  // by row, then by triplet index
            for (auto it = b; it != e; ++it) {
                if (it != b && it->first == (it - 1)->first) {
                    out.values.back() += triplets[it->second].value;
                } else {
                    out.row_indices.push_back(it->first);
                    out.values.push_back(triplets[it->second].value);
                }
            }
            out.column_starts[j + 1] = out.row_indices.size();
        }
        return out;
    } catch (const std::bad_alloc&) {
        return error::invalid(what, text::fmt("{} triplets need more memory than is free", triplets.size()));
    }
}

}  // namespace sparse
