// src/geometry/index.cpp — the bounding-volume hierarchy over shape boxes.
#include "geometry/index.hpp"
#include "halt/ask.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "halt/meter.hpp"

namespace geometry::index {

namespace {

struct Item {
    std::uint32_t id;
    double x0, y0, x1, y1;
};

// A key whose signed order is the total order of doubles.
std::int64_t total_key(double x) {
    auto i = std::bit_cast<std::int64_t>(x);
    if (i < 0) i ^= std::numeric_limits<std::int64_t>::max();
    return i;
}

// Places `items` in the tree from node `at` on; false once stopped (the
// tree is then meaningless).
bool build(std::vector<Node>& nodes, std::vector<std::uint32_t>& ids, std::size_t at, std::span<Item> items,
           halt::LocalMeter& asking) {
    // The boxes about to be placed count towards the stop's next question;
    // a large node's count as its passes visit and its selection compares
    // them instead, so that the stop is asked inside it too: the root of a
    // tree of many boxes is the longest single node to split. Once stopped,
    // a pass ends at once; the selection, which cannot be left, runs out
    // comparing nothing (a comparison that answers false only ever ends its
    // scans sooner), its order dropped with the tree.
    const bool large = items.size() >= Index::kItemsPerQuestion;
    if (!large && asking.add(static_cast<double>(items.size()))) return false;
    const auto stopped = [&] { return large && asking.add(1); };
    Bounds box;
    for (const Item& it : items) {
        box.include({it.x0, it.y0});
        box.include({it.x1, it.y1});
        if (stopped()) return false;
    }
    if (items.size() < 5) {
        nodes[at] = {box.x0, box.y0, box.x1, box.y1, static_cast<std::uint32_t>(ids.size()),
                     static_cast<std::uint32_t>(items.size())};
        for (const Item& it : items) ids.push_back(it.id);
        return true;
    }
    Bounds centres;
    for (const Item& it : items) {
        centres.include({(it.x0 + it.x1) / 2, (it.y0 + it.y1) / 2});
        if (stopped()) return false;
    }
    const bool along_y = centres.y1 - centres.y0 > centres.x1 - centres.x0;
    auto key = [along_y](const Item& it) { return total_key(along_y ? (it.y0 + it.y1) / 2 : (it.x0 + it.x1) / 2); };
    const std::size_t mid = items.size() / 2;
    std::nth_element(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(mid), items.end(),
                     [&](const Item& p, const Item& q) {
                         if (stopped()) return false;
                         const auto kp = key(p), kq = key(q);
                         return kp != kq ? kp < kq : p.id < q.id;
                     });
    if (asking.stopped()) return false;
    const std::size_t k = nodes.size();
    nodes.push_back({});
    nodes.push_back({});
    nodes[at] = {box.x0, box.y0, box.x1, box.y1, static_cast<std::uint32_t>(k), 0};
    return build(nodes, ids, k, items.first(mid), asking) && build(nodes, ids, k + 1, items.subspan(mid), asking);
}

}  // namespace

Index Index::of(std::span<const Shape> shapes) { return *halt::unstopped(of_until(shapes, {})); }

Index Index::make(std::span<const Bounds> bounds) { return *halt::unstopped(make_until(bounds, {})); }

halt::Outcome<Index> Index::of_until(std::span<const Shape> shapes, const halt::Ask& until) {
    std::vector<Bounds> boxes;
    boxes.reserve(shapes.size());
    for (const Shape& s : shapes) boxes.push_back(s.bounds());
    return make_until(boxes, until);
}

halt::Outcome<Index> Index::make_until(std::span<const Bounds> bounds, const halt::Ask& until) {
    TAV_ASSERT(bounds.size() < (std::uint64_t{1} << 32), "fewer than 2^32 shapes");
    halt::LocalMeter asking(until, static_cast<double>(kItemsPerQuestion));
    std::vector<Item> items;
    items.reserve(bounds.size());
    Index index;
    // The boxes widened count as placed too.
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        const Bounds& b = bounds[i];
        double big = 1;
        for (double c : {b.x0, b.y0, b.x1, b.y1}) big = std::fmax(big, std::fabs(c));
        const double m = 1e-9 * big;
        items.push_back({static_cast<std::uint32_t>(i), b.x0 - m, b.y0 - m, b.x1 + m, b.y1 + m});
        if (asking.add(1)) return halt::stopped;
    }
    index.nodes_.reserve(bounds.size() / 2 + 1);
    index.ids_.reserve(bounds.size());
    index.nodes_.push_back({});
    if (!build(index.nodes_, index.ids_, 0, items, asking)) return halt::stopped;
    return index;
}

}  // namespace geometry::index
