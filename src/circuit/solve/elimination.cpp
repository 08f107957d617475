// src/circuit/solve/elimination.cpp — the compiled sparse LU of a circuit's small, very sparse systems.
#include "circuit/solve/elimination.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <queue>
#include <unordered_map>

namespace circuit::solve {

namespace {

// Multipliers above this mean the diagonal pivot order is unsafe.
constexpr double growth_limit = 1e8;

}  // namespace

// Runs the symbolic steps in a fixed order, each building on the lists the previous one left: the
// symmetric graph, the elimination order with its fill, the slot layout, the update targets, and
// last the slot of every pattern entry. An empty `given` asks for a minimum-degree order. Nothing
// comes back for an unusable order, for more than `max_updates` updates, for slots beyond 32 bits,
// or when the meter says stop, so a caller that must tell these apart has to ask the meter.
std::optional<Elimination> Elimination::analyse(std::size_t n,
                                                std::span<const std::pair<std::size_t, std::size_t>> pattern,
                                                std::size_t max_updates, std::span<const std::uint32_t> given,
                                                halt::LocalMeter* meter) {
    // Vertices and steps are stored as 32-bit integers from here on.
    if (n >= (std::size_t{1} << 31)) return std::nullopt;
    if (!given.empty() && given.size() != n) return std::nullopt;
    std::vector<std::vector<std::uint32_t>> graph(n);
    if (!symmetric_graph(pattern, graph, meter)) return std::nullopt;
    Elimination e;
    e.n_ = n;
    std::vector<std::vector<std::uint32_t>> later(n);  // by original index, original numbering
    std::size_t updates = 0;
    if (!e.eliminate_in_order(graph, given, max_updates, later, updates, meter)) return std::nullopt;
    if (!e.place_slots(later, meter)) return std::nullopt;
    if (!e.list_targets(updates, meter)) return std::nullopt;
    if (!e.place_entries(pattern, meter)) return std::nullopt;
    return e;
}

namespace {

// Counts units of work (a visit of a list entry, a heap operation): true
// once the meter says stop.
bool halted(halt::LocalMeter* meter, std::size_t units) { return meter != nullptr && meter->add(units); }

}  // namespace

bool Elimination::symmetric_graph(std::span<const std::pair<std::size_t, std::size_t>> pattern,
                                  std::vector<std::vector<std::uint32_t>>& graph, halt::LocalMeter* meter) {
    // The symmetric pattern without the diagonal.
    for (const auto& [r, c] : pattern)
        if (r != c) {
            // Each off-diagonal entry is recorded in both directions, so the fill is that of A's
            // pattern joined with its transpose's. Row and column must be below n, the size of
            // `graph`.
            graph[r].push_back(static_cast<std::uint32_t>(c));
            graph[c].push_back(static_cast<std::uint32_t>(r));
        }
    if (halted(meter, 2 * pattern.size())) return false;
    for (auto& g : graph) {
        if (halted(meter, 4 * g.size() + 1)) return false;
        // Entries (0, 3) and (3, 0) together put 3 into list 0 twice, and duplicates would inflate
        // the degrees. The sorted order is also what the set unions of the elimination rely on.
        std::sort(g.begin(), g.end());
        g.erase(std::unique(g.begin(), g.end()), g.end());
    }
    return true;
}

// Plays the elimination through on the graph alone: removing a vertex joins its remaining
// neighbours pairwise, which is the fill the numeric step creates. `later[v]` keeps the neighbours
// still present when v goes, that is the rows of its L column and the columns of its U row.
// `graph` is consumed on the way.
bool Elimination::eliminate_in_order(std::vector<std::vector<std::uint32_t>>& graph,
                                     std::span<const std::uint32_t> given, std::size_t max_updates,
                                     std::vector<std::vector<std::uint32_t>>& later, std::size_t& updates,
                                     halt::LocalMeter* meter) {
    const std::size_t n = n_;
    // Minimum degree, ties to the lowest index, on the elimination graph: a
    // heap of (degree, vertex) with stale entries skipped when popped.
    using Key = std::pair<std::size_t, std::uint32_t>;
    std::priority_queue<Key, std::vector<Key>, std::greater<Key>> queue;
    if (given.empty())
        for (std::size_t v = 0; v < n; ++v) queue.emplace(graph[v].size(), static_cast<std::uint32_t>(v));
    std::vector<char> done(n, 0);
    order_.reserve(n);
    std::vector<std::uint32_t> merged;
    std::size_t next = 0;  // in the given order
    while (given.empty() ? !queue.empty() : next < n) {
        std::uint32_t v = 0;
        if (given.empty()) {
            const auto [degree, top] = queue.top();
            queue.pop();
            // A vertex is queued again each time its list is rebuilt. If its degree grew from 2 to
            // 4, the entry with 2 no longer matches and is dropped; a second entry with a matching
            // degree is caught by `done`.
            if (done[top] || degree != graph[top].size()) continue;
            v = top;
        } else {
            v = given[next++];
            // With the length already checked to be n, refusing out-of-range and repeated vertices
            // makes the given order a permutation.
            if (v >= n || done[v]) return false;
        }
        done[v] = 1;
        order_.push_back(v);
        std::vector<std::uint32_t> nb;
        for (std::uint32_t w : graph[v])
            if (!done[w]) nb.push_back(w);
        // One update per pair of an L row and a U column: 3 remaining neighbours cost 9. The sum
        // is exactly the number of targets listed later, and checking it before the merge gives up
        // before the costly fill is built.
        updates += nb.size() * nb.size();
        if (updates > max_updates) return false;
        if (halted(meter, graph[v].size() + 1)) return false;
        // The neighbours become a clique; w itself and eliminated vertices
        // are dropped.
        for (std::uint32_t w : nb) {
            if (halted(meter, 2 * (graph[w].size() + nb.size()) + 4)) return false;
            merged.clear();
            // Both inputs are sorted: `nb` is filtered from a sorted list, and the filter below
            // keeps the order of the merged one.
            std::set_union(graph[w].begin(), graph[w].end(), nb.begin(), nb.end(), std::back_inserter(merged));
            auto& g = graph[w];
            g.clear();
            for (std::uint32_t x : merged)
                if (x != w && !done[x]) g.push_back(x);
            if (given.empty()) queue.emplace(g.size(), w);
        }
        later[v] = std::move(nb);
        // v's neighbours now live in `later[v]`; releasing its list keeps memory down while the
        // fill grows elsewhere.
        graph[v].clear();
        graph[v].shrink_to_fit();
    }
    step_of_.assign(n, 0);
    // The inverse permutation: order {2, 0, 1} gives steps {1, 2, 0}.
    for (std::size_t k = 0; k < n; ++k) step_of_[order_[k]] = static_cast<std::uint32_t>(k);
    return true;
}

// Lays the factors out in one flat array, step by step: the pivot, then the r values of the L
// column, then the r values of the U row, both following the same sorted neighbour list. Steps
// with 2, 1 and 0 later neighbours start at slots 0, 5 and 8 and take 9 slots in all.
bool Elimination::place_slots(const std::vector<std::vector<std::uint32_t>>& later, halt::LocalMeter* meter) {
    const std::size_t n = n_;
    // Slots and neighbour lists in step numbering.
    base_.resize(n);
    adj_start_.resize(n + 1);
    std::size_t slot = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (halted(meter, 2 * later[order_[k]].size() + 1)) return false;
        adj_start_[k] = static_cast<std::uint32_t>(adj_.size());
        std::vector<std::uint32_t> nb;
        for (std::uint32_t w : later[order_[k]]) nb.push_back(step_of_[w]);
        // Step numbers do not follow vertex numbers, so the list is sorted anew; `slot_of`
        // searches it by bisection.
        std::sort(nb.begin(), nb.end());
        adj_.insert(adj_.end(), nb.begin(), nb.end());
        base_[k] = static_cast<std::uint32_t>(slot);
        slot += 1 + 2 * nb.size();
        // Slots are kept in 32 bits. Checking after every step ensures that the next base fits
        // before it is cast.
        if (slot >= (std::size_t{1} << 32)) return false;
    }
    adj_start_[n] = static_cast<std::uint32_t>(adj_.size());
    slot_count_ = slot;
    return true;
}

// Finds the slot of an entry given in step numbering, or nothing when it lies outside the filled
// pattern. The value is stored with whichever step is eliminated first. In a full 3 × 3 system
// step 0 has neighbours {1, 2}, so (2, 0) is slot 0 + 1 + 1 = 2 and (0, 2) is slot 0 + 1 + 2 + 1 =
// 4.
std::optional<std::uint32_t> Elimination::slot_of(std::uint32_t i, std::uint32_t j) const {
    // The diagonal of i, U(i, j) when i comes first, L(i, j) when j does
    // (step numbering).
    if (i == j) return base_[i];
    const std::uint32_t first = std::min(i, j), other = std::max(i, j);
    const auto b = adj_.begin() + adj_start_[first], en = adj_.begin() + adj_start_[first + 1];
    const auto it = std::lower_bound(b, en, other);
    if (it == en || *it != other) return std::nullopt;
    const std::uint32_t r = adj_start_[first + 1] - adj_start_[first];
    const auto pos = static_cast<std::uint32_t>(it - b);
    // i > j: row i of column j is an L entry of step j.
    return i > j ? base_[first] + 1 + pos : base_[first] + 1 + r + pos;
}

// Looks up in advance the slot each update writes, so that the numeric factorizations do no
// searching. It needs the finished slot layout.
bool Elimination::list_targets(std::size_t updates, halt::LocalMeter* meter) {
    const std::size_t n = n_;
    target_start_.resize(n + 1);
    targets_.reserve(updates);
    for (std::size_t k = 0; k < n; ++k) {
        target_start_[k] = static_cast<std::uint32_t>(targets_.size());
        const std::uint32_t b = adj_start_[k], en = adj_start_[k + 1];
        // Each target is a binary search.
        if (halted(meter, 4 * std::size_t{en - b} * (en - b) + 1)) return false;
        // L rows run outside and U columns inside. Both factorizations walk the targets with one
        // running pointer, so their loops must keep this nesting.
        for (std::uint32_t a = b; a < en; ++a)
            for (std::uint32_t c = b; c < en; ++c) {
                const auto s = slot_of(adj_[a], adj_[c]);
                if (!s) return false;  // cannot happen: the neighbours form a clique
                targets_.push_back(*s);
            }
    }
    target_start_[n] = static_cast<std::uint32_t>(targets_.size());
    return true;
}

// Maps each entry of A, in the order of `pattern`, to its slot in the factor array. Entries naming
// the same row and column share a slot.
bool Elimination::place_entries(std::span<const std::pair<std::size_t, std::size_t>> pattern,
                                halt::LocalMeter* meter) {
    entry_slot_.reserve(pattern.size());
    if (halted(meter, 4 * pattern.size())) return false;
    for (const auto& [r, c] : pattern) {
        const auto s = slot_of(step_of_[r], step_of_[c]);
        if (!s) return false;
        entry_slot_.push_back(*s);
    }
    return true;
}

// Factorizes in place without pivoting. On entry `f` holds A's values in their slots and zeros in
// the fill; on success it holds inverted pivots, the multipliers of a unit-diagonal L, and U. For
// [[2, 1], [4, 5]] in natural order, `f` goes from {2, 4, 1, 5} to {1/2, 2, 1, 1/3}: the
// multiplier is 4/2 = 2 and the second pivot 5 − 2·1 = 3. False means an unsafe pivot or a stop by
// the meter, and leaves `f` partly overwritten.
bool Elimination::factorize(std::span<Complex> f, halt::LocalMeter* meter) const {
    constexpr double limit2 = growth_limit * growth_limit;
    for (std::size_t k = 0; k < n_; ++k) {
        const std::uint32_t b = base_[k];
        const std::uint32_t r = adj_start_[k + 1] - adj_start_[k];
        if (meter != nullptr && meter->add(1 + std::size_t{r} * r)) return false;
        const Complex piv = f[b];
        const double norm = piv.real() * piv.real() + piv.imag() * piv.imag();
        // The negated test also refuses NaN. Since the magnitude is squared, a pivot of 1e-200
        // underflows to zero and one of 1e200 overflows, and both are refused.
        if (!(norm > 0) || !std::isfinite(norm)) return false;
        const double scale = 1.0 / norm;
        const Complex inv(piv.real() * scale, -piv.imag() * scale);
        // A tiny norm can pass the test above and still have no finite reciprocal: a pivot of
        // 1e-155 has norm 1e-310, whose inverse overflows.
        if (!(std::isfinite(inv.real()) && std::isfinite(inv.imag()))) return false;
        // The solves multiply by the stored inverse, so no division is left for them.
        f[b] = inv;
        Complex* l = f.data() + b + 1;
        const Complex* u = f.data() + b + 1 + r;
        for (std::uint32_t a = 0; a < r; ++a) {
            const Complex x = l[a];
            const Complex y(x.real() * inv.real() - x.imag() * inv.imag(), x.real() * inv.imag() + x.imag() * inv.real());
            // Squared magnitudes are compared, which saves a square root; the negated form makes a
            // NaN multiplier fail too.
            if (!(y.real() * y.real() + y.imag() * y.imag() <= limit2)) return false;
            l[a] = y;
        }
        const std::uint32_t* t = targets_.data() + target_start_[k];
        for (std::uint32_t a = 0; a < r; ++a) {
            const Complex la = l[a];
            for (std::uint32_t c = 0; c < r; ++c) {
                const Complex uc = u[c];
                // A target pairs two steps after k, so its slot belongs to a later step, and the L
                // and U values of step k stay unchanged while they are read.
                Complex& z = f[*t++];
                z = Complex(z.real() - (la.real() * uc.real() - la.imag() * uc.imag()),
                            z.imag() - (la.real() * uc.imag() + la.imag() * uc.real()));
            }
        }
    }
    return true;
}

namespace {

// y −= a·x without the library's special-value handling of complex products
// (the factors are finite).
inline void sub_mul(Complex& y, Complex a, Complex x) {
    y = Complex(y.real() - (a.real() * x.real() - a.imag() * x.imag()),
                y.imag() - (a.real() * x.imag() + a.imag() * x.real()));
}
inline Complex mul(Complex a, Complex x) {
    return Complex(a.real() * x.real() - a.imag() * x.imag(), a.real() * x.imag() + a.imag() * x.real());
}

}  // namespace

// Solves in place for m right-hand sides, stored by rows in step order, with the factors from
// `factorize`. A stop returns early with `y` half solved, and only the meter shows it. With the
// factors {1/2, 2, 1, 1/3} and the right-hand side (3, 9), the forward sweep gives (3, 9 − 2·3) =
// (3, 3); the backward one gives 3·1/3 = 1, then (3 − 1·1)·1/2 = 1.
void Elimination::solve_in_order(std::span<const Complex> f, std::span<Complex> y, std::size_t m, bool transpose,
                                 halt::LocalMeter* meter) const {
    // A step of either sweep costs about (1 + r)·m units.
    const auto stop = [&](std::size_t k) {
        return meter != nullptr && meter->add((1 + std::size_t{adj_start_[k + 1] - adj_start_[k]}) * m);
    };
    if (!transpose) {
        for (std::size_t k = 0; k < n_; ++k) {
            if (stop(k)) return;
            const std::uint32_t b = base_[k], s = adj_start_[k], r = adj_start_[k + 1] - s;
            const Complex* yk = &y[k * m];
            for (std::uint32_t a = 0; a < r; ++a) {
                const Complex l = f[b + 1 + a];
                // The listed steps all come after k, so row k is final here and never overlaps the
                // row being changed.
                Complex* yi = &y[adj_[s + a] * m];
                for (std::size_t j = 0; j < m; ++j) sub_mul(yi[j], l, yk[j]);
            }
        }
        // Backwards, each row gathers from later rows that are already solved. The pivot is
        // applied last, once all their contributions are subtracted.
        for (std::size_t k = n_; k-- > 0;) {
            if (stop(k)) return;
            const std::uint32_t b = base_[k], s = adj_start_[k], r = adj_start_[k + 1] - s;
            Complex* yk = &y[k * m];
            for (std::uint32_t a = 0; a < r; ++a) {
                const Complex u = f[b + 1 + r + a];
                const Complex* yj = &y[adj_[s + a] * m];
                for (std::size_t j = 0; j < m; ++j) sub_mul(yk[j], u, yj[j]);
            }
            const Complex inv = f[b];
            for (std::size_t j = 0; j < m; ++j) yk[j] = mul(inv, yk[j]);
        }
    } else {
        // For Aᵀ = UᵀLᵀ the roles swap: Uᵀ is the lower factor and carries the pivots, so row k
        // must be scaled before it is passed on to later rows.
        for (std::size_t k = 0; k < n_; ++k) {
            if (stop(k)) return;
            const std::uint32_t b = base_[k], s = adj_start_[k], r = adj_start_[k + 1] - s;
            Complex* yk = &y[k * m];
            const Complex inv = f[b];
            for (std::size_t j = 0; j < m; ++j) yk[j] = mul(inv, yk[j]);
            for (std::uint32_t a = 0; a < r; ++a) {
                const Complex u = f[b + 1 + r + a];
                Complex* yi = &y[adj_[s + a] * m];
                for (std::size_t j = 0; j < m; ++j) sub_mul(yi[j], u, yk[j]);
            }
        }
        // Lᵀ has a unit diagonal, so this sweep needs no scaling.
        for (std::size_t k = n_; k-- > 0;) {
            if (stop(k)) return;
            const std::uint32_t b = base_[k], s = adj_start_[k], r = adj_start_[k + 1] - s;
            Complex* yk = &y[k * m];
            for (std::uint32_t a = 0; a < r; ++a) {
                const Complex l = f[b + 1 + a];
                const Complex* yi = &y[adj_[s + a] * m];
                for (std::size_t j = 0; j < m; ++j) sub_mul(yk[j], l, yi[j]);
            }
        }
    }
}

// Does what `factorize` does for several matrices of the same pattern at once. Slot s of lane w
// sits at index s·L + w, with real and imaginary parts in separate arrays. Returns a bit mask of
// the lanes whose pivots or multipliers were unsafe; the values of those lanes must not be used.
unsigned Elimination::factorize_lanes(double* re, double* im, halt::LocalMeter* meter) const {
    constexpr std::size_t L = lanes;
    constexpr double limit2 = growth_limit * growth_limit;
    unsigned failed = 0;
    for (std::size_t k = 0; k < n_; ++k) {
        const std::uint32_t b = base_[k];
        const std::uint32_t r = adj_start_[k + 1] - adj_start_[k];
        // A stop marks every lane as failed; with four lanes the mask would be 1111 in binary.
        if (meter != nullptr && meter->add((1 + std::size_t{r} * r) * L)) return (1u << L) - 1;
        double* pr = re + b * L;
        double* pi = im + b * L;
        for (std::size_t w = 0; w < L; ++w) {
            const double norm = pr[w] * pr[w] + pi[w] * pi[w];
            const double scale = 1.0 / norm;
            const double ir = pr[w] * scale, ii = -pi[w] * scale;
            // A failed lane is only marked and computes on, perhaps with infinities or NaN. No
            // lane reads another's values, so the others are unaffected, and the loop needs no
            // early exit.
            if (!(norm > 0) || !std::isfinite(norm) || !std::isfinite(ir) || !std::isfinite(ii)) failed |= 1u << w;
            pr[w] = ir;
            pi[w] = ii;
        }
        for (std::uint32_t a = 0; a < r; ++a) {
            double* lr = re + (b + 1 + a) * L;
            double* li = im + (b + 1 + a) * L;
            for (std::size_t w = 0; w < L; ++w) {
                const double xr = lr[w], xi = li[w];
                const double yr = xr * pr[w] - xi * pi[w], yi = xr * pi[w] + xi * pr[w];
                if (!(yr * yr + yi * yi <= limit2)) failed |= 1u << w;
                lr[w] = yr;
                li[w] = yi;
            }
        }
        const std::uint32_t* t = targets_.data() + target_start_[k];
        for (std::uint32_t a = 0; a < r; ++a) {
            const double* lr = re + (b + 1 + a) * L;
            const double* li = im + (b + 1 + a) * L;
            for (std::uint32_t c = 0; c < r; ++c) {
                const double* ur = re + (b + 1 + r + c) * L;
                const double* ui = im + (b + 1 + r + c) * L;
                double* zr = re + std::size_t{*t} * L;
                double* zi = im + std::size_t{*t} * L;
                ++t;
                // Lanes form the innermost loop over adjacent doubles, so one target lookup serves
                // them all.
                for (std::size_t w = 0; w < L; ++w) {
                    const double nr = zr[w] - (lr[w] * ur[w] - li[w] * ui[w]);
                    const double ni = zi[w] - (lr[w] * ui[w] + li[w] * ur[w]);
                    zr[w] = nr;
                    zi[w] = ni;
                }
            }
        }
    }
    return failed;
}

// The untransposed sweeps of `solve_in_order` for all lanes at once. Value j of row k in lane w
// sits at (k·m + j)·L + w. As there, a stop leaves the solution unfinished and shows only in the
// meter.
void Elimination::solve_lanes_in_order(const double* fr, const double* fi, double* yr, double* yi, std::size_t m,
                                       halt::LocalMeter* meter) const {
    constexpr std::size_t L = lanes;
    // y_i −= f·y_k, lane by lane.
    const auto sub = [](double* __restrict ar, double* __restrict ai, const double* __restrict br,
                        const double* __restrict bi, const double* __restrict cr, const double* __restrict ci) {
        for (std::size_t w = 0; w < L; ++w) {
            const double nr = ar[w] - (br[w] * cr[w] - bi[w] * ci[w]);
            const double ni = ai[w] - (br[w] * ci[w] + bi[w] * cr[w]);
            ar[w] = nr;
            ai[w] = ni;
        }
    };
    const auto stop = [&](std::size_t k) {
        return meter != nullptr && meter->add((1 + std::size_t{adj_start_[k + 1] - adj_start_[k]}) * m * L);
    };
    for (std::size_t k = 0; k < n_; ++k) {
        if (stop(k)) return;
        const std::uint32_t b = base_[k], s = adj_start_[k], r = adj_start_[k + 1] - s;
        for (std::uint32_t a = 0; a < r; ++a) {
            const std::size_t f = (b + 1 + a) * L;
            const std::size_t i = adj_[s + a];
            for (std::size_t j = 0; j < m; ++j)
                sub(yr + (i * m + j) * L, yi + (i * m + j) * L, fr + f, fi + f, yr + (k * m + j) * L,
                    yi + (k * m + j) * L);
        }
    }
    for (std::size_t k = n_; k-- > 0;) {
        if (stop(k)) return;
        const std::uint32_t b = base_[k], s = adj_start_[k], r = adj_start_[k + 1] - s;
        for (std::uint32_t a = 0; a < r; ++a) {
            // The U row begins after the pivot and the r values of L, hence the extra r compared
            // with the forward sweep.
            const std::size_t f = (b + 1 + r + a) * L;
            const std::size_t i = adj_[s + a];
            for (std::size_t j = 0; j < m; ++j)
                sub(yr + (k * m + j) * L, yi + (k * m + j) * L, fr + f, fi + f, yr + (i * m + j) * L,
                    yi + (i * m + j) * L);
        }
        const double* ir = fr + b * L;
        const double* ii = fi + b * L;
        for (std::size_t j = 0; j < m; ++j) {
            double* ar = yr + (k * m + j) * L;
            double* ai = yi + (k * m + j) * L;
            for (std::size_t w = 0; w < L; ++w) {
                // Both parts are computed before either is stored, since each needs the old real
                // and imaginary values.
                const double nr = ir[w] * ar[w] - ii[w] * ai[w];
                const double ni = ir[w] * ai[w] + ii[w] * ar[w];
                ar[w] = nr;
                ai[w] = ni;
            }
        }
    }
}

// Solves for right-hand sides whose rows are in the original numbering, overwriting `x` with the
// solution; `y` is scratch for at least n·m values. Rows and columns of A were renumbered by the
// same order, so one permutation serves the way in and the way out, for A and its transpose alike.
void Elimination::solve(std::span<const Complex> f, std::span<Complex> x, std::size_t m, std::span<Complex> y,
                        bool transpose) const {
    for (std::size_t k = 0; k < n_; ++k)
        for (std::size_t j = 0; j < m; ++j) y[k * m + j] = x[order_[k] * m + j];
    solve_in_order(f, y, m, transpose);
    for (std::size_t k = 0; k < n_; ++k)
        for (std::size_t j = 0; j < m; ++j) x[order_[k] * m + j] = y[k * m + j];
}

}  // namespace circuit::solve
