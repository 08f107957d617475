// src/sparse/factorize.cpp — the multifrontal numeric factorization: entry
// lists, the parallel traversal of the front tree, and the work on one front
// (assembly, extend-add, partial LU with static pivoting or blocked LDLᵀ,
// contribution block).
#include <algorithm>
#include <optional>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <type_traits>

#include "checked/checked.hpp"
#include "checked/room.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"
#include "reclaim/reclaim.hpp"
#include "pool/pool.hpp"
#include "sparse/complex.hpp"
#include "sparse/context.hpp"
#include "sparse/kernels.hpp"
#include "text/text.hpp"

#include <sys/mman.h>

namespace sparse::multifrontal {

namespace {

constexpr std::string_view kWhat = "the multifrontal LU";
constexpr double kParallelCost = 2e7;
constexpr Index kPanel = kLdltPanel;
constexpr Index kOuter = kLdltOuter;
// Entries of the largest front buffer a thread keeps for its next fronts;
// fewer when the fronts run on many threads, each keeping its own.
constexpr Index kKeptBuffer = Index{1} << 20;
constexpr Index kKeptBufferEach = Index{1} << 18;
// The entries loaded between two questions of the stop (the span a stop
// waits, measured by bench/py_interrupt_latency.py).
constexpr double kLoadStep = 1048576.0;

// Asks the system to back the whole 2 MiB pages inside [p, p + bytes) with
// huge pages when they are first written. The packed factors are read by
// every solve as streams of tens to hundreds of MB: on small pages their
// sweeps wait on address translation, and writing them costs a fault per
// 4 KiB. Only a hint: the memory and its contents are the same either way.
void prefer_huge_pages(void* p, std::size_t bytes) {
    constexpr std::uintptr_t kHuge = pages::kHugePage;
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    if (bytes < 2 * kHuge || at > std::numeric_limits<std::uintptr_t>::max() - bytes) return;
    const std::uintptr_t begin = (at + kHuge - 1) & ~(kHuge - 1), end = (at + bytes) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

error::Error fail(std::string_view part, std::string detail) {
    return error::Error::invalid(kWhat, text::fmt("{}: {}", part, detail));
}

using kernels::Mat;

// What the pool's threads may keep in their allocator arenas, each its
// largest front, below which a factorization's large blocks are not mapped.
constexpr double kArenaBound = 8.0 * 1048576.0;

// Whether a factorization's large blocks (its fronts, their updates and
// saved pivot blocks) are mapped from the system and handed back when freed
// (see Pages): on many threads, unless every thread keeping a block of the
// largest front in its arena would keep less than kArenaBound in all. A
// mapped block costs a fault per page, and on many threads handing it back
// flushes its translations from every processor that runs one of them: on a
// small factorization that costs more than the arenas would keep.
bool map_blocks(const Analysis& analysis, std::size_t value_bytes) {
    const std::size_t threads = pool::threads();
    if (threads <= 1) return false;
    const Index largest = analysis.largest_front();
    const double front = static_cast<double>(largest) * static_cast<double>(largest) * static_cast<double>(value_bytes);
    return static_cast<double>(threads) * front > kArenaBound;
}

backend::dense::View view_of(Mat m) {
    return backend::dense::View{m.p, m.rows, m.cols, 1, static_cast<std::ptrdiff_t>(m.ld)};
}

}  // namespace

std::optional<PackedOffsets> packed_offsets(const Analysis& analysis) {
    PackedOffsets out;
    out.lower.reserve(analysis.fronts.size() + 1);
    Index at = 0;
    // The m × w lower blocks, then (LU) the w × r U12 blocks.
    for (const Front& fr : analysis.fronts) {
        out.lower.push_back(at);
        const Index w = fr.end - fr.begin;
        const auto rows = checked::add<Index>(w, fr.pattern.size());
        const auto size = rows ? checked::mul<Index>(w, *rows) : std::nullopt;
        const auto next = size ? checked::add<Index>(at, *size) : std::nullopt;
        if (!next) return std::nullopt;
        at = *next;
    }
    out.lower.push_back(at);
    if (!analysis.symmetric) {
        // In reverse: the backward sweep, which goes from the last front to
        // the first, then reads them in ascending addresses.
        const Index count = analysis.fronts.size();
        out.upper.assign(count + 1, 0);
        for (Index f = count; f-- > 0;) {
            const Front& fr = analysis.fronts[f];
            out.upper[f] = at;
            const auto size = checked::mul<Index>(fr.end - fr.begin, fr.pattern.size());
            const auto next = size ? checked::add<Index>(at, *size) : std::nullopt;
            if (!next) return std::nullopt;
            at = *next;
        }
        out.upper[count] = at;
    }
    return out;
}

template <class T>
BasicContext<T>::BasicContext(const Analysis& a, const backend::dense::DenseKernels* k)
    : analysis(a), cells(new Cell[a.fronts.size()]), kernels(k) {
    TAV_ASSERT((std::is_same_v<T, Complex> || k == nullptr), "external dense kernels are complex");
}

template <class T>
error::Result<void> BasicContext<T>::load(const BasicCscView<T>& matrix, halt::Meter* meter) {
    const Index n = analysis.dimension;
    if (matrix.rows != n || matrix.cols != n)
        return std::unexpected(
            fail("the matrix", text::fmt("{} × {}, analysed {} × {2}", matrix.rows, matrix.cols, n)));
    TAV_TRY_VOID(check_structure(matrix, kWhat));
    const auto& mt = analysis.matching;
    const bool sym = analysis.symmetric;
    std::vector<Index> inv(n);
    for (Index l = 0; l < n; ++l) inv[mt.row_permutation[l]] = l;
    std::vector<Index> front_of(n);
    for (Index s = 0; s < analysis.fronts.size(); ++s)
        for (Index c = analysis.fronts[s].begin; c < analysis.fronts[s].end; ++c) front_of[c] = s;
    // The place of `other` in the front of `pivot` (see lower_entries), or
    // nothing when it lies outside the front.
    auto place = [&](Index pivot, Index other) -> std::optional<Index> {
        const Front& fr = analysis.fronts[front_of[pivot]];
        if (other < fr.end) return other - fr.begin;
        const auto at = std::lower_bound(fr.pattern.begin(), fr.pattern.end(), other);
        if (at == fr.pattern.end() || *at != other) return std::nullopt;
        return (fr.end - fr.begin) + static_cast<Index>(at - fr.pattern.begin());
    };

    lower_starts.assign(n + 1, 0);
    upper_starts.assign(n + 1, 0);
    const auto& cs = matrix.column_starts;
    // Both passes count two units an entry (its lookups and its place).
    constexpr double kPerEntry = 2.0;
    std::optional<std::pair<Index, Index>> outside;  // (row, column) of an entry outside the pattern
    // The entries are counted here and placed in their fronts by the second
    // pass, which finds an entry outside the analysed structure (the first
    // one in the same order).
    const auto refused = [&] {
        return std::unexpected(fail("the matrix", text::fmt("its entry at row {}, column {} lies outside the "
                                                            "analysed structure",
                                                            outside->first, outside->second)));
    };
    const bool counted = kernels::by_columns(n, cs, kPerEntry, meter, [&](Index j) {
        const Index c = analysis.order_inverse[j];
        for (Index p = cs[j]; p < cs[j + 1]; ++p) {
            const Index f = analysis.order_inverse[inv[matrix.row_indices[p]]];
            if (f >= c)
                ++lower_starts[c + 1];
            else if (!sym)
                ++upper_starts[f + 1];
        }
        return true;
    });
    if (!counted) return {};
    for (Index c = 0; c < n; ++c) {
        lower_starts[c + 1] += lower_starts[c];
        upper_starts[c + 1] += upper_starts[c];
    }
    lower_entries.resize(lower_starts[n]);
    upper_entries.resize(upper_starts[n]);
    std::vector<Index> next_lower(lower_starts.begin(), lower_starts.end() - 1);
    std::vector<Index> next_upper(upper_starts.begin(), upper_starts.end() - 1);
    std::vector<double> norm(n, 0.0);
    const bool placed = kernels::by_columns(n, cs, kPerEntry, meter, [&](Index j) {
        const Index c = analysis.order_inverse[j];
        for (Index p = cs[j]; p < cs[j + 1]; ++p) {
            const Index i = matrix.row_indices[p];
            const Index f = analysis.order_inverse[inv[i]];
            const std::optional<Index> at = f >= c ? place(c, f) : sym ? std::optional<Index>(0) : place(f, c);
            if (!at) {
                outside.emplace(i, j);
                return false;
            }
            const T v = (mt.row_scaling[i] * mt.column_scaling[j]) * matrix.values[p];
            norm[c] += std::abs(v);
            if (f >= c)
                lower_entries[next_lower[c]++] = {*at, v};
            else if (!sym)
                upper_entries[next_upper[f]++] = {*at, v};
        }
        return true;
    });
    if (outside) return refused();
    if (!placed) return {};
    double largest = 0.0;
    for (double x : norm)
        if (!std::isnan(x) && x > largest) largest = x;
    threshold = std::ldexp(largest, -26);
    return {};
}

template <class T>
error::Result<BasicUpdate<T>> BasicContext<T>::subtree(Index f) {
    const Front& front = analysis.fronts[f];
    if (front.cost > kParallelCost && pool::threads() > 1) {
        TAV_TRY(updates, pool::map_indexed<Update>(front.children.size(),
                                                 [&](Index k) { return subtree(front.children[k]); }));
        return factorize(f, std::move(*updates), true);
    }
    struct Entry {
        Index front;
        std::vector<Update> updates;
    };
    std::vector<Update> mine;
    mine.reserve(front.children.size());
    std::vector<Entry> stack;
    for (Index c : front.children) {
        stack.push_back(Entry{c, {}});
        while (true) {
            TAV_ASSERT(!stack.empty(), "the stack holds the root until it returns");
            Entry& top = stack.back();
            const Front& g = analysis.fronts[top.front];
            if (top.updates.size() < g.children.size()) {
                const Index child = g.children[top.updates.size()];
                stack.push_back(Entry{child, {}});
                stack.back().updates.reserve(analysis.fronts[child].children.size());
                continue;
            }
            Entry done = std::move(stack.back());
            stack.pop_back();
            TAV_TRY(u, factorize(done.front, std::move(done.updates), false));
            if (stack.empty()) {
                mine.push_back(std::move(*u));
                break;
            }
            stack.back().updates.push_back(std::move(*u));
        }
    }
    return factorize(f, std::move(mine), false);
}

namespace {

// LDLᵀ of the panel's pivot block, columns [a, b) of the front `all`, in
// place by the static rule: a pivot below τ is replaced by τ · d / |d| (τ
// when d is 0) and counted in `perturbed`; each column of L is scaled by its
// pivot's reciprocal and updates the columns after it within the panel.
template <class T>
void ldlt_panel(kernels::BasicMat<T> all, Index a, Index b, double tau, Index& perturbed) {
    for (Index k = a; k < b; ++k) {
        T d = all(k, k);
        const double ad = std::abs(d);
        if (ad < tau) {
            d = ad > 0.0 ? tau * d / ad : T(tau);
            all(k, k) = d;
            ++perturbed;
        }
        const T inv = T(1.0) / d;
        T* ck = &all(0, k);
        for (Index i = k + 1; i < b; ++i) ck[i] = mul(ck[i], inv);
        for (Index j = k + 1; j < b; ++j) {
            const T dj = mul(d, ck[j]);
            T* cj = &all(0, j);
            for (Index i = j; i < b; ++i) cj[i] -= mul(dj, ck[i]);
        }
    }
}

template <class T>
DenseOf<T> copy_block(kernels::BasicMat<T> src) {
    DenseOf<T> out(static_cast<Eigen::Index>(src.rows), static_cast<Eigen::Index>(src.cols));
    for (Index j = 0; j < src.cols; ++j) std::copy_n(&src(0, j), src.rows, out.data() + j * src.rows);
    return out;
}

}  // namespace

template <class T>
kernels::BasicMat<T> BasicContext<T>::front_buffer(Pages<T>& buffer, Index m, bool map) {
    if (buffer.size() < m * m) {
        buffer = Pages<T>();
        buffer = Pages<T>(m * m, map);  // zeroed
    } else {
        std::fill_n(buffer.data(), m * m, T(0.0));
    }
    return Mat{buffer.data(), m, m, m};
}

template <class T>
void BasicContext<T>::assemble(const Front& fr, Mat all) const {
    const Index m = fr.end - fr.begin + fr.pattern.size();
    const bool sym = analysis.symmetric;
    for (Index c = fr.begin; c < fr.end; ++c) {
        const Index k = c - fr.begin;
        for (Index p = lower_starts[c]; p < lower_starts[c + 1]; ++p) {
            TAV_ASSERT(lower_entries[p].first < m, "B's structure is inside the analysed one");
            all(lower_entries[p].first, k) += lower_entries[p].second;
        }
        if (!sym)
            for (Index p = upper_starts[c]; p < upper_starts[c + 1]; ++p) {
                TAV_ASSERT(upper_entries[p].first < m, "B's structure is inside the analysed one");
                all(k, upper_entries[p].first) += upper_entries[p].second;
            }
    }
}

template <class T>
void BasicContext<T>::extend_add(const Front& fr, Mat all, std::vector<Update> updates) const {
    const Index w = fr.end - fr.begin, r = fr.pattern.size();
    const bool sym = analysis.symmetric;
    std::vector<Index> map;
    // The runs of the child's rows that land on consecutive rows of the
    // front (most of them, the patterns being ordered): run t holds the
    // child's rows runs[t] … runs[t + 1] − 1.
    std::vector<Index> runs;
    for (Index k = 0; k < updates.size() && k < fr.children.size(); ++k) {
        const Front& child = analysis.fronts[fr.children[k]];
        const Index rc = child.pattern.size();
        map.resize(rc);
        runs.clear();
        Index scan = 0;
        for (Index a = 0; a < rc; ++a) {
            const Index x = child.pattern[a];
            if (x < fr.end) {
                map[a] = x - fr.begin;
            } else {
                while (scan < r && fr.pattern[scan] < x) ++scan;
                TAV_ASSERT(scan < r && fr.pattern[scan] == x, "B's structure is inside the analysed one");
                map[a] = w + scan;
            }
            if (a == 0 || map[a] != map[a - 1] + 1) runs.push_back(a);
        }
        runs.push_back(rc);
        TAV_ASSERT(updates[k].size == rc, "an update over its front's pattern");
        const T* u = updates[k].values.data();
        for (Index b = 0; b < rc; ++b) {
            T* dst = &all(0, map[b]);
            const T* src = u + b * rc;
            // Each value of the column is added once, to its own row.
            for (Index t = 0; t + 1 < runs.size(); ++t) {
                const Index a1 = runs[t + 1];
                if (sym && a1 <= b) continue;
                const Index a0 = sym ? std::max(runs[t], b) : runs[t];
                T* d = dst + map[a0];
                const T* s = src + a0;
                for (Index i = 0; i < a1 - a0; ++i) d[i] += s[i];
            }
        }
        updates[k] = Update{};
    }
    updates.clear();
}

template <class T>
BasicFactors<T> BasicContext<T>::eliminate_lu(Mat all, Index w, bool parallel, Index& perturbed) const {
    const Index r = all.rows - w;
    const double tau = threshold;
    Factors factors;
    const Mat f11 = all.block(0, 0, w, w), f12 = all.block(0, w, w, r), f21 = all.block(w, 0, r, w),
              f22 = all.block(w, w, r, r);
    if (!kernels) {
        factors.row_order = kernels::lu_front(all, w, tau, parallel, map_large, perturbed, &meter);
        if (!packed) factors.upper = copy_block(f12);
        return factors;
    }
    if constexpr (std::is_same_v<T, Complex>) {
    const Dense keep = copy_block(f11);
    const double wd = static_cast<double>(w), rd = static_cast<double>(r);
    if (meter.add(wd * wd * wd / 3.0)) return factors;
    std::vector<Index> order = kernels->lu(view_of(f11), parallel);
    bool accept = true;
    for (Index k = 0; k < w; ++k)
        if (!(std::abs(f11(k, k)) >= tau)) accept = false;
    if (!accept) {
        for (Index j = 0; j < w; ++j) std::copy_n(keep.data() + j * w, w, &f11(0, j));
        for (Index k = 0; k < w; ++k) order[k] = k;
        const std::vector<Index> rows = kernels::lu_perturbed(f11, tau, perturbed, &meter);
        if (meter.stopped()) return factors;
        for (Index k = 0; k < w; ++k) std::swap(order[k], order[rows[k]]);
    }
    if (r > 0 && w > 0) {
        // Rows of F12 in pivot order.
        const Dense f12_old = copy_block(f12);
        for (Index j = 0; j < r; ++j)
            for (Index i = 0; i < w; ++i) f12(i, j) = f12_old(static_cast<Eigen::Index>(order[i]), j);
        if (meter.add(wd * wd * rd)) return factors;
        kernels->solve_unit_lower(view_of(f11), view_of(f12), parallel);
        kernels->solve_upper_right(view_of(f11), view_of(f21), parallel);
        if (meter.add(rd * rd * wd)) return factors;
        kernels->matmul(view_of(f22), view_of(f21), view_of(f12), false, false, Complex(-1.0, 0.0), parallel);
    }
    factors.row_order = std::move(order);
    if (!packed) factors.upper = copy_block(f12);
    }
    return factors;
}

template <class T>
BasicFactors<T> BasicContext<T>::eliminate_ldlt(Mat all, Index w, bool parallel, Index& perturbed) const {
    const Index m = all.rows, r = m - w;
    const double tau = threshold;
    Factors factors;
    const Mat f21 = all.block(w, 0, r, w), f22 = all.block(w, w, r, r);
    DenseOf<T> wbuf;
    auto update = [&](Mat c, Mat wa, Mat l, bool lower) {  // C −= W Lᵀ
        if constexpr (std::is_same_v<T, Complex>)
            if (kernels) {
                if (!meter.add(static_cast<double>(c.rows) * static_cast<double>(c.cols) * static_cast<double>(wa.cols)))
                    kernels->matmul(view_of(c), view_of(wa), view_of(l), true, lower, Complex(-1.0, 0.0), parallel);
                return;
            }
        kernels::gemm(c, wa, l, true, lower, T(-1.0), parallel, &meter);
    };
    // Outer blocks of pivot columns, each eliminated in panels of 64 whose
    // updates stay inside the block; the block's pivot columns beyond it
    // are then updated at once with the whole block (W = L·D kept per block).
    std::vector<T> wo;
    std::vector<T> inverse(kPanel);
    for (Index a0 = 0; a0 < w; a0 += kOuter) {
        if (meter.stopped()) return factors;
        const Index a1 = std::min(w, a0 + kOuter);
        const Index wrows = m - a0;
        wo.resize(wrows * (a1 - a0));
        const Mat wblock{wo.data(), wrows, a1 - a0, wrows};
        for (Index a = a0; a < a1; a += kPanel) {
            const Index b = std::min(a1, a + kPanel);
            ldlt_panel(all, a, b, tau, perturbed);
            if (b >= m) continue;
            const Mat lp = all.block(a, a, b - a, b - a);
            const Mat below = all.block(b, a, m - b, b - a);
            const Mat wp = wblock.block(b - a0, a - a0, m - b, b - a);
            for (Index j = 0; j < b - a; ++j) inverse[j] = T(1.0) / all(a + j, a + j);
            // Rows below the panel: B ← B L_p⁻ᵀ, W ← B, B ← B D⁻¹, by row blocks.
            kernels::for_blocks(m - b, kernels::kRowBlock, parallel, [&](Index i0, Index i1) {
                const Mat rows = below.block(i0, 0, i1 - i0, b - a);
                bool external = false;
                if constexpr (std::is_same_v<T, Complex>)
                    if (kernels) {
                        external = true;
                        if (!meter.add(0.5 * static_cast<double>(rows.rows) * static_cast<double>(lp.rows * lp.rows)))
                            kernels->solve_unit_lower_transposed_right(view_of(lp), view_of(rows), false);
                    }
                if (!external) kernels::solve_unit_lower_transposed_right(lp, rows, false, &meter);
                for (Index j = 0; j < b - a; ++j) {
                    T* col = &rows(0, j);
                    T* wcol = &wp(i0, j);
                    for (Index i = 0; i < i1 - i0; ++i) {
                        wcol[i] = col[i];
                        col[i] = mul(col[i], inverse[j]);
                    }
                }
            });
            if (b < a1) {
                const Mat l1 = all.block(b, a, a1 - b, b - a);
                update(all.block(b, b, a1 - b, a1 - b), wp.block(0, 0, a1 - b, b - a), l1, true);
                if (m > a1) update(all.block(a1, b, m - a1, a1 - b), wp.block(a1 - b, 0, m - a1, b - a), l1, false);
            }
        }
        if (a1 < w) {
            const Mat lo = all.block(a1, a0, w - a1, a1 - a0);
            const Mat wr = wblock.block(a1 - a0, 0, m - a1, a1 - a0);
            update(all.block(a1, a1, w - a1, w - a1), wr.block(0, 0, w - a1, a1 - a0), lo, true);
            if (r > 0) update(all.block(w, a1, r, w - a1), wr.block(w - a1, 0, r, a1 - a0), lo, false);
        }
    }
    if (r > 0 && w > 0) {
        wbuf.resize(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(w));
        for (Index j = 0; j < w; ++j) {
            const T d = all(j, j);
            const T* col = &f21(0, j);
            T* wcol = wbuf.data() + j * r;
            for (Index i = 0; i < r; ++i) wcol[i] = mul(col[i], d);
        }
        const Mat wm{wbuf.data(), r, w, r};
        bool external = false;
        if constexpr (std::is_same_v<T, Complex>)
            if (kernels) {
                external = true;
                if (!meter.add(0.5 * static_cast<double>(r) * static_cast<double>(r) * static_cast<double>(w)))
                    kernels->matmul(view_of(f22), view_of(wm), view_of(f21), true, true, Complex(-1.0, 0.0), parallel);
            }
        if (!external) kernels::gemm(f22, wm, f21, true, true, T(-1.0), parallel, &meter);
    }
    factors.upper.resize(0, 0);
    return factors;
}

template <class T>
error::Result<BasicUpdate<T>> BasicContext<T>::factorize(Index f, std::vector<Update> updates, bool parallel) {
    // A stop between fronts: one front's work at most after the request.
    if (halting()) return Update{};
    const Front& fr = analysis.fronts[f];
    const Index w = fr.end - fr.begin, r = fr.pattern.size(), m = w + r;
    Workspace& ws = workspaces.local();
    if (ws.depth == ws.buffers.size()) ws.buffers.push_back(std::make_unique<Pages<T>>());
    Pages<T>& buffer = *ws.buffers[ws.depth++];
    // A large front's buffer goes when the front is done: kept, one per
    // thread that met such a front, they would add up beside the factors.
    struct Release {
        Workspace& ws;
        Pages<T>& buffer;
        Index kept;
        ~Release() {
            if (buffer.size() > kept) buffer = Pages<T>();
            --ws.depth;
        }
    } release{ws, buffer, map_large ? kKeptBufferEach : kKeptBuffer};
    const Mat all = front_buffer(buffer, m, map_large);
    assemble(fr, all);
    extend_add(fr, all, std::move(updates));
    Index perturbed = 0;
    Factors factors = analysis.symmetric ? eliminate_ldlt(all, w, parallel, perturbed)
                                         : eliminate_lu(all, w, parallel, perturbed);
    // A stop inside the front leaves it unfinished: nothing of it is kept.
    if (meter.stopped()) return Update{};
    const Mat f22 = all.block(w, w, r, r);
    if (packed) {
        if (!analysis.symmetric) std::copy_n(factors.row_order.begin(), w, packed_rows + fr.begin);
        std::vector<Index>().swap(factors.row_order);
        T* lower = packed + (*offsets)[f];
        for (Index j = 0; j < w; ++j) std::copy_n(&all(0, j), m, lower + j * m);
        if (!analysis.symmetric)
            for (Index j = 0; j < r; ++j) std::copy_n(&all(0, w + j), w, packed + (*upper_offsets)[f] + j * w);
    } else {
        factors.lower = copy_block(all.block(0, 0, m, w));
    }
    Update update;
    update.values = Pages<T>(r * r, map_large, false);  // every value copied below
    update.size = r;
    for (Index j = 0; j < r; ++j) std::copy_n(&f22(0, j), r, update.values.data() + j * r);

    // Pivots that are zero or not finite. The values were checked finite
    // before the factorization and every pivot is at least τ in modulus
    // unless τ is 0, so only a singular all-zero start or an overflow gets
    // here; either shows in the pivots of this front or of its ancestors.
    Index bad = 0;
    for (Index k = 0; k < w; ++k) {
        const T pivot = all(k, k);
        if (!finite(pivot) || pivot == T(0.0)) ++bad;
    }

    Cell& cell = cells[f];
    if (cell.filled.exchange(true))
        return std::unexpected(fail("a front", text::fmt("{} factorized twice", f)));
    cell.factors = std::move(factors);
    cell.perturbed = perturbed;
    cell.bad = bad;
    return update;
}

template class BasicContext<Complex>;
template class BasicContext<double>;

template <class T>
error::Result<BasicMultifrontal<T>> BasicMultifrontal<T>::with_kernels(std::shared_ptr<const Analysis> analysis,
                                                                       const View& matrix,
                                                                       const backend::dense::DenseKernels* kernels) {
    return halt::unstopped(until(std::move(analysis), matrix, kernels, {}));
}

template <class T>
halt::Outcome<BasicMultifrontal<T>> BasicMultifrontal<T>::until(
    std::shared_ptr<const Analysis> analysis, const View& matrix, const backend::dense::DenseKernels* kernels,
    const halt::Ask& until) {
    TAV_ASSERT(analysis != nullptr, "an analysis to factorize with");
    using Multifrontal = BasicMultifrontal<T>;
    try {
        // Values that are infinite or NaN would only spread through the
        // factors: refuse them before any work.
        Index non_finite = 0;
        for (const T& v : matrix.values)
            if (!finite(v)) ++non_finite;
        if (non_finite > 0 && matrix.rows == analysis->dimension && matrix.cols == analysis->dimension)
            return std::unexpected(
                fail("the matrix", text::fmt("{} of its values are infinite or NaN", non_finite)));
        BasicContext<T> ctx(*analysis, kernels);
        if (until) ctx.until = &until;
        if (ctx.halting()) return halt::stopped;
        // The load asks the stop by its entries (every 2^20 of them), so a
        // small matrix is asked only before it, as between its fronts.
        std::optional<halt::Meter> load_meter;
        if (until) load_meter.emplace(until, kLoadStep);
        TAV_TRY_VOID(ctx.load(matrix, load_meter ? &*load_meter : nullptr));
        if (load_meter && load_meter->stopped()) return halt::stopped;
        ctx.map_large = map_blocks(*analysis, sizeof(T));
        // The factors go to one packed array: no allocation per front, each
        // sweep of a solve reads its blocks as one stream (see
        // packed_offsets), and the blocks, mapped as one, leave with the
        // factorization (held per front, hundreds of thousands of small
        // blocks made on the pool's threads grew their allocator arenas by
        // heaps that stayed after the call).
        std::unique_ptr<T[]> values;
        std::vector<Index> offsets, upper_offsets;
        std::unique_ptr<Index[]> rows;
        {
            auto at = packed_offsets(*analysis);
            if (!at || !checked::bytes_for<T>(at->upper.empty() ? at->lower.back() : at->upper.back()))
                return std::unexpected(
                    error::Error::invalid(kOutOfMemory, "its LU factors need more memory than can be addressed"));
            offsets = std::move(at->lower);
            upper_offsets = std::move(at->upper);
            // Not cleared: every front, once factorized, copies its whole
            // blocks (m × w, and w × r in LU mode) and its w pivot rows to
            // their places, the blocks and the fronts' columns cover the
            // arrays, and factors are handed back only once every front is
            // done. LDLᵀ factors have no row orders.
            const Index size = upper_offsets.empty() ? offsets.back() : upper_offsets.back();
            values = std::make_unique_for_overwrite<T[]>(size);
            checked::poison_values(values.get(), size);
            prefer_huge_pages(values.get(), size * sizeof(T));
            if (!analysis->symmetric)
                rows = std::make_unique_for_overwrite<Index[]>(analysis->dimension);
            checked::poison_values(rows.get(), rows ? analysis->dimension : 0);
            ctx.packed = values.get();
            ctx.offsets = &offsets;
            ctx.upper_offsets = &upper_offsets;
            ctx.packed_rows = rows.get();
        }
        const auto& roots = analysis->roots;
        if (roots.size() == 1) {
            // One tree: the pool is asked only by the large fronts, so that
            // a small matrix starts no threads.
            TAV_TRY(u, ctx.subtree(roots[0]));
        } else {
            TAV_TRY_VOID(pool::map_indexed<bool>(roots.size(), [&](Index k) -> error::Result<bool> {
                TAV_TRY(u, ctx.subtree(roots[k]));
                return true;
            }));
        }
        if (ctx.meter.stopped()) {
            // A stopped call answers before the blocks factorized so far go
            // (gigabytes take a tenth of a second or more to hand back).
            reclaim::release_later([&]() noexcept { return std::move(ctx.cells); });
            reclaim::release_later([&]() noexcept { return std::move(values); });
            return halt::stopped;
        }
        Multifrontal out;
        if (!values) out.factors.reserve(analysis->fronts.size());
        Index bad = 0;
        for (Index s = 0; s < analysis->fronts.size(); ++s) {
            typename BasicContext<T>::Cell& cell = ctx.cells[s];
            TAV_ASSERT(cell.filled.load(), "every front factorized");
            if (!values) out.factors.push_back(std::move(cell.factors));
            out.perturbed += cell.perturbed;
            bad += cell.bad;
        }
        if (bad > 0)
            return std::unexpected(fail(
                "the matrix", text::fmt("{} of its {} pivots are zero, infinite or NaN, so its factors would be "
                                        "useless (the matrix holds NaN or infinite values, or is singular)",
                                        bad, analysis->dimension)));
        out.analysis = std::move(analysis);
        out.values = std::move(values);
        out.offsets = std::move(offsets);
        out.upper_offsets = std::move(upper_offsets);
        out.rows = std::move(rows);
        return out;
    } catch (const std::bad_alloc&) {
        return std::unexpected(error::Error::invalid(kOutOfMemory, "its LU factors need more memory than is free"));
    }
}

#define TAV_FACTORIZATIONS(T)                                                                            \
    template error::Result<BasicMultifrontal<T>> BasicMultifrontal<T>::with_kernels(                     \
        std::shared_ptr<const Analysis>, const View&, const backend::dense::DenseKernels*);              \
    template halt::Outcome<BasicMultifrontal<T>> BasicMultifrontal<T>::until(                            \
        std::shared_ptr<const Analysis>, const View&, const backend::dense::DenseKernels*,               \
        const halt::Ask&);
TAV_FACTORIZATIONS(Complex)
TAV_FACTORIZATIONS(double)
#undef TAV_FACTORIZATIONS

}  // namespace sparse::multifrontal
