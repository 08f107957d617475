// src/geometry/index.hpp — a bounding-volume hierarchy over shape boxes.
//
// The index holds ids (positions in the caller's shape list), not shapes.
// A query visits, depth first, the shapes whose leaf boxes overlap a query
// box and stops at the first one for which the caller's test holds. Leaves
// hold at most four shapes; a visit allocates nothing. Immutable once built;
// many threads may visit one index at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "error/error.hpp"
#include "geometry/point.hpp"
#include "geometry/shape.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"

namespace geometry::index {

// A node: its box, and either a leaf (count > 0: ids[start .. start+count))
// or an inner node (count = 0: children at nodes[start] and nodes[start+1]).
// The root of an index of no shapes is an empty leaf with an empty box.
struct Node {
    double x0, y0, x1, y1;
    std::uint32_t start;
    std::uint32_t count;
};

class Index {
public:
    // The index of the shapes' boxes (`Shape::bounds`).
    static Index of(std::span<const Shape> shapes);
    // The index of a list of boxes; ids are the positions in the list. Each
    // box is widened by 1e-9·max(1, |coordinates|) so points on its edge are
    // found. Fewer than 2^32 boxes (asserted).
    static Index make(std::span<const Bounds> bounds);
    // The two, asking `until` (when set) once per `kItemsPerQuestion`
    // boxes widened and placed in the tree (each node counts its boxes; a
    // node of that many or more counts them as its passes visit them and the
    // comparisons that split it, as it goes): stopped once it has answered
    // true.
    static constexpr std::size_t kItemsPerQuestion = std::size_t{1} << 15;
    static halt::Outcome<Index> of_until(std::span<const Shape> shapes, const halt::Ask& until);
    static halt::Outcome<Index> make_until(std::span<const Bounds> bounds, const halt::Ask& until);

    const std::vector<Node>& nodes() const { return nodes_; }
    const std::vector<std::uint32_t>& ids() const { return ids_; }

    // Calls test(id) for the shapes whose leaf boxes overlap the box from
    // `low` to `high` (inclusive), depth first, first child first; answers
    // true at the first call that returns true, false when none does.
    // The order among overlapping shapes is not a contract.
    template <class Test>
    bool visit(Point low, Point high, Test&& test) const {
        if (ids_.empty()) return false;
        auto overlaps = [&](const Node& n) {
            return !(high.x < n.x0 || low.x > n.x1 || high.y < n.y0 || low.y > n.y1);
        };
        // Children are tested before they are entered; a second child that
        // overlaps waits on the stack while the first one's subtree is walked.
        std::uint32_t stack[64];
        int top = 0;
        if (!overlaps(nodes_[0])) return false;
        std::uint32_t at = 0;
        for (;;) {
            const Node& node = nodes_[at];
            if (node.count > 0) {
                for (std::uint32_t k = node.start; k < node.start + node.count; ++k) {
                    if (test(ids_[k])) return true;
                }
            } else {
                const bool first = overlaps(nodes_[node.start]);
                const bool second = overlaps(nodes_[node.start + 1]);
                if (first) {
                    if (second) stack[top++] = node.start + 1;
                    at = node.start;
                    continue;
                }
                if (second) {
                    at = node.start + 1;
                    continue;
                }
            }
            if (top == 0) return false;
            at = stack[--top];
        }
    }

private:
    std::vector<Node> nodes_;
    std::vector<std::uint32_t> ids_;
};

}  // namespace geometry::index
