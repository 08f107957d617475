// src/sparse/solve.cpp — solves with the multifrontal factors: gather through
// the matching, scalings and order, forward sweep children before parents,
// backward sweep in reverse, scatter. Real factors solve front by front down
// the tree, on the pool; complex ones run their backward sweep there, and
// hold their rows in vectors (sparse/lanes.hpp) across a front's terms.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "checked/room.hpp"
#include "pool/pool.hpp"
#include "sparse/blas.hpp"
#include "sparse/complex.hpp"
#include "sparse/kernels.hpp"
#include "sparse/lanes.hpp"
#include "sparse/multifrontal.hpp"
#include "sparse/real_product.hpp"
#include "sparse/sweeps.hpp"

namespace sparse::multifrontal {

namespace {

// z ← L11⁻¹ z, L11 unit lower in the top w × w block of `lower` (column
// stride ld).
template <class T>
void forward_unit_lower(const T* lower, Index ld, Index w, std::vector<T>& z) {
    for (Index k = 0; k < w; ++k) {
        const T zk = z[k];
        if (zk == T(0.0)) continue;
        const T* col = lower + k * ld;
        for (Index i = k + 1; i < w; ++i) z[i] -= mul(col[i], zk);
    }
}

// z ← L11⁻ᵀ z (unit upper triangular system).
template <class T>
void backward_unit_lower_transposed(const T* lower, Index ld, Index w, std::vector<T>& z) {
    for (Index k = w; k-- > 0;) {
        const T* col = lower + k * ld;
        T s = z[k];
        for (Index i = k + 1; i < w; ++i) s -= mul(col[i], z[i]);
        z[k] = s;
    }
}

// z[i] −= Σ_t L21(t, i) c[pattern[t]] (each sum made from zero in t's
// order), then z ← L11⁻ᵀ z: the backward step of a transposed or LDLᵀ solve
// (`lower` the front's m × w block, m = w + r).
template <class T>
void less_l21_transposed(const T* lower, Index w, Index r, const Index* pattern, const T* c, std::vector<T>& z) {
    for (Index i = 0; i < w; ++i) {
        const T* col = lower + i * (w + r) + w;
        T s(0.0);
        for (Index t = 0; t < r; ++t) s += mul(col[t], c[pattern[t]]);
        z[i] -= s;
    }
    backward_unit_lower_transposed(lower, w + r, w, z);
}

// The rows [i, i + B) of z ← L⁻¹ z, L unit lower (column stride ld), once
// the rows above are done: their terms k < i together (B rows at once),
// then the block's own triangle row by row. Each row takes its terms in k's
// order, the sums of the column-by-column loop, whose vectors over rows
// k + 1 … would store and read z back across each other.
template <Index B>
inline void unit_lower_rows(const double* lower, Index ld, Index i, double* z) {
    if constexpr (B == 1)
        lanes::rows_product<double, 1, false>(lower + i, ld, i, z, z + i, z + i);
    else
        lanes::rows_product<lanes::Two, B / 2, false>(lower + i, ld, i, z, z + i, z + i);
    for (Index j = 1; j < B; ++j) {
        double s = z[i + j];
        for (Index k = 0; k < j; ++k) s -= lower[(i + k) * ld + i + j] * z[i + k];
        z[i + j] = s;
    }
}

// z ← L⁻¹ z for a unit lower L of order w.
inline void unit_lower_solve(const double* lower, Index ld, Index w, double* z) {
    Index i = 0;
    for (; i + 8 <= w; i += 8) unit_lower_rows<8>(lower, ld, i, z);
    if (i + 4 <= w) {
        unit_lower_rows<4>(lower, ld, i, z);
        i += 4;
    }
    if (i + 2 <= w) {
        unit_lower_rows<2>(lower, ld, i, z);
        i += 2;
    }
    if (i < w) unit_lower_rows<1>(lower, ld, i, z);
}

// The rows [i, i + B) of z ← U⁻¹ z (U upper, column stride ld, order w),
// once the rows below are done: their terms k ≥ i + B in descending k
// together, then the block's own triangle from its last row up. Each row
// takes its terms in the order of the column-by-column loop, which runs k
// down.
template <Index B>
inline void upper_rows(const double* upper, Index ld, Index w, Index i, double* z) {
    double acc[B];
    for (Index j = 0; j < B; ++j) acc[j] = z[i + j];
    for (Index k = w; k-- > i + B;) {
        const double zk = z[k];
        const double* col = upper + k * ld + i;
        for (Index j = 0; j < B; ++j) acc[j] -= col[j] * zk;
    }
    for (Index j = B; j-- > 0;) {
        double s = acc[j];
        for (Index k = B - 1; k > j; --k) s -= upper[(i + k) * ld + i + j] * z[i + k];
        z[i + j] = s / upper[(i + j) * ld + i + j];
    }
}

// z ← U⁻¹ z for an upper U of order w.
inline void upper_solve(const double* u, Index ld, Index w, double* z) {
    Index e = w;
    for (; e >= 8; e -= 8) upper_rows<8>(u, ld, w, e - 8, z);
    if (e >= 4) {
        upper_rows<4>(u, ld, w, e - 4, z);
        e -= 4;
    }
    if (e >= 2) {
        upper_rows<2>(u, ld, w, e - 2, z);
        e -= 2;
    }
    if (e >= 1) upper_rows<1>(u, ld, w, e - 1, z);
}

// One front's sweeps below the BLAS's sizes (`lower` m × w with the pivot
// block on top, column stride m; U12 w × r, column stride w), each value
// taking its terms in the order of the column-by-column loops. W > 0 fixes
// the width, so that the loops unroll with the values in registers and no
// branch depends on the width: most fronts are a few columns wide.
template <Index W>
struct FrontSweeps {
    // z ← L11⁻¹ z, then out = update + L21 z.
    static void forward(const double* lower, Index m, Index w, Index r, double* z, const double* update,
                        double* out) {
        if constexpr (W > 0) {
            // Row by row, each row's terms in k's order (the sums of the
            // column loops): a chain of scalars the compiler keeps in
            // registers, where vectors over rows k + 1 … would be stored
            // and read back across each other.
            double a[W];
            for (Index i = 0; i < W; ++i) {
                double s = z[i];
                for (Index k = 0; k < i; ++k) s -= lower[k * m + i] * a[k];
                a[i] = s;
            }
            for (Index i = 0; i < W; ++i) z[i] = a[i];
        } else {
            unit_lower_solve(lower, m, w, z);
        }
        real_product::product<true, W>(lower + w, m, r, w, z, update, out);
    }
    // z ← U11⁻¹ (z − U12 x), x = c[pattern] (gathered into `x` first for
    // the general width).
    static void backward(const double* lower, const double* upper, Index m, Index w, Index r, const double* c,
                         const std::uint32_t* pattern, double* x, double* z) {
        if constexpr (W > 0) {
            double a[W];
            for (Index i = 0; i < W; ++i) a[i] = z[i];
            for (Index t = 0; t < r; ++t) {
                const double xt = c[pattern[t]];
                const double* col = upper + t * W;
                for (Index i = 0; i < W; ++i) a[i] -= col[i] * xt;
            }
            for (Index i = W; i-- > 0;) {
                double s = a[i];
                for (Index k = W - 1; k > i; --k) s -= lower[k * m + i] * a[k];
                a[i] = s / lower[i * m + i];
            }
            for (Index i = 0; i < W; ++i) z[i] = a[i];
        } else {
            for (Index t = 0; t < r; ++t) x[t] = c[pattern[t]];
            real_product::product<false>(upper, w, w, r, x, z, z);
            upper_solve(lower, m, w, z);
        }
    }
};

// The widths with a sweep of their own.
constexpr Index kFixedWidths = kSweepFixedWidths;

// FrontSweeps<W> for w = W ≤ kFixedWidths, FrontSweeps<0> otherwise.
template <class F>
decltype(auto) by_width(Index w, F&& f) {
    switch (w) {
        case 1: return f(FrontSweeps<1>{});
        case 2: return f(FrontSweeps<2>{});
        case 3: return f(FrontSweeps<3>{});
        case 4: return f(FrontSweeps<4>{});
        case 5: return f(FrontSweeps<5>{});
        case 6: return f(FrontSweeps<6>{});
        case 7: return f(FrontSweeps<7>{});
        case 8: return f(FrontSweeps<8>{});
        default: return f(FrontSweeps<0>{});
    }
}
static_assert(kFixedWidths == 8, "by_width lists the fixed widths");

// The few values a small front moves between its working space and the
// solution: moved four at a time by fixed-size copies, which compile to
// plain loads and stores, where a copy of run-time length becomes a library
// call costing more than the move itself.
inline void move_few(const double* from, Index count, double* to) {
    for (; count >= 4; count -= 4, from += 4, to += 4) std::memcpy(to, from, 4 * sizeof(double));
    if (count >= 2) {
        std::memcpy(to, from, 2 * sizeof(double));
        count -= 2, from += 2, to += 2;
    }
    if (count == 1) *to = *from;
}

inline void zero_few(double* to, Index count) {
    constexpr double kZeros[4] = {0.0, 0.0, 0.0, 0.0};
    for (; count >= 4; count -= 4, to += 4) std::memcpy(to, kZeros, sizeof kZeros);
    if (count >= 2) {
        std::memcpy(to, kZeros, 2 * sizeof(double));
        count -= 2, to += 2;
    }
    if (count == 1) *to = 0.0;
}

}  // namespace

struct SweepPlan {
    // Front f's first column, width, pattern size and the length of its
    // children's updates together, read by the sweeps in place of the
    // analysis's fronts (every count below 2³², checked when made).
    struct Shape {
        std::uint32_t begin = 0, w = 0, r = 0, below = 0;
    };
    std::vector<Shape> shapes;
    // Where front f's children's updates land in its front (from
    // below_start[f], below values): its children's patterns one after
    // another in the children's order, each entry the row in f, a column
    // (below w) or its pattern's (from w on).
    std::vector<Index> below_start;
    std::vector<std::uint32_t> slots;
    // Front f's pattern (from pattern_start[f]), read by the backward sweep
    // as one stream beside the factors.
    std::vector<Index> pattern_start;
    std::vector<std::uint32_t> pattern;
    // The input row gathered into each elimination position, and the row
    // and column scalings in elimination order (each solve then reads one
    // position out of order on the way in and one on the way out).
    std::vector<std::uint32_t> gather;
    std::vector<double> row_scaling, column_scaling;
    // The most rows of a front, and the most update values a forward sweep
    // holds at once (in postorder, children before parents).
    Index rows = 0, held = 0;
};

std::shared_ptr<const SweepPlan> sweep_plan(const RealMultifrontal& lu) {
    const Analysis& an = *lu.analysis;
    const Index count = an.fronts.size();
    const Index n = an.dimension;
    // Fronts, columns and update lengths all count below n.
    if (n > std::numeric_limits<std::uint32_t>::max() || count > n)
        throw std::length_error("a matrix too large for the solve's positions");
    auto plan = std::make_shared<SweepPlan>();
    plan->shapes.resize(count);
    plan->below_start.assign(count + 1, 0);
    plan->pattern_start.assign(count + 1, 0);
    Index held = 0;
    for (Index f = 0; f < count; ++f) {
        const Front& fr = an.fronts[f];
        TAV_ASSERT(fr.first == (fr.children.empty() ? f : an.fronts[fr.children.front()].first),
                   "a front's subtree starts at its first child's");
        if (fr.end - fr.begin + fr.pattern.size() > std::numeric_limits<std::uint32_t>::max())
            throw std::length_error("a front too large for the solve's positions");
        SweepPlan::Shape& shape = plan->shapes[f];
        shape.begin = static_cast<std::uint32_t>(fr.begin);
        shape.w = static_cast<std::uint32_t>(fr.end - fr.begin);
        shape.r = static_cast<std::uint32_t>(fr.pattern.size());
        Index below = 0;
        for (Index child : fr.children) below += an.fronts[child].pattern.size();
        shape.below = static_cast<std::uint32_t>(below);  // at most n: a child's pattern lies in its parent
        plan->rows = std::max<Index>(plan->rows, Index{shape.w} + shape.r);
        held = held - shape.below + shape.r;
        plan->held = std::max(plan->held, held);
        plan->pattern_start[f + 1] = plan->pattern_start[f] + fr.pattern.size();
        plan->below_start[f + 1] = plan->below_start[f] + below;
    }
    plan->slots.resize(plan->below_start[count]);
    plan->pattern.resize(plan->pattern_start[count]);
    for (Index f = 0; f < count; ++f) {
        const Front& fr = an.fronts[f];
        const Index w = fr.end - fr.begin, r = fr.pattern.size();
        // Pattern entries are positions below n, checked to fit above.
        std::uint32_t* own = plan->pattern.data() + plan->pattern_start[f];
        for (Index a = 0; a < r; ++a) own[a] = static_cast<std::uint32_t>(fr.pattern[a]);
        std::uint32_t* slot = plan->slots.data() + plan->below_start[f];
        for (Index child : fr.children) {
            // The child's pattern is ascending: the parent's columns first.
            Index scan = 0;
            bool past = false;  // past the parent's columns
            for (Index x : an.fronts[child].pattern) {
                if (x < fr.end) {
                    TAV_ASSERT(x >= fr.begin && !past, "a child's pattern lies inside its parent's");
                    *slot++ = static_cast<std::uint32_t>(x - fr.begin);
                    continue;
                }
                past = true;
                while (scan < r && fr.pattern[scan] < x) ++scan;
                TAV_ASSERT(scan < r && fr.pattern[scan] == x, "a child's pattern lies inside its parent's");
                *slot++ = static_cast<std::uint32_t>(w + scan);
            }
        }
    }
    plan->gather.resize(n);
    plan->row_scaling.resize(n);
    plan->column_scaling.resize(n);
    for (Index k = 0; k < n; ++k) {
        const Index q = an.matching.row_permutation[an.order[k]];
        plan->gather[k] = static_cast<std::uint32_t>(q);
        plan->row_scaling[k] = an.matching.row_scaling[q];
        plan->column_scaling[k] = an.matching.column_scaling[an.order[k]];
    }
    return plan;
}

namespace {

// Subtrees of a sweep worth a task of their own: enough solving to outweigh
// a task's hand-over (bench/sparse_direct.cpp times the solves).
constexpr double kParallelSolveCost = 1e8;

// Whether a sweep runs the subtrees under fr as tasks of their own.
bool split_subtrees(const Front& fr) {
    return fr.cost > kParallelSolveCost && fr.children.size() > 1 && pool::threads() > 1;
}

// The backward sweep's walk, parents before children: each root's subtree
// (the roots as tasks when there are several); in a subtree its root
// first, then, when its subtrees are worth tasks of their own, each
// child's subtree as a task (the same walk), else the subtree's other
// fronts in reverse postorder. A front reads only its ancestors' values,
// so every sum is the same whichever thread makes it. `space()` makes one
// task's working space and `one(f, space)` sweeps front f, false to end
// the walk (which then returns false).
template <class Space, class One>
bool backward_walk(const Analysis& an, const Space& space, const One& one) {
    const auto subtree = [&](const auto& self, Index f) -> bool {
        auto work = space();
        if (!one(f, work)) return false;
        const Front& fr = an.fronts[f];
        if (split_subtrees(fr)) {
            std::atomic<bool> whole = true;
            pool::for_each_index(fr.children.size(), [&](Index k) {
                if (!self(self, fr.children[k])) whole = false;
            });
            return whole;
        }
        for (Index g = f; g-- > fr.first;)
            if (!one(g, work)) return false;
        return true;
    };
    if (an.roots.size() == 1) return subtree(subtree, an.roots[0]);
    std::atomic<bool> whole = true;
    pool::for_each_index(an.roots.size(), [&](Index k) {
        if (!subtree(subtree, an.roots[k])) whole = false;
    });
    return whole;
}

// A x = b with real LU factors, in elimination positions (c holds b
// gathered and scaled, and leaves with the solution). The forward sweep
// passes each front's update L21 z up the tree as a vector over its pattern,
// which its parent adds to its own (children in their order) instead of
// subtracting it from c: every sum is then made in one order whichever
// thread runs which subtree, and subtrees run on the pool. The backward
// sweep reads only ancestors' values, so subtrees run on the pool as they
// are. Large fronts go through the BLAS's triangular solve and
// matrix-vector product, which stream the factors at the memory's pace.
class RealSweeps {
public:
    RealSweeps(const BasicMultifrontal<double>& lu, const SweepPlan& plan, std::vector<double>& c)
        : an_(*lu.analysis), lu_(lu), plan_(plan), c_(c) {}

    void run() {
        const auto& roots = an_.roots;
        if (roots.size() == 1)  // the pool only for large fronts' subtrees
            forward_tree(roots[0]);
        else
            pool::for_each_index(roots.size(), [&](Index k) { forward_tree(roots[k]); });
        backward_walk(
            an_, [&] { return Scratch(plan_, false); },
            [&](Index g, Scratch& scratch) {
                const SweepPlan::Shape& s = plan_.shapes[g];
                if (s.w == 1 && !blas(1, 1 + Index{s.r})) {
                    // One column: z less U12 x, one term after another,
                    // over its pivot.
                    const std::uint32_t* pattern = plan_.pattern.data() + plan_.pattern_start[g];
                    const double* u12 = lu_.values.get() + lu_.upper_offsets[g];
                    double a = c_[s.begin];
                    for (Index t = 0; t < s.r; ++t) a -= u12[t] * c_[pattern[t]];
                    c_[s.begin] = a / lu_.values[lu_.offsets[g]];
                } else {
                    backward_front(g, scratch.front.get());
                }
                return true;
            });
    }

private:
    // Fronts of at least this many factor entries use the BLAS.
    static constexpr Index kBlasEntries = kSweepBlasEntries;

    // Working space of one thread's sweep of a subtree: a front's right-hand
    // side and update side by side, and the updates awaiting their parents
    // (forward), or a front's pattern values (backward). Not cleared: every
    // value is written before it is read (a front's w + r values by
    // forward_front before it adds its children's updates to them, the
    // pattern values by backward_front before its product, and each update
    // held by its front before its parent reads it).
    struct Scratch {
        std::unique_ptr<double[]> front;
        std::unique_ptr<double[]> held;
        explicit Scratch(const SweepPlan& plan, bool forward)
            : front(room(std::max<Index>(1, plan.rows))), held(forward ? room(std::max<Index>(1, plan.held)) : nullptr) {}
        static std::unique_ptr<double[]> room(Index n) {
            auto p = std::make_unique_for_overwrite<double[]>(n);
            checked::poison_values(p.get(), n);
            return p;
        }
    };

    static bool blas(Index w, Index m) {
        return w * m >= kBlasEntries && m <= static_cast<Index>(std::numeric_limits<int>::max());
    }

    // Products of at least this many entries (the top separators', which
    // the sweeps meet one at a time) go by pieces of kProductRows rows, on
    // the pool when it has threads. The pieces depend on the sizes alone,
    // and each row's sum is the one the whole product makes (the BLAS sums
    // a row over the columns in one order whichever rows come with it).
    static constexpr Index kSplitProduct = kSweepSplitProduct;
    static constexpr Index kProductRows = 64;

    // y ← y + alpha · A x, A rows × cols with column stride ld (both below
    // 2³¹, as blas() checks).
    static void blas_product(Index rows, Index cols, double alpha, const double* a, Index ld, const double* x,
                             double* y) {
        const auto piece = [&](Index begin, Index end) {
            const int ri = static_cast<int>(end - begin), ci = static_cast<int>(cols), ldi = static_cast<int>(ld);
            const int one = 1;
            const double unit = 1.0;
            dgemv_("N", &ri, &ci, &alpha, a + begin, &ldi, x, &one, &unit, y + begin, &one, 1);
        };
        if (rows * cols < kSplitProduct)
            piece(0, rows);
        else
            kernels::for_blocks(rows, kProductRows, pool::threads() > 1, piece);
    }

    // The subtree's forward sweep; its root's update.
    std::vector<double> forward_tree(Index f) {
        const Front& fr = an_.fronts[f];
        const SweepPlan::Shape& shape = plan_.shapes[f];
        const bool split = split_subtrees(fr);
        Scratch scratch(plan_, !split);
        if (!split) {
            // Postorder from the first descendant: a front's children's
            // updates are the last ones held, one after another in the
            // children's order; its own takes their place.
            double* held = scratch.held.get();
            Index top = 0;
            for (Index g = fr.first; g <= f; ++g) {
                const SweepPlan::Shape& s = plan_.shapes[g];
                if (s.w == 1 && s.below == 0 && !blas(1, 1 + Index{s.r})) {
                    // A leaf of one column (a third to a half of a mode
                    // solve's fronts): z is its own right-hand side, and
                    // its update L21 z, each value added to a zero as the
                    // general path adds it.
                    const double z = c_[s.begin];
                    const double* l21 = lu_.values.get() + lu_.offsets[g] + 1;
                    double* out = held + top;
                    for (Index t = 0; t < s.r; ++t) out[t] = 0.0 + l21[t] * z;
                    top += s.r;
                    continue;
                }
                top -= s.below;
                forward_front(g, held + top, scratch.front.get(), held + top);
                top += s.r;
            }
            return std::vector<double>(held, held + top);
        }
        const Index count = fr.children.size();
        std::vector<std::vector<double>> children(count);
        pool::for_each_index(count, [&](Index k) { children[k] = forward_tree(fr.children[k]); });
        std::vector<double> flat;
        flat.reserve(shape.below);
        for (std::vector<double>& u : children) {
            flat.insert(flat.end(), u.begin(), u.end());
            std::vector<double>().swap(u);
        }
        TAV_ASSERT(flat.size() == shape.below, "an update for every child");
        forward_front(f, flat.data(), scratch.front.get(), scratch.front.get() + shape.w);
        return std::vector<double>(scratch.front.get() + shape.w, scratch.front.get() + shape.w + shape.r);
    }

    // One front given its children's updates one after another (u): its
    // columns' right-hand side less the children's updates, L11⁻¹ of it,
    // and its update, into `out` (r values; rhs after its w columns' values
    // serves as working space, and the update may replace u): the
    // children's on its pattern plus L21 z.
    void forward_front(Index f, const double* u, double* rhs, double* out) {
        const SweepPlan::Shape& s = plan_.shapes[f];
        const Index* order = lu_.rows.get() + s.begin;
        const Index w = s.w, r = s.r, m = w + r;
        move_few(c_.data() + s.begin, w, rhs);
        zero_few(rhs + w, r);
        // A column less the update's value, a pattern row plus it (x − y
        // is x + (−y), bit for bit): one pass over all the children's.
        const std::uint32_t* slot = plan_.slots.data() + plan_.below_start[f];
        constexpr double kSign[2] = {1.0, -1.0};  // by whether the row is a column: no branch
        for (Index a = 0; a < s.below; ++a) {
            const Index to = slot[a];
            rhs[to] += kSign[to < w] * u[a];
        }
        double* z = c_.data() + s.begin;
        for (Index i = 0; i < w; ++i) z[i] = rhs[order[i]];
        double* update = rhs + w;
        const double* lower = lu_.values.get() + lu_.offsets[f];
        if (blas(w, m)) {
            const int wi = static_cast<int>(w), ld = static_cast<int>(m), one = 1;
            dtrsv_("L", "N", "U", &wi, lower, &ld, z, &one, 1, 1, 1);
            if (r > 0) blas_product(r, w, 1.0, lower + w, m, z, update);
            if (out != update) move_few(update, r, out);
        } else {
            by_width(w, [&](auto sweeps) { sweeps.forward(lower, m, w, r, z, update, out); });
        }
    }

    // One front: z ← U11⁻¹ (z − U12 x[pattern]), x gathered into `x` when
    // the kernel reads it as one vector.
    void backward_front(Index f, double* x) {
        const SweepPlan::Shape& s = plan_.shapes[f];
        const Index w = s.w, r = s.r, m = w + r;
        double* z = c_.data() + s.begin;
        const std::uint32_t* pattern = plan_.pattern.data() + plan_.pattern_start[f];
        const double* lower = lu_.values.get() + lu_.offsets[f];
        const double* upper = lu_.values.get() + lu_.upper_offsets[f];
        if (blas(w, m)) {
            const int wi = static_cast<int>(w), ld = static_cast<int>(m), one = 1;
            for (Index t = 0; t < r; ++t) x[t] = c_[pattern[t]];
            if (r > 0) blas_product(w, r, -1.0, upper, w, x, z);
            dtrsv_("U", "N", "N", &wi, lower, &ld, z, &one, 1, 1, 1);
        } else {
            by_width(w, [&](auto sweeps) { sweeps.backward(lower, upper, m, w, r, c_.data(), pattern, x, z); });
        }
    }

    const Analysis& an_;
    const BasicMultifrontal<double>& lu_;
    const SweepPlan& plan_;
    std::vector<double>& c_;
};

}  // namespace

std::vector<double> solve(const RealMultifrontal& lu, const SweepPlan& plan, std::span<const double> b) {
    std::vector<double> x(lu.analysis->dimension), scratch;
    solve_into(lu, plan, b, x.data(), scratch);
    return x;
}

void solve_into(const RealMultifrontal& lu, const SweepPlan& plan, std::span<const double> b, double* x,
                std::vector<double>& c) {
    const Analysis& an = *lu.analysis;
    TAV_ASSERT(b.size() >= an.dimension && plan.shapes.size() == an.fronts.size(), "a right-hand side of n values");
    const Index n = an.dimension;
    c.resize(n);
    // The passes into and out of elimination order make each value alone:
    // in pieces on the pool when it has threads, which the sweeps' subtrees
    // on many threads would otherwise wait for.
    constexpr Index kPiece = Index{1} << 12;
    const bool parallel = n > kPiece && pool::threads() > 1;
    const std::uint32_t* gather = plan.gather.data();
    const double* rows = plan.row_scaling.data();
    kernels::for_blocks(n, kPiece, parallel, [&](Index begin, Index end) {
        for (Index k = begin; k < end; ++k) c[k] = rows[k] * b[gather[k]];
    });
    if (lu.fronts() == an.fronts.size()) {
        const kernels::CallingThreadBlas on_this_thread;
        RealSweeps(lu, plan, c).run();
    }
    const Index* order = an.order.data();
    const double* columns = plan.column_scaling.data();
    kernels::for_blocks(n, kPiece, parallel, [&](Index begin, Index end) {
        for (Index k = begin; k < end; ++k) x[order[k]] = columns[k] * c[k];
    });
}

namespace {

// The most pivot columns of a front.
Index widest_front(const Analysis& an) {
    Index most = 0;
    for (const Front& fr : an.fronts) most = std::max(most, fr.end - fr.begin);
    return most;
}

// The sweeps of a block solve (c: row k the m values of elimination
// position k; z: room for the widest front's rows). A front's products go
// by chunks of K of its columns (forward) or of its pattern (backward),
// each chunk over the rows it updates, T rows of the block at a time held
// in vectors V (Q of them a row at a time) across the chunk's terms: the
// T rows' factor entries lie side by side in each of the K columns, which
// the rows then read down as K streams. Each value takes its terms in the
// order of the single solve's loops (the chunks in that order), so every
// solution equals its single solve bit for bit.
template <class V, Index Q, Index T>
[[gnu::always_inline]] inline void block_sweeps(const Multifrontal& lu, Complex* c, Index m, Complex* z) {
    using lanes::sub_terms;
    constexpr Index K = 16;
    const Analysis& an = *lu.analysis;
    const Index count = std::min(lu.fronts(), an.fronts.size());
    // Rows [from, to) of `row`, T at a time, less the terms of `each`.
    const auto over = [&]<bool Skip>(Index from, Index to, const auto& row, const Complex* a, std::ptrdiff_t step,
                                     Index terms, const auto& each) __attribute__((always_inline)) {
        Index i = from;
        for (; i + T <= to; i += T)
            sub_terms<V, Q, T, Skip>([&](Index t) { return row(i + t); }, m, a + i, step, terms, each);
        for (; i < to; ++i) sub_terms<V, Q, 1, Skip>([&](Index) { return row(i); }, m, a + i, step, terms, each);
    };
    for (Index f = 0; f < count; ++f) {
        const Front& fr = an.fronts[f];
        const Index* order = lu.row_order(f);
        const Index w = fr.end - fr.begin, r = fr.pattern.size();
        const auto ld = static_cast<std::ptrdiff_t>(w + r);
        const Complex* lower = lu.lower(f);
        const Index* pattern = fr.pattern.data();
        for (Index i = 0; i < w; ++i) std::copy_n(c + (fr.begin + order[i]) * m, m, z + i * m);
        const auto zrow = [&](Index i) { return z + i * m; };
        const auto below = [&](Index t) { return c + pattern[t] * m; };
        for (Index k0 = 0; k0 < w; k0 += K) {
            const Index k1 = std::min(w, k0 + K);
            const auto chunk = [&](Index k) { return z + (k0 + k) * m; };
            const Complex* col = lower + k0 * ld;
            // z ← L11⁻¹ z, each value passing over the terms whose z_k is
            // zero: the chunk's own triangle, then the rows below it.
            for (Index i = k0 + 1; i < k1; ++i)
                sub_terms<V, Q, 1, true>([&](Index) { return zrow(i); }, m, col + i, ld, i - k0, chunk);
            over.template operator()<true>(k1, w, zrow, col, ld, k1 - k0, chunk);
            // The pattern rows less L21 z.
            over.template operator()<false>(0, r, below, col + w, ld, k1 - k0, chunk);
        }
        std::copy_n(z, w * m, c + fr.begin * m);
    }
    for (Index f = count; f-- > 0;) {
        const Front& fr = an.fronts[f];
        const Index w = fr.end - fr.begin, r = fr.pattern.size();
        const auto ld = static_cast<std::ptrdiff_t>(w + r);
        const Complex* lower = lu.lower(f);
        const Complex* upper = lu.upper(f);
        const Index* pattern = fr.pattern.data();
        Complex* const x = c + fr.begin * m;
        const auto xrow = [&](Index i) { return x + i * m; };
        // Less U12 x over the pattern.
        for (Index t0 = 0; t0 < r; t0 += K) {
            const Index t1 = std::min(r, t0 + K);
            over.template operator()<false>(0, w, xrow, upper + t0 * w, static_cast<std::ptrdiff_t>(w), t1 - t0,
                                            [&](Index t) { return c + pattern[t0 + t] * m; });
        }
        // x ← U11⁻¹ x by chunks of columns from the last: the chunk's own
        // rows from its last up (terms from the last column back, then the
        // pivot), then the rows above it.
        for (Index k1 = w; k1 > 0;) {
            const Index k0 = k1 > K ? k1 - K : 0;
            const auto chunk = [&](Index k) { return x + (k1 - 1 - k) * m; };
            const Complex* col = lower + (k1 - 1) * ld;
            for (Index i = k1; i-- > k0;) {
                sub_terms<V, Q, 1, false>([&](Index) { return xrow(i); }, m, col + i, -ld, k1 - 1 - i, chunk);
                const Complex pivot = lower[i * ld + i];
                Complex* y = xrow(i);
                for (Index j = 0; j < m; ++j) y[j] /= pivot;
            }
            over.template operator()<false>(0, k0, xrow, col, -ld, k1 - k0, chunk);
            k1 = k0;
        }
    }
}

// One front of a single solve's forward sweep, z its columns' values:
// z ← L11⁻¹ z, passing over the columns whose z_k is zero, then its
// pattern's entries of c gathered into `below`, less L21 z (held in
// vectors V across the columns), and put back.
template <class V>
[[gnu::always_inline]] inline void forward_front(const Complex* lower, Index w, Index r, const Index* pattern,
                                                 Complex* c, Complex* z, Complex* below) {
    const Index ld = w + r;
    for (Index k = 0; k + 1 < w; ++k)
        if (z[k] != Complex(0.0)) lanes::complex_axpy<V>(lower + k * ld + k + 1, w - k - 1, z[k], z + k + 1);
    for (Index t = 0; t < r; ++t) below[t] = c[pattern[t]];
    lanes::complex_product_rows<V, 4>(lower + w, ld, r, w, z, below);  // 4 vectors a row block
    for (Index t = 0; t < r; ++t) c[pattern[t]] = below[t];
}

// One front of a single solve's backward sweep: z less U12 x (x its
// pattern's values, gathered into `x`), then z ← U11⁻¹ z column by column
// from the last; false, with nothing done, once `meter` (when given) has
// halted.
template <class V>
[[gnu::always_inline]] inline bool backward_front(const Multifrontal& lu, Index f, Complex* c, Complex* x,
                                                  halt::Meter* meter) {
    const Front& fr = lu.analysis->fronts[f];
    const Index w = fr.end - fr.begin, r = fr.pattern.size();
    if (meter != nullptr && meter->add(static_cast<double>(w) * (static_cast<double>(r) + 0.5 * static_cast<double>(w + 1))))
        return false;
    const Complex* lower = lu.lower(f);
    const Index ld = w + r;
    Complex* z = c + fr.begin;
    const Index* pattern = fr.pattern.data();
    for (Index t = 0; t < r; ++t) x[t] = c[pattern[t]];
    if (r > 0) lanes::complex_product_rows<V, 4>(lu.upper(f), w, w, r, x, z);
    for (Index k = w; k-- > 0;) {
        const Complex* col = lower + k * ld;
        z[k] /= col[k];
        lanes::complex_axpy<V>(col, k, z[k], z);
    }
    return true;
}

using BackwardFront = bool (*)(const Multifrontal&, Index, Complex*, Complex*, halt::Meter*);

[[gnu::target("avx512f")]] bool backward_front_eight(const Multifrontal& lu, Index f, Complex* c, Complex* x,
                                                     halt::Meter* meter) {
    return backward_front<lanes::Eight>(lu, f, c, x, meter);
}

[[gnu::target("avx2")]] bool backward_front_four(const Multifrontal& lu, Index f, Complex* c, Complex* x,
                                                 halt::Meter* meter) {
    return backward_front<lanes::Four>(lu, f, c, x, meter);
}

bool backward_front_two(const Multifrontal& lu, Index f, Complex* c, Complex* x, halt::Meter* meter) {
    return backward_front<lanes::Two>(lu, f, c, x, meter);
}

// The backward sweep of a single solve on the pool (see backward_walk),
// every front by `one`: the same sums on any number of threads. False once
// `meter` has halted.
bool backward_on_pool(const Multifrontal& lu, Complex* c, halt::Meter* meter, BackwardFront one) {
    const Index most = lu.analysis->largest_front();
    return backward_walk(
        *lu.analysis, [&] { return std::vector<Complex>(most); },
        [&](Index f, std::vector<Complex>& x) { return one(lu, f, c, x.data(), meter); });
}

// The sweeps of a single solve (c: the right-hand side in elimination
// positions, leaving with the solution; work: twice the most rows of a
// front), a front's products with its rows held in vectors V across the
// columns, the triangles' columns one after another over the rows below
// (or above) them; each value takes its terms in the order of the column
// loops. `meter`, when given, counts each sweep's factor values of a front
// before they are read: false, with c meaningless, once it has halted.
template <class V>
[[gnu::always_inline]] inline bool single_sweeps(const Multifrontal& lu, Complex* c, Complex* work,
                                                 halt::Meter* meter, bool sequential) {
    const auto read = [&](double values) { return meter == nullptr || !meter->add(values); };
    const Analysis& an = *lu.analysis;
    const Index count = std::min(lu.fronts(), an.fronts.size());
    for (Index f = 0; f < count; ++f) {
        const Front& fr = an.fronts[f];
        const Index* order = lu.row_order(f);
        const Index w = fr.end - fr.begin, r = fr.pattern.size();
        if (!read(static_cast<double>(w) * static_cast<double>(w + r))) return false;
        Complex* z = work;
        for (Index i = 0; i < w; ++i) z[i] = c[fr.begin + order[i]];
        forward_front<V>(lu.lower(f), w, r, fr.pattern.data(), c, z, work + w);
        std::copy_n(z, w, c + fr.begin);
    }
    if (!sequential) return true;
    for (Index f = count; f-- > 0;)
        if (!backward_front<V>(lu, f, c, work, meter)) return false;
    return true;
}

// One front of the backward sweep of a single solve with LDLᵀ factors:
// z less L21ᵀ x (x its pattern's values, gathered into `work`; the sums of
// eight columns at a time side by side, each from zero in the pattern's
// order, after them in `work`), then z ← L11⁻ᵀ z from the last row up.
// Always true (the signature of BackwardFront; no meter).
template <class V>
[[gnu::always_inline]] inline bool symmetric_backward_front(const Multifrontal& lu, Index f, Complex* c,
                                                            Complex* work, halt::Meter*) {
    constexpr Index D = 8;
    const Front& fr = lu.analysis->fronts[f];
    const Index w = fr.end - fr.begin, r = fr.pattern.size();
    const Complex* lower = lu.lower(f);
    const Index ld = w + r;
    Complex* z = c + fr.begin;
    Complex* x = work;
    Complex* sums = work + r;
    const Index* pattern = fr.pattern.data();
    for (Index t = 0; t < r; ++t) x[t] = c[pattern[t]];
    Index i = 0;
    for (; i + D <= w; i += D) lanes::complex_dots<D>(lower + i * ld + w, ld, r, x, sums + i);
    for (; i < w; ++i) lanes::complex_dots<1>(lower + i * ld + w, ld, r, x, sums + i);
    for (Index k = 0; k < w; ++k) z[k] -= sums[k];
    for (Index k = w; k-- > 0;) {
        const Complex* col = lower + k * ld;
        Complex s = z[k];
        for (Index j = k + 1; j < w; ++j) s -= mul(col[j], z[j]);
        z[k] = s;
    }
    return true;
}

[[gnu::target("avx512f")]] bool symmetric_backward_front_eight(const Multifrontal& lu, Index f, Complex* c,
                                                               Complex* work, halt::Meter* meter) {
    return symmetric_backward_front<lanes::Eight>(lu, f, c, work, meter);
}

[[gnu::target("avx2")]] bool symmetric_backward_front_four(const Multifrontal& lu, Index f, Complex* c,
                                                           Complex* work, halt::Meter* meter) {
    return symmetric_backward_front<lanes::Four>(lu, f, c, work, meter);
}

bool symmetric_backward_front_two(const Multifrontal& lu, Index f, Complex* c, Complex* work, halt::Meter* meter) {
    return symmetric_backward_front<lanes::Two>(lu, f, c, work, meter);
}

// The sweeps of a single solve with LDLᵀ factors (c and work as for
// single_sweeps): forward, a front's pattern entries held across its
// columns as there; backward (unless left to backward_on_pool) front by
// front as above. Each value takes its terms in the order of the column
// loops.
template <class V>
[[gnu::always_inline]] inline void symmetric_sweeps(const Multifrontal& lu, Complex* c, Complex* work,
                                                    bool sequential) {
    const Analysis& an = *lu.analysis;
    const Index count = std::min(lu.fronts(), an.fronts.size());
    for (Index f = 0; f < count; ++f) {
        const Front& fr = an.fronts[f];
        const Index w = fr.end - fr.begin, r = fr.pattern.size();
        const Complex* lower = lu.lower(f);
        Complex* z = work;
        std::copy_n(c + fr.begin, w, z);
        forward_front<V>(lower, w, r, fr.pattern.data(), c, z, work + w);
        for (Index i = 0; i < w; ++i) c[fr.begin + i] = z[i] / lower[i + i * (w + r)];
    }
    if (!sequential) return;
    for (Index f = count; f-- > 0;) symmetric_backward_front<V>(lu, f, c, work, nullptr);
}

[[gnu::target("avx512f")]] [[gnu::noinline]] void symmetric_sweeps_eight(const Multifrontal& lu, Complex* c,
                                                                         Complex* work, bool sequential) {
    symmetric_sweeps<lanes::Eight>(lu, c, work, sequential);
}

[[gnu::target("avx2")]] [[gnu::noinline]] void symmetric_sweeps_four(const Multifrontal& lu, Complex* c,
                                                                     Complex* work, bool sequential) {
    symmetric_sweeps<lanes::Four>(lu, c, work, sequential);
}

[[gnu::target("avx512f")]] [[gnu::noinline]] bool single_sweeps_eight(const Multifrontal& lu, Complex* c,
                                                                      Complex* work, halt::Meter* meter,
                                                                      bool sequential) {
    return single_sweeps<lanes::Eight>(lu, c, work, meter, sequential);
}

[[gnu::target("avx2")]] [[gnu::noinline]] bool single_sweeps_four(const Multifrontal& lu, Complex* c, Complex* work,
                                                                  halt::Meter* meter, bool sequential) {
    return single_sweeps<lanes::Four>(lu, c, work, meter, sequential);
}

[[gnu::target("avx512f")]] [[gnu::noinline]] void block_sweeps_eight(const Multifrontal& lu, Complex* c, Index m,
                                                                     Complex* z) {
    block_sweeps<lanes::Eight, 2, 4>(lu, c, m, z);
}

[[gnu::target("avx2")]] [[gnu::noinline]] void block_sweeps_four(const Multifrontal& lu, Complex* c, Index m,
                                                                 Complex* z) {
    block_sweeps<lanes::Four, 2, 4>(lu, c, m, z);
}

}  // namespace

template <class T>
std::vector<T> BasicMultifrontal<T>::solve(std::span<const T> b) const {
    const Analysis& an = *analysis;
    TAV_ASSERT(b.size() >= an.dimension, "a right-hand side of n values");
    if (an.symmetric) return solve_symmetric(b);
    if constexpr (std::is_same_v<T, double>) {
        return multifrontal::solve(*this, *sweep_plan(*this), b);
    } else {
        return *halt::unstopped(solve_until(b, nullptr));
    }
}

template <class T>
halt::Outcome<std::vector<T>> BasicMultifrontal<T>::solve_until(std::span<const T> b, halt::Meter* meter) const {
    const Analysis& an = *analysis;
    TAV_ASSERT(b.size() >= an.dimension, "a right-hand side of n values");
    TAV_ASSERT((std::is_same_v<T, Complex> && !an.symmetric), "complex LU factors");
    const Index n = an.dimension;
    const auto& rp = an.matching.row_permutation;
    const auto& rs = an.matching.row_scaling;
    const auto& cs = an.matching.column_scaling;
    std::vector<T> c(n);
    for (Index k = 0; k < n; ++k) {
        const Index q = rp[an.order[k]];
        c[k] = rs[q] * b[q];
    }
    if constexpr (std::is_same_v<T, Complex>) {
        std::vector<T> work(2 * an.largest_front());
        // The backward sweep on the pool when there is more than one thread
        // and every front is factorized.
        const bool sequential = pool::threads() < 2 || fronts() < an.fronts.size();
        const bool whole = kernels::kAvx512 ? single_sweeps_eight(*this, c.data(), work.data(), meter, sequential)
                           : kernels::kAvx2
                               ? single_sweeps_four(*this, c.data(), work.data(), meter, sequential)
                               : single_sweeps<lanes::Two>(*this, c.data(), work.data(), meter, sequential);
        if (!whole) return halt::stopped;
        if (!sequential &&
            !backward_on_pool(*this, c.data(), meter,
                              kernels::kAvx512 ? backward_front_eight
                              : kernels::kAvx2 ? backward_front_four
                                               : backward_front_two))
            return halt::stopped;
    }
    std::vector<T> x(n);
    for (Index k = 0; k < n; ++k) {
        const Index j = an.order[k];
        x[j] = cs[j] * c[k];
    }
    return x;
}

template <class T>
std::vector<std::vector<T>> BasicMultifrontal<T>::solve_many(std::span<const std::vector<T>> b) const {
    const Analysis& an = *analysis;
    const std::size_t m = b.size();
    std::vector<std::vector<T>> x(m);
    if (m == 0) return x;
    for (const auto& v : b) TAV_ASSERT(v.size() >= an.dimension, "a right-hand side of n values");
    // Real factors solve each right-hand side alone: their single solves
    // take another path than the block's loops.
    if (an.symmetric || m == 1 || std::is_same_v<T, double>) {
        for (std::size_t j = 0; j < m; ++j) x[j] = solve(b[j]);
        return x;
    }
    if constexpr (std::is_same_v<T, Complex>) {
        const Index n = an.dimension;
        const auto& rp = an.matching.row_permutation;
        const auto& rs = an.matching.row_scaling;
        // Row k of the block holds the m values of elimination position k
        // side by side, so every factor entry is read once for all of them.
        std::vector<T> c(n * m), z(widest_front(an) * m);
        for (Index k = 0; k < n; ++k) {
            const Index q = rp[an.order[k]];
            for (std::size_t j = 0; j < m; ++j) c[k * m + j] = rs[q] * b[j][q];
        }
        if (kernels::kAvx512)
            block_sweeps_eight(*this, c.data(), m, z.data());
        else if (kernels::kAvx2)
            block_sweeps_four(*this, c.data(), m, z.data());
        else
            block_sweeps<lanes::Two, 2, 2>(*this, c.data(), m, z.data());
        const auto& cs = an.matching.column_scaling;
        for (auto& v : x) v.resize(n);
        for (Index k = 0; k < n; ++k) {
            const Index jj = an.order[k];
            for (std::size_t j = 0; j < m; ++j) x[j][jj] = cs[jj] * c[k * m + j];
        }
    }
    return x;
}

template <class T>
std::vector<T> BasicMultifrontal<T>::solve_transpose(std::span<const T> b) const {
    const Analysis& an = *analysis;
    TAV_ASSERT(b.size() >= an.dimension, "a right-hand side of n values");
    if (an.symmetric) return solve_symmetric(b);
    const Index n = an.dimension;
    const auto& rp = an.matching.row_permutation;
    const auto& rs = an.matching.row_scaling;
    const auto& cs = an.matching.column_scaling;
    std::vector<T> c(n), z;
    for (Index k = 0; k < n; ++k) {
        const Index j = an.order[k];
        c[k] = cs[j] * b[j];
    }
    const Index count = std::min(fronts(), an.fronts.size());
    for (Index f = 0; f < count; ++f) {
        const Front& fr = an.fronts[f];
        const Index w = fr.end - fr.begin, r = fr.pattern.size();
        z.assign(c.begin() + static_cast<std::ptrdiff_t>(fr.begin), c.begin() + static_cast<std::ptrdiff_t>(fr.end));
        // U11ᵀ z = z: lower triangular with U11's diagonal.
        for (Index k = 0; k < w; ++k) {
            const T* col = lower(f) + k * (w + r);
            T s = z[k];
            for (Index i = 0; i < k; ++i) s -= mul(col[i], z[i]);
            z[k] = s / col[k];
        }
        for (Index t = 0; t < r; ++t) {
            const T* col = upper(f) + t * w;
            T s(0.0);
            for (Index i = 0; i < w; ++i) s += mul(col[i], z[i]);
            c[fr.pattern[t]] -= s;
        }
        for (Index i = 0; i < w; ++i) c[fr.begin + i] = z[i];
    }
    for (Index f = count; f-- > 0;) {
        const Front& fr = an.fronts[f];
        const Index* order = row_order(f);
        const Index w = fr.end - fr.begin, r = fr.pattern.size();
        z.assign(c.begin() + static_cast<std::ptrdiff_t>(fr.begin), c.begin() + static_cast<std::ptrdiff_t>(fr.end));
        less_l21_transposed(lower(f), w, r, fr.pattern.data(), c.data(), z);
        for (Index i = 0; i < w; ++i) c[fr.begin + order[i]] = z[i];
    }
    std::vector<T> x(n);
    for (Index k = 0; k < n; ++k) {
        const Index q = rp[an.order[k]];
        x[q] = rs[q] * c[k];
    }
    return x;
}

template <class T>
std::vector<T> BasicMultifrontal<T>::solve_symmetric(std::span<const T> b) const {
    const Analysis& an = *analysis;
    TAV_ASSERT(b.size() >= an.dimension, "a right-hand side of n values");
    const Index n = an.dimension;
    const auto& s = an.matching.row_scaling;
    std::vector<T> c(n), z;
    for (Index k = 0; k < n; ++k) {
        const Index i = an.order[k];
        c[k] = s[i] * b[i];
    }
    if constexpr (std::is_same_v<T, Complex>) {
        std::vector<T> work(2 * an.largest_front());
        // The backward sweep on the pool as for LU factors.
        const bool sequential = pool::threads() < 2 || fronts() < an.fronts.size();
        if (kernels::kAvx512)
            symmetric_sweeps_eight(*this, c.data(), work.data(), sequential);
        else if (kernels::kAvx2)
            symmetric_sweeps_four(*this, c.data(), work.data(), sequential);
        else
            symmetric_sweeps<lanes::Two>(*this, c.data(), work.data(), sequential);
        if (!sequential)
            backward_on_pool(*this, c.data(), nullptr,
                             kernels::kAvx512 ? symmetric_backward_front_eight
                             : kernels::kAvx2 ? symmetric_backward_front_four
                                              : symmetric_backward_front_two);
    } else {
        // Real LDLᵀ factors.
        const Index count = std::min(fronts(), an.fronts.size());
        for (Index f = 0; f < count; ++f) {
            const Front& fr = an.fronts[f];
            const Index w = fr.end - fr.begin, r = fr.pattern.size();
            z.assign(c.begin() + static_cast<std::ptrdiff_t>(fr.begin), c.begin() + static_cast<std::ptrdiff_t>(fr.end));
            forward_unit_lower(lower(f), w + r, w, z);
            for (Index i = 0; i < w; ++i) {
                const T zi = z[i];
                const T* col = lower(f) + i * (w + r) + w;
                for (Index t = 0; t < r; ++t) c[fr.pattern[t]] -= mul(col[t], zi);
            }
            for (Index i = 0; i < w; ++i)
                c[fr.begin + i] = z[i] / lower(f)[i + i * (w + r)];
        }
        for (Index f = count; f-- > 0;) {
            const Front& fr = an.fronts[f];
            const Index w = fr.end - fr.begin, r = fr.pattern.size();
            z.assign(c.begin() + static_cast<std::ptrdiff_t>(fr.begin), c.begin() + static_cast<std::ptrdiff_t>(fr.end));
            less_l21_transposed(lower(f), w, r, fr.pattern.data(), c.data(), z);
            for (Index i = 0; i < w; ++i) c[fr.begin + i] = z[i];
        }
    }
    std::vector<T> x(n);
    for (Index k = 0; k < n; ++k) {
        const Index i = an.order[k];
        x[i] = s[i] * c[k];
    }
    return x;
}

#define TAV_SOLVES(T)                                                                                  \
    template std::vector<T> BasicMultifrontal<T>::solve(std::span<const T>) const;                     \
    template halt::Outcome<std::vector<T>> BasicMultifrontal<T>::solve_until(std::span<const T>, halt::Meter*) const; \
    template std::vector<std::vector<T>> BasicMultifrontal<T>::solve_many(std::span<const std::vector<T>>) const; \
    template std::vector<T> BasicMultifrontal<T>::solve_transpose(std::span<const T>) const;           \
    template std::vector<T> BasicMultifrontal<T>::solve_symmetric(std::span<const T>) const;
TAV_SOLVES(Complex)
TAV_SOLVES(double)
#undef TAV_SOLVES

}  // namespace sparse::multifrontal
