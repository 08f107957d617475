// Layer stacks, structures, point lookup (direct and indexed), views.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <thread>

#include "halt/ask.hpp"
#include "stack/stack.hpp"

namespace {

using geometry::Point;
using geometry::Shape;
using stack::LayerStack;
using stack::Structure;

TEST(LayerStack, Soi220HeightsAndMaterials) {
    const Structure s(LayerStack::soi_220());
    EXPECT_EQ(s.material_at(0, 0, -0.001).name(), "Si");
    EXPECT_EQ(s.material_at(0, 0, 0).name(), "SiO2");
    EXPECT_EQ(s.material_at(0, 0, 2.0).name(), "SiO2");  // "Si" layer, outside every shape
    EXPECT_EQ(s.material_at(0, 0, 2.22).name(), "SiO2");  // cover
    EXPECT_EQ(&s.material_at(0, 0, 2.22), &s.stack().cover());
    EXPECT_EQ(&s.material_at(0, 0, std::nan("")), &s.stack().cover());
    auto si = s.stack().layer("Si");
    ASSERT_TRUE(si.has_value());
    EXPECT_EQ(si->z_bottom, 2.0);
    EXPECT_EQ(si->z_top, 2.22);
    EXPECT_FALSE(s.stack().layer("nope").has_value());
}

TEST(LayerStack, DrawnShapeGivesTheCore) {
    Structure s(LayerStack::soi_220());
    ASSERT_TRUE(s.draw("Si", Shape::rect(0.5, 0.22, {0, 0})).has_value());
    EXPECT_EQ(s.material_at(0, 0, 2.1).name(), "Si");
    EXPECT_EQ(s.material_at(0.25, 0.11, 2.1).name(), "Si");  // corner belongs to the rectangle
    EXPECT_EQ(s.material_at(0.3, 0, 2.1).name(), "SiO2");
    EXPECT_EQ(s.material_at(0, 0, 1.0).name(), "SiO2");  // the BOX has no shapes
}

TEST(LayerStack, PresetsAndRefusals) {
    auto n = LayerStack::nitride(0.4, 3);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->layers()[1].name, "SiN");
    EXPECT_EQ(n->layers()[1].core.name(), "Si3N4");
    auto soi = LayerStack::soi(0.3, 0);
    ASSERT_FALSE(soi.has_value());
    EXPECT_EQ(soi.error().to_text(), "invalid layer stack: layer BOX has thickness 0 um");
    EXPECT_EQ(LayerStack::nitride(std::nan(""), 2).error().to_text(),
              "invalid layer stack: layer SiN has thickness NaN um");

    auto m = [] { return material::silica(); };
    auto layer = [&](const char* name, double t) { return stack::Layer{m(), m(), name, t}; };
    EXPECT_EQ(LayerStack::make(m(), {}, m()).error().to_text(), "invalid layer stack: needs at least one layer");
    EXPECT_EQ(LayerStack::make(m(), {layer("a", 0), layer("a", 1)}, m()).error().to_text(),
              "invalid layer stack: layer a has thickness 0 um");
    EXPECT_EQ(LayerStack::make(m(), {layer("a", 1), layer("b", 1), layer("a", 1)}, m()).error().to_text(),
              "invalid layer stack: two layers are named a");
    EXPECT_EQ(LayerStack::make(m(), {layer("a", std::numeric_limits<double>::infinity())}, m()).error().to_text(),
              "invalid layer stack: layer a has thickness inf um");
    // A layer the stack lacks is named with the layers it has, bottom-up.
    auto one = LayerStack::make(m(), {layer("a", 1)}, m());
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->no_layer("b"), "the stack has no layer b: a");
    auto three = LayerStack::make(m(), {layer("a", 1), layer("b", 1), layer("c", 1)}, m());
    ASSERT_TRUE(three.has_value());
    EXPECT_EQ(three->no_layer("A"), "the stack has no layer A: a, b or c");
}

TEST(Structure, DrawIntoUnknownLayerChangesNothing) {
    Structure s(LayerStack::soi_220());
    auto r = s.draw("SiN", Shape::circle(1, {0, 0}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_text(), "invalid structure: the stack has no layer SiN: BOX or Si");
    for (const auto& list : s.shapes()) EXPECT_TRUE(list.empty());
}

// Random rectangles, circles and rings; the answer through the index must be
// the brute-force answer over all shapes.
std::vector<Shape> random_shapes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> pos(-10, 10), size(0.05, 1.5);
    std::vector<Shape> out;
    for (std::size_t i = 0; i < n; ++i) {
        const Point c{pos(rng), pos(rng)};
        switch (i % 3) {
            case 0: out.push_back(Shape::rect(size(rng), size(rng), c)); break;
            case 1: out.push_back(Shape::circle(size(rng), c)); break;
            default: {
                const double a = size(rng);
                out.push_back(Shape::ring(a * 0.5, a, c));
            }
        }
    }
    return out;
}

// Room made first: drawing that many shapes never moves those drawn before
// (a list that grows copies them), and a layer given no room still takes
// shapes.
TEST(Structure, ShapesDrawnIntoRoomMadeForThemStayPut) {
    Structure s(LayerStack::soi_220());
    s.reserve({0, 1000});
    ASSERT_TRUE(s.draw("Si", Shape::circle(1, {0, 0})));
    const Shape* first = &s.shapes()[1][0];
    for (int i = 1; i < 1000; ++i) ASSERT_TRUE(s.draw("Si", Shape::circle(1, {static_cast<double>(i), 0})));
    EXPECT_EQ(&s.shapes()[1][0], first);
    ASSERT_TRUE(s.draw("BOX", Shape::circle(1, {0, 0})));
    EXPECT_EQ(s.shapes()[0].size(), 1u);
    EXPECT_EQ(s.shapes()[1].size(), 1000u);
}

// A stopped build of the indexes keeps nothing: the next need builds them
// whole, and lookups answer as without a stop.
TEST(Structure, AStoppedIndexBuildKeepsNothing) {
    Structure s(LayerStack::soi_220());
    const std::size_t n = 2 * geometry::index::Index::kItemsPerQuestion;
    s.reserve({0, n});
    for (std::size_t i = 0; i < n; ++i)
        ASSERT_TRUE(s.draw("Si", Shape::circle(0.25, {static_cast<double>(i % 200), static_cast<double>(i / 200)})));
    std::size_t asked = 0;
    EXPECT_FALSE(s.index_until([&] { return ++asked == 1; }));
    EXPECT_EQ(asked, 1u);
    EXPECT_TRUE(s.index_until([] { return false; }));
    EXPECT_EQ(s.indexes()[1].ids().size(), n);
    EXPECT_TRUE(s.core_at(1, 3, 2));
    EXPECT_FALSE(s.core_at(1, 3.5, 2));
}

TEST(Structure, FewAndManyShapesAgreeWithBruteForce) {
    for (std::size_t n : {1u, 8u, 9u, 10000u}) {
        Structure s(LayerStack::soi_220());
        const auto shapes = random_shapes(n, 7 + unsigned(n));
        for (const auto& sh : shapes) ASSERT_TRUE(s.draw("Si", sh).has_value());
        std::mt19937 rng(99);
        std::uniform_real_distribution<double> pos(-11, 11);
        for (int k = 0; k < (n > 100 ? 4000 : 20000); ++k) {
            const double x = pos(rng), y = pos(rng);
            bool inside = false;
            for (const auto& sh : shapes) inside = inside || sh.contains(x, y);
            ASSERT_EQ(s.material_at(x, y, 2.1).name(), inside ? "Si" : "SiO2") << n << " " << x << " " << y;
        }
        // points exactly on the boxes' edges of the first shape
        const auto b = shapes[0].bounds();
        for (Point p : {Point{b.x0, (b.y0 + b.y1) / 2}, Point{b.x1, (b.y0 + b.y1) / 2}}) {
            bool inside = false;
            for (const auto& sh : shapes) inside = inside || sh.contains(p.x, p.y);
            EXPECT_EQ(s.material_at(p.x, p.y, 2.1).name(), inside ? "Si" : "SiO2");
        }
    }
}

// A box answer of the layer's core holds at every point of a lattice over
// the box, for few shapes (tested one by one: up to 8) and more (through the
// index: from 9), overlapping ones included.
TEST(Structure, BoxAnswersAgreeWithThePointLookup) {
    for (std::size_t n : {5u, 8u, 9u, 400u}) {
        Structure s(LayerStack::soi_220());
        for (const auto& sh : random_shapes(n, 11 + unsigned(n))) ASSERT_TRUE(s.draw("Si", sh).has_value());
        const std::size_t layer = 1;
        std::mt19937 rng(3);
        std::uniform_real_distribution<double> pos(-11, 11), size(0, 0.3);
        std::size_t answered[2] = {0, 0};
        for (int k = 0; k < 3000; ++k) {
            const double x0 = pos(rng), y0 = pos(rng);
            const geometry::Bounds box{x0, y0, x0 + size(rng), y0 + size(rng)};
            const std::optional<bool> o = s.core_over(layer, box);
            if (!o) continue;
            ++answered[*o];
            for (int i = 0; i <= 6; ++i)
                for (int j = 0; j <= 6; ++j) {
                    const double x = i == 6 ? box.x1 : box.x0 + (box.x1 - box.x0) * i / 6;
                    const double y = j == 6 ? box.y1 : box.y0 + (box.y1 - box.y0) * j / 6;
                    ASSERT_EQ(s.core_at(layer, x, y), *o) << n << " " << x << " " << y;
                }
        }
        EXPECT_GT(answered[0], 100u) << n;
        EXPECT_GT(answered[1], 10u) << n;
    }
}

TEST(Structure, EightAndNineShapesGiveTheSameAnswersAndDrawInvalidates) {
    const auto shapes = random_shapes(9, 3);
    Structure eight(LayerStack::soi_220()), nine(LayerStack::soi_220());
    for (std::size_t i = 0; i < 8; ++i) ASSERT_TRUE(eight.draw("Si", shapes[i]).has_value());
    for (std::size_t i = 0; i < 8; ++i) ASSERT_TRUE(nine.draw("Si", shapes[i]).has_value());
    ASSERT_TRUE(nine.draw("Si", Shape::circle(0.01, {50, 50})).has_value());  // far away from the rest
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> pos(-11, 11);
    for (int k = 0; k < 5000; ++k) {
        const double x = pos(rng), y = pos(rng);
        ASSERT_EQ(&eight.material_at(x, y, 2.1) == &eight.stack().layers()[1].core,
                  &nine.material_at(x, y, 2.1) == &nine.stack().layers()[1].core);
    }
    // a 10th shape drawn after a lookup is seen by the next lookup
    EXPECT_EQ(nine.material_at(30, 30, 2.1).name(), "SiO2");
    ASSERT_TRUE(nine.draw("Si", Shape::circle(1, {30, 30})).has_value());
    EXPECT_EQ(nine.material_at(30, 30, 2.1).name(), "Si");
}

TEST(Structure, ConcurrentFirstLookupsBuildTheIndexOnce) {
    Structure s(LayerStack::soi_220());
    const auto shapes = random_shapes(2000, 11);
    for (const auto& sh : shapes) ASSERT_TRUE(s.draw("Si", sh).has_value());
    std::vector<std::thread> threads;
    std::vector<const void*> seen(8, nullptr);
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            seen[t] = &s.indexes();
            std::mt19937 rng(t);
            std::uniform_real_distribution<double> pos(-11, 11);
            for (int k = 0; k < 2000; ++k) {
                const double x = pos(rng), y = pos(rng);
                bool inside = false;
                for (const auto& sh : shapes) inside = inside || sh.contains(x, y);
                if ((s.material_at(x, y, 2.1).name() == "Si") != inside) ++mismatches[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(seen[t], seen[0]);
        EXPECT_EQ(mismatches[t], 0);
    }
}

TEST(Structure, CopiesAreIndependent) {
    Structure a(LayerStack::soi_220());
    for (const auto& sh : random_shapes(20, 1)) ASSERT_TRUE(a.draw("Si", sh).has_value());
    (void)a.material_at(0, 0, 2.1);
    Structure b = a;
    ASSERT_TRUE(b.draw("Si", Shape::circle(1, {40, 40})).has_value());
    EXPECT_EQ(b.material_at(40, 40, 2.1).name(), "Si");
    EXPECT_EQ(a.material_at(40, 40, 2.1).name(), "SiO2");
    Structure c = std::move(b);
    EXPECT_EQ(c.material_at(40, 40, 2.1).name(), "Si");
}

TEST(Views, TopViewOfARectangle) {
    Structure s(LayerStack::soi_220());
    ASSERT_TRUE(s.draw("Si", Shape::rect(1, 1, {0, 0})).has_value());
    auto r = s.top_view("Si", -1, 1, -1, 1, 0.1, 1.55);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->nx, 20u);
    EXPECT_EQ(r->ny, 20u);
    EXPECT_EQ(r->x0, -1);
    EXPECT_EQ(r->y1, 1);
    const float inside = r->values[10 * 20 + 10];  // centre (0.05, 0.05)
    const float outside = r->values[0];
    EXPECT_NEAR(inside, 3.4757 * 3.4757, 0.01);
    EXPECT_NEAR(outside, 2.085, 0.002);
    // row-major, y outer: row 0 is the lowest y
    EXPECT_EQ(r->values[5 * 20 + 10], inside);   // (0.05, -0.45) inside
    EXPECT_EQ(r->values[4 * 20 + 10], outside);  // (0.05, -0.55) outside
    EXPECT_EQ(s.top_view("SiN", -1, 1, -1, 1, 0.1, 1.55).error().to_text(),
              "invalid raster: the stack has no layer SiN: BOX or Si");
    EXPECT_EQ(s.top_view("Si", -1, 1, 1, 1, 0.1, 1.55).error().to_text(),
              "invalid raster: the range 1 to 1 um is empty");
}

TEST(Views, SideViewShowsTheSubstrateAndChecksBands) {
    const Structure s(LayerStack::soi_220());
    auto r = s.side_view(0, -1, 1, -0.5, 3, 0.1, 1.55);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->y0, -0.5);
    EXPECT_EQ(r->y1, 3);
    EXPECT_NEAR(r->values[0], 3.4757 * 3.4757, 0.01);  // lowest row: substrate silicon
    EXPECT_NEAR(r->values.back(), 2.085, 0.002);        // top row: silica cover
    EXPECT_EQ(s.side_view(std::nan(""), -1, 1, 0, 1, 0.1, 1.55).error().to_text(),
              "invalid raster: the cut must be at a finite y, got NaN um");
    // silicon's band starts at 1.2 um: the first silicon cell fails the view
    auto bad = s.side_view(0, -1, 1, -0.5, 3, 0.1, 1.0);
    ASSERT_FALSE(bad.has_value());
    const auto* o = bad.error().as<error::OutsideValidity>();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->material, "Si");
    // a view that samples only silica works at 1.0 um
    EXPECT_TRUE(s.side_view(0, -1, 1, 0.1, 1.9, 0.1, 1.0).has_value());
}

}  // namespace

namespace {

// A structure whose "Si" layer holds a grid of rings: views of it go through
// the spatial index and count the shapes they test.
Structure ring_grid() {
    Structure s(LayerStack::soi_220());
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 10; ++j)
            EXPECT_TRUE(s.draw("Si", Shape::ring(0.3, 0.4, {i * 1.0, j * 1.0})).has_value());
    return s;
}

TEST(Views, TheStopIsAskedByWorkDoneAndEndsTheView) {
    const Structure s = ring_grid();
    // 400 x 400 cells: the stop is asked after every step of work, the
    // same number of times however fast the machine is.
    int asked = 0;
    const halt::Ask count = [&] {
        ++asked;
        return false;
    };
    auto whole = s.top_view_until("Si", -0.5, 9.5, -0.5, 9.5, 0.025, 1.55, count);
    ASSERT_TRUE(whole.done());
    EXPECT_GE(asked, 400 * 400 / static_cast<int>(stack::kWorkPerPoll));
    const int first = asked;
    asked = 0;
    ASSERT_TRUE(s.top_view_until("Si", -0.5, 9.5, -0.5, 9.5, 0.025, 1.55, count));
    EXPECT_EQ(asked, first);
    // The same raster as the view without a stop.
    EXPECT_EQ(*whole, *s.top_view("Si", -0.5, 9.5, -0.5, 9.5, 0.025, 1.55));

    // A stop ends the view at the first question: nothing comes back.
    asked = 0;
    const halt::Ask until = [&] {
        ++asked;
        return true;
    };
    auto cut = s.top_view_until("Si", -0.5, 9.5, -0.5, 9.5, 0.025, 1.55, until);
    EXPECT_TRUE(cut.stopped());
    EXPECT_EQ(asked, 1);
    auto side = s.side_view_until(0, -0.5, 9.5, -1, 3, 0.01, 1.55, until);
    EXPECT_TRUE(side.stopped());
    // A view smaller than one step of work is made whole without asking.
    asked = 0;
    auto small = s.top_view_until("Si", -0.5, 0.5, -0.5, 0.5, 0.05, 1.55, until);
    ASSERT_TRUE(small.done());
    EXPECT_EQ(asked, 0);
    // Errors come first as before.
    EXPECT_EQ(s.top_view_until("Nope", 0, 1, 0, 1, 0.1, 1.55, until).error().to_text(),
              "invalid raster: the stack has no layer Nope: BOX or Si");
}

TEST(Views, ShapesTestedCountAsWork) {
    // A thousand rings on one spot: every cell near it tests them all, so
    // a small view is long work and asks the stop within its rows.
    Structure s(LayerStack::soi_220());
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(s.draw("Si", Shape::ring(0.3, 0.4, {0, 0})).has_value());
    int asked = 0;
    const halt::Ask count = [&] {
        ++asked;
        return false;
    };
    ASSERT_TRUE(s.top_view_until("Si", -0.5, 0.5, -0.5, 0.5, 0.05, 1.55, count));
    EXPECT_GT(asked, 0);
    std::size_t tests = 0;
    EXPECT_FALSE(s.core_at(1, 0, 0, tests));  // inside the holes
    EXPECT_EQ(tests, 1000u);
}

}  // namespace
