// src/fdfd/three/chains.cpp — the eigenpairs of a sparse real matrix whose nodes fall into independent chains.
#include "fdfd/three/chains.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>

#include "sparse/kernels.hpp"

extern "C" {
void dstevr_(const char* jobz, const char* range, const int* n, double* d, double* e, const double* vl,
             const double* vu, const int* il, const int* iu, const double* abstol, int* m, double* w, double* z,
             const int* ldz, int* isuppz, double* work, const int* lwork, int* iwork, const int* liwork, int* info,
             std::size_t, std::size_t);
}

namespace fdfd::three {

namespace {

constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

// Links a node may have before those that sum to zero are dropped.
constexpr std::size_t slots = 6;

// A node's diagonal and its links, summed in triplet order; after the
// links that sum to zero are dropped, at most two (the first two slots).
struct Node {
    double diagonal = 0;
    std::array<std::size_t, slots> to = filled();
    std::array<double, slots> value{};

    static std::array<std::size_t, slots> filled() {
        std::array<std::size_t, slots> a;
        a.fill(none);
        return a;
    }
    double link(std::size_t j) const {
        for (std::size_t s = 0; s < 2; ++s)
            if (to[s] == j) return value[s];
        return 0;
    }
};

// The number of eigenvalues below `sigma` of the symmetric tridiagonal
// (a, e), by the signs of its LDLᵀ pivots (Sturm count).
std::size_t below(const std::vector<double>& a, const std::vector<double>& e, double sigma) {
    double largest = 1;
    for (const double x : e) largest = std::max(largest, x * x);
    const double pivmin = DBL_MIN * largest;
    std::size_t count = 0;
    double q = 1;
    for (std::size_t i = 0; i < a.size(); ++i) {
        q = (a[i] - sigma) - (i == 0 ? 0.0 : e[i - 1] * e[i - 1] / q);
        if (std::abs(q) < pivmin) q = -pivmin;
        if (q < 0) ++count;
    }
    return count;
}

struct Candidate {
    double value;
    std::size_t chain;  // its first node
    std::size_t rank;   // its place in the chain's spectrum, ascending
    std::vector<double> vector;
};

// The nodes of the matrix's triplets: diagonals and links summed, links that
// sum to zero dropped; nothing unless every node keeps two links at most and
// each link is matched by one of the same sign back.
std::optional<std::vector<Node>> linked_nodes(std::size_t n, std::span<const eigen::Triplet> triplets) {
    std::vector<Node> nodes(n);
    for (const eigen::Triplet& t : triplets) {
        if (t.value.imag() != 0 || !std::isfinite(t.value.real())) return std::nullopt;
        const auto r = static_cast<std::size_t>(t.row), c = static_cast<std::size_t>(t.column);
        if (r >= n || c >= n) return std::nullopt;
        Node& node = nodes[r];
        if (r == c) {
            node.diagonal += t.value.real();
            continue;
        }
        std::size_t s = 0;
        while (s < slots && node.to[s] != none && node.to[s] != c) ++s;
        if (s == slots) return std::nullopt;
        node.to[s] = c;
        node.value[s] += t.value.real();
    }
    // Links that sum to zero are no links; the others (two at most) must
    // pair up.
    for (Node& node : nodes) {
        std::size_t kept = 0;
        for (std::size_t s = 0; s < slots; ++s)
            if (node.to[s] != none && node.value[s] != 0) {
                if (kept == 2) return std::nullopt;
                node.to[kept] = node.to[s];
                node.value[kept++] = node.value[s];
            }
        for (std::size_t s = kept; s < slots; ++s) node.to[s] = none;
    }
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t s = 0; s < 2; ++s) {
            const std::size_t c = nodes[r].to[s];
            if (c != none && !(nodes[r].value[s] * nodes[c].link(r) > 0)) return std::nullopt;
        }
    return nodes;
}

// The node after `at` along its chain, coming from `previous`; `none` at the
// chain's end.
std::size_t next_on_chain(const std::vector<Node>& nodes, std::size_t at, std::size_t previous) {
    std::size_t next = none;
    for (std::size_t s = 0; s < 2; ++s)
        if (const std::size_t c = nodes[at].to[s]; c != none && c != previous) next = c;
    return next;
}

// The chain that starts at the end node `start`, in order into `path`, each
// of its nodes marked seen.
void walk_chain(const std::vector<Node>& nodes, std::size_t start, std::vector<char>& seen,
                std::vector<std::size_t>& path) {
    path.clear();
    std::size_t previous = none, at = start;
    while (at != none) {
        seen[at] = 1;
        path.push_back(at);
        const std::size_t next = next_on_chain(nodes, at, previous);
        previous = at;
        at = next;
    }
}

// Appends the eigenpairs of the chain `path` within `count` places of the
// shift on either side: the chain's tridiagonal made symmetric by a
// diagonal scaling, solved, and its vectors scaled back. False when the
// scaling or the solve fails.
bool chain_candidates(const std::vector<Node>& nodes, const std::vector<std::size_t>& path, double shift,
                      std::size_t count, std::vector<Candidate>& candidates) {
    const std::size_t length = path.size();
    std::vector<double> a(length), e(length, 0.0), scale(length, 1.0);
    for (std::size_t i = 0; i < length; ++i) {
        a[i] = nodes[path[i]].diagonal;
        if (i + 1 == length) break;
        const double b = nodes[path[i]].link(path[i + 1]), c = nodes[path[i + 1]].link(path[i]);
        e[i] = std::copysign(std::sqrt(b * c), b);  // c has b's sign
        scale[i + 1] = scale[i] * std::sqrt(c / b);
        if (!std::isfinite(e[i]) || !(scale[i + 1] > 1e-150 && scale[i + 1] < 1e150)) return false;
    }
    const std::size_t m = below(a, e, shift);
    const std::size_t first = m >= count ? m - count : 0;
    const std::size_t last = std::min(length, m + count);
    if (first >= last) return true;
    const std::size_t wanted = last - first;
    const int len = static_cast<int>(length), il = static_cast<int>(first) + 1, iu = static_cast<int>(last);
    const int lwork = std::max(1, 20 * len), liwork = std::max(1, 10 * len);
    const double vl = 0, vu = 0, abstol = 0;
    int found = 0, info = 0;
    std::vector<double> w(length), z(length * wanted), work(static_cast<std::size_t>(lwork));
    std::vector<int> isuppz(2 * wanted), iwork(static_cast<std::size_t>(liwork));
    dstevr_("V", "I", &len, a.data(), e.data(), &vl, &vu, &il, &iu, &abstol, &found, w.data(), z.data(), &len,
            isuppz.data(), work.data(), &lwork, iwork.data(), &liwork, &info, 1, 1);
    if (info != 0 || static_cast<std::size_t>(found) != wanted) return false;
    for (std::size_t k = 0; k < wanted; ++k) {
        Candidate cand{w[k], path.front(), first + k, {}};
        cand.vector.resize(length);
        for (std::size_t i = 0; i < length; ++i) cand.vector[i] = scale[i] * z[k * length + i];
        candidates.push_back(std::move(cand));
    }
    return true;
}

// The candidates as pairs of the whole matrix: each vector normalized and
// placed along its chain, zero elsewhere; nothing when a vector has no
// finite positive norm.
std::optional<std::vector<eigen::Pair>> placed_pairs(const std::vector<Node>& nodes,
                                                     const std::vector<Candidate>& candidates) {
    std::vector<eigen::Pair> pairs;
    pairs.reserve(candidates.size());
    for (const Candidate& cand : candidates) {
        eigen::Pair p{eigen::Complex(cand.value, 0), std::vector<eigen::Complex>(nodes.size(), eigen::Complex(0, 0))};
        double norm = 0;
        for (const double x : cand.vector) norm += x * x;
        norm = std::sqrt(norm);
        if (!(norm > 0 && std::isfinite(norm))) return std::nullopt;
        std::size_t previous = none, at = cand.chain;
        for (const double x : cand.vector) {
            p.vector[at] = eigen::Complex(x / norm, 0);
            const std::size_t next = next_on_chain(nodes, at, previous);
            previous = at;
            at = next;
        }
        pairs.push_back(std::move(p));
    }
    return pairs;
}

}  // namespace

std::optional<std::vector<eigen::Pair>> chain_pairs(std::size_t n, std::span<const eigen::Triplet> triplets,
                                                    eigen::Complex sigma, std::size_t count) {
    if (sigma.imag() != 0 || !std::isfinite(sigma.real()) || n > static_cast<std::size_t>(INT_MAX) / 20)
        return std::nullopt;
    const double shift = sigma.real();
    const std::optional<std::vector<Node>> nodes = linked_nodes(n, triplets);
    if (!nodes) return std::nullopt;

    const sparse::kernels::CallingThreadBlas on_this_thread;
    std::vector<char> seen(n, 0);
    std::vector<Candidate> candidates;
    std::vector<std::size_t> path;
    const auto degree = [&](std::size_t r) {
        return static_cast<std::size_t>((*nodes)[r].to[0] != none) +
               static_cast<std::size_t>((*nodes)[r].to[1] != none);
    };
    for (std::size_t start = 0; start < n; ++start) {
        if (seen[start] || degree(start) > 1) continue;
        walk_chain(*nodes, start, seen, path);
        if (!chain_candidates(*nodes, path, shift, count, candidates)) return std::nullopt;
    }
    if (std::find(seen.begin(), seen.end(), 0) != seen.end()) return std::nullopt;  // a cycle

    std::stable_sort(candidates.begin(), candidates.end(), [&](const Candidate& x, const Candidate& y) {
        const double dx = std::abs(x.value - shift), dy = std::abs(y.value - shift);
        if (dx != dy) return dx < dy;
        return x.chain != y.chain ? x.chain < y.chain : x.rank < y.rank;
    });
    if (candidates.size() > count) candidates.resize(count);
    return placed_pairs(*nodes, candidates);
}

}  // namespace fdfd::three
