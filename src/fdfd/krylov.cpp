// src/fdfd/krylov.cpp — the row- and column-wise sparse matrix and its
// symmetric scaling.
#include "fdfd/krylov.hpp"

#include <algorithm>
#include <cmath>

#include "error/error.hpp"

namespace fdfd::krylov {

namespace {

struct Compressed {
    std::vector<std::size_t> starts;
    std::vector<std::size_t> index;
    std::vector<Complex> values;
};

// Rows (or, with `transpose`, columns) of the triplets: a stable bucket pass
// by the major index, a stable insertion sort of each bucket by the minor
// index (buckets hold a few entries), then duplicates merged in order. The
// result equals a stable sort by (major, minor) followed by the merge.
Compressed compress(std::size_t n, std::span<const Triplet> triplets, bool transpose) {
    auto major = [&](const Triplet& t) { return transpose ? t.column : t.row; };
    auto minor = [&](const Triplet& t) { return transpose ? t.row : t.column; };
    std::vector<std::size_t> count(n + 1, 0);
    for (const Triplet& t : triplets) ++count[major(t) + 1];
    for (std::size_t i = 0; i < n; ++i) count[i + 1] += count[i];
    std::vector<std::size_t> order(triplets.size());
    {
        std::vector<std::size_t> next(count.begin(), count.end() - 1);
        for (std::size_t k = 0; k < triplets.size(); ++k) order[next[major(triplets[k])]++] = k;
    }
    Compressed out;
    out.starts.assign(n + 1, 0);
    out.index.reserve(triplets.size());
    out.values.reserve(triplets.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t b = count[i], e = count[i + 1];
        for (std::size_t p = b + 1; p < e; ++p) {  // stable insertion sort by minor index
            const std::size_t k = order[p];
            std::size_t q = p;
            while (q > b && minor(triplets[order[q - 1]]) > minor(triplets[k])) {
                order[q] = order[q - 1];
                --q;
            }
            order[q] = k;
        }
        const std::size_t first = out.index.size();
        for (std::size_t p = b; p < e; ++p) {
            const Triplet& t = triplets[order[p]];
            if (out.index.size() > first && out.index.back() == minor(t)) {
                out.values.back() += t.value;
            } else {
                out.index.push_back(minor(t));
                out.values.push_back(t.value);
            }
        }
        out.starts[i + 1] = out.index.size();
    }
    return out;
}

}  // namespace

Sparse Sparse::make(std::size_t n, std::span<const Triplet> triplets) {
    for (const Triplet& t : triplets) TAV_ASSERT(t.row < n && t.column < n, "a triplet lies outside the matrix");
    Compressed rows = compress(n, triplets, false);
    Compressed cols = compress(n, triplets, true);
    Sparse s;
    s.n_ = n;
    s.row_starts_ = std::move(rows.starts);
    s.columns_ = std::move(rows.index);
    s.values_ = std::move(rows.values);
    s.column_starts_ = std::move(cols.starts);
    s.rows_ = std::move(cols.index);
    s.column_values_ = std::move(cols.values);
    s.sorted_ = true;
    return s;
}

Sparse Sparse::from_rows(const std::vector<std::vector<std::pair<std::size_t, Complex>>>& rows) {
    const std::size_t n = rows.size();
    std::vector<std::size_t> starts(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) starts[i + 1] = starts[i] + rows[i].size();
    std::vector<std::size_t> columns;
    std::vector<Complex> values;
    columns.reserve(starts[n]);
    values.reserve(starts[n]);
    for (const auto& r : rows)
        for (const auto& [c, v] : r) {
            TAV_ASSERT(c < n, "a row entry lies outside the matrix");
            columns.push_back(c);
            values.push_back(v);
        }
    return from_flat(n, std::move(starts), std::move(columns), std::move(values));
}

Sparse Sparse::from_flat(std::size_t n, std::vector<std::size_t> starts, std::vector<std::size_t> columns,
                         std::vector<Complex> values) {
    Sparse s;
    s.n_ = n;
    s.sorted_ = true;
    for (std::size_t i = 0; i < n && s.sorted_; ++i)
        for (std::size_t p = starts[i] + 1; p < starts[i + 1]; ++p)
            if (columns[p - 1] >= columns[p]) {
                s.sorted_ = false;
                break;
            }
    s.column_starts_.assign(n + 1, 0);
    for (std::size_t c : columns) ++s.column_starts_[c + 1];
    for (std::size_t i = 0; i < n; ++i) s.column_starts_[i + 1] += s.column_starts_[i];
    s.rows_.resize(columns.size());
    s.column_values_.resize(columns.size());
    std::vector<std::size_t> next(s.column_starts_.begin(), s.column_starts_.end() - 1);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t p = starts[i]; p < starts[i + 1]; ++p) {
            const std::size_t q = next[columns[p]]++;
            s.rows_[q] = i;
            s.column_values_[q] = values[p];
        }
    s.row_starts_ = std::move(starts);
    s.columns_ = std::move(columns);
    s.values_ = std::move(values);
    return s;
}

RowView Sparse::row(std::size_t i) const {
    TAV_ASSERT(i < n_, "a row outside the matrix");
    const std::size_t b = row_starts_[i], e = row_starts_[i + 1];
    return RowView{std::span<const std::size_t>(columns_).subspan(b, e - b),
                   std::span<const Complex>(values_).subspan(b, e - b)};
}

const Complex* Sparse::find(std::size_t row, std::size_t column) const {
    const std::size_t b = row_starts_[row], e = row_starts_[row + 1];
    if (sorted_) {
        const auto first = columns_.begin() + static_cast<std::ptrdiff_t>(b);
        const auto last = columns_.begin() + static_cast<std::ptrdiff_t>(e);
        const auto it = std::lower_bound(first, last, column);
        if (it == last || *it != column) return nullptr;
        return &values_[static_cast<std::size_t>(it - columns_.begin())];
    }
    for (std::size_t p = b; p < e; ++p)
        if (columns_[p] == column) return &values_[p];
    return nullptr;
}

std::optional<Sparse::Symmetrized> Sparse::symmetrized() const {
    const std::size_t n = n_;
    std::vector<Complex> d(n);
    std::vector<char> set(n, 0);
    std::vector<std::size_t> stack;
    // d_h / d_l = a_lh / a_hl along a spanning tree of each component.
    for (std::size_t j = 0; j < n; ++j) {
        if (set[j]) continue;
        d[j] = 1.0;
        set[j] = 1;
        stack.push_back(j);
        while (!stack.empty()) {
            const std::size_t l = stack.back();
            stack.pop_back();
            for (std::size_t p = row_starts_[l]; p < row_starts_[l + 1]; ++p) {
                const std::size_t h = columns_[p];
                if (h == l || set[h]) continue;
                const Complex* back = find(h, l);
                if (back == nullptr || std::abs(*back) == 0.0 || std::abs(values_[p]) == 0.0) return std::nullopt;
                d[h] = d[l] * values_[p] / *back;
                set[h] = 1;
                stack.push_back(h);
            }
        }
    }
    double m = 0.0;
    for (const Complex& v : d) {
        const double a = std::abs(v);
        if (a > m) m = a;  // NaN never wins
    }
    // A scaling that over- or underflowed has no use: every d_i must be a
    // finite nonzero number, since B divides by s_i.
    if (!(m > 0.0) || !std::isfinite(m)) return std::nullopt;
    std::vector<Complex> s(n);
    for (std::size_t i = 0; i < n; ++i) {
        d[i] /= m;
        const double a = std::abs(d[i]);
        if (!(a > 0.0) || !std::isfinite(a)) return std::nullopt;
        s[i] = std::sqrt(d[i]);
    }
    std::vector<std::size_t> starts(row_starts_);
    std::vector<std::size_t> columns(columns_);
    std::vector<Complex> values(values_.size());
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t p = row_starts_[i]; p < row_starts_[i + 1]; ++p) {
            const std::size_t j = columns_[p];
            const Complex* back = find(j, i);
            if (back == nullptr) return std::nullopt;
            const Complex aij = values_[p], aji = *back;
            const Complex pv = d[i] * aij, qv = d[j] * aji;
            // Written so that a NaN anywhere fails the test.
            if (!(std::abs(pv - qv) <= 1e-12 * std::max(std::abs(pv), std::abs(qv)))) return std::nullopt;
            values[p] = 0.5 * (s[i] * aij / s[j] + s[j] * aji / s[i]);
        }
    return Symmetrized{std::move(s), from_flat(n, std::move(starts), std::move(columns), std::move(values))};
}

}  // namespace fdfd::krylov
