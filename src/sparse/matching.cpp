// src/sparse/matching.cpp — maximum-product matching by shortest augmenting
// paths on logarithmic costs, with dual values kept throughout.
#include "sparse/matching.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <queue>

#include "halt/outcome.hpp"
#include "text/text.hpp"

namespace sparse::matching {

namespace {

constexpr Index kNone = std::numeric_limits<Index>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A double as a key ordered like the IEEE total order.
std::int64_t total_key(double x) {
    const auto b = std::bit_cast<std::int64_t>(x);
    return b ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(b >> 63) >> 1);
}

struct HeapItem {
    double distance;
    Index row;
};
// Min-heap order: smaller distance first, then smaller row.
struct HeapAfter {
    bool operator()(const HeapItem& a, const HeapItem& b) const {
        const auto ka = total_key(a.distance), kb = total_key(b.distance);
        if (ka != kb) return ka > kb;
        return a.row > b.row;
    }
};

error::Error fail(std::string reason) { return error::Error::invalid("the matching", std::move(reason)); }

}  // namespace

namespace {

template <class T>
Columns columns_of_view(const BasicCscView<T>& m, halt::Meter* meter) {
    Columns c;
    c.starts.assign(m.column_starts.begin(), m.column_starts.end());
    c.entries.reserve(m.values.size());
    // A stop shows in the meter, which the caller asks.
    static_cast<void>(kernels::in_pieces(m.values.size(), 1.0, meter, [&](Index b, Index e) {
        for (Index p = b; p < e; ++p) c.entries.emplace_back(m.row_indices[p], Complex(m.values[p]));
    }));
    return c;
}

}  // namespace

Columns columns_of(const CscView& m, halt::Meter* meter) { return columns_of_view(m, meter); }
Columns columns_of(const RealCscView& m, halt::Meter* meter) { return columns_of_view(m, meter); }

double power_of_two_from_log(double x) {
    double k = std::round(x / std::numbers::ln2);
    if (std::isnan(k)) return 1.0;
    k = std::clamp(k, -1074.0, 1023.0);
    return std::ldexp(1.0, static_cast<int>(k));
}

double symmetric_scale(double r, double c) {
    if (!(r > 0.0) || !(c > 0.0) || std::isinf(r) || std::isinf(c)) return 1.0;
    const double k = std::round((std::log2(r) + std::log2(c)) / 2.0);
    return std::ldexp(1.0, static_cast<int>(std::clamp(k, -1074.0, 1023.0)));
}

namespace {

// std::log of positive moduli, remembering the last few: a stencil
// operator holds few distinct moduli (a uniform region repeats one
// column's values in every column), and the logarithm costs some tens of
// times a look-up. The same value gives the same logarithm, so the costs
// are those of std::log on every entry.
class LogMemo {
public:
    double operator()(double x) {
        const auto bits = std::bit_cast<std::uint64_t>(x);
        Slot& s = slots_[(bits * 0x9e3779b97f4a7c15ULL) >> (64 - kBits)];
        if (s.used && s.bits == bits) return s.log;
        s = Slot{bits, std::log(x), true};
        return s.log;
    }

private:
    static constexpr unsigned kBits = 8;
    struct Slot {
        std::uint64_t bits = 0;
        double log = 0;
        bool used = false;
    };
    std::array<Slot, std::size_t{1} << kBits> slots_{};
};

// Entries scanned, handed to the meter in batches.
struct Polls {
    halt::Meter* meter = nullptr;
    Index pending = 0;
    // Counts `work` entries more; true once the meter has halted.
    bool halt(Index work) {
        pending += work;
        if (meter == nullptr || pending < 4096) return false;
        const bool stop = meter->add(static_cast<double>(pending));
        pending = 0;
        return stop;
    }
};

// Column maxima a_j and costs c_ij = ln a_j − ln |a_ij| in compressed
// columns (zeros and NaN dropped).
struct Costs {
    std::vector<double> maxima;
    std::vector<Index> starts, rows;
    std::vector<double> values;
};

// The costs of the columns whose entries p of column j, from starts[j] to
// starts[j + 1], are in row row(p) with modulus modulus(p).
template <class Row, class Modulus>
halt::Outcome<Costs> column_costs(Index n, std::span<const Index> starts, Row& row, Modulus& modulus,
                                                 LogMemo& logs, Polls& polls) {
    Costs costs;
    std::vector<double>& a = costs.maxima;
    std::vector<Index>& cost_starts = costs.starts;
    std::vector<Index>& cost_rows = costs.rows;
    std::vector<double>& cost_values = costs.values;
    a.assign(n, 0.0);
    cost_starts.assign(n + 1, 0);
    cost_rows.reserve(starts.empty() ? 0 : starts[n]);
    cost_values.reserve(starts.empty() ? 0 : starts[n]);
    // The moduli of one column, each taken once.
    std::vector<double> moduli;
    for (Index j = 0; j < n; ++j) {
        const Index first = starts[j], size = starts[j + 1] - first;
        if (polls.halt(size)) return halt::stopped;
        moduli.resize(size);
        double best = 0.0;
        for (Index p = 0; p < size; ++p) {
            const double m = modulus(first + p);
            moduli[p] = m;
            if (!std::isnan(m) && m > best) best = m;
        }
        if (best == 0.0 || std::isinf(best)) return std::unexpected(fail(text::fmt("column {} has no finite nonzero", j)));
        a[j] = best;
        const double la = logs(best);
        for (Index p = 0; p < size; ++p) {
            const double m = moduli[p];
            if (!(m > 0.0)) continue;
            cost_rows.push_back(row(first + p));
            cost_values.push_back(la - logs(m));
        }
        cost_starts[j + 1] = cost_rows.size();
    }
    return costs;
}

// The dual variables: u_i the least cost in row i, v_j the least reduced
// cost c_ij − u_i in column j; u and v mean nothing once stopped.
halt::Outcome<void> initial_duals(Index n, const Costs& costs, std::vector<double>& u, std::vector<double>& v,
                                  Polls& polls) {
    const std::vector<Index>& cost_starts = costs.starts;
    const std::vector<Index>& cost_rows = costs.rows;
    const std::vector<double>& cost_values = costs.values;
    u.assign(n, kInf);
    v.assign(n, kInf);
    for (Index j = 0; j < n; ++j) {
        if (polls.halt(cost_starts[j + 1] - cost_starts[j])) return halt::stopped;
        for (Index p = cost_starts[j]; p < cost_starts[j + 1]; ++p)
            u[cost_rows[p]] = std::min(u[cost_rows[p]], cost_values[p]);
    }
    for (Index i = 0; i < n; ++i)
        if (u[i] == kInf) return std::unexpected(fail(text::fmt("row {} has no nonzero", i)));
    for (Index j = 0; j < n; ++j) {
        if (polls.halt(cost_starts[j + 1] - cost_starts[j])) return halt::stopped;
        double best = kInf;
        for (Index p = cost_starts[j]; p < cost_starts[j + 1]; ++p) {
            const double r = cost_values[p] - u[cost_rows[p]];
            if (!std::isnan(r) && r < best) best = r;
        }
        v[j] = best;
    }
    return {};
}

// The first assignment: each column in order takes the first free row of
// its entries whose reduced cost is zero. False when stopped.
bool cheap_assignment(Index n, const Costs& costs, const std::vector<double>& u, const std::vector<double>& v,
                      std::vector<Index>& row_match, std::vector<Index>& col_match, Polls& polls) {
    for (Index j = 0; j < n; ++j) {
        if (polls.halt(costs.starts[j + 1] - costs.starts[j])) return false;
        for (Index p = costs.starts[j]; p < costs.starts[j + 1]; ++p) {
            const Index i = costs.rows[p];
            if (row_match[i] == kNone && costs.values[p] - u[i] - v[j] <= 0.0) {
                row_match[i] = j;
                col_match[j] = i;
                break;
            }
        }
    }
    return true;
}

// The matching of the row order `col_match` with the duals u and v of the
// columns' maxima a: the row scaling exp(u) and the column scaling
// exp(v)/a, as powers of two computed on the exponents so that large duals
// neither overflow nor underflow.
Matching matching_of(Index n, std::vector<Index> col_match, const std::vector<double>& u,
                     const std::vector<double>& v, const std::vector<double>& a, LogMemo& logs) {
    Matching out;
    out.row_permutation = std::move(col_match);
    out.row_scaling.resize(n);
    out.column_scaling.resize(n);
    for (Index i = 0; i < n; ++i) out.row_scaling[i] = power_of_two_from_log(u[i]);
    for (Index jj = 0; jj < n; ++jj) out.column_scaling[jj] = power_of_two_from_log(v[jj] - logs(a[jj]));
    return out;
}

// The cost of row i in column j: infinite where the column has no entry.
double cost_of(const Costs& costs, Index i, Index j) {
    for (Index p = costs.starts[j]; p < costs.starts[j + 1]; ++p)
        if (costs.rows[p] == i) return costs.values[p];
    return kInf;
}

// The work of the shortest augmenting path searches, kept from one free
// column to the next: distances and predecessors of the rows, the rows
// whose distance is final, and the rows each search touched.
struct PathSearch {
    explicit PathSearch(Index n) : d(n, kInf), pred(n, kNone), final_mark(n, 0) {}
    std::vector<double> d;
    std::vector<Index> pred;
    std::vector<std::uint8_t> final_mark;
    std::vector<Index> touched, finalised, path;
    std::priority_queue<HeapItem, std::vector<HeapItem>, HeapAfter> heap;
};

// The shortest augmenting path from the free column j0 under the reduced
// costs: its length and the free row it ends in (kNone: none, the column
// can't be matched).
std::pair<double, Index> shortest_path(Index j0, const Costs& costs, const std::vector<double>& u,
                                       const std::vector<double>& v, const std::vector<Index>& row_match,
                                       PathSearch& s, Polls& polls) {
    Index j = j0;
    double d0 = 0.0;
    double L = kInf;
    Index best_row = kNone;
    s.heap = {};
    while (true) {
        polls.pending += costs.starts[j + 1] - costs.starts[j];
        for (Index p = costs.starts[j]; p < costs.starts[j + 1]; ++p) {
            const Index i = costs.rows[p];
            if (s.final_mark[i]) continue;
            const double t = d0 + std::max(costs.values[p] - u[i] - v[j], 0.0);
            if (!(t < L)) continue;
            if (row_match[i] == kNone) {
                if (s.d[i] == kInf) s.touched.push_back(i);
                s.d[i] = t;
                s.pred[i] = j;
                best_row = i;
                L = t;
            } else if (t < s.d[i]) {
                if (s.d[i] == kInf) s.touched.push_back(i);
                s.d[i] = t;
                s.pred[i] = j;
                s.heap.push({t, i});
            }
        }
        Index next = kNone;
        while (!s.heap.empty()) {
            const HeapItem top = s.heap.top();
            s.heap.pop();
            if (s.final_mark[top.row] || top.distance != s.d[top.row]) continue;
            if (!(top.distance < L)) break;
            next = top.row;
            break;
        }
        if (next == kNone) break;
        s.final_mark[next] = 1;
        s.finalised.push_back(next);
        d0 = s.d[next];
        j = row_match[next];
    }
    return {L, best_row};
}

// Matches along the path of length L that ends in `best_row`, moves the
// duals so that the matched costs stay tight, and clears the search's work
// for the next column.
void augment(Index j0, Index best_row, double L, const Costs& costs, std::vector<double>& u, std::vector<double>& v,
             std::vector<Index>& row_match, std::vector<Index>& col_match, PathSearch& s) {
    for (Index i : s.finalised) u[i] = u[i] + s.d[i] - L;
    s.path.clear();
    for (Index i = best_row;;) {
        const Index jj = s.pred[i];
        const Index previous = col_match[jj];
        row_match[i] = jj;
        col_match[jj] = i;
        s.path.push_back(i);
        if (jj == j0) break;
        i = previous;
    }
    for (Index i : s.finalised) v[row_match[i]] = cost_of(costs, i, row_match[i]) - u[i];
    for (Index i : s.path) v[row_match[i]] = cost_of(costs, i, row_match[i]) - u[i];
    for (Index i : s.touched) {
        s.d[i] = kInf;
        s.pred[i] = kNone;
    }
    for (Index i : s.finalised) s.final_mark[i] = 0;
    s.touched.clear();
    s.finalised.clear();
}

// The matching of the columns whose entries p of column j, from starts[j] to
// starts[j + 1], are in row row(p) with modulus modulus(p).
template <class Row, class Modulus>
halt::Outcome<Matching> match(Index n, std::span<const Index> starts, Row&& row, Modulus&& modulus,
                              halt::Meter* meter) {
    Polls polls{meter};
    LogMemo logs;
    TAV_TRY(made, column_costs(n, starts, row, modulus, logs, polls));
    const Costs& costs = *made;

    std::vector<double> u, v;
    TAV_TRY_VOID(initial_duals(n, costs, u, v, polls));

    std::vector<Index> row_match(n, kNone), col_match(n, kNone);
    if (!cheap_assignment(n, costs, u, v, row_match, col_match, polls)) return halt::stopped;

    PathSearch search(n);
    for (Index j0 = 0; j0 < n; ++j0) {
        if (col_match[j0] != kNone) continue;
        if (polls.halt(1)) return halt::stopped;
        const auto [L, best_row] = shortest_path(j0, costs, u, v, row_match, search, polls);
        if (best_row == kNone)
            return std::unexpected(fail(text::fmt("column {} can't be matched: the matrix is structurally singular", j0)));
        augment(j0, best_row, L, costs, u, v, row_match, col_match, search);
    }

    return matching_of(n, std::move(col_match), u, v, costs.maxima, logs);
}

// The answer of work that counted `meter`: stopped once the meter has
// stopped, however it ended; a meter stopped before the call, or by other
// work counting on it, leaves what was made meaningless as well.
halt::Outcome<Matching> answered(halt::Outcome<Matching> made, const halt::Meter* meter) {
    if (meter && meter->stopped()) return halt::stopped;
    return made;
}

}  // namespace

halt::Outcome<Matching> matching(Index n, const Columns& columns, halt::Meter* meter) {
    const auto row = [&](Index p) { return columns.entries[p].first; };
    const auto modulus = [&](Index p) {
        // |re| when the imaginary part is zero: the hypotenuse with a zero
        // side, exactly.
        const Complex v = columns.entries[p].second;
        return v.imag() == 0.0 ? std::fabs(v.real()) : std::hypot(v.real(), v.imag());
    };
    return answered(match(n, columns.starts, row, modulus, meter), meter);
}

halt::Outcome<Matching> matching(const RealCscView& m, halt::Meter* meter) {
    TAV_ASSERT(m.rows == m.cols && m.column_starts.size() == m.cols + 1, "a square matrix's columns");
    // The lists' copy is counted as columns_of counts it, so that the stop
    // is asked where it would be.
    if (!kernels::in_pieces(m.values.size(), 1.0, meter, [](Index, Index) {})) return halt::stopped;
    const auto row = [&](Index p) { return m.row_indices[p]; };
    const auto modulus = [&](Index p) { return std::fabs(m.values[p]); };
    return answered(match(m.cols, m.column_starts, row, modulus, meter), meter);
}

}  // namespace sparse::matching
