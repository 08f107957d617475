// Stack presets, drawing, z windows, outlines and the scene event.
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "job/scene.hpp"

namespace {

using jobtest::outcome;
const std::string t = "can't read task: ";

TEST(Scene, NamedStacks) {
    // Names match case-sensitively: "SOI" is refused although "soi" is one of the names the
    // message offers.
    EXPECT_EQ(outcome(job::named_stack("SOI", 220.0, 2.0)), t + "unknown stack \"SOI\": soi_220, soi or nitride");
    // One missing size is enough for a refusal, and the message names both sizes whichever one is
    // absent.
    EXPECT_EQ(outcome(job::named_stack("soi", 220.0, std::nullopt)), t + "stack \"soi\" needs core_nm and bottom_oxide_um");
    EXPECT_EQ(outcome(job::named_stack("nitride", std::nullopt, 2.0)),
              t + "stack \"nitride\" needs core_nm and bottom_oxide_um");
    // Sizes that are present but not positive get past the name and presence checks and are
    // refused as an invalid layer stack, without the prefix t. The message shows the thickness in
    // um and the layer at fault: the core here, the oxide in the next case.
    EXPECT_EQ(outcome(job::named_stack("soi", 0.0, 2.0)), "invalid layer stack: layer Si has thickness 0 um");
    EXPECT_EQ(outcome(job::named_stack("nitride", 400.0, -1.0)), "invalid layer stack: layer BOX has thickness -1 um");

    auto s220 = job::named_stack("soi_220", 300.0, std::nullopt);  // sizes ignored
    ASSERT_TRUE(s220);
    ASSERT_EQ(s220->layers().size(), 2u);
    EXPECT_EQ(s220->layers()[1].name, "Si");
    // 0.22 um is the preset's own core; the 300 nm passed above would have given 0.3.
    EXPECT_EQ(s220->layers()[1].thickness, 0.22);

    auto n = job::named_stack("nitride", 400.0, 3.0);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->layers()[0].name, "BOX");
    EXPECT_EQ(n->layers()[0].thickness, 3.0);
    EXPECT_EQ(n->layers()[1].name, "SiN");
    // The two sizes come in different units: the oxide is taken in um as it stands, the core in
    // nm, so 400 becomes 0.4 um. The comparison is exact, so the conversion has to land on the
    // same double as the literal.
    EXPECT_EQ(n->layers()[1].thickness, 0.4);
}

TEST(Scene, DrawRefusals) {
    using job::CircleSpec;
    using job::RectSpec;
    using job::RingSpec;
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<RectSpec> rects;
        std::vector<CircleSpec> circles;
        std::vector<RingSpec> rings;
        std::string expected;
    };
    // Only the first refused shape is reported, which is how the rows with two bad shapes pin the
    // drawing order. The ring limit is strict: at radius 1 a width of 2 would bring the inner
    // radius to 1 - 2/2 = 0, so it is refused. The last row has a good rectangle before the bad
    // circle and still ends in a refusal.
    const std::vector<Case> cases = {
        {{{"Si", {0, 0}, {0, 1}}}, {}, {}, "invalid rectangle: needs a finite centre and a positive size, got 0 um x 1 um"},
        // A centre that is not finite is shown (the sizes alone would not
        // say what is wrong).
        {{{"Si", {nan, 0}, {1, 1}}}, {}, {}, "invalid rectangle: needs a finite centre and a positive size, got 1 um x 1 um centred at (NaN, 0) um"},
        {{}, {{"Si", {0, -inf}, 1}}, {}, "invalid circle: needs a finite centre and a positive radius, got 1 um centred at (0, -inf) um"},
        {{}, {}, {{"Si", {inf, nan}, 1, 1}}, "invalid ring: needs a finite centre and 0 < width < 2 radius, got radius 1 um and width 1 um centred at (inf, NaN) um"},
        {{}, {{"Si", {0, 0}, -2}}, {}, "invalid circle: needs a finite centre and a positive radius, got -2 um"},
        {{}, {}, {{"Si", {0, 0}, 1, 2}}, "invalid ring: needs a finite centre and 0 < width < 2 radius, got radius 1 um and width 2 um"},
        {{}, {}, {{"Si", {0, 0}, 1, 0}}, "invalid ring: needs a finite centre and 0 < width < 2 radius, got radius 1 um and width 0 um"},
        // Rectangles are drawn before circles, circles before rings.
        {{{"Nope", {0, 0}, {1, 1}}}, {{"Gone", {0, 0}, 1}}, {}, "invalid structure: the stack has no layer Nope: BOX or Si"},
        {{}, {{"Gone", {0, 0}, 1}}, {{"Nope", {0, 0}, 1, 1}}, "invalid structure: the stack has no layer Gone: BOX or Si"},
        {{{"Si", {0, 0}, {1, 1}}}, {{"Si", {0, 0}, 0}}, {}, "invalid circle: needs a finite centre and a positive radius, got 0 um"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome(job::draw(stack::LayerStack::soi_220(), c.rects, c.circles, c.rings)), c.expected);

    // Just inside the limit, 1.9999 < 2 * 1, so this ring must be drawn, with a hole of radius
    // 0.00005 um.
    const std::vector<RingSpec> thin = {{"Si", {0, 0}, 1, 1.9999}};
    auto s = job::draw(stack::LayerStack::soi_220(), {}, {}, thin);
    ASSERT_TRUE(s) << s.error().to_text();
    // Shapes are grouped by layer from the bottom up: index 0 is BOX, index 1 is Si. The null
    // check comes before the reads below, since the shape could be of another kind.
    const auto* ring = s->shapes()[1][0].as<geometry::Shape::Ring>();
    ASSERT_NE(ring, nullptr);
    // The given radius is the middle of the band, with half the width on either side of it.
    EXPECT_EQ(ring->inner, 1 - 1.9999 / 2);
    EXPECT_EQ(ring->outer, 1 + 1.9999 / 2);
}

// Drawing many shapes asks the stop once per kShapesPerPoll shapes, across
// the kinds, and a stop leaves no structure (never a part of one).
TEST(Scene, DrawingAsksTheStopOncePerPollOfShapesAndAStopLeavesNothing) {
    constexpr std::size_t k = job::kShapesPerPoll;
    // The three sizes add up to (k - 1) + k + (k + 2) = 3k + 1 shapes, hence 3k / k = 3 questions.
    // A count that started afresh with each kind would ask at most twice, so these sizes tell one
    // running count from three separate ones.
    const std::vector<job::RectSpec> rects(k - 1, {"Si", {0, 0}, {1, 1}});
    const std::vector<job::CircleSpec> circles(k, {"Si", {0, 0}, 1});
    const std::vector<job::RingSpec> rings(k + 2, {"Si", {0, 0}, 1, 1});
    const std::size_t shapes = rects.size() + circles.size() + rings.size();
    const std::size_t questions = (shapes - 1) / k;  // before shapes k, 2k, ... (counting from 1)
    ASSERT_EQ(questions, 3u);
    std::size_t asked = 0;
    auto whole = job::draw_until(stack::LayerStack::soi_220(), rects, circles, rings, [&] {
        ++asked;
        return false;
    });
    ASSERT_FALSE(whole.failed()) << whole.error().to_text();
    ASSERT_TRUE(whole.done());
    EXPECT_EQ(asked, questions);
    EXPECT_EQ(whole->shapes()[1].size(), shapes);
    // The variant without a stop has to draw the same number of shapes.
    auto plain = job::draw(stack::LayerStack::soi_220(), rects, circles, rings);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->shapes()[1].size(), shapes);
    // Stops at each question in turn. The callback answers true only on question number at, and
    // the count must then stay there: once told to stop, drawing asks no more. A stop is a result
    // of its own, neither done nor failed.
    for (std::size_t at = 1; at <= questions; ++at) {
        asked = 0;
        auto cut = job::draw_until(stack::LayerStack::soi_220(), rects, circles, rings, [&] { return ++asked == at; });
        ASSERT_FALSE(cut.failed()) << cut.error().to_text();
        EXPECT_TRUE(cut.stopped()) << "stopped at question " << at;
        EXPECT_EQ(asked, at);
    }
    // A refused shape past the last question is still refused.
    std::vector<job::RingSpec> bad = rings;
    // The last ring is shape 3k + 1, after the third and last question, so its zero width is found
    // only if shapes are still checked when no question remains.
    bad.back().width_um = 0;
    EXPECT_EQ(outcome(job::draw_until(stack::LayerStack::soi_220(), rects, circles, bad, [] { return false; })),
              "invalid ring: needs a finite centre and 0 < width < 2 radius, got radius 1 um and width 0 um");
}

// A polygon of many points asks the stop as its points and its crossing
// test are counted: a stop at any question leaves nothing, and unstopped it
// is drawn whole and samples as its outline.
TEST(Scene, APolygonOfManyPointsAsksTheStopAsItIsChecked) {
    job::PolygonSpec spec{"Si", {}};
    // Twenty polls' worth of points, so that the points by themselves account for no more than 20
    // questions.
    const std::size_t n = 20 * job::kShapesPerPoll;
    for (std::size_t k = 0; k < n; ++k) {
        // This t is an angle and hides the message prefix t inside the loop. The last angle stays
        // one step short of a full turn, so the first point is not repeated at the end.
        const double t = 2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
        spec.points_um.push_back({std::cos(t), std::sin(t)});
    }
    const std::vector<job::PolygonSpec> polygons{spec};
    std::size_t asked = 0;
    auto whole = job::draw_until(stack::LayerStack::soi_220(), {}, {}, {}, polygons, [&] {
        ++asked;
        return false;
    });
    ASSERT_TRUE(whole.done());
    ASSERT_EQ(whole->shapes()[1].size(), 1u);
    EXPECT_TRUE(whole->core_at(1, 0.99, 0));
    EXPECT_FALSE(whole->core_at(1, 1.0001, 0));
    // This point lies at 0.7072 * sqrt(2), about 1.00013, from the centre: just outside the
    // outline but well within its bounding square, so a test against the bounds alone would fail
    // here.
    EXPECT_FALSE(whole->core_at(1, 0.7072, 0.7072));
    const std::size_t questions = asked;
    // More than 20 questions means that some were asked beyond those for counting points, that is,
    // during the crossing test.
    ASSERT_GT(questions, 20u);
    // Tries the first, a middle and the last question; a stop at the very last one must still
    // leave no structure.
    for (std::size_t at : {std::size_t{1}, questions / 2, questions}) {
        asked = 0;
        auto cut = job::draw_until(stack::LayerStack::soi_220(), {}, {}, {}, polygons, [&] { return ++asked == at; });
        ASSERT_FALSE(cut.failed()) << cut.error().to_text();
        EXPECT_TRUE(cut.stopped()) << at;
    }
}

TEST(Scene, WindowZ) {
    auto s = job::draw(stack::LayerStack::soi_220(), {}, {}, {});
    ASSERT_TRUE(s);
    // Without a given window the height is the layer plus 1 um on each side: Si spans 2 to 2.22
    // um, so z runs from 1 to 3.22. At 20 nm that is 2.22 um / 20 nm = 111 cells, far below the
    // limit of 10000.
    auto w = job::window_z(std::nullopt, "Si", *s, 20);
    ASSERT_TRUE(w);
    EXPECT_EQ((*w)[0], 1.0);
    EXPECT_EQ((*w)[1], 2.0 + 0.22 + 1);
    // A given z window is not checked against the layer.
    auto given = job::window_z(job::Pair{5, 6}, "Nope", *s, 20);
    ASSERT_TRUE(given);
    EXPECT_EQ((*given)[0], 5.0);
    EXPECT_EQ(outcome(job::window_z(std::nullopt, "Nope", *s, 20)), t + "the stack has no layer Nope: BOX or Si");
    // The same 2.22 um at 0.1 nm makes 22200 cells. The text says where the height came from,
    // because the caller gave no z_um.
    EXPECT_EQ(outcome(job::window_z(std::nullopt, "Si", *s, 0.1)),
              t + "the height, 1 um below and above the layer as z_um isn't given, at a step of 0.1 nm is 22200 cells, "
                  "more than 10000: take a larger step_nm or a smaller window");
}

TEST(Scene, Outlines) {
    // Width 2 and height 4 about (1, 1) give x from 0 to 2 and y from -1 to 3. The corners go
    // counter-clockwise from the lower left, and the first is not repeated.
    const auto rect = job::outline(geometry::Shape::rect(2, 4, {1, 1}));
    EXPECT_EQ(rect, (std::vector<job::Pair>{{0, -1}, {2, -1}, {2, 3}, {0, 3}}));

    // The 64 points start at angle 0, at (1 + 2, -1), and 16 steps make a quarter turn. Later
    // points come from rounded sines and cosines, hence the tolerances.
    const auto circle = job::outline(geometry::Shape::circle(2, {1, -1}));
    ASSERT_EQ(circle.size(), 64u);
    EXPECT_EQ(circle[0], (job::Pair{3, -1}));
    // Counter-clockwise: a quarter turn later the point is straight above.
    EXPECT_NEAR(circle[16][0], 1, 1e-15);
    EXPECT_NEAR(circle[16][1], 1, 1e-15);
    for (const auto& p : circle) EXPECT_NEAR(std::hypot(p[0] - 1, p[1] + 1), 2, 1e-15);

    const auto ring = job::outline(geometry::Shape::ring(1, 2, {0, 0}));
    // Two loops of 64 points, each closed by repeating its first point: 2 * 65 = 130. The outer
    // loop takes indices 0 to 64 and the inner one 65 to 129. Because they turn in opposite
    // directions, their windings cancel inside the hole.
    ASSERT_EQ(ring.size(), 130u);
    EXPECT_EQ(ring[64], ring[0]);
    EXPECT_EQ(ring[65], (job::Pair{1, 0}));
    EXPECT_EQ(ring[129], ring[65]);
    EXPECT_NEAR(ring[65 + 16][1], -1, 1e-15);  // the hole turns clockwise

    auto poly = geometry::Polygon::make({{0, 0}, {1, 0}, {0, 1}});
    ASSERT_TRUE(poly);
    EXPECT_EQ(job::outline(geometry::Shape(*poly)), (std::vector<job::Pair>{{0, 0}, {1, 0}, {0, 1}}));
}

TEST(Scene, ManyShapesAskTheStopAsTheyAreRecorded) {
    // 3000 circles: questions before the 1024th and the 2048th shape. A stop
    // at either stops the scene; none gives the scene made without questions.
    std::vector<job::CircleSpec> circles;
    // The centres run from x = 0 to 29.99, far past the ranges given to scene below, yet all 3000
    // circles are expected: shapes are not dropped for lying outside.
    for (int i = 0; i < 3000; ++i) circles.push_back({"Si", {0.01 * i, 0}, 0.1});
    auto s = job::draw(stack::LayerStack::soi_220(), {}, circles, {});
    ASSERT_TRUE(s);
    const auto plain = job::scene(*s, {-1, 1}, {-2, 2}, {7, 8}, 1.55);
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->shapes.size(), 3000u);
    // The value 0 is never matched, as asked is at least 1 when compared, so the last pass runs
    // unstopped and can be compared with the plain scene.
    for (const int stop_at : {1, 2, 0}) {
        int asked = 0;
        auto e = job::scene_until(*s, {-1, 1}, {-2, 2}, {7, 8}, 1.55, [&] { return ++asked == stop_at; });
        EXPECT_EQ(asked, stop_at == 0 ? 2 : stop_at) << stop_at;
        if (stop_at > 0) {
            EXPECT_TRUE(e.stopped()) << stop_at;
            continue;
        }
        ASSERT_TRUE(e);
        ASSERT_EQ(e->shapes.size(), plain->shapes.size());
        for (std::size_t k = 0; k < plain->shapes.size(); ++k) EXPECT_EQ(e->shapes[k].outline, plain->shapes[k].outline);
    }
}

TEST(Scene, SceneEvent) {
    // The Si rectangle is drawn first and the BOX circle second, so the order of the recorded
    // shapes checked below cannot come from drawing order.
    const std::vector<job::RectSpec> rects = {{"Si", {0, 0}, {0.5, 4}}};
    const std::vector<job::CircleSpec> circles = {{"BOX", {1, 1}, 0.5}};
    auto s = job::draw(stack::LayerStack::soi_220(), rects, circles, {});
    ASSERT_TRUE(s);
    auto e = job::scene(*s, {-1, 1}, {-2, 2}, {7, 8}, 1.55);
    ASSERT_TRUE(e) << e.error().to_text();
    EXPECT_EQ(e->z_um, (job::Pair{7, 8}));  // as the caller passed it
    EXPECT_EQ(e->wavelength_um, 1.55);
    ASSERT_EQ(e->layers.size(), 2u);
    EXPECT_EQ(e->layers[0].name, "BOX");
    EXPECT_EQ(e->layers[0].z_um, (job::Pair{0, 2}));
    // Heights add up from z = 0 at the bottom of the lowest layer: BOX ends at 2, and Si at 2 +
    // 0.22.
    EXPECT_EQ(e->layers[1].z_um, (job::Pair{2, 2.22}));
    const auto& si = s->stack().layers()[1];
    EXPECT_EQ(e->layers[1].material.material, si.core.name());
    // The event holds the real part of the permittivity at the wavelength passed to scene.
    EXPECT_EQ(e->layers[1].material.eps, si.core.permittivity(1.55)->real());
    EXPECT_EQ(e->layers[1].background.material, si.background.name());
    EXPECT_EQ(e->substrate.material, s->stack().substrate().name());
    EXPECT_EQ(e->cladding.material, s->stack().cover().name());
    // Silicon near 1.55 µm: n ≈ 3.48, so ε ≈ 12.1; silica ε ≈ 2.09.
    EXPECT_NEAR(e->substrate.eps, 12.1, 0.1);
    EXPECT_NEAR(e->cladding.eps, 2.09, 0.02);
    // Shapes bottom-up by layer: the circle (BOX) before the rectangle (Si).
    ASSERT_EQ(e->shapes.size(), 2u);
    EXPECT_EQ(e->shapes[0].layer, "BOX");
    EXPECT_EQ(e->shapes[0].outline.size(), 64u);
    EXPECT_EQ(e->shapes[1].layer, "Si");
    EXPECT_EQ(e->shapes[1].outline.size(), 4u);

    // At 100 um a permittivity lies outside the range its model covers, so the whole scene fails
    // with that typed error instead of carrying an extrapolated value.
    auto far = job::scene(*s, {-1, 1}, {-2, 2}, {7, 8}, 100);
    ASSERT_FALSE(far);
    EXPECT_TRUE(far.error().is<error::OutsideValidity>());
}

}  // namespace
