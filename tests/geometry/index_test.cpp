// The spatial index: leaf layout, visiting order and agreement with a
// linear scan.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "geometry/index.hpp"

namespace {

using namespace geometry;
using geometry::index::Index;

std::vector<std::uint32_t> visited(const Index& ix, Point p) {
    std::vector<std::uint32_t> ids;
    ix.visit(p, p, [&](std::uint32_t id) {
        ids.push_back(id);
        return false;
    });
    return ids;
}

TEST(Index, NoShapesAnswersFalseWithoutTesting) {
    const Index ix = Index::make({});
    bool called = false;
    EXPECT_FALSE(ix.visit({0, 0}, {0, 0}, [&](std::uint32_t) { return called = true; }));
    EXPECT_FALSE(ix.visit({-1e300, -1e300}, {1e300, 1e300}, [&](std::uint32_t) { return called = true; }));
    EXPECT_FALSE(called);
    ASSERT_EQ(ix.nodes().size(), 1u);
    EXPECT_EQ(ix.nodes()[0].count, 0u);
}

TEST(Index, LeafLayout) {
    std::vector<Bounds> boxes;
    for (int i = 0; i < 5; ++i) boxes.push_back({double(i), 0, i + 0.5, 1});
    const Index four = Index::make(std::span(boxes).first(4));
    ASSERT_EQ(four.nodes().size(), 1u);
    EXPECT_EQ(four.nodes()[0].count, 4u);
    EXPECT_EQ(four.ids(), (std::vector<std::uint32_t>{0, 1, 2, 3}));
    const Index five = Index::make(boxes);
    ASSERT_EQ(five.nodes().size(), 3u);
    EXPECT_EQ(five.nodes()[0].count, 0u);
    EXPECT_EQ(five.nodes()[0].start, 1u);
    EXPECT_EQ(five.nodes()[1].count, 2u);
    EXPECT_EQ(five.nodes()[2].count, 3u);
    // Split along x at the median centre: ids 0, 1 left, 2, 3, 4 right.
    std::vector<std::uint32_t> left(five.ids().begin(), five.ids().begin() + 2);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::uint32_t>{0, 1}));
    // The root box is the union of the widened boxes.
    EXPECT_EQ(five.nodes()[0].x0, -1e-9);
    EXPECT_EQ(five.nodes()[0].x1, 4.5 + 4.5e-9);
}

TEST(Index, IdenticalBoxesSplitByIdAndVisitDepthFirst) {
    const std::vector<Bounds> same(9, Bounds{0, 0, 1, 1});
    const Index ix = Index::make(same);
    const auto& root = ix.nodes()[0];
    const auto& first = ix.nodes()[root.start];
    // The first child (built first) holds the four smallest ids.
    std::vector<std::uint32_t> got = visited(ix, {0.5, 0.5});
    ASSERT_EQ(got.size(), 9u);
    std::vector<std::uint32_t> head(got.begin(), got.begin() + 4);
    std::sort(head.begin(), head.end());
    EXPECT_EQ(head, (std::vector<std::uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(first.count, 4u);
    // The walk stops at the first true answer.
    int calls = 0;
    EXPECT_TRUE(ix.visit({0.5, 0.5}, {0.5, 0.5}, [&](std::uint32_t id) { return ++calls, id == got[2]; }));
    EXPECT_EQ(calls, 3);
}

TEST(Index, PointsOnBoxEdgesReachTheShape) {
    std::vector<Shape> shapes;
    for (int i = 0; i < 20; ++i) shapes.push_back(Shape::rect(1, 1, {i * 3.0 + 1e6, 0}));
    const Index ix = Index::of(shapes);
    for (int i = 0; i < 20; ++i) {
        const double x1 = i * 3.0 + 1e6 + 0.5;
        const auto ids = visited(ix, {x1, 0.5});
        EXPECT_NE(std::find(ids.begin(), ids.end(), std::uint32_t(i)), ids.end()) << i;
        EXPECT_TRUE(ix.visit({x1, 0.5}, {x1, 0.5}, [&](std::uint32_t id) { return shapes[id].contains(x1, 0.5); }));
    }
}

TEST(Index, AgreesWithLinearScan) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> pos(0, 100), rad(0.1, 3);
    std::vector<Shape> shapes;
    for (int i = 0; i < 3000; ++i) shapes.push_back(Shape::circle(rad(rng), {pos(rng), pos(rng)}));
    shapes.push_back(Shape::ring(1, 2, {50, 50}));
    const Index ix = Index::of(shapes);
    // Depth stays within the fixed visiting stack.
    std::function<int(std::uint32_t)> depth = [&](std::uint32_t n) -> int {
        const auto& node = ix.nodes()[n];
        return node.count > 0 ? 1 : 1 + std::max(depth(node.start), depth(node.start + 1));
    };
    EXPECT_LE(depth(0), 14);
    for (int q = 0; q < 5000; ++q) {
        const double x = pos(rng), y = pos(rng);
        bool scan = false;
        for (const Shape& s : shapes) scan = scan || s.contains(x, y);
        const bool tree = ix.visit({x, y}, {x, y}, [&](std::uint32_t id) { return shapes[id].contains(x, y); });
        ASSERT_EQ(tree, scan) << x << " " << y;
    }
    // Every id appears exactly once in leaf order.
    std::vector<std::uint32_t> ids = ix.ids();
    std::sort(ids.begin(), ids.end());
    for (std::uint32_t i = 0; i < ids.size(); ++i) ASSERT_EQ(ids[i], i);
}

// A build asks its stop once per kItemsPerQuestion boxes placed (the root
// counts every box, each level below as many again), gives the same tree as
// a build without one, and gives nothing when stopped at its first, a
// middle or its last question.
TEST(Index, ABuildAsksItsStopByTheBoxesPlacedAndAStopGivesNothing) {
    constexpr std::size_t k = Index::kItemsPerQuestion, n = 3 * k;
    std::vector<Bounds> boxes;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i % 300), y = static_cast<double>(i / 300);
        boxes.push_back({x, y, x + 0.5, y + 0.5});
    }
    const Index plain = Index::make(boxes);
    std::size_t questions = 0;
    const auto whole = Index::make_until(boxes, [&] {
        ++questions;
        return false;
    });
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->ids(), plain.ids());
    ASSERT_EQ(whole->nodes().size(), plain.nodes().size());
    for (std::size_t i = 0; i < plain.nodes().size(); ++i) {
        const auto& a = whole->nodes()[i];
        const auto& b = plain.nodes()[i];
        ASSERT_TRUE(a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1 && a.start == b.start &&
                    a.count == b.count)
            << i;
    }
    // The root and each of the levels below it place all n boxes.
    EXPECT_GE(questions, 3 * n / k) << questions;
    for (const std::size_t at : {std::size_t{1}, questions / 2, questions}) {
        std::size_t asked = 0;
        EXPECT_TRUE(Index::make_until(boxes, [&] { return ++asked == at; }).stopped()) << at;
        EXPECT_EQ(asked, at);
    }
}

TEST(Index, NaNBoxesAndQueriesDoNotBreakTheWalk) {
    std::vector<Bounds> boxes{{0, 0, 1, 1}, {std::nan(""), 0, 1, 1}, {2, 2, 3, 3}, {4, 4, 5, 5},
                              {6, 6, 7, 7}, {8, std::nan(""), 9, 9}};
    const Index ix = Index::make(boxes);
    EXPECT_EQ(ix.ids().size(), 6u);
    // A NaN query coordinate never skips a node: every id is offered.
    EXPECT_EQ(visited(ix, {std::nan(""), std::nan("")}).size(), 6u);
}

}  // namespace
