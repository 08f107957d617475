// src/sparse/analysis.cpp — the multifrontal symbolic analysis: matching,
// symmetrised pattern, fill-reducing ordering, supernodal symbolic
// factorization and the front tree with subtree costs.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <type_traits>

#include <cholmod.h>

#include "checked/apart.hpp"
#include "reclaim/reclaim.hpp"
#include "sparse/multifrontal.hpp"
#include "sparse/nested_dissection.hpp"
#include "text/text.hpp"

namespace sparse::multifrontal {

namespace {

constexpr std::string_view kWhat = "the multifrontal LU";

error::Error fail(std::string_view part, std::string detail) {
    return error::Error::invalid(kWhat, text::fmt("{}: {}", part, detail));
}

error::Error short_of_memory(std::string detail) {
    return error::Error::invalid(kOutOfMemory, detail.empty() ? std::string("its LU analysis needs more memory than is free")
                                                             : text::fmt("its LU analysis needs more memory than is "
                                                                         "free: {}", detail));
}

std::string cholmod_status(int status) {
    switch (status) {
        case CHOLMOD_OUT_OF_MEMORY: return "the library ran out of memory";
        case CHOLMOD_TOO_LARGE: return "the problem is too large for the library";
        case CHOLMOD_INVALID: return "the library was given invalid input";
        case CHOLMOD_GPU_PROBLEM: return "the library met a GPU problem";
        case CHOLMOD_NOT_POSDEF: return "the library found the matrix not positive definite";
        case CHOLMOD_DSMALL: return "the library found a tiny diagonal";
        default: return text::fmt("the library failed with status {}", status);
    }
}

// The library's working state, released on every path.
struct Common {
    cholmod_common c;
    Common() { cholmod_l_start(&c); }
    ~Common() { cholmod_l_finish(&c); }
};

// The ordering settings of every analysis: one method, the given order or
// minimum degree with dense rows pruned and aggressive absorption.
void settings(cholmod_common& cc) {
    cc.nmethods = 1;
    cc.method[0].ordering = CHOLMOD_GIVEN;
    cc.method[0].prune_dense = 10.0;
    cc.method[0].aggressive = 1;
    cc.print = 0;
    cc.error_handler = nullptr;
}

template <class T>
error::Result<void> check_square(const BasicCscView<T>& m) {
    if (m.rows != m.cols) return std::unexpected(fail("the matrix", text::fmt("{} × {}, not square", m.rows, m.cols)));
    return check_structure(m, kWhat);
}

// The upper triangle of the symmetrised pattern of the (matched row,
// column) pairs with its full diagonal, in compressed columns.
struct UpperPattern {
    std::vector<SuiteSparse_long> starts;
    std::vector<SuiteSparse_long> rows;
    Index listed = 0;  // entries listed before the columns' sort merged duplicates
};

// The library's view of an upper pattern of order n (borrowed).
cholmod_sparse pattern_of(UpperPattern& up, Index n) {
    cholmod_sparse a{};
    a.nrow = n;
    a.ncol = n;
    a.nzmax = up.rows.size();
    a.p = up.starts.data();
    a.i = up.rows.data();
    a.stype = 1;
    a.itype = CHOLMOD_LONG;
    a.xtype = CHOLMOD_PATTERN;
    a.dtype = CHOLMOD_DOUBLE;
    a.sorted = 1;
    a.packed = 1;
    return a;
}

void fronts_of(const cholmod_factor& factor, Index n, bool symmetric, Analysis& out);

// The minimum-degree order last made, kept under a fingerprint of the
// pattern it orders: the input pattern with the matching's row permutation,
// which fix the symmetrised pattern. A mode solver's operator has one
// pattern for a grid whatever the materials and the wavelength, so a sweep
// over them (or a repeated call) orders it once. The library's order depends on the pattern alone (the
// settings are fixed), so taking the kept one changes nothing but the time.
// One entry: a pattern that differs drops it before its own order is made.
// An order of more than kKeptOrderBytes (a million unknowns) is not kept, so
// that what outlives a call stays a few megabytes whatever its size.
//
// A small analysis (up to kKeptFrontsBytes in 32 bits) keeps its fronts too:
// the library's symbolic pass of the kept order would make them again, the
// same (half of such an analysis's time), and with them neither the pattern
// pairs nor the symmetrised pattern are made.
//
// A fingerprint that collided would hand over another pattern's order,
// which is still a permutation, or fronts, outside which the factorization
// refuses an entry and inside which (a filled, closed structure) its
// factors are exact: never wrong factors.
class LastOrder {
public:
    struct Key {
        Index n = 0, entries = 0;
        std::uint64_t a = 0, b = 0;
        bool operator==(const Key&) const = default;
    };
    // An analysis's elimination order and fronts (begin, pattern), with the
    // size of the library's symbolic factor that its questions count.
    struct Fronts {
        std::vector<std::uint32_t> order, begins, pattern_starts, patterns;
        Index symbolic_size = 0;
        Index listed = 0;  // UpperPattern::listed of the pattern
    };
    static constexpr std::size_t kKeptFrontsBytes = Analysis::kKeptFrontsBytes;
    static constexpr std::size_t kKeptOrderBytes = Analysis::kKeptOrderBytes;

    // The fingerprint of the input pattern with the matching's row
    // permutation, which together fix the symmetrised pattern the order is
    // made of: the kept fronts then serve without that pattern being made.
    static Key key_of(const CscView& matrix, std::span<const Index> row_permutation) {
        Key k{matrix.cols, matrix.row_indices.size(), 0x9e3779b97f4a7c15ULL, 0xc2b2ae3d27d4eb4fULL};
        auto mix = [&](std::uint64_t x) {
            k.a = (k.a ^ x) * 0xff51afd7ed558ccdULL;
            k.a ^= k.a >> 32;
            k.b = (k.b + x + (k.b << 6) + (k.b >> 2)) * 0xc4ceb9fe1a85ec53ULL;
        };
        for (const Index v : matrix.column_starts) mix(static_cast<std::uint64_t>(v));
        for (const Index v : matrix.row_indices) mix(static_cast<std::uint64_t>(v));
        for (const Index v : row_permutation) mix(static_cast<std::uint64_t>(v));
        return k;
    }

    // The order kept for `key`, or nothing (the kept one then goes).
    std::vector<SuiteSparse_long> find(const Key& key) {
        const std::lock_guard<std::mutex> hold(lock_);
        if (!order_.empty() && key == key_) return {order_.begin(), order_.end()};
        drop();
        return {};
    }

    // The fronts kept for `key`, when a small analysis kept them.
    std::shared_ptr<const Fronts> fronts(const Key& key) {
        const std::lock_guard<std::mutex> hold(lock_);
        return key == key_ ? fronts_ : nullptr;
    }

    // Keeps a freshly made order (in 32 bits), when it takes at most
    // kKeptOrderBytes.
    void keep(const Key& key, const std::vector<SuiteSparse_long>& order) noexcept {
        if (key.n > kKeptOrderBytes / sizeof(std::uint32_t) || order.size() != key.n) return;
        try {
            std::vector<std::uint32_t> narrow(order.begin(), order.end());
            const std::lock_guard<std::mutex> hold(lock_);
            drop();
            key_ = key;
            order_ = std::move(narrow);
        } catch (...) {
            // Not kept: the next analysis of this pattern orders it again.
        }
    }

    // Keeps the fronts made from the order kept for `key`, when small.
    void keep(const Key& key, const Analysis& made, Index symbolic_size, Index listed) noexcept {
        std::size_t values = 2 * made.fronts.size() + 1 + made.order.size();
        for (const Front& f : made.fronts) values += f.pattern.size();
        if (values * sizeof(std::uint32_t) > kKeptFrontsBytes) return;
        try {
            auto kept = std::make_shared<Fronts>();
            kept->order.assign(made.order.begin(), made.order.end());
            kept->pattern_starts.push_back(0);
            for (const Front& f : made.fronts) {
                kept->begins.push_back(static_cast<std::uint32_t>(f.begin));
                kept->patterns.insert(kept->patterns.end(), f.pattern.begin(), f.pattern.end());
                kept->pattern_starts.push_back(static_cast<std::uint32_t>(kept->patterns.size()));
            }
            kept->symbolic_size = symbolic_size;
            kept->listed = listed;
            const std::lock_guard<std::mutex> hold(lock_);
            if (key == key_ && !order_.empty()) fronts_ = std::move(kept);
        } catch (...) {
            // Not kept: the next analysis of this pattern makes them again.
        }
    }

private:
    void drop() {
        std::vector<std::uint32_t>().swap(order_);
        fronts_.reset();
        key_ = Key{};
    }
    std::mutex lock_;
    Key key_;
    std::vector<std::uint32_t> order_;
    std::shared_ptr<const Fronts> fronts_;
};

// Never destroyed: a library step left running apart after a stop may keep
// its order while the program ends.
LastOrder& last_order() {
    static LastOrder& kept = *new LastOrder;
    return kept;
}

// The library's steps of an analysis, with everything they touch: the
// minimum-degree order of the pattern (unless an order is given) and the
// symbolic analysis of that order. Neither can be asked to stop, so a large
// pattern's steps run on a thread of their own and may outlive the analysis
// that asked for them (after a stop).
struct Symbolic {
    Symbolic(Index n, UpperPattern p, std::vector<SuiteSparse_long> g, bool solves)
        : pattern(std::move(p)), given(std::move(g)), order(given.empty()) {
        if (order) given.resize(n);
        cholmod_common& cc = common.c;
        settings(cc);
        cc.postorder = 1;
        cc.supernodal = CHOLMOD_SUPERNODAL;
        cc.supernodal_switch = 0.0;
        cc.nrelax[0] = 4;
        cc.nrelax[1] = 16;
        cc.nrelax[2] = 48;
        // A front of at most 4, 16 or 48 columns merges into its parent while
        // the share of explicit zeros it adds stays below these bounds.
        cc.zrelax[0] = solves ? 0.2 : 0.8;
        cc.zrelax[1] = solves ? 0.05 : 0.1;
        cc.zrelax[2] = solves ? 0.02 : 0.05;
    }
    Symbolic(const Symbolic&) = delete;
    Symbolic& operator=(const Symbolic&) = delete;
    ~Symbolic() {
        if (factor != nullptr) cholmod_l_free_factor(&factor, &common.c);
    }
    // The minimum-degree order, when none was given; false on a failure.
    bool ordered() noexcept {
        if (!order) return true;
        cholmod_sparse a = pattern_of(pattern, given.size());
        if (!cholmod_l_amd(&a, nullptr, 0, given.data(), &common.c) || common.c.status < CHOLMOD_OK) return false;
        if (key) last_order().keep(*key, given);
        return true;
    }
    // The symbolic analysis of the order; false on a failure.
    bool analysed() noexcept {
        cholmod_sparse a = pattern_of(pattern, given.size());
        factor = cholmod_l_analyze_p(&a, given.data(), nullptr, 0, &common.c);
        return factor != nullptr && common.c.status >= CHOLMOD_OK;
    }
    // Both and the fronts, on a thread of its own, which frees the library's
    // working space and its symbolic factor into an allocator arena of its
    // own: they are freed and handed back here, since no later trim on the
    // calling thread reaches that arena, where they would add to the call's
    // peak. The fronts are made here so that the symbolic factor can go.
    void apart(Index n, bool symmetric) noexcept {
        ok = ordered() && analysed();
        super = ok && factor->is_super;
        if (super) {
            try {
                fronts_of(*factor, n, symmetric, fronts);
            } catch (...) {
                short_of_memory = true;
            }
        }
        if (factor != nullptr) cholmod_l_free_factor(&factor, &common.c);
        reclaim::trim();
    }
    Common common;
    UpperPattern pattern;
    std::vector<SuiteSparse_long> given;
    bool order;
    std::optional<LastOrder::Key> key;  // set when the order made is to be kept
    cholmod_factor* factor = nullptr;
    bool ok = false;
    bool super = false;
    bool short_of_memory = false;
    Analysis fronts;  // made apart
};

// Patterns of at least this many entries have the library's steps run apart
// (their order then takes long enough for a stop to wait on it:
// bench/sparse_direct.cpp times the analysis), asking the stop every
// kOrderPoll.
constexpr double kOrderApartEntries = 1048576.0;
constexpr std::chrono::milliseconds kOrderPoll{10};

// The upper pattern of the pairs (see UpperPattern). Its two passes over
// the pairs and its sorts are counted by `meter` (when given); once it has
// halted the pattern is partial.
UpperPattern upper_pattern(Index n, const std::vector<std::pair<Index, Index>>& pairs, halt::Meter* meter) {
    UpperPattern up;
    std::vector<Index> count(n + 1, 0);
    if (!kernels::in_pieces(pairs.size(), 1.0, meter, [&](Index b, Index e) {
            for (Index k = b; k < e; ++k)
                if (pairs[k].first != pairs[k].second) ++count[std::max(pairs[k].first, pairs[k].second) + 1];
        }))
        return up;
    for (Index l = 0; l < n; ++l) ++count[l + 1];
    for (Index l = 0; l < n; ++l) count[l + 1] += count[l];
    std::vector<SuiteSparse_long> raw(count[n]);
    std::vector<Index> next(count.begin(), count.end() - 1);
    if (!kernels::in_pieces(pairs.size(), 1.0, meter, [&](Index b, Index e) {
            for (Index k = b; k < e; ++k) {
                const auto [r, c] = pairs[k];
                if (r != c) raw[next[std::max(r, c)]++] = static_cast<SuiteSparse_long>(std::min(r, c));
            }
        }))
        return up;
    for (Index l = 0; l < n; ++l) raw[next[l]++] = static_cast<SuiteSparse_long>(l);
    up.starts.assign(n + 1, 0);
    up.listed = raw.size();
    up.rows.reserve(raw.size());
    // The sorts, counted by the columns' entries.
    kernels::by_columns(n, count, 4.0, meter, [&](Index l) {
        auto b = raw.begin() + static_cast<std::ptrdiff_t>(count[l]);
        auto end = raw.begin() + static_cast<std::ptrdiff_t>(count[l + 1]);
        std::sort(b, end);
        up.rows.insert(up.rows.end(), b, std::unique(b, end));
        up.starts[l + 1] = static_cast<SuiteSparse_long>(up.rows.size());
        return true;
    });
    return up;
}

// The nested-dissection order of the unknowns by their grid positions.
std::vector<SuiteSparse_long> geometric_order(Index n, const std::vector<std::pair<Index, Index>>& pairs,
                                              std::span<const Point> positions, halt::Meter* meter) {
    std::vector<SuiteSparse_long> given;
    const Adjacency adj = adjacency(n, pairs);
    if (meter && meter->add(static_cast<double>(pairs.size()) * 4.0)) return given;
    std::vector<Index> nd = nested_dissection(adj, positions, meter);
    if (meter && meter->stopped()) return given;
    TAV_ASSERT(nd.size() == n, "nested dissection orders every unknown once");
    std::vector<std::uint8_t> seen(n, 0);
    given.resize(n);
    for (Index k = 0; k < n; ++k) {
        TAV_ASSERT(nd[k] < n && !seen[nd[k]], "nested dissection orders every unknown once");
        seen[nd[k]] = 1;
        given[k] = static_cast<SuiteSparse_long>(nd[k]);
    }
    return given;
}

// The order's inverse and the fronts' tree and costs, once the order and
// the fronts' columns and patterns are in `out`.
void link_fronts(Index n, bool symmetric, Analysis& out) {
    out.order_inverse.resize(n);
    for (Index k = 0; k < n; ++k) {
        TAV_ASSERT(out.order[k] < n, "the ordering is a permutation");
        out.order_inverse[out.order[k]] = k;
    }
    const Index nsuper = out.fronts.size();
    TAV_ASSERT(nsuper == 0 || (out.fronts.front().begin == 0 && out.fronts.back().end == n),
               "the fronts partition the columns");
    std::vector<Index> owner(n);
    for (Index s = 0; s < nsuper; ++s)
        for (Index c = out.fronts[s].begin; c < out.fronts[s].end; ++c) owner[c] = s;
    for (Index s = 0; s < nsuper; ++s) {
        Front& f = out.fronts[s];
        if (f.pattern.empty()) {
            out.roots.push_back(s);
        } else {
            const Index parent = owner[f.pattern.front()];
            TAV_ASSERT(parent > s, "children precede their parents");
            out.fronts[parent].children.push_back(s);
        }
    }
    Index entries = 0;
    for (Index s = 0; s < nsuper; ++s) {
        Front& f = out.fronts[s];
        const Index w = f.end - f.begin, r = f.pattern.size();
        const double dw = static_cast<double>(w), dm = static_cast<double>(w + r);
        double cost = 8.0 * dw * dm * dm;
        for (Index c : f.children) cost += out.fronts[c].cost;
        f.cost = cost;
        f.first = f.children.empty() ? s : out.fronts[f.children.front()].first;
        entries += symmetric ? w * r + w * (w + 1) / 2 : w * (w + 2 * r);
    }
    out.entries = entries;
}

// The elimination order and the fronts (supernodes, their patterns, the
// tree and its costs) of the library's symbolic analysis.
void fronts_of(const cholmod_factor& factor, Index n, bool symmetric, Analysis& out) {
    const cholmod_factor* l = &factor;
    out.order.resize(n);
    if (l->Perm) {
        const auto* perm = static_cast<const SuiteSparse_long*>(l->Perm);
        for (Index k = 0; k < n; ++k) out.order[k] = static_cast<Index>(perm[k]);
    } else {
        for (Index k = 0; k < n; ++k) out.order[k] = k;
    }
    const Index nsuper = l->nsuper;
    const auto* super = static_cast<const SuiteSparse_long*>(l->super);
    const auto* pi = static_cast<const SuiteSparse_long*>(l->pi);
    const auto* ls = static_cast<const SuiteSparse_long*>(l->s);
    out.fronts.resize(nsuper);
    for (Index s = 0; s < nsuper; ++s) {
        Front& f = out.fronts[s];
        f.begin = static_cast<Index>(super[s]);
        f.end = static_cast<Index>(super[s + 1]);
        const Index w = f.end - f.begin;
        const Index first = static_cast<Index>(pi[s]) + w;
        const Index last = static_cast<Index>(pi[s + 1]);
        f.pattern.reserve(last - first);
        for (Index p = first; p < last; ++p) f.pattern.push_back(static_cast<Index>(ls[p]));
        std::sort(f.pattern.begin(), f.pattern.end());
    }
    link_fronts(n, symmetric, out);
}

// The analysis of kept fronts (see LastOrder).
void fronts_of(const LastOrder::Fronts& kept, Index n, bool symmetric, Analysis& out) {
    out.order.assign(kept.order.begin(), kept.order.end());
    const Index nsuper = kept.begins.size();
    out.fronts.resize(nsuper);
    for (Index s = 0; s < nsuper; ++s) {
        Front& f = out.fronts[s];
        f.begin = kept.begins[s];
        f.end = s + 1 < nsuper ? kept.begins[s + 1] : n;
        f.pattern.assign(kept.patterns.begin() + kept.pattern_starts[s],
                         kept.patterns.begin() + kept.pattern_starts[s + 1]);
    }
    link_fronts(n, symmetric, out);
}

// The library's structure when it is not supernodal.
std::unexpected<error::Error> simplicial() {
    return std::unexpected(fail("the analysis", "the library chose a simplicial structure, not supernodes"));
}

// The library's failure of `status`: short of memory, or its description.
std::unexpected<error::Error> library_failure(int status) {
    const bool memory = status == CHOLMOD_OUT_OF_MEMORY || status == CHOLMOD_TOO_LARGE;
    return std::unexpected(memory ? short_of_memory(cholmod_status(status)) : fail("the analysis", cholmod_status(status)));
}

// The analysis `out` (dimension and kind set) from the fronts kept for the
// pattern: they stand for the steps in place (the pattern pairs, the
// symmetrised pattern, the order and the symbolic pass), none of them made,
// each counted and asked as when it is.
halt::Outcome<Analysis> from_kept(const LastOrder::Fronts& kept, const CscView& matrix, double entries,
                                  bool symmetric, halt::Meter* meter, matching::Matching matching, Analysis out) {
    const auto halted = [&](double work) { return meter && meter->add(work); };
    const Index n = matrix.cols;
    const auto none = [](Index, Index) {};
    const Index stored = matrix.column_starts[n];
    if (!kernels::in_pieces(stored, 1.0, meter, none) || halted(entries * 4.0) ||
        !kernels::in_pieces(stored, 1.0, meter, none) || !kernels::in_pieces(stored, 1.0, meter, none) ||
        !kernels::in_pieces(kept.listed, 4.0, meter, none))
        return halt::stopped;
    if (halted(entries * 12.0) || halted(entries * 4.0) || halted(static_cast<double>(kept.symbolic_size)))
        return halt::stopped;
    fronts_of(kept, n, symmetric, out);
    out.matching = std::move(matching);
    return out;
}

// The order (when `ordering`) and the symbolic analysis made apart while the
// stop is asked here: at once, counted as both steps, then every kOrderPoll,
// each counted as a step.
halt::Outcome<Analysis> analysed_apart(const std::shared_ptr<Symbolic>& symbolic, Index n, bool symmetric,
                                       bool ordering, double entries, halt::Meter* meter,
                                       matching::Matching matching) {
    const auto halted = [&](double work) { return meter && meter->add(work); };
    bool first = true;
    const halt::Outcome<void> apart = checked::run_apart([symbolic, n, symmetric]() noexcept { symbolic->apart(n, symmetric); },
                                          [&] {
                                              const double work =
                                                  first ? entries * ((ordering ? 12.0 : 0.0) + 4.0) : kernels::kPollWork;
                                              first = false;
                                              return halted(work);
                                          },
                                          kOrderPoll);
    if (apart.stopped()) return halt::stopped;
    if (!symbolic->ok) return library_failure(symbolic->common.c.status);
    if (symbolic->short_of_memory) throw std::bad_alloc();
    if (!symbolic->super) return simplicial();
    if (halted(static_cast<double>(symbolic->fronts.entries))) return halt::stopped;
    Analysis made = std::move(symbolic->fronts);
    made.dimension = n;
    made.symmetric = symmetric;
    made.matching = std::move(matching);
    return made;
}

halt::Outcome<Analysis> build(const CscView& matrix, std::optional<std::span<const Point>> positions,
                              matching::Matching matching, bool symmetric, halt::Meter* meter, Analysis::Use use) {
    // Between phases: each phase counted by its entries.
    const double entries = static_cast<double>(matrix.row_indices.size());
    auto halted = [&](double work) { return meter && meter->add(work); };
    const Index n = matrix.cols;
    if (positions && positions->size() != n)
        return std::unexpected(fail("the positions", text::fmt("{} points for {} unknowns", positions->size(), n)));
    Analysis out;
    out.dimension = n;
    out.symmetric = symmetric;
    if (n == 0) {
        out.matching = std::move(matching);
        return out;
    }
    // Without positions the library's minimum-degree order, which cannot be
    // asked inside: asked before it, counted at its size. Its symbolic
    // analysis of that order then goes apart, after another question (the
    // same order and fronts as when the library orders within it); it is not
    // interruptible either. A large pattern's two steps run on a thread of
    // their own, owning the pattern, while the stop is asked here at once
    // (counted as both questions) and every kOrderPoll (each counted as a
    // step); a stop leaves them to end alone.
    const bool ordering = !positions;
    // Factors for many solves (a mode solver's) keep their order for the
    // next analysis of the pattern. The work is counted as if the order were
    // made, so that a stop is asked as often whether or not the kept one
    // serves.
    const bool in_place = meter == nullptr || entries < kOrderApartEntries;
    std::optional<LastOrder::Key> key;
    std::vector<SuiteSparse_long> given;
    if (ordering && use == Analysis::Use::many_solves) {
        key = LastOrder::key_of(matrix, matching.row_permutation);
        given = last_order().find(*key);
        // Kept fronts stand for the steps in place (see from_kept).
        const auto kept = given.empty() || !in_place ? nullptr : last_order().fronts(*key);
        if (kept) return from_kept(*kept, matrix, entries, symmetric, meter, std::move(matching), std::move(out));
    }
    std::vector<Index> inv(n);
    for (Index l = 0; l < n; ++l) inv[matching.row_permutation[l]] = l;
    std::vector<std::pair<Index, Index>> pairs;  // (matched row, column)
    pairs.reserve(matrix.row_indices.size());
    if (!kernels::by_columns(n, matrix.column_starts, 1.0, meter, [&](Index c) {
            for (Index p = matrix.column_starts[c]; p < matrix.column_starts[c + 1]; ++p)
                pairs.emplace_back(inv[matrix.row_indices[p]], c);
            return true;
        }))
        return halt::stopped;
    if (halted(entries * 4.0)) return halt::stopped;
    UpperPattern up = upper_pattern(n, pairs, meter);
    if (meter && meter->stopped()) return halt::stopped;
    const Index listed = up.listed;
    if (positions) given = geometric_order(n, pairs, *positions, meter);
    std::vector<std::pair<Index, Index>>().swap(pairs);
    if (meter && meter->stopped()) return halt::stopped;

    auto symbolic = std::make_shared<Symbolic>(n, std::move(up), std::move(given),
                                               use == Analysis::Use::many_solves);
    symbolic->key = key;
    if (!in_place)
        return analysed_apart(symbolic, n, symmetric, ordering, entries, meter, std::move(matching));
    if (ordering && halted(entries * 12.0)) return halt::stopped;
    if (!symbolic->ordered()) return library_failure(symbolic->common.c.status);
    if (halted(entries * 4.0)) return halt::stopped;
    if (!symbolic->analysed()) return library_failure(symbolic->common.c.status);
    const cholmod_factor* l = symbolic->factor;
    if (!l->is_super) return simplicial();

    if (halted(static_cast<double>(l->ssize))) return halt::stopped;
    fronts_of(*l, n, symmetric, out);
    if (key) last_order().keep(*key, out, static_cast<Index>(l->ssize), listed);
    out.matching = std::move(matching);
    return out;
}

}  // namespace

bool out_of_memory(const error::Error& e) {
    const auto* v = e.as<error::InvalidValue>();
    return v != nullptr && v->what.data() == kOutOfMemoryArea && v->what.size() == kOutOfMemory.size();
}

Index Analysis::largest_front() const {
    Index most = 0;
    for (const Front& fr : fronts) most = std::max(most, fr.end - fr.begin + fr.pattern.size());
    return most;
}

halt::Outcome<Analysis> Analysis::with(const CscView& matrix, std::optional<std::span<const Point>> positions,
                                       matching::Matching matching, bool symmetric, halt::Meter* meter, Use use) {
    try {
        return build(matrix, positions, std::move(matching), symmetric, meter, use);
    } catch (const std::bad_alloc&) {
        return std::unexpected(short_of_memory(""));
    }
}

namespace {

// The general analysis of a complex or real matrix: the matching reads the
// values' moduli, the rest the pattern only.
template <class T>
halt::Outcome<Analysis> general(const BasicCscView<T>& matrix, std::optional<std::span<const Point>> positions,
                                halt::Meter* meter, Analysis::Use use) {
    TAV_TRY_VOID(check_square(matrix));
    try {
        // The lists go once the matching has read them.
        TAV_TRY(m, [&]() -> halt::Outcome<matching::Matching> {
            // A real matrix's moduli are read from its columns as they are.
            if constexpr (std::is_same_v<T, double>) {
                return matching::matching(matrix, meter);
            } else {
                const matching::Columns columns = matching::columns_of(matrix, meter);
                if (meter && meter->stopped()) return halt::stopped;
                return matching::matching(matrix.cols, columns, meter);
            }
        }());
        const CscView pattern{matrix.rows, matrix.cols, matrix.column_starts, matrix.row_indices, {}};
        return Analysis::with(pattern, positions, std::move(*m), false, meter, use);
    } catch (const std::bad_alloc&) {
        return std::unexpected(short_of_memory(""));
    }
}

}  // namespace

halt::Outcome<Analysis> Analysis::make(const CscView& matrix, std::optional<std::span<const Point>> positions,
                                       halt::Meter* meter, Use use) {
    return general(matrix, positions, meter, use);
}

halt::Outcome<Analysis> Analysis::make(const RealCscView& matrix, std::optional<std::span<const Point>> positions,
                                       halt::Meter* meter, Use use) {
    return general(matrix, positions, meter, use);
}

halt::Outcome<std::optional<Analysis>> Analysis::make_symmetric(const CscView& matrix,
                                                                std::optional<std::span<const Point>> positions,
                                                                halt::Meter* meter) {
    TAV_TRY_VOID(check_square(matrix));
    try {
        const matching::Columns columns = matching::columns_of(matrix);
        const Index n = matrix.cols;
        for (Index j = 0; j < n; ++j)
            for (const auto& [i, v] : columns.column(j)) {
                const auto col = columns.column(i);
                auto it = std::lower_bound(col.begin(), col.end(), j,
                                           [](const std::pair<Index, Complex>& e, Index r) { return e.first < r; });
                if (it == col.end() || it->first != j || !(it->second.real() == v.real()) ||
                    !(it->second.imag() == v.imag()))
                    return std::optional<Analysis>();
            }
        if (meter && meter->add(static_cast<double>(columns.entries.size()) * 4.0)) return halt::stopped;
        TAV_TRY(m, matching::matching(n, columns, meter));
        for (Index j = 0; j < n; ++j)
            if (m->row_permutation[j] != j) return std::optional<Analysis>();
        for (Index i = 0; i < n; ++i) {
            const double s = matching::symmetric_scale(m->row_scaling[i], m->column_scaling[i]);
            m->row_scaling[i] = s;
            m->column_scaling[i] = s;
        }
        TAV_TRY(a, with(matrix, positions, std::move(*m), true, meter));
        return std::optional<Analysis>(std::move(*a));
    } catch (const std::bad_alloc&) {
        return std::unexpected(short_of_memory(""));
    }
}

}  // namespace sparse::multifrontal
