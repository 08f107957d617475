// src/sparse/nested_dissection.cpp — geometric nested dissection with
// separators from minimum vertex covers of the cut edges.
#include "sparse/nested_dissection.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "error/error.hpp"

namespace sparse {

namespace {

// Serves as unmatched, unlayered and not-found marker alike, so a real vertex, position or layer
// number must stay below it.
constexpr Index kNone = std::numeric_limits<Index>::max();
constexpr Index kLeaf = kLeafVertices;

// Maps a double to an integer whose signed order is a total order on all doubles. For a negative
// number the arithmetic shift gives all ones, so every bit but the sign is flipped and larger
// magnitudes sort lower; others keep their bits. Thus -0.0 gives -1 and 0.0 gives 0, and a NaN
// lands beyond the infinity of its sign. Sorting by plain < would not be a valid ordering once a
// NaN appears.
std::int64_t total_key(double x) {
    const auto b = std::bit_cast<std::int64_t>(x);
    return b ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(b >> 63) >> 1);
}
bool total_less(double a, double b) { return total_key(a) < total_key(b); }

// One entry of the dissection's work stack: with emit set, list is a finished separator to append
// as it stands; otherwise it is a region still to be split or ordered as a leaf.
struct Task {
    bool emit = false;
    std::vector<Index> list;
};

}  // namespace

// Builds symmetric compressed neighbour lists in two passes over the pairs, first counting, then
// filling. Self-loops are dropped, and each list ends up ascending without repeats, so a pair
// given twice or in both directions counts once.
Adjacency adjacency(Index n, std::span<const std::pair<Index, Index>> pairs) {
    Adjacency adj;
    // Counts sit one slot to the right so that the running sum turns them into start positions.
    // For n = 3 and pairs (0,1), (1,2) the counts 0,1,2,1 become 0,1,3,4.
    std::vector<Index> degree(n + 1, 0);
    for (const auto& [a, b] : pairs) {
        TAV_ASSERT(a < n && b < n, "edge indices are below the vertex count");
        if (a == b) continue;
        ++degree[a + 1];
        ++degree[b + 1];
    }
    for (Index v = 0; v < n; ++v) degree[v + 1] += degree[v];
    std::vector<Index> raw(degree[n]);
    {
        // A separate copy of the starts advances as write cursors, because degree is still needed
        // below to delimit each raw list.
        std::vector<Index> next(degree.begin(), degree.end() - 1);
        for (const auto& [a, b] : pairs) {
            if (a == b) continue;
            raw[next[a]++] = b;
            raw[next[b]++] = a;
        }
    }
    adj.starts.assign(n + 1, 0);
    adj.neighbours.reserve(raw.size());
    for (Index v = 0; v < n; ++v) {
        auto b = raw.begin() + static_cast<std::ptrdiff_t>(degree[v]);
        auto e = raw.begin() + static_cast<std::ptrdiff_t>(degree[v + 1]);
        std::sort(b, e);
        auto last = std::unique(b, e);
        adj.neighbours.insert(adj.neighbours.end(), b, last);
        // Taken from the compacted output, not from degree, since removing repeats can make a list
        // shorter than its raw range.
        adj.starts[v + 1] = adj.neighbours.size();
    }
    return adj;
}

namespace {

// The boundary between two halves (labels 1 and 2) as a bipartite graph:
// on the left (bl) the vertices of the lower half with a neighbour in the
// upper one, on the right (br) those of the upper half with a neighbour in
// the lower one; the edges of bl[k] go to the positions in br
// gadj[gstart[k] … gstart[k + 1]). No edges when bl is empty.
struct Boundary {
    std::vector<Index> bl, br;
    std::vector<Index> gstart, gadj;
};

// Expects lower to be labelled 1 and upper 2, with every vertex outside the two halves carrying
// some other label, so that edges leaving the region are ignored.
Boundary boundary_of(const Adjacency& adj, std::span<const Index> lower, std::span<const Index> upper,
                     std::span<const std::uint8_t> labels) {
    auto neighbours = [&](Index v) {
        return std::span<const Index>(adj.neighbours.data() + adj.starts[v], adj.starts[v + 1] - adj.starts[v]);
    };
    Boundary g;
    std::vector<Index>& bl = g.bl;
    std::vector<Index>& br = g.br;
    for (Index v : lower)
        for (Index w : neighbours(v))
            if (labels[w] == 2) {
                bl.push_back(v);
                break;
            }
    for (Index v : upper)
        for (Index w : neighbours(v))
            if (labels[w] == 1) {
                br.push_back(v);
                break;
            }
    if (bl.empty()) return g;
    // Position of each boundary vertex of the upper half, by a sorted index.
    std::vector<std::pair<Index, Index>> br_index(br.size());
    for (Index k = 0; k < br.size(); ++k) br_index[k] = {br[k], k};
    std::sort(br_index.begin(), br_index.end());
    auto find_br = [&](Index v) -> Index {
        // Position 0 is the smallest possible second member, so the search lands on v's own pair
        // whenever v is present.
        auto it = std::lower_bound(br_index.begin(), br_index.end(), std::pair<Index, Index>{v, 0});
        return (it != br_index.end() && it->first == v) ? it->second : kNone;
    };
    // Bipartite graph BL → BR.
    std::vector<Index>& gstart = g.gstart;
    std::vector<Index>& gadj = g.gadj;
    gstart.assign(bl.size() + 1, 0);
    for (Index k = 0; k < bl.size(); ++k) {
        for (Index w : neighbours(bl[k]))
            if (labels[w] == 2)
                if (Index r = find_br(w); r != kNone) gadj.push_back(r);
        gstart[k + 1] = gadj.size();
    }
    return g;
}

// A maximum matching of the boundary graph by Hopcroft and Karp: the right
// position of each left vertex (match_l) and the left vertex of each right
// one (match_r), kNone when unmatched.
void maximum_matching(const Boundary& g, std::vector<Index>& match_l, std::vector<Index>& match_r) {
    const std::vector<Index>& gstart = g.gstart;
    const std::vector<Index>& gadj = g.gadj;
    const Index nl = g.bl.size(), nr = g.br.size();
    match_l.assign(nl, kNone);
    match_r.assign(nr, kNone);
    // Layers are kept for left vertices only. Each cursor remembers the next edge to try, so
    // within one phase no edge is rescanned after it failed.
    std::vector<Index> layer(nl, kNone), cursor(nl, 0), queue, stack;
    queue.reserve(nl);
    while (true) {
        // Layering by breadth-first search from the free left vertices.
        queue.clear();
        for (Index u = 0; u < nl; ++u) {
            layer[u] = match_l[u] == kNone ? 0 : kNone;
            if (match_l[u] == kNone) queue.push_back(u);
        }
        bool free_reached = false;
        for (Index q = 0; q < queue.size(); ++q) {
            const Index u = queue[q];
            for (Index p = gstart[u]; p < gstart[u + 1]; ++p) {
                const Index r = gadj[p];
                if (match_r[r] == kNone) {
                    // The search goes on after the first free right vertex, so every reachable
                    // left vertex gets a layer and a phase may also use paths longer than the
                    // shortest.
                    free_reached = true;
                } else if (layer[match_r[r]] == kNone) {
                    layer[match_r[r]] = layer[u] + 1;
                    queue.push_back(match_r[r]);
                }
            }
        }
        // With no free right vertex reachable there is no augmenting path left, which means the
        // matching is maximum.
        if (!free_reached) break;
        // Augmentation by depth-first searches along the layers.
        for (Index u = 0; u < nl; ++u) cursor[u] = gstart[u];
        for (Index s = 0; s < nl; ++s) {
            if (match_l[s] != kNone || layer[s] == kNone) continue;
            stack.assign(1, s);
            while (!stack.empty()) {
                const Index u = stack.back();
                // A dead end loses its layer, so no later search of this phase enters it. The
                // vertex beneath it on the stack then fails the layer test on the same edge and
                // moves its cursor on.
                if (cursor[u] == gstart[u + 1]) {
                    layer[u] = kNone;
                    stack.pop_back();
                    continue;
                }
                const Index r = gadj[cursor[u]];
                if (match_r[r] == kNone) {
                    // Flip along the stack: each stacked vertex takes the right
                    // vertex through which the search left it.
                    for (Index k = stack.size(); k-- > 0;) {
                        const Index x = stack[k];
                        // The cursor is not advanced when a partner is pushed, so it still names
                        // the edge taken. With stack 0, 1, where 0 left through r0 (matched to 1)
                        // and 1 through the free r1, the flip gives 1 to r1 first, then r0 to 0:
                        // one more matched pair.
                        const Index rx = gadj[cursor[x]];
                        match_l[x] = rx;
                        match_r[rx] = x;
                    }
                    for (Index x : stack) layer[x] = kNone;  // used up in this phase
                    stack.clear();
                    break;
                }
                const Index partner = match_r[r];
                // Requiring exactly the next layer keeps a search from returning to a vertex
                // already on its stack, and rejects u's own matched edge, whose partner is u
                // itself.
                if (layer[partner] != kNone && layer[partner] == layer[u] + 1) {
                    stack.push_back(partner);
                } else {
                    ++cursor[u];
                }
            }
        }
    }
}

// König's minimum vertex cover from a maximum matching of the boundary
// graph: the left vertices not reached by alternating paths from the free
// left ones, and the right vertices reached.
std::vector<Index> konig_cover(const Boundary& g, const std::vector<Index>& match_l, const std::vector<Index>& match_r) {
    const std::vector<Index>& gstart = g.gstart;
    const std::vector<Index>& gadj = g.gadj;
    const std::vector<Index>& bl = g.bl;
    const std::vector<Index>& br = g.br;
    const Index nl = bl.size(), nr = br.size();
    std::vector<Index> stack;
    // König: alternate from the free left vertices.
    std::vector<std::uint8_t> mark_l(nl, 0), mark_r(nr, 0);
    for (Index u = 0; u < nl; ++u)
        if (match_l[u] == kNone) {
            mark_l[u] = 1;
            stack.push_back(u);
        }
    while (!stack.empty()) {
        const Index u = stack.back();
        stack.pop_back();
        for (Index p = gstart[u]; p < gstart[u + 1]; ++p) {
            const Index r = gadj[p];
            // Paths go left to right along unmatched edges only and come back along matched ones.
            if (mark_r[r] || match_l[u] == r) continue;
            mark_r[r] = 1;
            const Index partner = match_r[r];
            // A reached right vertex has a partner if the matching is maximum; a free one would
            // end an augmenting path.
            if (partner != kNone && !mark_l[partner]) {
                mark_l[partner] = 1;
                stack.push_back(partner);
            }
        }
    }
    // Each edge is covered: if its left end was reached, so was its right end, and otherwise the
    // left end is taken. If lower vertices 1, 2 and 3 all touch only upper vertex 9, the cover is
    // just 9.
    std::vector<Index> cover;
    for (Index u = 0; u < nl; ++u)
        if (!mark_l[u]) cover.push_back(bl[u]);
    for (Index r = 0; r < nr; ++r)
        if (mark_r[r]) cover.push_back(br[r]);
    return cover;
}

}  // namespace

// Returns the fewest vertices whose removal leaves no edge between the halves, those of the lower
// half first; empty when no edge crosses.
std::vector<Index> minimum_cover(const Adjacency& adj, std::span<const Index> lower, std::span<const Index> upper,
                                 std::span<const std::uint8_t> labels) {
    const Boundary g = boundary_of(adj, lower, upper, labels);
    if (g.bl.empty()) return {};
    std::vector<Index> match_l, match_r;
    maximum_matching(g, match_l, match_r);
    return konig_cover(g, match_l, match_r);
}

// Returns the vertices in elimination order, splitting regions at the median of their widest axis
// with an explicit stack instead of recursion. If the meter halts, the result is partial, so the
// caller must check the meter before using it as a permutation.
std::vector<Index> nested_dissection(const Adjacency& adj, std::span<const Point> positions, halt::Meter* meter) {
    const Index n = positions.size();
    TAV_ASSERT(adj.vertices() == n, "one position per vertex");
    std::vector<Index> out;
    out.reserve(n);
    std::vector<std::uint8_t> labels(n, 0);
    std::vector<Task> stack;
    {
        Task first;
        first.list.resize(n);
        for (Index v = 0; v < n; ++v) first.list[v] = v;
        stack.push_back(std::move(first));
    }
    // The list may have been reordered by the median selection, so sorting makes a leaf's order
    // depend on its vertex numbers alone.
    auto leaf = [&](std::vector<Index>& list) {
        std::sort(list.begin(), list.end());
        out.insert(out.end(), list.begin(), list.end());
    };
    while (!stack.empty()) {
        Task task = std::move(stack.back());
        stack.pop_back();
        std::vector<Index>& list = task.list;
        if (task.emit) {
            out.insert(out.end(), list.begin(), list.end());
            continue;
        }
        if (meter && meter->add(static_cast<double>(list.size()) * 8.0)) return out;
        if (list.size() <= kLeaf) {
            leaf(list);
            continue;
        }
        double lo[3], hi[3];
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::numeric_limits<double>::infinity();
            hi[a] = -std::numeric_limits<double>::infinity();
        }
        for (Index v : list)
            for (int a = 0; a < 3; ++a) {
                const double c = positions[v][a];
                // An axis whose coordinates are all NaN keeps lo at +infinity and hi at -infinity,
                // and so an extent of -infinity.
                if (std::isnan(c)) continue;
                lo[a] = std::min(lo[a], c);
                hi[a] = std::max(hi[a], c);
            }
        int axis = 0;
        double ext = hi[0] - lo[0];
        for (int a = 1; a < 3; ++a) {
            const double e = hi[a] - lo[a];
            // Equal extents go to the later axis: extents 2, 2, 1 choose axis 1.
            if (!total_less(e, ext)) {
                axis = a;
                ext = e;
            }
        }
        // Points that coincide along the widest axis cannot be separated, so the region becomes
        // one leaf however large it is.
        if (!(lo[axis] < hi[axis])) {
            leaf(list);
            continue;
        }
        const Index mid = list.size() / 2;
        std::nth_element(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(mid), list.end(),
                         [&](Index x, Index y) { return total_less(positions[x][axis], positions[y][axis]); });
        const double m = positions[list[mid]][axis];
        std::vector<Index> lower, upper;
        // Ties with the median go to the upper half: coordinates 0, 1, 1, 1 split into one and
        // three vertices.
        for (Index v : list) (total_less(positions[v][axis], m) ? lower : upper).push_back(v);
        // When the median is also the smallest value, ties go to the lower half instead: 1, 1, 1,
        // 2 gives three and one. Both halves must be nonempty, or a region could come back unsplit
        // and the loop would not end.
        if (lower.empty()) {
            lower.clear();
            upper.clear();
            for (Index v : list) (total_less(m, positions[v][axis]) ? upper : lower).push_back(v);
            if (upper.empty()) {
                leaf(list);
                continue;
            }
        }
        for (Index v : lower) labels[v] = 1;
        for (Index v : upper) labels[v] = 2;
        std::vector<Index> sep = minimum_cover(adj, lower, upper, labels);
        for (Index v : sep) labels[v] = 3;
        std::vector<Index> lower2, upper2;
        lower2.reserve(lower.size());
        upper2.reserve(upper.size());
        for (Index v : lower)
            if (labels[v] != 3) lower2.push_back(v);
        for (Index v : upper)
            if (labels[v] != 3) upper2.push_back(v);
        // Restores the all-zero labels between tasks by touching this region only, not all n
        // vertices.
        for (Index v : list) labels[v] = 0;
        std::sort(sep.begin(), sep.end());
        std::sort(lower2.begin(), lower2.end());
        std::sort(upper2.begin(), upper2.end());
        // Swapping with an empty vector releases the storage, which clear would keep; the three
        // new lists already hold all its vertices.
        std::vector<Index>().swap(list);
        // The stack is last in, first out, so the separator goes in first to come out after
        // everything in both halves. Leaf halves 0, 1 and 3 with separator 2 are output as 0, 1,
        // 3, 2.
        stack.push_back(Task{true, std::move(sep)});
        stack.push_back(Task{false, std::move(upper2)});
        stack.push_back(Task{false, std::move(lower2)});
    }
    return out;
}

}  // namespace sparse
